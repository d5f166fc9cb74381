// Removals on several processes: every process captures a different number of planetesimals in
// the same sweep. Afterwards the planet mass must be the same on every process, and the removal
// log on rank 0 must hold every record, grouped by rank in rank order.
// Usage: removal_mpi <work directory>; rank 0 prints "OK removal log <n> processes".
#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/channels.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "planets/removal.h"

using namespace nubis;
using namespace nubis::blocks;

namespace {

int fail(const std::string& what) {
  std::printf("MISMATCH rank %d: %s\n", mpiall.iproc, what.c_str());
  std::fflush(stdout);
  MPI_Abort(MPI_COMM_WORLD, 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &mpiall.iproc);
  MPI_Comm_size(MPI_COMM_WORLD, &mpiall.numproc);
  const std::string dir = argc > 1 ? argv[1] : ".";
  set_particle_capacity(64);
  allocate_blocks();
  logun.iprint = kScreen;

  typef.ibound = 102;
  typef.irotpot = 1;
  typef.iplanetesimals = 1;
  cgas.encal = "i";
  rbnd.rcyl = 10.0;
  planetesimal.min_rplan = 0.0;
  planetesimal.max_rplan = 100.0;
  xforce.xmass = 1.0;
  xforce.planetmass = 1e-3;
  planet2.rplanet = 0.1;
  planet2.radfacpm(1) = 1.0;
  pxpy.px = 1.0;

  // Rank r holds r + 1 planetesimals at the planet, of mass (r + 1) 1e-6 each, and one gas
  // particle far away.
  const int r = mpiall.iproc;
  const int ncap = r + 1;
  part.npart = ncap + 1;
  active.nactive = part.npart;
  for (int i = 1; i <= part.npart; ++i) {
    const bool solid = i <= ncap;
    phase.iphase(i) = static_cast<std::int8_t>(solid ? 11 : 0);
    part.xyzmh(1, i) = solid ? 1.01 : 3.0;
    part.xyzmh(4, i) = solid ? ncap * 1e-6 : 1e-4;
    part.vxyzu(2, i) = 1.0 / std::sqrt(part.xyzmh(1, i));
    sort.iorder(i) = 1000 * r + i;
  }
  const std::string path = dir + "/Kremoval";
  if (r == 0) open_records_out(16, path);

  int ikilled = 0;
#pragma omp parallel for schedule(runtime)
  for (int i = 1; i <= part.npart; ++i) kill_particles(i, part.xyzmh, part.vxyzu, 2.5, ikilled);
  finish_removals();

  double expected = 1e-3;
  for (int q = 0; q < mpiall.numproc; ++q) expected += (q + 1) * (q + 1) * 1e-6;
  if (std::abs(xforce.planetmass - expected) > 1e-15) return fail("planet mass");
  if (planet2.coremass != xforce.planetmass) return fail("core mass");
  double lo = xforce.planetmass, hi = xforce.planetmass;
  MPI_Allreduce(MPI_IN_PLACE, &lo, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &hi, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  if (lo != hi) return fail("planet mass differs between processes");

  if (r == 0) {
    close_channel(16);
    RecordReader k(path);
    for (int q = 0; q < mpiall.numproc; ++q) {
      // A rank's records in the order its threads removed them.
      int seen = 0;
      for (int n = 0; n < q + 1; ++n) {
        if (k.next() != 120) return fail("record length");
        const int iorder = k.get<std::int32_t>();
        if (iorder / 1000 != q) return fail("record of rank " + std::to_string(iorder / 1000) +
                                            " where rank " + std::to_string(q) + " was due");
        seen |= 1 << (iorder % 1000);
        if (k.get<double>() != 2.5) return fail("time");
      }
      if (seen != (1 << (q + 2)) - 2) return fail("records of rank " + std::to_string(q));
    }
    try {
      k.next();
      return fail("more records than removals");
    } catch (const RecordError&) {
    }
    std::printf("OK removal log %d processes\n", mpiall.numproc);
  }
  MPI_Finalize();
  return 0;
}
