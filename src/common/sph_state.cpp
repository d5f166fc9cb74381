#include "common/sph_state.h"

namespace nubis {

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

}  // namespace nubis
