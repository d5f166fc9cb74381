/*
 * Defines the five sink blocks ahead of blocks_registered; initialisers run in source order, so
 * registration receives constructed objects.
 */
#include "common/sink_state.h"

#include "common/storage.h"

namespace nubis {

inline namespace blocks {
Acclist acclist;
Accurpt accurpt;
Nextmpt nextmpt;
Accstat accstat;
Accrem accrem;
}  // namespace blocks

namespace {
const bool blocks_registered =
    register_blocks(blocks::acclist, blocks::accurpt, blocks::nextmpt, blocks::accstat, blocks::accrem);
}  // namespace

}  // namespace nubis
