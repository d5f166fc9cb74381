#include "planets/planet_orbit.h"

#include <algorithm>
#include <cmath>

#include "common/options.h"

namespace nubis {

using namespace blocks;

void planetpotential(double& px, double& py, double& pz, int imigrate, double migdist,
                     double pmrate, double rorbit_orig, double t) {
  const double m = xforce.xmass, r0 = rorbit_orig;
  double r, theta;
  if (imigrate != 1) {
    r = r0;
    theta = t * std::sqrt(m / (r0 * r0 * r0));
  } else {
    r = r0 + std::min(t, migdist) * pmrate;
    // The phase gathered while drifting from r0 to r (at a rate of zero, the orbit at r0).
    theta = pmrate != 0 ? 2 * (std::sqrt(m / r0) - std::sqrt(m / r)) / pmrate
                        : std::min(t, migdist) * std::sqrt(m / (r0 * r0 * r0));
    if (t >= migdist) theta += (t - migdist) * std::sqrt(m / (r * r * r));
  }
  px = r * std::cos(theta);
  py = r * std::sin(theta);
  pz = 0;
}

}  // namespace nubis
