// The hand-over of a one-block dump to the particle split of the domain decomposition.
#include "common/channels.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "dump/dump.h"
#include "tree/split.h"

namespace nubis {

void split_one_block(int noffset, int nread, int nsinkoffset, int ninactoffset, int& nkept,
                     int& nsink, int& ndead) {
  // A single process keeps the whole block, whatever the layout letter (the merge of two dumps
  // reads them before any parameter file names one).
  if (mpiall.numproc <= 1) {
    for (int k = nsinkoffset + 1; k <= nsinkoffset + nsink; ++k) {
      const int s = ptmass.listpm(k);
      const bool inside = s > noffset && s <= noffset + nread;
      if (!inside || !is_sink(phase.iphase(s))) {
        fatal_on(kScreen, free_line("ERROR - iphase(listpm(nptmassnew)).LE.0 ", k, s,
                                    inside ? static_cast<int>(phase.iphase(s)) : 0));
      }
    }
    nkept = nread;
    return;
  }
  // Every process has read the whole block; it keeps the particles of its own domain with their
  // sinks and dead slots.
  nkept = split_block(noffset, nread, nsinkoffset, nsink, ninactoffset, ndead);
}

}  // namespace nubis
