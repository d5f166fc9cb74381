// The nubis program with a stand-in for the integrator of a full step, for the tests of the time
// loop, its stop tests, control files and reports.
//
//   evolution_double start DIR   writes, in DIR, the one-block start dump "run0000" and the
//                                parameter file "RUN" of a small rotating gas cube
//   evolution_double <command> <parameter file>
//                                the program itself, its full step done by the stand-in
//
// The stand-in drifts every particle with its velocity for dtmax and gives each particle a step,
// a criterion and a column-update interval that depend only on its identifier, and neighbour
// statistics that depend only on global counts: every report is the same on any number of
// processes, except for what is printed per process.
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "radiation/sightlines.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/control_files.h"
#include "control/full_step.h"
#include "control/parameter_file.h"
#include "control/program.h"
#include "control/units.h"
#include "dump/dump.h"
#include "sph/kernel.h"
#include "support/isothermal_run.h"

using namespace nubis;

namespace {

int global(int v, MPI_Op op) {
  int g = v;
  MPI_Allreduce(&v, &g, 1, MPI_INT, op, MPI_COMM_WORLD);
  return g;
}

void step_double(double& dtmax) {
  const int itfull = timei.itfull;
  int istepmin = itfull, istepmax = 0;
  for (long i = 1; i <= part.npart; ++i) {
    if (phase.iphase(i) < 0) continue;
    for (int k = 1; k <= 3; ++k) part.xyzmh(k, i) += part.vxyzu(k, i) * dtmax;
    const std::int64_t id = unique.iunique(sort.iorder(i));
    // Steps of 1, 1/2 and 1/4 of the full step, as dtmax allows: the smallest step stays at
    // least 2^10 ticks.
    const int s = itfull >> static_cast<int>(id % 3);
    timei.isteps(i) = s;
    timei.it0(i) = 0;
    timei.it1(i) = s / 2;
    timeextra.it2(i) = s;
    timecrit.itimecrit(i) = static_cast<int>(id % 5) + 1;
    extinc2.icolumninterval(i) = s;
    istepmin = std::min(istepmin, s);
    istepmax = std::max(istepmax, s);
  }
  init.istepmin = global(istepmin, MPI_MIN);
  init.istepmax = global(istepmax, MPI_MAX);
  rebuild_bins();

  const int nactive = global(active.nactive, MPI_SUM);
  mpiint.nparttot = global(part.npart, MPI_SUM);
  outneigh.ncalldens = nactive;
  outneigh.niterdens = 3L * nactive;
  outneigh.nneighfind = 2L * nactive;
  outneigh.nfixedpt = 5L * nactive;
  outneigh.maxiterdens = 4;
  outneigh.nneighmin = 40;
  outneigh.nneighmax = 60;
  outneigh.nneighminsync = 45;
  outneigh.nneighmaxsync = 55;
  nlim.nneighsum = 50L * (active.nactive - ptmass.nptmass);
}

// The start of the run: a cube of 4 x 4 x 4 gas particles, off the origin, rotating about z.
int write_start(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 2;
  set_particle_capacity(4096);
  allocate_blocks();
  unit();
  ktable();

  test::set_isothermal_run("run1", "run0000");
  tming.nstep = 2;
  tming.nfullevery = 2;
  tming.tmaxwall = 1000;
  tming.tstop = 0.55;
  stepopt.dtmax = 0.1;
  init.dtini = 0.01;
  recor.nbindump = 0;

  const int n = 64;
  part.npart = n;
  for (int i = 1; i <= n; ++i) {
    const int a = (i - 1) % 4, b = (i - 1) / 4 % 4, c = (i - 1) / 16;
    const double x = -0.5 + 0.5 * a, y = -0.875 + 0.5 * b, z = -0.75 + 0.5 * c;
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
    part.xyzmh(4, i) = 1.0 / n;
    part.xyzmh(5, i) = 0.5;
    part.vxyzu(1, i) = -0.5 * y;
    part.vxyzu(2, i) = 0.5 * x;
    part.vxyzu(3, i) = 0.0;
    part.vxyzu(4, i) = 1.0 + 0.013 * i;
    densi.rho(i) = static_cast<float>(1.0 + 0.125 * ((i * 7) % 9));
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

  write_parameter_file("RUN");
  tming.nfullevery = 1;  // the start dump is a full one
  actio.what = "initial";  // the dump keeps the name it is given
  file();
  wdump_wrapper(11);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "start") return write_start(argv[2]);
  set_step_routine(step_double);
  program_main(argc, argv);
}
