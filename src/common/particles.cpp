#include "common/particles.h"

namespace nubis {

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

}  // namespace nubis
