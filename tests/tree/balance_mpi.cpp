// The load-balancing exchange on several MPI processes, with the sector layout and with the
// bisection planes.
//
// Rank 0 writes a dump whose particles (gas, solids, sinks and dead slots) all sit in its own
// block while the other blocks are empty; every process reads its block back, so the particles are
// deliberately on the wrong processes. Every carried array not persisted in dumps is then filled
// with values derived from the particle's identifier. Checks:
//   1. after a balance every live particle is on the process `classify` names; every particle's
//      carried arrays and every sink's records are unchanged bitwise, as are the multiset of
//      identifiers and the total mass and momentum (summed in identifier order); the sink and
//      dead-slot lists are consistent;
//   2. a second balance moves nothing;
//   3. past time zero a balance rebuilds the bins and the ghosts and leaves the tree due, made by
//      the next build over particles and ghosts;
//   4. with the sphere layout everything gathers on process 0 and the others end empty.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particle_arrays.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/restart.h"
#include "sph/kernel.h"
#include "tree/balance.h"
#include "tree/domain.h"
#include "tree/ghost.h"
#include "tree/tree.h"
#include "support/mpi_work_dir.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr int kN = 300;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void settings(char layout) {
  unit();
  ktable();
  mpichar.mpitype = std::string(1, layout);
  mpireal.centrempi(1) = 0.05;
  mpireal.centrempi(2) = -0.02;
  mpireal.centrempi(3) = 0.01;
  stepopt.dtmax = 0.125;
  typef.ipdv = 4;
  cgas.encal = "a";
  ptmass.hacc = 0.03;
  tming.nfullevery = 1;
  timei.itmax = 1 << 30;
  timei.itfull = 1 << 29;
  actio.what = "initial";
  logun.iprint = 6;
}

// Rank 0: every particle; the others: none.
void build_fixture() {
  part.npart = 0;
  if (mpiall.iproc != 0) return;
  std::mt19937_64 rng(8080);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  part.npart = kN;
  for (int i = 1; i <= kN; ++i) {
    double x, y, z;
    do {
      x = u(rng), y = u(rng), z = u(rng);
    } while (x * x + y * y + z * z > 0.98);
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
    part.xyzmh(4, i) = 1e-3 * (1.0 + 0.5 * u(rng));
    part.xyzmh(5, i) = 0.04 + 0.01 * u(rng);
    for (int k = 1; k <= 4; ++k) part.vxyzu(k, i) = u(rng) + 3 * k;
    phase.iphase(i) = 0;
    timei.isteps(i) = 1 << (12 + static_cast<int>((u(rng) + 1) * 8));
    densi.rho(i) = static_cast<float>(1.0 + u(rng));
    unique.iunique(i) = 5000 + 3 * i;
    sort.iorder(i) = i;
    sort.isort(i) = i;
  }
  unique.iuniquemax = 5000 + 3 * kN;
  phase.iphase(40) = 11;
  phase.iphase(41) = 12;
  for (int s : {7, 77, 150, 260}) {
    phase.iphase(s) = -1;
    inactive.listinactive(++inactive.nlistinactive) = s;
  }
  for (int s : {3, 90, 201}) {
    const int k = ++ptmass.nptmass;
    phase.iphase(s) = static_cast<std::int8_t>(k == 2 ? 5 : 1);
    ptmass.listpm(k) = s;
    ptmass.spinx(k) = 1.5 * k;
    ptmass.spinz(k) = -0.5 * k;
    ptmass.angaddy(k) = 0.25 * k;
  }
}

// Fills the carried arrays that dumps do not hold (or that the run sets) with values derived from
// each particle's identifier and each sink's particle; the predicted state mirrors the particle.
void fill_carried() {
  const std::vector<std::string> keep = {"part.xyzmh", "part.vxyzu", "phase.iphase", "timei.isteps",
                                         "unique.iunique", "dum.dumxyzmh", "dum.dumvxyzu",
                                         "dum.dumalpha", "dumderivi.dumrho", "current.iscurrent"};
  int index = 0;
  for (const CarriedArray& a : particle_arrays()) {
    ++index;
    if (std::find(keep.begin(), keep.end(), a.name) != keep.end()) continue;
    for (int i = 1; i <= part.npart; ++i) {
      const std::uint64_t id = static_cast<std::uint64_t>(unique.iunique(sort.iorder(i)));
      for (int b = 0; b < a.bytes; ++b)
        a.record(i)[b] = static_cast<std::byte>(mix(id * 1000 + static_cast<std::uint64_t>(index * 64 + b)));
    }
  }
  for (int i = 1; i <= part.npart; ++i) {
    for (int k = 1; k <= 5; ++k) dum.dumxyzmh(k, i) = part.xyzmh(k, i);
    for (int k = 1; k <= 4; ++k) dum.dumvxyzu(k, i) = part.vxyzu(k, i);
    dum.dumalpha(i) = numpa.alpha(i);
    dumderivi.dumrho(i) = densi.rho(i);
    current.iscurrent(i) = 0;
    ptmass.listrealpm(i) = 0;
  }
  index = 0;
  for (const CarriedArray& a : sink_arrays()) {
    ++index;
    for (int k = 1; k <= ptmass.nptmass; ++k) {
      const std::uint64_t id = static_cast<std::uint64_t>(unique.iunique(sort.iorder(ptmass.listpm(k))));
      if (a.name == std::string("ptmass.spinx")) continue;  // kept from the dump
      for (int b = 0; b < a.bytes; ++b)
        a.record(k)[b] = static_cast<std::byte>(mix(id * 7 + static_cast<std::uint64_t>(index * 4096 + b)));
    }
    for (int k = 1; k <= ptmass.nptmass; ++k) ptmass.listrealpm(ptmass.listpm(k)) = static_cast<std::int16_t>(k);
  }
  int live = 0;
  for (int i = 1; i <= part.npart; ++i)
    if (phase.iphase(i) != -1) ++live;
  active.nactive = live;
}

// ---- snapshots by identifier, gathered on rank 0

std::int64_t id_of(int i) { return unique.iunique(sort.iorder(i)); }

std::string particle_bytes(int i) {
  std::string s;
  for (const CarriedArray& a : particle_arrays()) {
    if (a.at_dump_position) continue;
    s.append(reinterpret_cast<const char*>(a.record(i)), static_cast<std::size_t>(a.bytes));
  }
  return s;
}

std::string sink_bytes(int k) {
  std::string s;
  for (const CarriedArray& a : sink_arrays())
    s.append(reinterpret_cast<const char*>(a.record(k)), static_cast<std::size_t>(a.bytes));
  return s;
}

// Gathers (id, bytes) pairs of every process on rank 0.
std::multimap<std::int64_t, std::string> gather(const std::vector<std::pair<std::int64_t, std::string>>& mine) {
  std::string buf;
  for (const auto& [id, b] : mine) {
    buf.append(reinterpret_cast<const char*>(&id), 8);
    const std::int64_t n = static_cast<std::int64_t>(b.size());
    buf.append(reinterpret_cast<const char*>(&n), 8);
    buf += b;
  }
  const int numproc = mpiall.numproc;
  int len = static_cast<int>(buf.size());
  std::vector<int> lens(static_cast<std::size_t>(numproc)), displs(static_cast<std::size_t>(numproc));
  MPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for (int p = 0; p < numproc; ++p) {
    displs[static_cast<std::size_t>(p)] = total;
    total += lens[static_cast<std::size_t>(p)];
  }
  std::string all(static_cast<std::size_t>(std::max(total, 1)), '\0');
  MPI_Gatherv(buf.data(), len, MPI_BYTE, all.data(), lens.data(), displs.data(), MPI_BYTE, 0,
              MPI_COMM_WORLD);
  std::multimap<std::int64_t, std::string> out;
  if (mpiall.iproc != 0) return out;
  for (std::size_t p = 0; p + 16 <= static_cast<std::size_t>(total);) {
    std::int64_t id, n;
    std::memcpy(&id, all.data() + p, 8);
    std::memcpy(&n, all.data() + p + 8, 8);
    out.emplace(id, all.substr(p + 16, static_cast<std::size_t>(n)));
    p += 16 + static_cast<std::size_t>(n);
  }
  return out;
}

std::multimap<std::int64_t, std::string> live_particles() {
  std::vector<std::pair<std::int64_t, std::string>> mine;
  for (int i = 1; i <= part.npart; ++i)
    if (phase.iphase(i) != -1) mine.emplace_back(id_of(i), particle_bytes(i));
  return gather(mine);
}

std::multimap<std::int64_t, std::string> sinks() {
  std::vector<std::pair<std::int64_t, std::string>> mine;
  for (int k = 1; k <= ptmass.nptmass; ++k) mine.emplace_back(id_of(ptmass.listpm(k)), sink_bytes(k));
  return gather(mine);
}

// Mass and momentum summed in identifier order from the snapshot (x, y, z, m, h, vx, ... lead).
std::vector<double> totals(const std::multimap<std::int64_t, std::string>& p) {
  std::vector<double> t(4, 0.0);
  for (const auto& [id, b] : p) {
    double r[9];
    std::memcpy(r, b.data(), sizeof r);
    t[0] += r[3];
    for (int k = 0; k < 3; ++k) t[static_cast<std::size_t>(k + 1)] += r[3] * r[5 + k];
  }
  return t;
}

// Lists and ownership on this process.
void check_local(char layout) {
  const int npart = part.npart;
  int live = 0;
  for (int i = 1; i <= npart; ++i) {
    if (phase.iphase(i) == -1) continue;
    ++live;
    const double xyz[3] = {part.xyzmh(1, i), part.xyzmh(2, i), part.xyzmh(3, i)};
    EXPECT_TRUE(classify(layout, xyz, 0) == mpiall.iproc) << "slot " + std::to_string(i) + " on the wrong process";
    EXPECT_TRUE(sort.isort(sort.iorder(i)) == i) << "isort(iorder(i)) != i at " + std::to_string(i);
  }
  EXPECT_TRUE(active.nactive == live) << "nactive " + std::to_string(active.nactive) + " live " + std::to_string(live);
  for (int k = 1; k <= inactive.nlistinactive; ++k) {
    const int s = inactive.listinactive(k);
    EXPECT_TRUE(s >= 1 && s <= npart && phase.iphase(s) == -1) << "listinactive entry " + std::to_string(k);
  }
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    const int s = ptmass.listpm(k);
    EXPECT_TRUE(s >= 1 && s <= npart && is_sink(phase.iphase(s)) && ptmass.listrealpm(s) == k) << "sink " + std::to_string(k) + " at slot " + std::to_string(s);
  }
  int sinks_here = 0;
  for (int i = 1; i <= npart; ++i)
    if (is_sink(phase.iphase(i))) ++sinks_here;
  EXPECT_TRUE(sinks_here == ptmass.nptmass) << "sink particles and sink list disagree";
}

std::vector<std::string> slots_here() {
  std::vector<std::string> s;
  for (int i = 1; i <= part.npart; ++i) s.push_back(std::to_string(id_of(i)) + ":" + particle_bytes(i));
  return s;
}

class Balance : public ::testing::TestWithParam<char> {};

TEST_P(Balance, EveryParticleOnItsProcessWithItsCarriedArrays) {
  const char layout = GetParam();
  set_particle_capacity(4096);
  reset_blocks();
  init_locks();
  settings(layout);
  test::enter_fresh_dir(std::string("balance_") + layout + "_np" + std::to_string(mpiall.numproc));
  const int iproc = mpiall.iproc;
  build_fixture();
  gtime.gt = 0;
  dtmaxin.dtmaxin = stepopt.dtmax;
  // A dump name of the layout's own: a run never overwrites the dump it read.
  const std::string dump = std::string("ba") + layout + "0001";
  files.dumpfiles(1) = dump;
  if (iproc == 0) file();
  wdump_wrapper(11);
  MPI_Barrier(MPI_COMM_WORLD);

  part.npart = 0;
  ptmass.nptmass = 0;
  inactive.nlistinactive = 0;
  open_records_in(11, dump);
  int ierr = 0;
  rdump_wrapper(11, ierr, 0);
  close_channel(11);
  EXPECT_TRUE(ierr == 0) << "dump read";
  EXPECT_TRUE(iproc == 0 ? part.npart == kN : part.npart == 0) << "the dump puts every particle on rank 0";
  fill_carried();

  const auto before = live_particles();
  const auto sinks_before = sinks();
  int tot_before = 0, tot_local = ptmass.nptmass;
  MPI_Allreduce(&tot_local, &tot_before, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  ptmass.nptmasstot = tot_before;

  // 1. The exchange.
  balance();
  check_local(layout);
  const auto after = live_particles();
  const auto sinks_after = sinks();
  EXPECT_TRUE(ptmass.nptmasstot == tot_before) << "nptmasstot changed";
  if (iproc == 0) {
    EXPECT_TRUE(before.size() == static_cast<std::size_t>(kN - 4)) << "live particles before";
    EXPECT_TRUE(after == before) << "particles or their carried arrays changed in the exchange";
    EXPECT_TRUE(sinks_after == sinks_before) << "sink records changed in the exchange";
    EXPECT_TRUE(sinks_before.size() == 3) << "three sinks";
    EXPECT_TRUE(totals(after) == totals(before)) << "mass or momentum changed";
  }
  int moved_here = part.npart;
  int everyone = 0;
  MPI_Allreduce(&moved_here, &everyone, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (layout != 's') EXPECT_TRUE(iproc == 0 || part.npart > 0) << "a process received nothing";

  // 2. A second balance moves nothing.
  const std::vector<std::string> slots = slots_here();
  const int npart_before = part.npart, nlist_before = inactive.nlistinactive;
  balance();
  EXPECT_TRUE(part.npart == npart_before && inactive.nlistinactive == nlist_before) << "second balance changed counts";
  EXPECT_TRUE(slots_here() == slots) << "second balance moved particles";

  // 3. Past time zero: steps restart at 0 in their bins; ghosts of the sphere; the tree.
  gtime.gt = 0.75;
  typef.ibound = 3;
  rbnd.rmax = 1.0;
  balance();
  EXPECT_TRUE(slots_here().size() == slots.size()) << "third balance changed the particle count";
  int live = 0;
  for (int i = 1; i <= part.npart; ++i) {
    if (phase.iphase(i) == -1) continue;
    ++live;
    const int s = timei.isteps(i);
    const int b = static_cast<int>(std::lround(std::log2(static_cast<double>(s))));
    bool listed = false;
    for (int n = 1; n <= timeextra.nlstbins(b); ++n) listed = listed || timeextra.listbins(n, b) == i;
    EXPECT_TRUE(listed && timei.it0(i) == 0 && timei.it1(i) == s / 2 && timeextra.it2(i) == s) << "bins of slot " + std::to_string(i);
  }
  int binned = 0;
  for (int b = 1; b <= nbinmax; ++b) binned += timeextra.nlstbins(b);
  EXPECT_TRUE(binned == live) << "every live particle in one bin";
  int want_ghosts = 0;
  for (int i = 1; i <= part.npart; ++i) {
    if (phase.iphase(i) != 0) continue;
    const double r2 = part.xyzmh(1, i) * part.xyzmh(1, i) + part.xyzmh(2, i) * part.xyzmh(2, i) +
                      part.xyzmh(3, i) * part.xyzmh(3, i) + 1e-20;
    const double h = part.xyzmh(5, i);
    if ((1 - 2 * h) * (1 - 2 * h) < r2 && r2 < (1 - 0.001 * h) * (1 - 0.001 * h)) ++want_ghosts;
  }
  EXPECT_TRUE(ghost.nghost == want_ghosts) << "ghosts " + std::to_string(ghost.nghost) + " for " + std::to_string(want_ghosts);
  EXPECT_TRUE(tree_build_due()) << "tree left due";
  build_due_tree();
  EXPECT_TRUE(!tree_build_due() && parms.ntreepart == part.npart + ghost.nghost)
      << "tree over particles and ghosts";

  // 4. The sphere layout gathers everything on process 0.
  mpichar.mpitype = "s";
  balance();
  check_local('s');
  EXPECT_TRUE(iproc == 0 || part.npart - inactive.nlistinactive == 0) << "a particle left outside process 0";
  const auto gathered = live_particles();
  if (iproc == 0) {
    EXPECT_TRUE(gathered.size() == before.size()) << "particles lost gathering on process 0";
    EXPECT_TRUE(totals(gathered) == totals(before)) << "mass or momentum changed gathering on process 0";
  }
}

// d: sectors about the centre; b: bisection planes of equal counts.
INSTANTIATE_TEST_SUITE_P(Layouts, Balance, ::testing::Values('d', 'b'),
                         [](const auto& info) { return std::string(1, info.param); });

}  // namespace
}  // namespace nubis
