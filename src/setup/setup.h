// Initial conditions: the set-up dialogue of the "initial" command.
#pragma once

namespace nubis {

// Builds the particles of a new run from the answers on the answer channel (opened by the
// caller and positioned after the head of the answer file): point masses, cloud geometry and
// boundary, lattice and placement with their density and mass variations, masses, thermal state,
// run options, velocities, smoothing lengths; ends by writing the run's parameter file. On
// return the particle, option and set-up blocks hold the complete first state of the run. Every
// process runs it with the same answers. An answer file that ends early, or an answer that cannot
// be read as the value asked, stops every process with one line naming the file and the record.
void setpart();

// The fixed seed of the set-up's random numbers: one answer file always gives the same
// particles.
inline constexpr int kSetupSeed = -6485;

}  // namespace nubis
