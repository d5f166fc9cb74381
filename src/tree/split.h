// The particle split after reading a one-block dump: every process has read the whole block and
// keeps only the particles of its own domain, packed into consecutive slots, with the sink list
// and the dead-slot list renumbered for the packed slots.
//
// The rule depends on the layout letter: the sector layouts ('d', 'r', 'p', '1') keep what
// `classify` gives this process; the sphere layout 's' spreads the block over fixed partitions
// (halves, quarters and octants for 2, 4 and 8 processes; polar caps and rings of sectors in each
// hemisphere for 10, 12, 14, 16, 32, 38, 48, 64, 74, 122 and 128 processes; no other count,
// one process included). The bisection and cartesian layouts cannot be split from one block.
#pragma once

namespace nubis {

// The process that keeps a particle at (x, y, z) under the split rule of `mpitype` for the
// current process count. Stops the run (every process agrees) for a layout or process count
// that the split does not accept.
int split_owner(char mpitype, double x, double y, double z);

// Stops the run unless the split accepts `mpitype` with the current process count.
void split_check_layout(char mpitype);

// The sphere layout's partition index of a position for `numproc` processes among 2, 4, 8 and the
// shell table; -1 for any other count.
int sphere_partition(int numproc, double x, double y, double z);

// Keeps the particles of this process among the block read into slots noffset+1 .. noffset+nread,
// packed from slot noffset+1 on, with everything the reader filled for them (positions,
// velocities, types, steps, densities, grad-h terms, viscosity, identifiers, the radiation,
// dust, chemistry and abundance records). The block's sinks are listpm(nsinkoffset+1 ..
// nsinkoffset+nsink) with their spins and accreted angular momenta, its dead slots
// listinactive(ninactoffset+1 .. ninactoffset+ndead), both as slot numbers; entries of kept
// particles are renumbered and packed, the others dropped. Returns the number of particles kept;
// nsink and ndead become the numbers of entries kept. Entries in front of the offsets belong to
// particles held before the block and are not touched.
int split_block(int noffset, int nread, int nsinkoffset, int& nsink, int ninactoffset, int& ndead);

// The restart form: the block occupies slots noffset+1 .. noffset+nread and the sink and dead-slot
// lists hold only the block's entries. On return npart = noffset = the last slot filled, nptmass
// and nlistinactive the entries kept.
void split(int& npart, int& nptmass, int& noffset, int nread, int& nlistinactive);

}  // namespace nubis
