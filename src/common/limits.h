// Build-time limits of the particle and sink storage.
//
// The per-particle capacities are variables rather than constants so that tests can shrink them
// (before `allocate_blocks`) and reach the overflow paths with small fixtures; a run always uses
// the values below. The small fixed extents (sinks, bins, processes) are constants
// because they size `std::array` members of the data blocks.
#pragma once

#include <cstdint>

namespace nubis {

// Capacities of one process.
inline constexpr long kIdimDefault = 4001000;    // particles per process
inline constexpr long kIdim2Default = 8002000;   // slots including imported particles
inline constexpr long kIdim3Default = 12003000;  // exchange records of derivatives

inline long idim = kIdimDefault;
inline long idim2 = kIdim2Default;
inline long idim3 = kIdim3Default;

inline constexpr int iptdim = 200;      // sinks
inline constexpr int nbinmax = 30;      // time-step bins
inline constexpr int nummaxproc = 128;  // MPI processes

// Entries of the predicted-state array: own particles, ghosts, tree nodes and imported copies.
inline long mmax2() { return idim3 + 2; }

// Sets the particle capacities; only before `allocate_blocks` (tests use small values).
// idim2 and idim3 follow idim in the ratios 2 and 3.
void set_particle_capacity(long particles);

}  // namespace nubis
