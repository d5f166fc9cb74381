// Two stand-alone set-up routines: a gas torus, and spherical coordinates about the planet.
#pragma once

#include "common/storage.h"

namespace nubis {

// Fills slots 1 .. n of xyzmh and vxyzu with a gas torus of major radius 1 and minor radius 0.2
// on rings (15 x 15 grid of ring cross-sections, each ring turned by a random phase), at rest,
// with a specific energy that falls to zero at the surface, all masses equal and summing to the
// torus volume times denszero, h = 0.032. Sets denszero = 1, value = 7.578978317918466e-06,
// npart = ntot = n, and the isothermal equation of state with gamma 5/3 and hzero 0.016.
void setup_torus(PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, double& denszero,
                 double& value, int& npart, int& ntot);

// Distance r from the planet (px, py, pz), azimuth phi about it in the frame turned to the
// planet's azimuth (0 radially outward) and polar angle theta from +z, in radians. At the planet
// itself theta is 0.
void sphericalpos(double x, double y, double z, double& r, double& phi, double& theta);

}  // namespace nubis
