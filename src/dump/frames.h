// Frame changes between the physical frame, in which dumps and reports hold the particles, and
// the integration frame: a frame rotating with constant angular velocity omega about the z axis
// (ifcor 1) or the x axis (ifcor 2), expanded homologously by the scale factor a = 1 + vexpan t
// when the expanding frame is on.
#pragma once

#include "common/storage.h"

namespace nubis {

// Converts every particle 1..npart of this process at the time gt: idir = 1 to the physical
// frame, any other value to the integration frame. Positions and smoothing lengths scale by a,
// velocities gain or lose the expansion and the rotation (omega x r), the thermal variable and
// the radiation energy scale by 1/a, the density by 1/a^3; the potential is scaled by 1/a on the
// way to the physical frame only. Nothing changes unless ifcor is 1 or 2.
void chanref(int idir);

// Adds the expanding-frame terms to the acceleration (fx, fy, fz) of particle ipart at time ti:
// the force scaled by 1/a^3 and the drag -2 (adot/a) v, with v the first three components of
// vxyzu(., ipart). Nothing happens when ipart > npart.
void homexp(int ipart, int npart, double ti, const PArrayN<double, 4>& vxyzu, double& fx, double& fy,
            double& fz);

}  // namespace nubis
