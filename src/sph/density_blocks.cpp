#include "sph/density.h"

#include "common/storage.h"

namespace nubis {

inline namespace blocks {
Outneigh outneigh;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::outneigh);
}  // namespace

}  // namespace nubis
