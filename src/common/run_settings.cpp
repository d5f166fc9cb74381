/*
 * Defines both run-setting blocks and passes them to register_blocks during static initialisation.
 */
#include "common/run_settings.h"

#include "common/storage.h"
namespace nubis {

inline namespace blocks {
Btree btree;
Ptsoft ptsoft;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::btree, blocks::ptsoft);
}  // namespace

}  // namespace nubis
