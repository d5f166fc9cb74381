/*
 * Defines one instance of each block listed below and hands every one of them to register_blocks
 * during static initialisation. Other code reaches the same objects through the extern names.
 */
#include "common/sph_state.h"

#include "common/storage.h"
namespace nubis {

inline namespace blocks {
Timei timei;
Timeextra timeextra;
Curlist curlist;
Current current;
Fullstep fullstep;
Call call;
Timecrit timecrit;
Dum dum;
Dumderivi dumderivi;
Dustfderiv dustfderiv;
Dustfluid dustfluid;
F1 f1;
F2 f2;
Ener1 ener1;
Ener3 ener3;
Radtran2 radtran2;
Radstore radstore;
Planetesimalr4 planetesimalr4;
Eosq eosq;
Divve divve;
Compact compact;
Nlim nlim;
Updated updated;
Rhominval rhominval;
Tlist tlist;
Gravi gravi;
Mpiarri mpiarri;
Mpiint mpiint;
Mpilog mpilog;
Mdbound mdbound;
Active active;
Perform perform;
}  // namespace blocks

namespace {
// The constant exists for its initialiser, which makes the call without a start-up routine.
// Defining a block does not register it, so a new one needs its name here too.
const bool blocks_registered = register_blocks(blocks::timei, blocks::timeextra, blocks::curlist, blocks::current, blocks::fullstep, blocks::call, blocks::timecrit, blocks::dum, blocks::dumderivi, blocks::dustfderiv, blocks::dustfluid, blocks::f1, blocks::f2, blocks::ener1, blocks::ener3, blocks::radtran2, blocks::radstore, blocks::planetesimalr4, blocks::eosq, blocks::divve, blocks::compact, blocks::nlim, blocks::updated, blocks::rhominval, blocks::tlist, blocks::gravi, blocks::mpiarri, blocks::mpiint, blocks::mpilog, blocks::mdbound, blocks::active, blocks::perform);
}  // namespace

}  // namespace nubis
