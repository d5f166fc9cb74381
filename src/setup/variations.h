// Density, mass, pressure and velocity variations of the set-up dialogue, and the central
// condensation. The dialogue calls them after the lattice or random placement of the gas
// (setup/placer.h) has filled the gas slots nptmass+1 .. npart and set their weights `sortkey`
// to 1.0; they read their own answers from the answer channel and work on this process's
// particles.
//
// Blocks they share with the dialogue are in setup/setup_blocks.h (`setloc`, `bespheres`,
// `polytropes`).
#pragma once

namespace nubis {

// Cartesian coordinates. `cartdis` (uniform masses, non-uniform distribution): on the cubic and
// close-packed lattices (distribution 1, 2) compresses the lattice into a sine-wave density along
// one axis; for any other distribution re-places the np gas particles at random in up to ten
// regions of given relative density (psep scales their smoothing lengths). `cartmas` (uniform
// distribution, non-uniform masses): weights from a linear gradient or stepped region values,
// normalised to a mean of 1.
void cartdis(int igeom, int idistrib, int np, double psep);
void cartmas();

// Cylindrical coordinates: `cyldis` places the np gas particles of the planet-in-disc geometries
// (9 and 10); `cylmas` has no mass variation of its own.
void cyldis(int igeom, int np);
void cylmas();

// Spherical coordinates. `sphdis`: on the cubic and close-packed lattices places the gas with
// `unifdis` (the same arguments, boundary type 0) and stretches it radially or perturbs it in
// azimuth; otherwise places np particles at random against a radial profile or a gridded field.
// `sphmas`: weights from sinusoidal, radial, linear or azimuthal mass profiles, mean 1.
void sphdis(int igeom, int idistrib, int np, double psep, double fx, double fy, double fz,
            double rowshift, double layershift, int nx, int ny, int& nz);
void sphmas();

// Moves the gas of a uniform sphere along its radii to a centrally condensed profile (tabulated,
// r^-1, r^-2, Bonnor-Ebert or polytrope), optionally cuts a central hole, and leaves mass weights
// of mean 1 in `sortkey`.
void condense();

// Region pressures: relative pressures of up to ten boxes as weights of mean 1 in `sortkey`.
void cartpres();
// Region velocities: constant or sine-wave velocities per box, in units of the mean sound speed.
void cartvel();

}  // namespace nubis
