// Writes, in the directory given, the start of an "evolution" run of a self-gravitating
// isothermal sphere: the one-block dump "sph0000" and the parameter file "SPH".
//   sphere_start DIR [particles across a diameter]
// A sphere of one solar mass and radius 0.1 code lengths (0.01 pc) at 10 K with density falling as
// 1/r (a cubic lattice stretched radially, so that the smoothing lengths, and with them the
// particles' steps, grow outwards), in slow solid-body rotation. The full step is a tenth of the
// free-fall time of the mean density; a dump is written every second full step, and the run stops
// after four full steps.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/parameter_file.h"
#include "control/units.h"
#include "dump/dump.h"
#include "sph/kernel.h"
#include "support/isothermal_run.h"

using namespace nubis;

int main(int argc, char** argv) {
  if (argc < 2 || chdir(argv[1]) != 0) return 2;
  const int across = argc > 2 ? std::atoi(argv[2]) : 12;
  set_particle_capacity(4 * across * across * across + 64);
  allocate_blocks();
  unit();
  ktable();

  test::set_isothermal_run("sph1", "sph0000");

  // Radius R = 0.1, mass 1: free-fall time pi/(2 sqrt 2) R^(3/2) in code units.
  const double radius = 0.1;
  const double tff = 3.141592653589 / (2.0 * std::sqrt(2.0)) * std::pow(radius, 1.5);
  stepopt.dtmax = 0.1 * tff;
  init.dtini = stepopt.dtmax;
  tming.nstep = 2;
  tming.nfullevery = 1;
  tming.tmaxwall = 1000;
  tming.tstop = 3.5 * stepopt.dtmax;

  // 10 K molecular gas (mean molecular weight 2.38): u = 3/2 k T / (mu m_H).
  const double u10 = 1.5 * 1.380658e-16 * 10.0 / (2.38 * 1.6726e-24) / units.uergg;

  const double dx = 2.0 * radius / across;
  std::vector<double> pos;
  for (int i = 0; i < across; ++i)
    for (int j = 0; j < across; ++j)
      for (int k = 0; k < across; ++k) {
        const double x = (-1.0 + (i + 0.5) * 2.0 / across) * radius;
        const double y = (-1.0 + (j + 0.5) * 2.0 / across) * radius;
        const double z = (-1.0 + (k + 0.5) * 2.0 / across) * radius;
        const double r = std::sqrt(x * x + y * y + z * z);
        // M(r) grows as r^2 for a density falling as 1/r: r -> R (r/R)^(3/2).
        const double f = std::sqrt(r / radius);
        if (r < radius) pos.insert(pos.end(), {x * f, y * f, z * f});
      }
  const int n = static_cast<int>(pos.size() / 3);
  const double omega = 0.05 / tff;
  part.npart = n;
  for (int i = 1; i <= n; ++i) {
    const double x = pos[3 * (i - 1)], y = pos[3 * (i - 1) + 1], z = pos[3 * (i - 1) + 2];
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
    part.xyzmh(4, i) = 1.0 / n;
    // h = 1.2 (m/rho)^(1/3) with rho = M/(2 pi R r).
    const double r = std::max(std::sqrt(x * x + y * y + z * z), 0.25 * dx);
    part.xyzmh(5, i) = 1.2 * std::cbrt(2.0 * 3.141592653589 * radius * r / n);
    part.vxyzu(1, i) = -omega * y;
    part.vxyzu(2, i) = omega * x;
    part.vxyzu(3, i) = 0.0;
    part.vxyzu(4, i) = u10;
    numpa.alpha(i) = 1.0f;
    phase.iphase(i) = kPhaseGas;
    unique.iunique(i) = i;
    sort.iorder(i) = i;
    sort.isort(i) = i;
    timei.isteps(i) = 0;
  }
  unique.iuniquemax = n;
  bodys.n1 = n;
  bodys.n2 = 0;

  write_parameter_file("SPH");
  actio.what = "initial";  // the dump keeps the name it is given
  file();
  wdump_wrapper(11);
  return 0;
}
