/*
 * Advances particles on individual time steps with a predictor-corrector scheme. predictor moves
 * the active particles over their whole step using the stored rates in f1; the predict functions
 * extrapolate particles and ghosts to the substep time into the dum arrays, leaving the permanent
 * state untouched. Once new rates are in f2, corrector replaces half of the old contribution by
 * the new one and moves f2 into f1 for the next step. Sinks also accumulate their momentum in
 * accurpt, in two half-kicks.
 */
#include "sph/leapfrog.h"

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "planets/removal.h"
#include "sph/parallel_runs.h"
#include "tree/ghost.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

// Takes a snapshot of the settings, so it must be built again when itime or timei.itfull changes.
LeapfrogParams leapfrog_params(double dtmax, int itime) {
  LeapfrogParams p;
  p.dtmax = dtmax;
  p.itfull = timei.itfull;
  p.itime = itime;
  p.radiative = cgas.encal == "r";
  // Both "r" and "m" take the energy from the dum arrays instead of integrating a[3]; only "r"
  // also updates duhydro and the H2 fraction.
  p.energy_from_dum = p.radiative || cgas.encal == "m";
  p.ipdv = typef.ipdv;
  p.evolve_alpha = typef.ivisc >= 6;
  p.alphamin = numpa.alphamin;
  p.alphamax = numpa.alphamax;
  p.hmax = useles.hmax;
  return p;
}

// Returns how many smoothing lengths were cut to hmax. The rates in f1 must still be those of the
// step's start, and isteps must already hold the new step.
int predictor(const LeapfrogParams& p) {
  const int n = curlist.ncurrent;
  int nhcut = 0;
#pragma omp parallel for schedule(runtime) reduction(+ : nhcut)
  for (long u = 0; u < run_count(1, n); ++u)
  for (const int k : run_positions(u, 1, n)) {
    const int i = curlist.listcurrent(k);
    const double dt = p.span(timei.isteps(i));
    double* x = part.xyzmh.at(i);
    double* v = part.vxyzu.at(i);
    const double* a = f1.dvxyzu.at(i);
    for (int c = 0; c < 3; ++c) kick_drift(x[c], v[c], a[c], dt);
    current.iscurrent(i) = 1;
    // The predict functions measure their time offset from this tick, so it must match the time of
    // the stored state.
    timei.it0(i) = p.itime;

    const int ph = phase.iphase(i);
    if (is_sink(ph)) {
      // First half-kick of the sink's settled momentum.
      const int s = ptmass.listrealpm(i);
      const double w = 0.5 * x[3] * dt;
      accurpt.accpx(s) += w * a[0];
      accurpt.accpy(s) += w * a[1];
      accurpt.accpz(s) += w * a[2];
      continue;
    }

    double u;
    if (p.radiative) {
      radtran2.duhydro(i) = a[3] * dt;
      // The H2 fraction is held within 0 to 0.5 whatever the rate: 0.49 with a change of +0.03
      // ends at 0.5.
      chem.h2frac(i) = static_cast<float>(
          std::min(0.5, std::max(0.0, chem.h2frac(i) + static_cast<double>(chem.dh2dt(1, i)) * dt)));
      // The dum energy of slot i must be filled before this call, as it becomes the input of the
      // stored energy.
      u = dum.dumvxyzu(4, i);
    } else if (p.energy_from_dum) {
      u = dum.dumvxyzu(4, i);
    } else {
      u = v[3] + a[3] * dt;
    }
    v[3] = energy_source_rules(u, densi.rho(i), dt, p);

    const double dhdt = f1.dha(1, i);
    double h = x[4] + dhdt * dt;
    if (h < 0.0) {
#pragma omp critical(writeiprint)
      writel(logun.iprint, "error in h ", h, dhdt, dt, nlim.nneigh(i));
    }
    // A zero or negative hmax switches the limit off.
    if (p.hmax > 0.0 && h > p.hmax) {
      h = p.hmax;
      ++nhcut;
    }
    x[4] = h;

    if (p.evolve_alpha)
      numpa.alpha(i) = clamp_alpha(numpa.alpha(i) + static_cast<double>(f1.dha(2, i)) * dt, p);
  }
  return nhcut;
}

namespace {

// The predicted state of own slot i at the substep time.
inline void predict_one(int i, const LeapfrogParams& p) {
  const int ph = phase.iphase(i);
  if (is_removed(ph)) return;
  // The offset runs from the particle's own step start, so particles on different steps all arrive
  // at the same time.
  const double dt = p.span(p.itime - timei.it0(i));
  const double* x = part.xyzmh.at(i);
  const double* v = part.vxyzu.at(i);
  const double* a = f1.dvxyzu.at(i);
  double* dx = dum.dumxyzmh.at(i);
  double* dv = dum.dumvxyzu.at(i);
  for (int c = 0; c < 3; ++c) {
    dx[c] = predicted_position(x[c], v[c], a[c], dt);
    dv[c] = v[c] + a[c] * dt;
  }
  dx[3] = x[3];
  if (is_sink(ph)) {
    dx[4] = x[4];
    return;
  }
  dx[4] = x[4] + static_cast<double>(f1.dha(1, i)) * dt;
  // Other particles leave here, so their dum energy and alpha keep whatever they held before.
  if (!is_gas(ph)) return;
  double u = v[3];
  if (!p.energy_from_dum) u += a[3] * dt;
  // Only negative energies are replaced: -0.01 becomes 0.15, while 0.05 stays as it is.
  if (p.ipdv == 2 && u < 0.0) u = 0.15;
  dv[3] = u;
  if (p.ipdv == 3) dv[3] = p.cool(u, densi.rho(i), dt);
  if (p.evolve_alpha)
    dum.dumalpha(i) = clamp_alpha(numpa.alpha(i) + static_cast<double>(f1.dha(2, i)) * dt, p);
}

}  // namespace

void predict_slots(const int* slots, int n, const LeapfrogParams& p) {
  parallel_runs(0, n - 1, [&](int k) { predict_one(slots[k], p); });
}

// Without `all`, only slots listed in bins 1 to ibinmax are predicted; any slot in none of these
// lists keeps its old dum values.
void predict_inactive(const LeapfrogParams& p, bool all) {
  if (all) {
    const int n = part.npart;
    parallel_runs(1, n, [&](int i) { predict_one(i, p); });
    return;
  }
  for (int b = 1; b <= timeextra.ibinmax; ++b)
    predict_slots(timeextra.listbins.column(b), timeextra.nlstbins(b), p);
}

// Ghosts occupy the slots directly after the own particles. Position, velocity, mass and energy
// come from the ghost's own slot, but the step start and the rates of h, u and alpha come from its
// real particle r.
void predict_ghosts(const LeapfrogParams& p, bool revise) {
  const int g0 = part.npart + 1;
  const int g1 = part.npart + ghost.nghost;
  parallel_runs(g0, g1, [&](int g) {
    if (is_removed(phase.iphase(g))) return;
    if (revise) {
      const int node = datums.parent(g);
#pragma omp critical(parentlist3)
      {
        // The test and the insertion share one critical section; otherwise two threads with ghosts
        // under the same node could both add it to the list.
        if (!datums.inparentlist(node)) {
          datums.listparent(++parms.numberparents) = node;
          datums.inparentlist(node) = 1;
        }
      }
      datums.igravmass(g) = 0;
    }
    const int r = ghost.ireal(g);
    const double dt = p.span(p.itime - timei.it0(r));
    const double* x = part.xyzmh.at(g);
    const double* v = part.vxyzu.at(g);
    double* dx = dum.dumxyzmh.at(g);
    double* dv = dum.dumvxyzu.at(g);
    for (int c = 0; c < 3; ++c) {
      // Ghosts drift at constant velocity, without the acceleration term used for own particles.
      dx[c] = x[c] + v[c] * dt;
      dv[c] = v[c];
    }
    dx[3] = x[3];
    dx[4] = x[4] + static_cast<double>(f1.dha(1, r)) * dt;
    double u = v[3];
    if (!p.energy_from_dum) u += f1.dvxyzu(4, r) * dt;
    if (p.ipdv == 2 && u < 0.0) u = 0.15;
    dv[3] = u;
    if (p.ipdv == 3) dv[3] = p.cool(u, densi.rho(g), dt);
    if (p.evolve_alpha)
      dum.dumalpha(g) = clamp_alpha(numpa.alpha(r) + static_cast<double>(f1.dha(2, r)) * dt, p);
  });
}

// Applies the upper limit to the working copies only and returns the number cut; ntot should
// include the ghosts if they are to be limited too.
int limit_predicted_h(int ntot, double hmax) {
  int ncut = 0;
#pragma omp parallel for schedule(runtime) reduction(+ : ncut)
  for (long u = 0; u < run_count(1, ntot); ++u)
  for (const int i : run_positions(u, 1, ntot)) {
    double& h = dum.dumxyzmh(5, i);
    if (h > hmax) {
      h = hmax;
      ++ncut;
    }
  }
  return ncut;
}

// Works on the same active list and isteps as predictor. For a quantity predicted with the old
// rate, the result is the mean of both rates: with rates 2 and 4 over a step of 0.1, the
// prediction adds 0.2 and this adds 0.1, together 0.3.
void corrector(const LeapfrogParams& p) {
  const int n = curlist.ncurrent;
  parallel_runs(1, n, [&](int k) {
    const int i = curlist.listcurrent(k);
    const double half = 0.5 * p.span(timei.isteps(i));
    double* v = part.vxyzu.at(i);
    double* a = f1.dvxyzu.at(i);
    const double* anew = f2.dvxyzunew.at(i);
    for (int c = 0; c < 3; ++c) v[c] += (anew[c] - a[c]) * half;
    if (is_sink(phase.iphase(i))) {
      // Second half-kick of the sink's settled momentum.
      const int s = ptmass.listrealpm(i);
      const double w = part.xyzmh(4, i) * half;
      accurpt.accpx(s) += w * anew[0];
      accurpt.accpy(s) += w * anew[1];
      accurpt.accpz(s) += w * anew[2];
    }
    if (!p.energy_from_dum) v[3] += (anew[3] - a[3]) * half;
    if (p.evolve_alpha) {
      const float dalpha = f2.dhanew(2, i) - f1.dha(2, i);
      numpa.alpha(i) = clamp_alpha(numpa.alpha(i) + static_cast<double>(dalpha) * half, p);
    }
    // The old rates may be overwritten only now, since every difference above needs them. The
    // energy rate is stored even when unused here, because predictor reads it for duhydro.
    for (int c = 0; c < 4; ++c) a[c] = anew[c];
    set_if_changed(f1.dha(1, i), f2.dhanew(1, i));
    set_if_changed(f1.dha(2, i), f2.dhanew(2, i));
    chem.dh2dt(1, i) = chem.dh2dt(2, i);
  });
}

void removal_loop(double tnow) {
  const int n = curlist.ncurrent;
  int ikilled = 0;
  parallel_runs(1, n, [&](int k) {
    const int i = curlist.listcurrent(k);
    // Records the tick at which the particle's current step ends.
    timeextra.it2(i) = timei.it0(i) + timei.isteps(i);
    kill_particles(i, part.xyzmh, part.vxyzu, tnow, ikilled);
    // The phase is read after kill_particles, so a change made there decides whether the dum
    // values are taken over.
    if (is_gas(phase.iphase(i))) {
      part.vxyzu(4, i) = dum.dumvxyzu(4, i);
      part.xyzmh(5, i) = dum.dumxyzmh(5, i);
    }
  });
}

}  // namespace nubis
