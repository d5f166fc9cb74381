/*
 * Relocates one particle: copies its arrays, repoints the sink lists in both directions, and only
 * then clears the old slot, whose phase and sink number are still needed until that point.
 */
#include "sinks/move_particle.h"

#include <cstdint>
#include <cstdio>

#include "common/channels.h"
#include "common/exit.h"
#include "common/particle_arrays.h"
#include "common/particles.h"

namespace nubis {

using namespace blocks;

void move_particle(int ifrom, int ito) {
  copy_particle(ifrom, ito, IdentifierAt::DumpPosition);
  if (is_sink(phase.iphase(ifrom))) {
    const int ipt = ptmass.listrealpm(ifrom);
    if (ipt <= 0 || ipt > ptmass.nptmass) {
      writel(kScreen, "ERROR - ipt.LE.0 .OR. ipt.GT.nptmass");
      std::fflush(stdout);
      quit(1);
    }
    // The two lists must stay inverse to each other: listpm(listrealpm(i)) = i for a sink.
    ptmass.listrealpm(ito) = static_cast<std::int16_t>(ipt);
    ptmass.listpm(ipt) = ito;
    ptmass.listrealpm(ifrom) = 0;
  }
  phase.iphase(ifrom) = kPhaseRemoved;
  unique.iunique(sort.iorder(ifrom)) = 0;
}

}  // namespace nubis
