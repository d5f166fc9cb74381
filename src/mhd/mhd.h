// Magnetic-field state and the ring (torus) geometry used by the external-force options. The
// magnetic field itself is switched off in this program; what lives here is what other
// subsystems read of it.
#pragma once

#include "common/ftext.h"
#include "common/report.h"

namespace nubis {

// The evolved magnetic variable: "Bvol", "Brho", "eulr" (Euler potentials) or "vecp".
struct Varmhd {
  FText<4> varmhd;
};
inline namespace blocks {
extern Varmhd varmhd;
}  // namespace blocks

// Ring coordinates of a point about the ring of unit radius in the plane z = 0: with
// R = sqrt(x^2 + y^2) and r = sqrt((R - 1)^2 + z^2), returns cos(theta) = (R - 1)/r,
// sin(theta) = z/r, cos(phi) = x/R, sin(phi) = y/R, R, 1/R, r, r^2 and 1/r. 1/R is 0 (and with
// it x/R, y/R) when R <= 1e-14; 1/r is 0 (and with it (R - 1)/r, z/r) when r <= 1e-14.
void get_torus_factors(double x, double y, double z, double& costheta, double& sintheta,
                       double& cosphi, double& sinphi, double& rcyl, double& rcyl1, double& r,
                       double& r2, double& r1);

// The ring field's force on a particle at (x, y, z) with smoothing length h (not used) and
// density rho, the force of external-force option 9. The ring field has no model in this program:
// it records the failure " rho <= tiny in externalBfield !!!" when rho <= 1e-14 (or is not a
// number) and " Unknown/unimplemented iBext in COMMONS/tokamak" otherwise; no force is returned.
void fexternalb(double x, double y, double z, double h, float rho, double& gx, double& gy,
                double& gz, DeferredFailure& failure);

}  // namespace nubis
