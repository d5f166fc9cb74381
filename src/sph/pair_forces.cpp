/*
 * Repacks the separately stored kernel tables into the interleaved copy that pair interpolation
 * reads.
 */
#include "sph/pair_forces.h"

#include <algorithm>

namespace nubis {

using namespace blocks;

void build_pair_kernel(PairKernel& k) {
  for (int n = 0; n <= kKernelTableMax + 1; ++n) {
    // Capping the index fills the extra last slot, so interpolation at kKernelTableMax still has
    // an upper entry to read.
    const std::size_t a = static_cast<std::size_t>(std::min(n, kKernelTableMax));
    PairKernelEntry& e = k.e[static_cast<std::size_t>(n)];
    e.grw = table.grwkern[a];
    e.fm = table.fmkern[a];
    e.fp = table.fpkern[a];
  }
  k.ddq2 = table.ddq2kern;
  k.dq2 = table.dq2kern;
  k.wnorm = kerne.wnorm;
  k.wnormdrag = kerne.wnormdrag;
  k.potcoefout = kerne.potcoefout;
  k.qsplit2 = kerne.qsplit * kerne.qsplit;
  k.radkern2 = kerne.radkern * kerne.radkern;
}

}  // namespace nubis
