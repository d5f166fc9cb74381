#include "tree/ghost.h"

#include "common/storage.h"
namespace nubis {

inline namespace blocks {
Ghost ghost;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::ghost);
}  // namespace

}  // namespace nubis
