// The physics of one particle in the density pass, apart from the loops that visit neighbours:
// the kernel terms of one pair in the density sums, the prediction of h at the start of a pass and
// one step of the smoothing length (Newton-Raphson on h with the grad-h term omega, or bisection).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sph/kernel.h"

namespace nubis::gradh {

using namespace nubis::blocks;

// ---- sums ---------------------------------------------------------------------------------------

// Running sums of one particle over its neighbours at smoothing length h:
//   w    = sum m_j w(q)
//   dwdq = sum m_j (q w'(q) + 3 w(q))
// so that the density is wnorm w/h^3 and the sum of m_j dW/dh is -wnorm dwdq/h^4.
struct PairSums {
  double w = 0;
  double dwdq = 0;
};

// Adds the terms of a neighbour of mass mj at q^2 = r^2/h^2 < 4.
inline void add_pair_terms(PairSums& s, double mj, double q2) {
  const KernelIndex ix = kernel_index(q2);
  const double w = kernel_interp(table.wkern, ix);
  const double dw = kernel_interp(table.grwkern, ix);
  s.w += mj * w;
  s.dwdq += mj * (std::sqrt(q2) * dw + 3.0 * w);
}

// Adds neighbour j of mass mj at squared separation r2 (1e-20 included) when it lies inside the
// kernel, q^2 = r2/h^2 < 4.
inline void add_density_pair(PairSums& s, double mj, double r2, double hinv2) {
  const double q2 = r2 * hinv2;
  if (q2 >= 4.0) return;
  add_pair_terms(s, mj, q2);
}

// Pairs of one particle gathered for its sums and added in blocks: the kernel-table entries of a
// block's pairs are fetched while the block is gathered, so that their cache misses overlap
// instead of each holding up its own term. The terms are added in the order the pairs came, as
// add_density_pair adds them.
class DensityPairBlock {
 public:
  static constexpr int kSize = 32;

  // Gathers neighbour j of mass mj at squared separation r2 (1e-20 included) when it lies inside
  // the kernel; adds the block to s when it is full.
  void add(PairSums& s, double mj, double r2, double hinv2) {
    const double q2 = r2 * hinv2;
    if (q2 >= 4.0) return;
    const int k = std::min(static_cast<int>(q2 * table.ddq2kern), kKernelTableMax);
    __builtin_prefetch(table.wkern.data() + k);
    __builtin_prefetch(table.grwkern.data() + k);
    q2_[n_] = q2;
    m_[n_] = mj;
    if (++n_ == kSize) flush(s);
  }

  // Adds the gathered pairs to s.
  void flush(PairSums& s) {
    for (int k = 0; k < n_; ++k) add_pair_terms(s, m_[k], q2_[k]);
    n_ = 0;
  }

 private:
  double q2_[kSize];
  double m_[kSize];
  int n_ = 0;
};

// The particle's own term: w(0) = wzero, w'(0) = 0.
inline void add_self(PairSums& s, double mi, double wzero) {
  s.w += mi * wzero;
  s.dwdq += 3.0 * mi * wzero;
}

// ---- prediction of h ----------------------------------------------------------------------------

// The particle's own elapsed step at tick itime: half its step at the middle tick it1, the whole
// step at its start it0; a negative value when itime is neither (the pass then stops).
inline double own_step(int itime, int it0, int it1, int isteps, double dt, int itfull) {
  if (itime == it1) return 0.5 * isteps * dt / itfull;
  if (itime == it0) return isteps * dt / itfull;
  return -1.0;
}

// h advanced by dh/dt = -h/(3 rho) d(rho)/dt = h divv/(3 rho_h) over dt (divv = rho div v), kept
// only when it changes h by less than half.
inline double predict_h(double h, double m, double divv, double dt, double hfact,
                        double rhominval) {
  const double hh = hfact / h;
  const double rhoh = m * hh * hh * hh + rhominval;
  const double dh = divv * h / (3.0 * rhoh) * dt;
  return std::fabs(dh / h) < 0.5 ? h + dh : h;
}

// ---- one step of h ------------------------------------------------------------------------------

enum : std::int8_t { kBisection = -1, kNewton = 0, kConverged = 1 };

// Iteration at which a particle still in Newton-Raphson is switched to bisection.
inline constexpr int kNewtonMaxIterations = 30;

// What the pass keeps of one particle between its steps.
struct HIterate {
  std::int8_t state = kNewton;
  double h0 = 0;     // h at the start of the pass (before the prediction)
  double hprev = 0;  // h of the previous step
  float hlo = 0;     // bisection bracket
  float hhi = 0;
};

// What one step has to go on: the h of the sums, the mass, the density and the sum of m dW/dh
// over all processes, the neighbour number and the iteration number.
struct HInput {
  double h;
  double m;
  double rho;
  double dwdh;
  int nneigh;
  int iteration;
};

struct HStep {
  double hnew = 0;
  double f = 0;          // rho_h - rhominval - rho
  double omega = 0;      // 1 + h sum(m dW/dh)/(3 rho)
  bool converged = false;
  bool oscillating = false;    // converged by the oscillation test alone
  bool test_passed = false;    // the convergence test passed (counted in the statistics)
  bool bisected = false;       // a bisection step was made
  bool back_to_newton = false; // a bisection step closed in: Newton-Raphson again
  bool clamped_up = false;
  bool clamped_down = false;
  bool to_bisection = false;   // a failed Newton-Raphson step: bisection from a fresh bracket
};

// One step of the smoothing length of a particle; updates the state and the bracket in w.
// hcap bounds the bracket of a fresh bisection at 2 hcap.
inline HStep step_h(HIterate& w, const HInput& in, double hfact, double hcap, double rhominval) {
  HStep s;
  const double h = in.h;
  const double hh = hfact / h;
  const double rhoh = in.m * hh * hh * hh;
  s.f = rhoh - rhominval - in.rho;
  const double slope = -h / (3.0 * (in.rho + rhominval));
  s.omega = 1.0 - in.dwdh * slope;

  if (w.state == kBisection) {
    if (s.f >= 0)
      w.hlo = static_cast<float>(h);
    else
      w.hhi = static_cast<float>(h);
    s.hnew = static_cast<double>(w.hlo + w.hhi) / 2.0;
    s.bisected = true;
  } else {
    s.hnew = h - slope / s.omega * s.f;
    if (s.hnew > 1.2 * h) {
      s.hnew = 1.2 * h;
      s.clamped_up = true;
    } else if (s.hnew < 0.8 * h) {
      s.hnew = 0.8 * h;
      s.clamped_down = true;
    }
    if (!(s.hnew > 0 && s.omega > 1e-20 && in.iteration != kNewtonMaxIterations &&
          in.nneigh > 0)) {
      s.to_bisection = true;
      w.state = kBisection;
      w.hlo = 0;
      w.hhi = static_cast<float>(2.0 * hcap);
      s.hnew = 2.0 * w.h0;
      return s;
    }
  }

  const double dh = std::fabs(s.hnew - h);
  const bool newton = w.state == kNewton;
  const bool fine = dh / w.h0 < 1e-6 && dh / h < 1e-3;
  const bool coarse = newton && dh / w.h0 < 1e-3 && dh / h < 1e-3;
  const bool oscillates =
      newton && in.iteration > kNewtonMaxIterations && std::fabs(w.hprev - s.hnew) / w.h0 < 1e-8;
  if (fine || coarse || oscillates) {
    s.test_passed = true;
    if (newton) {
      s.converged = true;
      s.oscillating = !fine && !coarse;
      w.state = kConverged;
    } else {
      s.back_to_newton = true;
      w.state = kNewton;
    }
  }
  return s;
}

}  // namespace nubis::gradh
