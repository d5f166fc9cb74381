#include "sph/pair_forces.h"

namespace nubis {

void build_pair_kernel(PairKernel& k) {
  for (int n = 0; n <= kKernelTableMax; ++n) {
    const std::size_t a = static_cast<std::size_t>(n);
    const std::size_t b = static_cast<std::size_t>(n < kKernelTableMax ? n + 1 : n);
    PairKernelEntry& e = k.e[a];
    e.grw = table.grwkern[a];
    e.dgrw = table.grwkern[b] - table.grwkern[a];
    e.fm = table.fmkern[a];
    e.dfm = table.fmkern[b] - table.fmkern[a];
    e.fp = table.fpkern[a];
    e.dfp = table.fpkern[b] - table.fpkern[a];
    e.w = table.wkern[a];
    e.dw = table.wkern[b] - table.wkern[a];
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
