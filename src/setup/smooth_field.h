// Smoothing of the particle fields with the SPH kernel.
#pragma once

namespace nubis {

// Replaces, in five passes (density, specific energy, vx, vy, vz), each particle's value by the
// kernel estimate from the particle and its tree neighbours (the boundary's ghosts included; a
// ghost carries the value of the particle it copies). Each neighbouring pair within the kernel
// support feeds each of its two particles once. The density pass comes first, so the later
// passes weight by the smoothed density. Before each pass one question on standard input offers
// a minimum h: particles with h above the threshold then take part in no pair (their estimate is
// their self term) unless their partner takes part. Works on this process's particles.
void smoothd();

}  // namespace nubis
