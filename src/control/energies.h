// Energies and momenta of the particles of this process. Nothing here is reduced over processes:
// the result report and the dump writer sum these per-process values themselves.
#pragma once

#include "common/storage.h"

namespace nubis {

// Energy totals of this process (code units). The sink-creation test also uses the block as
// scratch space between dump cycles; toten overwrites every field.
struct Ener2 {
  double erotz = 0;  // rotational energy about the z axis
  double erotx = 0;  // rotational energy about the x axis
  double tkin = 0;   // kinetic energy
  double tgrav = 0;  // gravitational potential energy
  double tterm = 0;  // thermal energy
  double tmag = 0;   // magnetic energy: always 0
  double trad = 0;   // radiation energy
  // The same for object 1 only: erotz, erotx, tkin, tgrav, tterm, magnetic energy (0).
  FArray<double, 6> ener2extra{};
};

// Mass of the unbound particles of this process.
struct Fracg {
  double escap = 0;
};

// Total angular momentum of this process: x, y, z and the magnitude.
struct Angm {
  FArray<double, 4> totang{};
};

// Total linear momentum of this process: x, y, z and the magnitude.
struct Linm {
  FArray<double, 4> totmom{};
};

// Sums the energies of the live particles of this process (all and object 1) and the unbound
// mass into ener2 and fracg.
void toten();

// Sums the angular momentum (sink spins included) and the linear momentum of the live particles
// of this process into angm and linm.
void angmom();

// The blocks' instances.
inline namespace blocks {
extern Ener2 ener2;
extern Fracg fracg;
extern Angm angm;
extern Linm linm;
}  // namespace blocks

}  // namespace nubis
