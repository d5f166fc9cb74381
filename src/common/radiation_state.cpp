#include "common/radiation_state.h"

#include "common/storage.h"

namespace nubis {

namespace blocks {
Rtstat rtstat;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::rtstat);
}  // namespace

}  // namespace nubis
