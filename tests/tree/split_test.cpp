// The particle split of a one-block dump, played for every process of a run in turn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "support/domain_helpers.h"
#include "support/resident_pages.h"
#include "tree/domain.h"
#include "tree/split.h"

namespace nubis {

using namespace blocks;
namespace {

using domaintest::contains;
using domaintest::expect_failure;
using domaintest::fresh_blocks;

// A block as the reader leaves it: n particles in slots noffset+1 .. noffset+n, every value a
// function of the particle's identifier, with dead slots, solids and sinks, and particles on the
// axes, at the origin, in the plane z = 0 and at the sector centre.
constexpr int kN = 300;
constexpr int kSinkIndex[] = {7, 100, 250};  // block positions of the sinks

std::int64_t id_of(int j) { return 5000 + 3 * j; }
double value(std::int64_t id, int field) { return 0.001 * static_cast<double>(id) + 17.0 * field; }

std::vector<std::array<double, 3>> positions() {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::array<double, 3>> p(kN + 1);
  for (int j = 1; j <= kN; ++j) {
    do {
      p[j] = {u(rng), u(rng), u(rng)};
    } while (p[j][0] * p[j][0] + p[j][1] * p[j][1] + p[j][2] * p[j][2] > 1);
  }
  p[1] = {0, 0, 0};
  p[2] = {0, 0, 0.4};
  p[3] = {0, 0, -0.4};
  p[4] = {0.3, 0.2, 0.0};
  p[5] = {-0.3, 0.0, -0.2};
  p[6] = {0.05, -0.02, 0.01};  // the sector centre used below
  return p;
}

struct Held {
  int noffset = 0, nsinkoffset = 0, ninactoffset = 0;
};

void fill_block(const Held& held, const std::vector<std::array<double, 3>>& pos) {
  // Particles held before the block (appending): slot 2 a sink, slot 3 dead.
  for (int s = 1; s <= held.noffset; ++s) {
    part.xyzmh(1, s) = -7.0 * s;
    unique.iunique(s) = s;
    phase.iphase(s) = static_cast<std::int8_t>(s == 2 ? 1 : (s == 3 ? -1 : 0));
  }
  if (held.nsinkoffset) ptmass.listpm(1) = 2;
  if (held.ninactoffset) inactive.listinactive(1) = 3;

  int ndead = 0;
  for (int j = 1; j <= kN; ++j) {
    const int s = held.noffset + j;
    const std::int64_t id = id_of(j);
    for (int k = 1; k <= 3; ++k) part.xyzmh(k, s) = pos[j][static_cast<std::size_t>(k - 1)];
    part.xyzmh(4, s) = value(id, 4);
    part.xyzmh(5, s) = value(id, 5);
    for (int k = 1; k <= 4; ++k) part.vxyzu(k, s) = value(id, 10 + k);
    phase.iphase(s) = static_cast<std::int8_t>(j % 29 == 0 ? -1 : (j % 31 == 0 ? 11 : 0));
    timei.isteps(s) = static_cast<int>(id);
    densi.rho(s) = static_cast<float>(value(id, 20));
    ener3.potextra(s) = static_cast<float>(value(id, 21));
    for (int k = 1; k <= 2; ++k) gradhterms.gradhs(k, s) = static_cast<float>(value(id, 22 + k));
    for (int k = 1; k <= 5; ++k) radtrans.ekcle(k, s) = value(id, 30 + k);
    numpa.alpha(s) = static_cast<float>(value(id, 40));
    unique.iunique(s) = id;
    for (int k = 1; k <= 2; ++k) raddust.dust(k, s) = value(id, 50 + k);
    for (int k = 1; k <= 3; ++k) chem.chem(k, s) = static_cast<float>(value(id, 60 + k));
    for (int k = 1; k <= 4; ++k) extinc.heatingISR(k, s) = static_cast<float>(value(id, 70 + k));
    chem.h2frac(s) = static_cast<float>(value(id, 80));
    for (int k = 1; k <= 2; ++k) chem.dh2dt(k, s) = static_cast<float>(value(id, 80 + k));
    abundances.abeq(s) = value(id, 91);
    abundances.abco(s) = value(id, 92);
    abundances.abhpq(s) = value(id, 93);
    abundances.abHIq(s) = value(id, 94);
    abundances.h2ratio(s) = value(id, 95);
    if (phase.iphase(s) == -1) inactive.listinactive(held.ninactoffset + ++ndead) = s;
  }
  int k = 0;
  for (int j : kSinkIndex) {
    const int s = held.noffset + j;
    phase.iphase(s) = 3;
    const int e = held.nsinkoffset + ++k;
    ptmass.listpm(e) = s;
    ptmass.spinx(e) = value(id_of(j), 101);
    ptmass.angaddy(e) = value(id_of(j), 102);
    ptmass.spinadz(e) = value(id_of(j), 103);
  }
}

int block_dead() {
  int n = 0;
  for (int j = 1; j <= kN; ++j) n += j % 29 == 0;
  return n;
}

// What one process kept, checked against the identifiers' values; returns the identifiers kept.
std::set<std::int64_t> check_kept(const Held& held, int kept, int nsink, int ndead, char layout,
                                  const std::vector<std::array<double, 3>>& pos) {
  std::set<std::int64_t> ids;
  const int first = held.noffset + 1, last = held.noffset + kept;
  for (int s = first; s <= last; ++s) {
    const std::int64_t id = unique.iunique(s);
    ids.insert(id);
    EXPECT_EQ(split_owner(layout, part.xyzmh(1, s), part.xyzmh(2, s), part.xyzmh(3, s)), mpiall.iproc);
    const int j = static_cast<int>((id - 5000) / 3);
    EXPECT_EQ(part.xyzmh(1, s), pos[static_cast<std::size_t>(j)][0]);
    EXPECT_EQ(part.xyzmh(5, s), value(id, 5));
    EXPECT_EQ(part.vxyzu(4, s), value(id, 14));
    EXPECT_EQ(timei.isteps(s), id);
    EXPECT_EQ(densi.rho(s), static_cast<float>(value(id, 20)));
    EXPECT_EQ(ener3.potextra(s), static_cast<float>(value(id, 21)));
    EXPECT_EQ(gradhterms.gradhs(2, s), static_cast<float>(value(id, 24)));
    EXPECT_EQ(radtrans.ekcle(5, s), value(id, 35));
    EXPECT_EQ(numpa.alpha(s), static_cast<float>(value(id, 40)));
    EXPECT_EQ(raddust.dust(2, s), value(id, 52));
    EXPECT_EQ(chem.chem(3, s), static_cast<float>(value(id, 63)));
    EXPECT_EQ(extinc.heatingISR(4, s), static_cast<float>(value(id, 74)));
    EXPECT_EQ(chem.h2frac(s), static_cast<float>(value(id, 80)));
    EXPECT_EQ(chem.dh2dt(2, s), static_cast<float>(value(id, 82)));
    EXPECT_EQ(abundances.abeq(s), value(id, 91));
    EXPECT_EQ(abundances.h2ratio(s), value(id, 95));
  }
  // Sinks: every kept entry points at its own particle, with its own spins.
  for (int k = 1; k <= nsink; ++k) {
    const int e = held.nsinkoffset + k;
    const int s = ptmass.listpm(e);
    EXPECT_TRUE(s >= first && s <= last);
    EXPECT_TRUE(is_sink(phase.iphase(s)));
    EXPECT_EQ(ptmass.spinx(e), value(unique.iunique(s), 101));
    EXPECT_EQ(ptmass.angaddy(e), value(unique.iunique(s), 102));
    EXPECT_EQ(ptmass.spinadz(e), value(unique.iunique(s), 103));
  }
  int sinks_here = 0, dead_here = 0;
  for (int s = first; s <= last; ++s) {
    sinks_here += is_sink(phase.iphase(s));
    dead_here += phase.iphase(s) == -1;
  }
  EXPECT_EQ(nsink, sinks_here);
  EXPECT_EQ(ndead, dead_here);
  std::set<int> listed;
  for (int k = 1; k <= ndead; ++k) listed.insert(inactive.listinactive(held.ninactoffset + k));
  for (int s = first; s <= last; ++s)
    if (phase.iphase(s) == -1) EXPECT_TRUE(listed.count(s)) << "dead slot " << s << " not listed";
  // What was held before the block is untouched.
  for (int s = 1; s <= held.noffset; ++s) EXPECT_EQ(unique.iunique(s), s);
  if (held.nsinkoffset) EXPECT_EQ(ptmass.listpm(1), 2);
  if (held.ninactoffset) EXPECT_EQ(inactive.listinactive(1), 3);
  return ids;
}

// Every process of the run keeps the particles its rule names, with all their values, sinks and
// dead slots; together the processes keep every particle exactly once.
TEST(Split, EveryParticleIsKeptByExactlyOneProcessWithAllItsValues) {
  fresh_blocks(1024);
  const auto pos = positions();
  for (int k = 1; k <= 3; ++k) mpireal.centrempi(k) = pos[6][static_cast<std::size_t>(k - 1)];
  planet2.phirange = 1.2;
  struct Run {
    char layout;
    std::vector<int> counts;
  };
  const Run runs[] = {{'d', {1, 2, 3, 5, 8, 16}},
                      {'r', {1, 4}},
                      {'p', {1, 6}},
                      {'1', {1, 2}},
                      {'s', {2, 4, 8, 10, 12, 14, 16, 32, 38, 48, 64, 74, 122, 128}}};
  const Held restart{}, append{4, 1, 1};
  for (const Run& run : runs) {
    mpichar.mpitype = std::string(1, run.layout);
    for (int numproc : run.counts) {
      for (const Held& held : {restart, append}) {
        SCOPED_TRACE(std::string("layout ") + run.layout + ", numproc " + std::to_string(numproc) +
                     ", offset " + std::to_string(held.noffset));
        std::set<std::int64_t> all;
        std::size_t total = 0;
        for (int iproc = 0; iproc < numproc; ++iproc) {
          mpiall.numproc = numproc;
          mpiall.iproc = iproc;
          fill_block(held, pos);
          int nsink = 3, ndead = block_dead();
          const int kept = split_block(held.noffset, kN, held.nsinkoffset, nsink, held.ninactoffset, ndead);
          const std::set<std::int64_t> ids = check_kept(held, kept, nsink, ndead, run.layout, pos);
          total += ids.size();
          all.insert(ids.begin(), ids.end());
          if (numproc == 1) {  // one process keeps the block as it was
            EXPECT_EQ(kept, kN);
            EXPECT_EQ(nsink, 3);
            EXPECT_EQ(ndead, block_dead());
          }
        }
        EXPECT_EQ(all.size(), static_cast<std::size_t>(kN));
        EXPECT_EQ(total, static_cast<std::size_t>(kN));
      }
    }
  }

  // The restart form sets npart and noffset to the last slot filled.
  mpiall.numproc = 2;
  mpiall.iproc = 1;
  mpichar.mpitype = "s";
  fill_block(restart, pos);
  int npart = -1, nptmass = 3, noffset = 0, nlist = block_dead();
  split(npart, nptmass, noffset, kN, nlist);
  int west = 0;
  for (int j = 1; j <= kN; ++j) west += pos[static_cast<std::size_t>(j)][0] < 0;
  EXPECT_EQ(npart, west);
  EXPECT_EQ(noffset, west);
}

using test::resident_pages;

// The slots behind the kept particles give their memory back: a process of a several-process run
// holds the pages of its own particles only, not of the whole block it read.
TEST(Split, SlotsLeftBehindGiveBackTheirPages) {
  fresh_blocks(20000);
  const int n = 16384;
  mpichar.mpitype = "s";
  mpiall.numproc = 2;
  mpiall.iproc = 0;
  // The eastern half (x > 0: process 0) in the first slots, the western half behind it.
  for (int j = 1; j <= n; ++j) {
    part.xyzmh(1, j) = j <= n / 2 ? 0.5 : -0.5;
    part.xyzmh(2, j) = 0.2;
    part.xyzmh(3, j) = 0.1;
    part.xyzmh(4, j) = 1.0 / j;
    part.vxyzu(4, j) = 2.0 * j;
    unique.iunique(j) = 7 * j;
  }
  ASSERT_EQ(split_owner('s', 0.5, 0.2, 0.1), 0);
  ASSERT_EQ(split_owner('s', -0.5, 0.2, 0.1), 1);
  int nsink = 0, ndead = 0;
  ASSERT_EQ(split_block(0, n, 0, nsink, 0, ndead), n / 2);
  const long page = sysconf(_SC_PAGESIZE);
  EXPECT_LE(resident_pages(part.xyzmh), (n / 2 * 40 + page - 1) / page + 1);
  EXPECT_LE(resident_pages(part.vxyzu), (n / 2 * 32 + page - 1) / page + 1);
  EXPECT_LE(resident_pages(unique.iunique), (n / 2 * 8 + page - 1) / page + 1);
  for (int j : {1, n / 4, n / 2}) {
    EXPECT_EQ(part.xyzmh(4, j), 1.0 / j) << j;
    EXPECT_EQ(part.vxyzu(4, j), 2.0 * j) << j;
    EXPECT_EQ(unique.iunique(j), 7 * j) << j;
  }
  EXPECT_EQ(part.xyzmh(1, n), 0.0);
}

// The sphere layout's partitions: each hemisphere has its polar cap and rings of sectors; every
// process of every accepted count owns part of the sphere, the southern half the lower numbers.
TEST(Split, SpherePartitionsCoverEveryProcess) {
  const int counts[] = {2, 4, 8, 10, 12, 14, 16, 32, 38, 48, 64, 74, 122, 128};
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int numproc : counts) {
    SCOPED_TRACE(numproc);
    std::vector<int> hits(static_cast<std::size_t>(numproc), 0);
    for (int n = 0; n < 40000; ++n) {
      const double x = g(rng), y = g(rng), z = g(rng);  // uniform in direction
      const int p = sphere_partition(numproc, x, y, z);
      ASSERT_GE(p, 0);
      ASSERT_LT(p, numproc);
      if (numproc > 8) EXPECT_EQ(p >= numproc / 2, z >= 0);
      ++hits[static_cast<std::size_t>(p)];
    }
    for (int p = 0; p < numproc; ++p) EXPECT_GT(hits[static_cast<std::size_t>(p)], 0) << "process " << p;
  }
  EXPECT_EQ(sphere_partition(3, 1, 1, 1), -1);
  EXPECT_EQ(sphere_partition(20, 1, 1, 1), -1);

  // Halves, quarters and octants.
  EXPECT_EQ(sphere_partition(2, 0.0, -1, -1), 0);
  EXPECT_EQ(sphere_partition(2, -1e-9, 1, 1), 1);
  EXPECT_EQ(sphere_partition(4, -1, 1, -1), 3);
  EXPECT_EQ(sphere_partition(4, 1, -1, 0.0), 0);
  EXPECT_EQ(sphere_partition(8, -1, -1, 1), 5);
  EXPECT_EQ(sphere_partition(8, 1, -1, -1), 6);

  // The z axis is a polar cap, the origin and the plane z = 0 belong to the northern half.
  for (int numproc : {10, 64, 128}) {
    EXPECT_EQ(sphere_partition(numproc, 0, 0, 0.3), numproc / 2);
    EXPECT_EQ(sphere_partition(numproc, 0, 0, -0.3), 0);
    EXPECT_EQ(sphere_partition(numproc, 0, 0, 0), numproc / 2);
    EXPECT_GT(sphere_partition(numproc, 0.5, 0.1, 0.0), numproc / 2);
  }
  // 10 processes: one ring of four sectors; azimuth from -pi.
  EXPECT_EQ(sphere_partition(10, -1, -1e-9, -0.01), 1);
  EXPECT_EQ(sphere_partition(10, 1, 1e-9, -0.01), 3);
  EXPECT_EQ(sphere_partition(10, -1, 1e-9, 0.01), 9);
}

TEST(Split, RefusesLayoutsAndListsItCannotHonour) {
  fresh_blocks(1024);
  const auto pos = positions();
  auto run_split = [&](char layout, int numproc) {
    mpichar.mpitype = std::string(1, layout);
    mpiall.numproc = numproc;
    mpiall.iproc = 0;
    fill_block(Held{}, pos);
    int nsink = 3, ndead = block_dead();
    split_block(0, kN, 0, nsink, 0, ndead);
  };
  struct Case {
    char layout;
    int numproc;
    const char* message;
  };
  // The sphere layout has no partition for one process either, and the bisection and cartesian
  // layouts cannot be split from one block whatever the process count.
  const Case cases[] = {{'s', 1, "Currently invalid number of processes  1"},
                        {'s', 3, "Currently invalid number of processes  3"},
                        {'s', 20, "Currently invalid number of processes  20"},
                        {'c', 1, "Currently invalid MPI domain decompostion  1 c"},
                        {'c', 4, "Currently invalid MPI domain decompostion  4 c"},
                        {'b', 1, "Currently invalid MPI domain decompostion  1 b"},
                        {'b', 2, "Currently invalid MPI domain decompostion  2 b"},
                        {'x', 1, "Currently invalid MPI domain decompostion  1 x"}};
  for (const Case& c : cases) {
    const std::string out = expect_failure(std::string("split_refuse_") + c.layout + std::to_string(c.numproc),
                                           [&] { run_split(c.layout, c.numproc); });
    EXPECT_TRUE(contains(out, c.message)) << out;
  }

  // A dead-slot entry that names a live particle, and a sink entry that names a gas particle.
  std::string out = expect_failure("split_dead_entry", [&] {
    mpichar.mpitype = "d";
    fill_block(Held{}, pos);
    inactive.listinactive(1) = 10;  // gas
    int nsink = 3, ndead = block_dead();
    split_block(0, kN, 0, nsink, 0, ndead);
  });
  EXPECT_TRUE(contains(out, "ERROR - iphase(listinactive(nlistinactivenew)).NE.-1")) << out;
  out = expect_failure("split_sink_entry", [&] {
    mpichar.mpitype = "d";
    fill_block(Held{}, pos);
    ptmass.listpm(2) = 11;  // gas
    int nsink = 3, ndead = block_dead();
    split_block(0, kN, 0, nsink, 0, ndead);
  });
  EXPECT_TRUE(contains(out, "ERROR - iphase(listpm(nptmassnew)).LE.0  2 0")) << out;
}

}  // namespace
}  // namespace nubis
