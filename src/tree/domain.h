// Domain decomposition: which MPI process owns a particle.
//
// Ownership is decided by position alone, through `classify`, whose geometry is chosen by the
// run's one-letter layout `mpitype`:
//   '1', 'd', 'p', 'r'  numproc/2 equal azimuthal sectors about centrempi, the second half of the
//                       process numbers for dz < 0 ('p' also gives process 0 everything farther
//                       than phirange/2 from the centre)
//   'b'                 recursive bisection, the axis cycling x, y, z with depth
//   'c'                 a grid of nsplitc(1) x nsplitc(2) x nsplitc(3) boxes cut along each axis
//   's'                 every position belongs to process 0
// `maketransferlist`, called by the load balance after every full step, moves the layout's free
// parameters (the sector centre for 'r' and '1', the cuts of 'c', the planes of 'b') so that the
// processes hold similar numbers of particles, and names the destination of every own particle.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/storage.h"

namespace nubis {

// Cut positions of the cartesian and bisection layouts and the global bounding box.
struct Mpiarrr {
  // Cartesian cuts per axis k: entries 1 .. nsplitc(k)-1 of column k are the cuts between slabs,
  // entry nsplitc(k) the global maximum of the axis. Kept from one balance to the next.
  std::array<double, 31 * 3> xsplitc_a{};
  double& xsplitc(int j, int k) { return xsplitc_a[static_cast<std::size_t>((k - 1) * 31 + (j - 1))]; }
  double xsplitc(int j, int k) const {
    return xsplitc_a[static_cast<std::size_t>((k - 1) * 31 + (j - 1))];
  }
  // Bisection planes by node: node 1 is the root, the nodes of level l are 2^l .. 2^(l+1)-1.
  FArray<double, 16384> xsplitb{};
  FArray<double, 3> xmaxmpi{};  // largest x, y, z over all particles of all processes
  FArray<double, 3> xminmpi{};  // smallest x, y, z
  FArray<double, 3> xhibal{};   // upper corner of the box of the bisection node being placed
  FArray<double, 3> xlobal{};   // lower corner of that box
};

// True until the first load balance of the run has placed the cartesian cuts.
struct Balfirst {
  bool ifirst = true;
};

// The process (0 .. numproc-1) that owns position xyz(0..2) under layout `mpitype` (the run's
// mpichar value). Reads numproc, centrempi, phirange, nsplitc, xsplitc, xsplitb and the stored
// mpitype; changes nothing. `iflag` has no effect. Stops the run on an unknown letter, on the
// cartesian layout with fewer than four processes, and on a result outside 0 .. numproc-1.
int classify(char mpitype, const double* xyz, int iflag = 0);

// Grid shape of the cartesian layout for `numproc` processes (four or more): 2x2x1 for 4,
// 2x2x2 for 8, 4x2x2 for 16, ..., 6x6x3 for 128 (whose processes 108 .. 127 own nothing).
std::array<int, 3> cartesian_grid_shape(int numproc);

// Collective over all processes. Moves the layout's free parameters (see above) and sets
// nsendproc(0 .. numproc-1) to the number of own live particles bound for each process (own
// process included) and idestproc(i) (element i-1, slots 1 .. npart) to the destination process,
// -1 for a removed particle. 'b' and 'c' need a power-of-two process count ('c' at least four).
void maketransferlist(int npart, std::span<int> nsendproc, std::span<int> idestproc,
                      const PArrayN<double, 5>& xyzmh, const PArray<std::int8_t>& iphase);

// The blocks' instances.
inline namespace blocks {
extern Mpiarrr mpiarrr;
extern Balfirst balfirst;
}  // namespace blocks

}  // namespace nubis
