// Removals on several processes: every process captures a different number of planetesimals in
// the same sweep. Afterwards the planet mass must be the same on every process, and the removal
// log on process 0 must hold every record, grouped by process in process order.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "common/channels.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sph_state.h"
#include "planets/removal.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(RemovalOnProcesses, PlanetMassAgreesAndTheLogHoldsEveryRecordInProcessOrder) {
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

  // Process r holds r + 1 planetesimals at the planet, of mass (r + 1) 1e-6 each, and one gas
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
  // Only process 0 writes the log; runs on different process counts keep apart.
  std::string path;
  if (r == 0) {
    path = test::fresh_dir("removal_np" + std::to_string(mpiall.numproc)) + "/Kremoval";
    open_records_out(16, path);
  }

  int ikilled = 0;
#pragma omp parallel for schedule(runtime)
  for (int i = 1; i <= part.npart; ++i) kill_particles(i, part.xyzmh, part.vxyzu, 2.5, ikilled);
  finish_removals();

  double expected = 1e-3;
  for (int q = 0; q < mpiall.numproc; ++q) expected += (q + 1) * (q + 1) * 1e-6;
  EXPECT_NEAR(xforce.planetmass, expected, 1e-15);
  EXPECT_EQ(planet2.coremass, xforce.planetmass);
  double lo = xforce.planetmass, hi = xforce.planetmass;
  MPI_Allreduce(MPI_IN_PLACE, &lo, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &hi, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_EQ(lo, hi) << "the planet mass differs between processes";
  if (r != 0) return;

  close_channel(16);
  RecordReader k(path);
  for (int q = 0; q < mpiall.numproc; ++q) {
    // A process's records in the order its threads removed them.
    int seen = 0;
    for (int n = 0; n < q + 1; ++n) {
      ASSERT_EQ(k.next(), 120) << "record " << n + 1 << " of process " << q;
      const int iorder = k.get<std::int32_t>();
      ASSERT_EQ(iorder / 1000, q) << "a record of another process where process " << q << " was due";
      seen |= 1 << (iorder % 1000);
      EXPECT_EQ(k.get<double>(), 2.5);
    }
    EXPECT_EQ(seen, (1 << (q + 2)) - 2) << "records of process " << q;
  }
  EXPECT_THROW(k.next(), RecordError) << "more records than removals";
}

}  // namespace
}  // namespace nubis
