#include "control/units.h"

#include "common/storage.h"
#include "common/options.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Units units;
Vargam vargam;
Physeos physeos;
Polyk2 polyk2;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::units, blocks::vargam, blocks::physeos, blocks::polyk2);
}  // namespace

void unit() {
  // Solar mass and 0.1 pc; the derived units follow from G = 6.672041e-8 and the decimal
  // pi = 3.141592653589 (for the magnetic unit), and are stored as these exact literals.
  units.umass = 1.991e33;
  units.udist = 3.086e17;
  units.udens = 6.774597458271153e-20;
  units.utime = 14874038434801.994;
  units.uergg = 430461232.3720027;
  units.uergcc = 2.9162015707116373e-11;
  units.umagfd = 1.9143163198314308e-05;

  vargam.gamvar = {1.4, 1.0, 1.6666666666666667};

  physeos.gamphys = {1.6666666666666667, 1.4, 2.0};
  // 2e-13, 2.2222e-14, 2.9e-12, 5.4e-12, 7.5e-11 and 2e-13 g cm^-3 in code units.
  physeos.rhophys = {2952204.927774987,  328022.76975277637, 42806971.45273731,
                     79709533.04992466,  1107076847.91562,   2952204.927774987};

  // 1e-13, 1e-10 and 1 g cm^-3.
  polyk2.rhocrit1 = 1476102.4638874936;
  polyk2.rhocrit2 = 1476102463.8874936;
  polyk2.rhocrit3 = 1.4761024638874935e19;
}

void scaling(double t, double& a, double& adot, double& rate) {
  a = 1.0 + t * expan.vexpan;
  adot = expan.vexpan;
  rate = expan.vexpan / a;
}

}  // namespace nubis
