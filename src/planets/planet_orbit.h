// The orbit of a planet modelled as an external potential: a circular orbit about the central
// mass xmass in the plane z = 0, optionally migrating at a prescribed rate until a stop time.
#pragma once

namespace nubis {

// Sets (px, py, pz) to the planet's position at time t. Without migration (imigrate != 1) the
// radius is rorbit_orig and the phase t sqrt(xmass / r^3). With migration the radius grows as
// rorbit_orig + pmrate t until t = migdist and stays there afterwards; the phase integrates the
// Keplerian angular velocity along the drift and continues at the final radius.
void planetpotential(double& px, double& py, double& pz, int imigrate, double migdist,
                     double pmrate, double rorbit_orig, double t);

}  // namespace nubis
