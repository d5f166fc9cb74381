#include "common/radiation_state.h"

#include "common/storage.h"

namespace nubis {

inline namespace blocks {
Rtstat rtstat;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::rtstat);
}  // namespace

}  // namespace nubis
