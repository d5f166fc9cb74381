/*
 * Computes ring coordinates for the external forces, holds the shared `varmhd` block, and answers
 * requests for the ring field's force with a recorded failure and zero components.
 */
#include "mhd/mhd.h"

#include "common/channels.h"
#include "common/storage.h"

#include <cmath>

namespace nubis {

inline namespace blocks {
Varmhd varmhd;
}  // namespace blocks

namespace {
// The constant exists for its initialiser's side effect: registering the block at program
// start-up.
const bool blocks_registered = register_blocks(blocks::varmhd);
}  // namespace

void get_torus_factors(double x, double y, double z, double& costheta, double& sintheta,
                       double& cosphi, double& sinphi, double& rcyl, double& rcyl1, double& r,
                       double& r2, double& r1) {
  constexpr double kTiny = 1e-14;
  rcyl = std::sqrt(x * x + y * y);
  // The zero fallback avoids dividing by zero on the axis. For (2, 0, 0), rcyl is 2, r is 1 and
  // costheta is 1.
  rcyl1 = rcyl > kTiny ? 1.0 / rcyl : 0.0;
  cosphi = x * rcyl1;
  sinphi = y * rcyl1;
  r2 = (rcyl - 1) * (rcyl - 1) + z * z;
  r = std::sqrt(r2);
  r1 = r > kTiny ? 1.0 / r : 0.0;
  costheta = (rcyl - 1) * r1;
  sintheta = z * r1;
}

void fexternalb(double /*x*/, double /*y*/, double /*z*/, double /*h*/, float rho, double& gx,
                double& gy, double& gz, DeferredFailure& failure) {
  gx = gy = gz = 0;
  if (!(rho > 1e-14)) {
    failure.record(" rho <= tiny in externalBfield !!!", kScreen);
    return;
  }
  failure.record(" Unknown/unimplemented iBext in COMMONS/tokamak", kScreen);
}

}  // namespace nubis
