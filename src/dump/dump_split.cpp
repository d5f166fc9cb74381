// The hand-over of a one-block dump to the particle split of the domain decomposition.
#include "dump/dump.h"
#include "tree/split.h"

namespace nubis {

void split_one_block(int noffset, int nread, int nsinkoffset, int ninactoffset, int& nkept,
                     int& nsink, int& ndead) {
  // Every process has read the whole block; it keeps the particles of its own domain (one
  // process keeps them all) with their sinks and dead slots.
  nkept = split_block(noffset, nread, nsinkoffset, nsink, ninactoffset, ndead);
}

}  // namespace nubis
