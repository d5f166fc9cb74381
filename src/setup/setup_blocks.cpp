#include "setup/setup_blocks.h"

namespace nubis {

New new_;
Latti latti;
Setbf setbf;
Setbin setbin;
Polytropes polytropes;
Flag flag;
Bespheres bespheres;
Setloc setloc;
Trunits trunits;

}  // namespace nubis
