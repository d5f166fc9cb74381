/*
 * Defines the set-up's shared blocks and registers them from a static initialiser, which has to
 * follow the definitions so that it receives constructed objects.
 */
#include "setup/setup_blocks.h"

#include "common/storage.h"

namespace nubis {

inline namespace blocks {
New new_;
Latti latti;
Setbf setbf;
Setbin setbin;
Polytropes polytropes;
Flag flag;
Bespheres bespheres;
Setloc setloc;
}  // namespace blocks

namespace {
const bool blocks_registered =
    register_blocks(blocks::new_, blocks::latti, blocks::setbf, blocks::setbin, blocks::polytropes,
                    blocks::flag, blocks::bespheres, blocks::setloc);
}  // namespace

}  // namespace nubis
