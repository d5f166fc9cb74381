// Ghost particles: copies of real gas particles behind a reflecting wall or across a periodic box,
// held in the slots right after the process's own particles (npart + 1 .. npart + nghost).
#pragma once

#include <cstdint>

#include "common/storage.h"

namespace nubis {

struct Ghost {
  int nghost = 0;                        // ghosts now in use
  PArray<int> ireal{ext_idim()};         // for a ghost slot, the real particle it copies
  PArray<std::int8_t> hasghost{ext_idim2()};  // the particle got a ghost in the last construction
};

// The blocks' instances.
inline namespace blocks {
extern Ghost ghost;
}  // namespace blocks

}  // namespace nubis
