#include "common/options.h"

namespace nubis {

Typef typef;
Cgas cgas;
Varet varet;
Cheml cheml;
Tming tming;
Stepopt stepopt;
Init init;
Recor recor;
Ptdump ptdump;
Files files;
Integ integ;
Numpa numpa;
Dissi dissi;
Divbcontrol divbcontrol;
Rotat rotat;
Expan expan;
Rbnd rbnd;
Diskbd diskbd;
Binary binary;
Crpart crpart;
Presb presb;
Useles useles;
Xforce xforce;
Planet2 planet2;
Planetl planetl;
Pxpy pxpy;
Initpt initpt;
Ptbin ptbin;
Mpichar mpichar;
Mpireal mpireal;
Planetesimal planetesimal;
PlanetesimalC planetesimal_c;
PlanetesimalI planetesimal_i;
PlanetesimalL planetesimal_l;
Prdrag prdrag;
Grain grain;

}  // namespace nubis
