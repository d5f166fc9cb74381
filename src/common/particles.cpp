/*
 * Defines the single instances of the persisted particle, sink and run-time blocks and passes all
 * of them to register_blocks during static initialisation.
 */
#include "common/particles.h"

#include "common/storage.h"
namespace nubis {

inline namespace blocks {
Part part;
Phase phase;
Unique unique;
Inactive inactive;
Densi densi;
Gradhterms gradhterms;
Radtrans radtrans;
Raddust raddust;
Chem chem;
Extinc extinc;
Abundances abundances;
Plotinfo plotinfo;
Hy09dustprops hy09dustprops;
Ptmass ptmass;
Sort sort;
Gtime gtime;
Gtdble gtdble;
Bodys bodys;
}  // namespace blocks

namespace {
// Must stay below the definitions, which are then initialised first; a block added above needs its
// own entry here.
const bool blocks_registered = register_blocks(blocks::part, blocks::phase, blocks::unique, blocks::inactive, blocks::densi, blocks::gradhterms, blocks::radtrans, blocks::raddust, blocks::chem, blocks::extinc, blocks::abundances, blocks::plotinfo, blocks::hy09dustprops, blocks::ptmass, blocks::sort, blocks::gtime, blocks::gtdble, blocks::bodys);
}  // namespace

}  // namespace nubis
