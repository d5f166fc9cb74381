/*
 * Defines the single instance of each run-option block and, during static initialisation, hands
 * them all to `register_blocks`, so other code shares these objects through the header's extern
 * declarations.
 */
#include "common/options.h"

#include "common/storage.h"
namespace nubis {

inline namespace blocks {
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
}  // namespace blocks

namespace {
// The variable exists to make the call run before main. It must stay below the definitions: within
// one source file, dynamic initialisation follows their order. A new block needs an entry here as
// well as its definition above.
const bool blocks_registered = register_blocks(blocks::typef, blocks::cgas, blocks::varet, blocks::cheml, blocks::tming, blocks::stepopt, blocks::init, blocks::recor, blocks::ptdump, blocks::files, blocks::integ, blocks::numpa, blocks::dissi, blocks::divbcontrol, blocks::rotat, blocks::expan, blocks::rbnd, blocks::diskbd, blocks::binary, blocks::crpart, blocks::presb, blocks::useles, blocks::xforce, blocks::planet2, blocks::planetl, blocks::pxpy, blocks::initpt, blocks::ptbin, blocks::mpichar, blocks::mpireal, blocks::planetesimal, blocks::planetesimal_c, blocks::planetesimal_i, blocks::planetesimal_l, blocks::prdrag, blocks::grain);
}  // namespace

}  // namespace nubis
