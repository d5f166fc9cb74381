// The boundary searches of the load balance and the destinations they give, on several MPI
// processes: particles drawn independently along each axis, so that equal shares per slab along
// every axis give nearly equal boxes. Layouts: b bisection planes, c Cartesian cuts (both on a
// power of two of processes, c on four or more), r sectors about the densest gas particle, 1
// about the one sink, d sectors about a fixed centre.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "tree/domain.h"

namespace nubis {

using namespace blocks;
namespace {

const double kCentre[3] = {0.1, -0.05, 0.02};

bool power_of_two(int n) { return (n & (n - 1)) == 0; }

class Transfer : public ::testing::TestWithParam<char> {};

TEST_P(Transfer, BoundariesAndDestinationsOfEveryLiveParticle) {
  const char layout = GetParam();
  const int iproc = mpiall.iproc, numproc = mpiall.numproc;
  if ((layout == 'b' || layout == 'c') && !power_of_two(numproc))
    GTEST_SKIP() << "needs a power of two";
  if (layout == 'c' && numproc < 4) GTEST_SKIP() << "needs four processes";
  set_particle_capacity(4096);
  reset_blocks();
  unit();
  mpichar.mpitype = std::string(1, layout);
  for (int k = 1; k <= 3; ++k) mpireal.centrempi(k) = kCentre[k - 1];

  std::mt19937_64 rng(977 + 13 * iproc);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int n = 400 + 37 * iproc;
  part.npart = n;
  int live = 0;
  for (int i = 1; i <= n; ++i) {
    part.xyzmh(1, i) = 3.0 + g(rng);
    part.xyzmh(2, i) = -2.0 + 0.5 * g(rng);
    part.xyzmh(3, i) = u(rng) * u(rng);
    phase.iphase(i) = (i % 23 == 0) ? -1 : 0;
    densi.rho(i) = static_cast<float>(u(rng));
    if (phase.iphase(i) >= 0) ++live;
  }
  active.nactive = live;
  int nactivetot = 0;
  MPI_Allreduce(&live, &nactivetot, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  if (layout == 'r' || layout == '1') {
    // The densest gas particle, or the one sink, lies on the last process.
    if (iproc == numproc - 1) {
      densi.rho(5) = 50.0f;
      part.xyzmh(1, 5) = 0.3;
      part.xyzmh(2, 5) = 0.4;
      part.xyzmh(3, 5) = -0.5;
      if (layout == '1') {
        phase.iphase(5) = 1;
        ptmass.nptmass = 1;
        ptmass.listpm(1) = 5;
      }
    }
    ptmass.nptmasstot = layout == '1' ? 1 : 0;
    mpireal.rhorecentre = 10.0;
  }

  std::vector<int> nsendproc(static_cast<std::size_t>(numproc)), idest(static_cast<std::size_t>(n));
  for (int round = 0; round < 2; ++round) {
    if (round == 1 && layout == 'c') {
      // The second balance starts from the cuts of the first: move some particles first.
      for (int i = 1; i <= n; i += 3) part.xyzmh(1, i) += 0.5;
    }
    maketransferlist(n, nsendproc, idest, part.xyzmh, phase.iphase);
    int sum = 0;
    for (int p = 0; p < numproc; ++p) sum += nsendproc[static_cast<std::size_t>(p)];
    EXPECT_EQ(sum, live) << "nsendproc counts every live particle";
    for (int i = 1; i <= n; ++i) {
      const int d = idest[static_cast<std::size_t>(i - 1)];
      if (phase.iphase(i) < 0) {
        EXPECT_EQ(d, -1) << "destination of removed slot " << i;
      } else {
        const double xyz[3] = {part.xyzmh(1, i), part.xyzmh(2, i), part.xyzmh(3, i)};
        EXPECT_EQ(d, classify(layout, xyz, 0)) << "destination of slot " << i;
      }
    }
    std::vector<int> global(static_cast<std::size_t>(numproc));
    MPI_Allreduce(nsendproc.data(), global.data(), numproc, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (layout == 'b' || layout == 'c') EXPECT_EQ(mpiint.nactivetot, nactivetot);

    if (layout == 'b') {
      // Every plane halves its box: every process receives an equal share.
      const int target = nactivetot / numproc;
      for (int p = 0; p < numproc; ++p)
        EXPECT_NEAR(global[static_cast<std::size_t>(p)], target, numproc)
            << "bisection share of process " << p;
    }
    if (layout == 'c') {
      // Along every axis the slabs between the cuts hold equal shares.
      for (int k = 1; k <= 3; ++k) {
        const int ns = mpiarri.nsplitc(k);
        for (int j = 1; j <= ns; ++j) {
          int mine = 0;
          for (int i = 1; i <= n; ++i) {
            if (phase.iphase(i) < 0) continue;
            const double c = part.xyzmh(k, i);
            const bool above = j == 1 || c >= mpiarrr.xsplitc(j - 1, k);
            const bool below = j == ns || c < mpiarrr.xsplitc(j, k);
            if (above && below) ++mine;
          }
          int slab = 0;
          MPI_Allreduce(&mine, &slab, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
          EXPECT_NEAR(slab, nactivetot / ns, 2) << "axis " << k << " slab " << j;
        }
      }
      EXPECT_FALSE(balfirst.ifirst);
    }
    if (layout == 'r' || layout == '1') {
      EXPECT_TRUE(mpireal.centrempi(1) == 0.3 && mpireal.centrempi(2) == 0.4 &&
                  mpireal.centrempi(3) == -0.5)
          << "the centre moved to the densest particle or the sink";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Transfer, ::testing::Values('b', 'c', 'r', '1', 'd'),
                         [](const auto& info) {
                           return info.param == '1' ? std::string("one_sink")
                                                    : std::string(1, info.param);
                         });

}  // namespace
}  // namespace nubis
