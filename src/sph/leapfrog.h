// The leapfrog of the step driver in predictor-corrector form (kick-drift-kick): at the start of
// its step a particle is drifted over the whole step with its acceleration a at that time and
// kicked by a full step; after the new derivatives a_new are known the velocity is corrected by
// half their change, so that over a step
//   x1 = x0 + v0 dt + a dt^2/2,   v1 = v0 + (a + a_new) dt/2.
// Between its active substeps a particle's stored state (xyzmh, vxyzu) is the state at the start
// of its step; everything else reads the predicted state of `dum`.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nubis {

// The constants of one substep's loops.
struct LeapfrogParams {
  double dtmax = 0;          // physical length of a full step
  int itfull = 1 << 29;      // ticks per full step
  int itime = 0;             // tick of this substep
  bool energy_from_dum = false;  // energy letters "r" and "m": u is not integrated here
  bool radiative = false;        // energy letter "r"
  int ipdv = 0;              // 2: negative energies become 0.15; 3: relaxation by the cooling law
  bool evolve_alpha = false;  // ivisc >= 6: per-particle viscosity parameter
  double alphamin = 0, alphamax = 0;
  double hmax = 0;           // > 0: upper limit of every smoothing length
  // The cooling-law relaxation of u over dt at density rho (ipdv = 3).
  double (*cool)(double u, float rho, double dt) = nullptr;

  // Physical length of `ticks` ticks.
  double span(long ticks) const { return static_cast<double>(ticks) * dtmax / itfull; }
};

// The parameters of the run's options for the substep at `itime`.
LeapfrogParams leapfrog_params(double dtmax, int itime);

// ---- per-particle formulas ----------------------------------------------------------------------

// The drift and kick of one component over dt with acceleration a.
inline void kick_drift(double& x, double& v, double a, double dt) {
  const double v0 = v;
  v = v0 + a * dt;
  x = x + (v0 + 0.5 * a * dt) * dt;
}

// Position and velocity extrapolated over dt.
inline double predicted_position(double x, double v, double a, double dt) {
  return x + (v + 0.5 * a * dt) * dt;
}

// The viscosity parameter kept within its bounds, in single precision.
inline float clamp_alpha(double a, const LeapfrogParams& p) {
  return static_cast<float>(std::max(p.alphamin, std::min(p.alphamax, a)));
}

// The energy rules after an energy change over dt: a negative energy becomes 0.15 with ipdv 2,
// and the cooling law relaxes it with ipdv 3.
inline double energy_source_rules(double u, float rho, double dt, const LeapfrogParams& p) {
  if (p.ipdv == 3) return p.cool(u, rho, dt);
  if (p.ipdv == 2 && u < 0.0) return 0.15;
  return u;
}

// ---- loops of a substep -----------------------------------------------------------------------

// Advances every active particle (listcurrent 1 .. ncurrent) over its whole step, starts its new
// step at itime and marks it current. Returns the number of smoothing lengths cut to hmax.
int predictor(const LeapfrogParams& p);

// Predicts the listed own slots (live ones) to itime into the predicted state; an active particle
// (it0 = itime) gets its stored state.
void predict_slots(const int* slots, int n, const LeapfrogParams& p);
// Every own slot 1 .. npart, or the slots of bins 1 .. ibinmax.
void predict_inactive(const LeapfrogParams& p, bool all);

// Predicts the ghosts from their real particles' elapsed time. With `revise` the ghosts' parent
// nodes are listed for the tree revision and the ghosts stop counting in the node masses.
void predict_ghosts(const LeapfrogParams& p, bool revise);

// Cuts every predicted smoothing length of slots 1 .. ntot to hmax (hmax > 0); returns the count.
int limit_predicted_h(int ntot, double hmax);

// Completes the step of every active particle with the new derivatives (f2) and makes them the
// old ones (f1).
void corrector(const LeapfrogParams& p);

// After the step choice: each active particle's step end it2 = it0 + isteps, the removal test at
// time tnow, and for gas that survives the smoothing length and energy of the derivative pass.
void removal_loop(double tnow);

}  // namespace nubis
