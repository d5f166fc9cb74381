// Particle sets of the benchmarks: a uniform cube and a centrally condensed (Plummer) sphere of n
// equal-mass gas particles of total mass 1, with smoothing lengths for about 57 neighbours, in the
// predicted positions `dumxyzmh`; and a wall clock.
#pragma once

#include <chrono>
#include <cmath>
#include <random>

#include "common/particles.h"
#include "common/sph_state.h"

namespace nubis::bench {

using namespace nubis::blocks;

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void place_particles(bool condensed, int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  for (int k = 1; k <= n; ++k) {
    double* r = dum.dumxyzmh.at(k);
    if (!condensed) {
      r[0] = u01(rng);
      r[1] = u01(rng);
      r[2] = u01(rng);
      r[4] = 1.2 * std::cbrt(1.0 / n);
    } else {
      const double m = 0.95 * u01(rng) + 1e-6;
      const double rad = 1.0 / std::sqrt(std::pow(m, -2.0 / 3.0) - 1.0);
      const double cost = 2 * u01(rng) - 1, sint = std::sqrt(1 - cost * cost);
      const double ph = 2 * 3.141592653589793 * u01(rng);
      r[0] = rad * sint * std::cos(ph);
      r[1] = rad * sint * std::sin(ph);
      r[2] = rad * cost;
      r[4] = 1.2 * std::cbrt(4.18879 / n) * std::pow(1 + rad * rad, 5.0 / 6.0);
    }
    r[3] = 1.0 / n;
    phase.iphase(k) = 0;
  }
  part.npart = n;
}

}  // namespace nubis::bench
