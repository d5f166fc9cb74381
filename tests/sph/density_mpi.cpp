// The density and divergence passes on several processes, run under mpirun.
//
// DensityOnProcesses: one random cloud (the same on every process), spread over the processes in
// three ways: all on rank 0, in slabs of x, and dealt out in turn so that every process has
// neighbours everywhere. Each way must give every particle the smoothing length, density,
// neighbour number, gravity, divergence, curl and softening term of the first, and the same sink
// candidate; the stored lists of all processes together hold every neighbour once. The cloud
// again with every smoothing length started far too small and a few inactive particles just
// beyond its edge, alone on the last rank: that rank has no active particle and finds neighbours
// for the others' only in a later iteration, and must give the answers of the all-on-rank-0 run.
// The passes run on two threads per process on one and two processes, on one beyond.
//
// DensityStops (run alone, see CMakeLists.txt): the cloud in slabs with one lone particle far
// away on the last rank: the pass fails after its last iteration and every process stops.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/density.h"
#include "sph/density_fixture.h"
#include "sph/kernel.h"
#include "tree/ghost.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr int kParticles = 1500;

struct Body {
  double x, y, z, h, vx, vy, vz;
  bool active;
  bool sink = false;
};

// Two of the particles are sinks (point masses).
constexpr int kSinks[] = {7, 8};
constexpr double kSinkRadius = 0.1;

// The cloud: a centrally condensed sphere, smoothing lengths off by up to 35 %, every fifth
// particle outside the active list.
std::vector<Body> cloud(bool lone) {
  std::mt19937_64 rng(20261218);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  std::vector<Body> b(kParticles);
  const double h0 = 1.2 * std::cbrt(1.0 / kParticles);
  for (int g = 0; g < kParticles; ++g) {
    double x, y, z;
    do {
      x = 2 * u01(rng) - 1;
      y = 2 * u01(rng) - 1;
      z = 2 * u01(rng) - 1;
    } while (x * x + y * y + z * z > 1);
    const double s = 0.5 + 0.5 * std::sqrt(x * x + y * y + z * z);
    b[g] = {s * x, s * y, s * z, h0 * (0.65 + 0.7 * u01(rng)), y - 0.3 * x, -x + 0.2 * z,
            0.5 * z, g % 5 != 0};
  }
  if (lone) b.back() = {1000.0, 1000.0, 1000.0, h0, 0, 0, 0, true};  // beyond 2 radkern rmax
  for (int g : kSinks) {
    b[g].sink = true;
    b[g].h = kSinkRadius;
  }
  return b;
}

// The cloud with every active gas particle's smoothing length started at 0.3 of its value, and
// four inactive particles (taking the places of four of the cloud's) in a tight group one mean
// smoothing length beyond the particle farthest out in x. A neighbour search at the starting
// lengths cannot reach the group; the converged lengths of the edge particles do.
constexpr int kLateGroup[] = {10, 15, 20, 25};  // inactive cloud particles moved out
std::vector<Body> late_cloud() {
  std::vector<Body> b = cloud(false);
  const double h0 = 1.2 * std::cbrt(1.0 / kParticles);
  for (Body& x : b)
    if (x.active && !x.sink) x.h *= 0.3;
  int edge = 0;
  for (int g = 0; g < kParticles; ++g)
    if (!b[g].sink && b[g].x > b[edge].x) edge = g;
  double k = 0;
  for (int g : kLateGroup) {
    b[g] = {b[edge].x + h0, b[edge].y + 0.1 * h0 * k, b[edge].z, 0.3 * h0, 0, 0, 0, false};
    k += 1;
  }
  return b;
}

// No active particle's neighbour search at the starting smoothing lengths reaches the group.
bool out_of_first_reach(const std::vector<Body>& b) {
  for (int g : kLateGroup)
    for (const Body& a : b) {
      if (!a.active) continue;
      const double reach = 2 * std::max(a.h, b[g].h);
      if (std::hypot(a.x - b[g].x, a.y - b[g].y, a.z - b[g].z) < reach) return false;
    }
  return true;
}

bool in_late_group(int g) {
  return std::find(std::begin(kLateGroup), std::end(kLateGroup), g) != std::end(kLateGroup);
}

enum class Layout { AllOnZero, Slabs, Dealt, Late };

int owner(Layout l, int g, const Body& b) {
  const int n = mpiall.numproc;
  switch (l) {
    case Layout::AllOnZero:
      return 0;
    case Layout::Slabs:
      return std::clamp(static_cast<int>((b.x + 1.0) * 0.5 * n), 0, n - 1);
    case Layout::Dealt:
      return g % n;
    case Layout::Late:  // the group alone on the last rank, the cloud dealt over the others
      return in_late_group(g) ? n - 1 : n == 1 ? 0 : g % (n - 1);
  }
  return 0;
}

// The density tests' fresh storage (this run's thread count kept) with gravity, a tight opening
// angle, a large boundary and the cloud's sinks, which may be created anew.
void fresh_blocks() {
  const int threads = omp_get_max_threads();
  denstest::fresh_storage(4 * kParticles);
  omp_set_num_threads(threads);
  logun.iprint = kScreen;
  typef.igrav = 1;
  btree.tolbtree = 0.05;
  rbnd.rmax = 100;
  ptmass.nptmasstot = ptmass.nptmasstotold = static_cast<int>(std::size(kSinks));
  ptsoft.iptsoft = 1;
  ptsoft.hsoftpt = kSinkRadius;
  ptmass.iptcreate = 1;
  ptmass.hacc = 1.0;
  nextmpt.rhocreate = 0;
}

// Places this process's particles of the layout; returns their global numbers by slot.
std::vector<int> place(const std::vector<Body>& bodies, Layout l) {
  fresh_blocks();
  std::vector<int> ids;
  for (int g = 0; g < static_cast<int>(bodies.size()); ++g) {
    const Body& b = bodies[static_cast<std::size_t>(g)];
    if (owner(l, g, b) != mpiall.iproc) continue;
    ids.push_back(g);
    const int i = static_cast<int>(ids.size());
    double* r = dum.dumxyzmh.at(i);
    r[0] = b.x;
    r[1] = b.y;
    r[2] = b.z;
    r[3] = 1.0 / kParticles;
    r[4] = b.h;
    double* v = dum.dumvxyzu.at(i);
    v[0] = b.vx;
    v[1] = b.vy;
    v[2] = b.vz;
    v[3] = 1.0;
    phase.iphase(i) = b.sink ? 1 : 0;
    if (b.sink) {
      ++ptmass.nptmass;
      ptmass.listpm(ptmass.nptmass) = i;
      ptmass.listrealpm(i) = static_cast<std::int16_t>(ptmass.nptmass);
    }
    unique.iunique(i) = g + 1;
    sort.iorder(i) = i;
    timei.it0(i) = timei.it1(i) = 0;
    timei.isteps(i) = timei.itfull;
    densi.rho(i) = 1.0f;
    if (b.active) {
      current.iscurrent(i) = 1;
      curlist.listcurrent(++curlist.ncurrent) = i;
    }
  }
  const int n = static_cast<int>(ids.size());
  part.npart = n;
  ptmass.nptmasslocal = ptmass.nptmass;
  mtree(n, n, dum.dumxyzmh);
  return ids;
}

void run_passes(int n) {
  densityiterate_gradh(0.01, n, n, dum.dumxyzmh, dum.dumvxyzu, f1.dvxyzu, 1, curlist.ncurrent,
                       curlist.listcurrent, 0, radtrans.ekcle);
  divv_gradhsoft(0.01, n, n, dum.dumxyzmh, dum.dumvxyzu, 1, curlist.ncurrent,
                 curlist.listcurrent, 0, radtrans.ekcle);
}

// What a layout gives each active particle, on rank 0 by global number.
constexpr int kValues = 11;
const char* const kNames[kValues] = {"h",    "rho",   "nneigh", "gradh", "divv", "curlv",
                                     "soft", "fx",    "fy",     "fz",    "pot"};

struct Outcome {
  std::vector<double> values;  // kValues per particle, NaN for particles outside the active list
  long stored = 0;             // neighbours in the stored lists of all processes
  long neighbours = 0;         // the sum of the active particles' neighbour numbers
  int candidate = -1;          // global number of the accepted sink candidate
};

Outcome gather(const std::vector<int>& ids) {
  std::vector<double> mine;
  for (int k = 1; k <= curlist.ncurrent; ++k) {
    const int i = curlist.listcurrent(k);
    if (i > part.npart) continue;  // imported copies
    const double v[kValues + 1] = {static_cast<double>(ids[static_cast<std::size_t>(i - 1)]),
                                   dum.dumxyzmh(5, i),
                                   densi.rho(i),
                                   static_cast<double>(nlim.nneigh(i)),
                                   gradhterms.gradhs(1, i),
                                   divve.divv(i),
                                   divve.curlv(i),
                                   gradhterms.gradhs(2, i),
                                   f1.dvxyzu(1, i),
                                   f1.dvxyzu(2, i),
                                   f1.dvxyzu(3, i),
                                   f1.dvxyzu(4, i)};
    mine.insert(mine.end(), v, v + kValues + 1);
  }
  const int count = static_cast<int>(mine.size());
  std::vector<int> counts(static_cast<std::size_t>(mpiall.numproc)), displs(counts.size());
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    displs[r] = total;
    total += counts[r];
  }
  std::vector<double> all(static_cast<std::size_t>(std::max(total, 1)));
  MPI_Gatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(), displs.data(), MPI_DOUBLE,
              0, MPI_COMM_WORLD);

  Outcome o;
  o.values.assign(static_cast<std::size_t>(kParticles) * kValues, std::nan(""));
  for (int k = 0; k + kValues < total + 1; k += kValues + 1) {
    const int g = static_cast<int>(all[static_cast<std::size_t>(k)]);
    for (int v = 0; v < kValues; ++v)
      o.values[static_cast<std::size_t>(g) * kValues + v] =
          all[static_cast<std::size_t>(k + 1 + v)];
  }
  long stored = 0, nn = 0;
  for (int e = 1; e <= compact.ncompact; ++e) stored += compact.icompactentry(1, e);
  for (int k = 1; k <= curlist.ncurrent; ++k)
    if (curlist.listcurrent(k) <= part.npart) nn += nlim.nneigh(curlist.listcurrent(k));
  MPI_Reduce(&stored, &o.stored, 1, MPI_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(&nn, &o.neighbours, 1, MPI_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  int cand = nextmpt.icandlocal == 1 ? ids[static_cast<std::size_t>(nextmpt.icand - 1)] : -1;
  MPI_Reduce(&cand, &o.candidate, 1, MPI_INT, MPI_MAX, 0, MPI_COMM_WORLD);
  return o;
}

// Differences beyond rounding between a layout and the reference, as test failures (on rank 0).
void expect_same(const Outcome& ref, const Outcome& got, const char* layout) {
  // Scales: densities and smoothing lengths are compared relatively, the signed fields against
  // their largest magnitude over the cloud.
  double scale[kValues] = {};
  for (int g = 0; g < kParticles; ++g)
    for (int v = 0; v < kValues; ++v) {
      const double a = ref.values[static_cast<std::size_t>(g) * kValues + v];
      if (!std::isnan(a)) scale[v] = std::max(scale[v], std::fabs(a));
    }
  int reported = 0;
  for (int g = 0; g < kParticles; ++g)
    for (int v = 0; v < kValues; ++v) {
      const double a = ref.values[static_cast<std::size_t>(g) * kValues + v];
      const double b = got.values[static_cast<std::size_t>(g) * kValues + v];
      if (std::isnan(a) && std::isnan(b)) continue;
      const bool relative = v <= 3;
      const double tol = relative ? 1e-4 * std::fabs(a) : 1e-4 * scale[v];
      if ((std::isnan(a) || std::isnan(b) || std::fabs(a - b) > tol) && ++reported <= 20)
        ADD_FAILURE() << layout << ": particle " << g << " " << kNames[v] << " " << b
                      << " against " << a;
    }
  EXPECT_EQ(got.stored, got.neighbours) << layout << ": neighbours in the stored lists";
  EXPECT_EQ(got.candidate, ref.candidate) << layout << ": sink candidate";
}

// Two threads per process up to two processes, one beyond (at most four cores in all).
void set_threads() { omp_set_num_threads(mpiall.numproc <= 2 ? 2 : 1); }

TEST(DensityOnProcesses, EveryLayoutGivesTheAnswersOfOneProcess) {
  set_threads();
  const std::vector<Body> bodies = cloud(false);
  std::vector<int> ids = place(bodies, Layout::AllOnZero);
  run_passes(part.npart);
  const Outcome ref = gather(ids);
  if (mpiall.iproc == 0) {
    EXPECT_EQ(ref.stored, ref.neighbours) << "reference: neighbours in the stored lists";
    EXPECT_GE(ref.candidate, 0) << "reference: a sink candidate";
  }
  for (Layout l : {Layout::Slabs, Layout::Dealt}) {
    ids = place(bodies, l);
    run_passes(part.npart);
    const Outcome got = gather(ids);
    if (mpiall.iproc == 0) expect_same(ref, got, l == Layout::Slabs ? "slabs" : "dealt");
  }
}

TEST(DensityOnProcesses, ARankWithoutActiveParticlesFindsNeighboursInALaterIteration) {
  set_threads();
  const std::vector<Body> late = late_cloud();
  ASSERT_TRUE(out_of_first_reach(late)) << "the group is within a starting reach";
  std::vector<int> ids = place(late, Layout::AllOnZero);
  run_passes(part.npart);
  const Outcome late_ref = gather(ids);
  ids = place(late, Layout::Late);
  run_passes(part.npart);
  const Outcome got = gather(ids);
  // The last rank found neighbours for particles of the others after all, and imported them.
  int imported = mpiall.iproc == mpiall.numproc - 1 ? mpiint.inumbertotal : 0;
  MPI_Allreduce(MPI_IN_PLACE, &imported, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (mpiall.iproc != 0) return;
  expect_same(late_ref, got, "late");
  if (mpiall.numproc > 1) EXPECT_GT(imported, 0) << "the last rank imported nothing";
}

TEST(DensityStops, ALoneParticleStopsEveryProcess) {
  omp_set_num_threads(1);
  place(cloud(true), Layout::Slabs);  // the lone particle lies in the last slab
  run_passes(part.npart);
  ADD_FAILURE() << "the pass returned";
}

}  // namespace
}  // namespace nubis
