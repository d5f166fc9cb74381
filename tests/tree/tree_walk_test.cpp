// Tree walks: neighbour lists against brute force on a table of distributions, the special rules
// of the walk (the strict 2h limit, point masses, self-gravity switches, planets, imported
// particles, overflow bookkeeping), the smaller searches, thread independence and the limits.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "death_helpers.h"
#include "tree_fixture.h"

namespace nubis {
namespace {

using namespace treetest;

// Particles of one distribution with ghosts, a removed slot and two point masses; every other own
// particle marked current, so that both branches of the neighbour rule are exercised.
Scene walk_scene(Dist d, int n, unsigned seed) {
  fresh_storage(3 * n);
  const int npart = place(d, n, seed);
  std::mt19937 rng(seed);
  phase.iphase(npart / 4) = -1;
  make_sink(npart / 2, 1, 0.15);
  make_sink(npart / 2 + 1, 2, 0.08);
  for (int k = 1; k <= npart; ++k) current.iscurrent(k) = (rng() % 2) ? -1 : 0;
  const int ntot = add_ghosts(npart, 0.08);
  mtree(ntot, npart, dum.dumxyzmh);
  return {npart, ntot};
}

class TreeWalkOnDistributions : public ::testing::TestWithParam<Dist> {};

TEST_P(TreeWalkOnDistributions, NeighbourListsEqualBruteForce) {
  const Scene sc = walk_scene(GetParam(), 10000, 4);
  // The walks of insulate's loop and the brute-force lists, both in parallel.
  std::vector<std::vector<int>> tree(sc.npart + 1), brute(sc.npart + 1);
  std::vector<std::vector<int>> near_tree(3);
#pragma omp parallel for schedule(dynamic, 16)
  for (int i = 1; i <= sc.npart; ++i) {
    if (phase.iphase(i) < 0) continue;
    tree[i] = walk(i, sc.npart, sc.ntot, 0, 0.5).neigh;
    brute[i] = brute_neighbours(i, sc.ntot);
  }
  long total = 0;
  for (int i = 1; i <= sc.npart; ++i) {
    ASSERT_EQ(tree[i], brute[i]) << "particle " << i;
    total += static_cast<long>(tree[i].size());
  }
  // The sets are not trivial: about fifty neighbours on average, ghosts among them.
  EXPECT_GT(total, 30L * sc.npart);
  EXPECT_LT(total, 200L * sc.npart);

  // A point mass has no neighbours but lists the gas within its h.
  for (int s = 1; s <= ptmass.nptmass; ++s) {
    const int i = ptmass.listpm(s);
    walk(i, sc.npart, sc.ntot, 1, 0.5);
    std::vector<int> got(nearmpt.iptneigh(s));
    for (int k = 1; k <= nearmpt.iptneigh(s); ++k) got[k - 1] = nearmpt.listptneigh(k, s);
    std::sort(got.begin(), got.end());
    std::vector<int> want;
    for (int j = 1; j <= sc.ntot; ++j)
      if (j != i && gas_or_solid(phase.iphase(j)) && dist2(i, j) < rec(i)[4] * rec(i)[4])
        want.push_back(j);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(nlim.nneigh(i), 0);
  }
}

TEST_P(TreeWalkOnDistributions, SameListsAndForcesForAnyThreadCountAndSchedule) {
  const Scene sc = walk_scene(GetParam(), 10000, 8);
  typef.igrav = 1;
  omp_sched_t kind0;
  int chunk0;
  omp_get_schedule(&kind0, &chunk0);
  const int threads0 = omp_get_max_threads();
  struct Run {
    std::vector<std::vector<int>> lists;  // in walk order
    std::vector<double> acc;
    bool operator==(const Run&) const = default;
  };
  auto run = [&](int threads, omp_sched_t kind, int chunk) {
    omp_set_num_threads(threads);
    omp_set_schedule(kind, chunk);
    mtree(sc.ntot, sc.npart, dum.dumxyzmh);
    Run r;
    r.lists.resize(sc.npart + 1);
    r.acc.assign(4L * (sc.npart + 1), 0.0);
#pragma omp parallel for schedule(runtime)
    for (int i = 1; i <= sc.npart; ++i) {
      if (phase.iphase(i) < 0) continue;
      const WalkResult w = walk(i, sc.npart, sc.ntot, 1, 0.5, false);
      r.lists[i] = w.neigh;
      r.acc[4L * i] = w.fx;
      r.acc[4L * i + 1] = w.fy;
      r.acc[4L * i + 2] = w.fz;
      r.acc[4L * i + 3] = w.epot;
    }
    return r;
  };
  const Run one = run(1, omp_sched_static, 0);
  const Run dyn = run(8, omp_sched_dynamic, 1);
  const Run gui = run(8, omp_sched_guided, 5);
  omp_set_num_threads(threads0);
  omp_set_schedule(kind0, chunk0);
  EXPECT_TRUE(one == dyn);
  EXPECT_TRUE(one == gui);
}

INSTANTIATE_TEST_SUITE_P(Distributions, TreeWalkOnDistributions,
                         ::testing::Values(Dist::Uniform, Dist::Plummer, Dist::Lattice),
                         [](const auto& info) { return std::string(dist_name(info.param)); });

// ---- rules of one walk ------------------------------------------------------------------------

// Slots 1 .. 6 along the x axis; all gas, h = 0.25 (reach 0.5).
void line_scene() {
  fresh_storage(100);
  const double xs[] = {0.0, 0.5, 0.49999999, 0.7, 1.6, 3.0};
  for (int k = 1; k <= 6; ++k) {
    put(k, xs[k - 1], 0, 0, 1.0, 0.25);
    phase.iphase(k) = 0;
  }
}

TEST(TreeWalkRules, NeighbourLimitIsStrictAndAsymmetric) {
  line_scene();
  rec(4)[4] = 0.4;  // slot 4 (x = 0.7) reaches 0.8
  mtree(6, 6, dum.dumxyzmh);
  // Slot 2 at exactly 2h is out; slot 3 just inside is in; slot 4 is in through its own h while it
  // is not current, out when it is current (it will find slot 1 from its own walk).
  EXPECT_EQ(walk(1, 6, 6, 0, 0.5).neigh, (std::vector<int>{3, 4}));
  current.iscurrent(4) = -1;
  EXPECT_EQ(walk(1, 6, 6, 0, 0.5).neigh, (std::vector<int>{3}));
  // Point masses and removed particles are never neighbours.
  current.iscurrent(4) = 0;
  phase.iphase(3) = 1;
  mtree(6, 6, dum.dumxyzmh);
  EXPECT_EQ(walk(1, 6, 6, 0, 0.5).neigh, (std::vector<int>{4}));
}

TEST(TreeWalkRules, GravitySwitchesAndPointMasses) {
  line_scene();
  make_sink(6, 1, 0.1);
  ptsoft.iptsoft = 0;
  mtree(6, 6, dum.dumxyzmh);
  curlist.ncurrent = 6;
  for (int k = 1; k <= 6; ++k) curlist.listcurrent(k) = k;
  active.nactive = 6;
  struct Case {
    int igrav;
    bool gas_feels, sink_feels;
  };
  for (const Case c : {Case{1, true, true}, Case{0, false, true}, Case{-1, false, false}}) {
    typef.igrav = c.igrav;
    for (int k = 1; k <= 6; ++k) f1.dvxyzu(1, k) = ener1.poten(k) = 99;
    insulate(3, 0, 6, 6, dum.dumxyzmh, f1.dvxyzu);
    // Gas particle 5 at x = 1.6 has no neighbours: everything is in its gravity lists.
    EXPECT_EQ(f1.dvxyzu(1, 5) != 0, c.gas_feels) << c.igrav;
    EXPECT_EQ(ener1.poten(5) != 0, c.gas_feels) << c.igrav;
    EXPECT_EQ(f1.dvxyzu(1, 6) != 0, c.sink_feels) << c.igrav;
    // The sink's own cache of its walk.
    EXPECT_EQ(gravi.gravsink(1, 1), static_cast<float>(f1.dvxyzu(1, 6)));
    EXPECT_EQ(gravi.gravsink(4, 1), ener1.poten(6));
    EXPECT_EQ(gravi.igravflag, 0);
  }
  // The sink's gravity from the five gas particles (masses 1, unsoftened), pointing to -x, with
  // every node opened.
  typef.igrav = 1;
  btree.tolbtree = 1e-6;
  insulate(3, 0, 6, 6, dum.dumxyzmh, f1.dvxyzu);
  double want = 0, pot = 0;
  for (int k = 1; k <= 5; ++k) {
    const double d = 3.0 - rec(k)[0];
    want -= 1.0 / (d * d);
    pot -= 1.0 / d;
  }
  EXPECT_NEAR(f1.dvxyzu(1, 6), want, 1e-12);
  EXPECT_NEAR(ener1.poten(6), pot, 1e-5);
}

TEST(TreeWalkRules, OverflowBookkeepingOnlyForACompleteList) {
  line_scene();
  mtree(6, 6, dum.dumxyzmh);
  for (int k = 1; k <= 6; ++k) neighbor.ineighslot(k) = 7;
  neighbor.numoverflow = 5;
  neighbor.numoverflowmax = 2;
  active.nactive = 6;
  curlist.ncurrent = 2;
  curlist.listcurrent(1) = 1;
  curlist.listcurrent(2) = 2;
  insulate(3, 0, 6, 6, dum.dumxyzmh, f1.dvxyzu);
  EXPECT_EQ(neighbor.numoverflow, 5);
  EXPECT_EQ(neighbor.ineighslot(1), 7);
  curlist.ncurrent = 6;
  for (int k = 1; k <= 6; ++k) curlist.listcurrent(k) = k;
  insulate(5, 0, 6, 6, dum.dumxyzmh, f1.dvxyzu);  // lists only: no bookkeeping
  EXPECT_EQ(neighbor.numoverflow, 5);
  insulate(3, 0, 6, 6, dum.dumxyzmh, f1.dvxyzu);
  EXPECT_EQ(neighbor.numoverflow, 0);
  EXPECT_EQ(neighbor.numoverflowmax, 5);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(neighbor.ineighslot(k), 0);
  // A build or revision raises the gravity flag.
  gravi.igravflag = 0;
  insulate(2, 0, 6, 6, dum.dumxyzmh, f1.dvxyzu);
  EXPECT_EQ(gravi.igravflag, -1);
}

TEST(TreeWalkRules, PlanetOpensNodesWithinTwiceItsRadius) {
  // A planet sink at the origin and a compact clump of gas at distance 3: with the tolerance
  // alone the clump is one accepted node; a radius factor reaching the clump opens it.
  fresh_storage(200);
  put(1, 0, 0, 0, 1.0, 0.1);
  for (int k = 2; k <= 9; ++k) {
    put(k, 3.0 + 0.01 * (k % 2), 0.01 * ((k / 2) % 2), 0.01 * ((k / 4) % 2), 0.1, 0.001);
    phase.iphase(k) = 0;
  }
  make_sink(1, 5, 0.1);
  ptsoft.iptsoft = 1;
  ptsoft.hsoftpt = 0.001;
  mtree(9, 9, dum.dumxyzmh);
  for (const double radfac : {1.0, 20.0}) {
    planet2.radfacpm(1) = radfac;
    // Count what the walk accepted by the node test: with the clump opened, every gas particle
    // is summed directly; compare the potentials of the two cases with the exact direct sum.
    const WalkResult w = walk(1, 9, 9, 1, 0.5);
    double pot = 0;
    for (int k = 2; k <= 9; ++k) pot -= 0.1 / std::sqrt(dist2(1, k) + 1e-20);
    if (radfac == 20.0)
      EXPECT_NEAR(w.epot, pot, 1e-14);
    else
      EXPECT_NE(w.epot, pot);
    EXPECT_NEAR(w.epot, pot, 1e-6);
  }
}

TEST(TreeWalkRules, ImportedParticleWalksTheWholeTree) {
  // A particle of another process (slot i > npart) sits behind the nodes at entry ntot + i + 2 and
  // finds its neighbours among all slots.
  const Scene sc = walk_scene(Dist::Uniform, 2000, 3);
  const int i = sc.ntot + 5;
  const long e = static_cast<long>(sc.ntot) + i + 2;
  put(e, 0.5, 0.5, 0.5, 0.001, 0.07);
  phase.iphase(i) = 0;
  double fx, fy, fz, epot;
  treef(i, 0, sc.npart, sc.ntot, dum.dumxyzmh, 0.5, 0, fx, fy, fz, epot);
  std::vector<int> got(neighlist().data(), neighlist().data() + nlim.nneigh(i));
  std::sort(got.begin(), got.end());
  std::vector<int> want;
  for (int j = 1; j <= sc.ntot; ++j) {
    if (!gas_or_solid(phase.iphase(j))) continue;
    const double reach = current.iscurrent(j) ? 0.14 : 2 * std::max(0.07, rec(j)[4]);
    if (dist2(e, j) < reach * reach) want.push_back(j);
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(want.size(), 10u);
}

TEST(TreeWalkRules, InsulateGivesEachListedParticleItsOwnWalk) {
  // The interface walks the current list in an order of its own: whatever the list's length and
  // order, each listed particle gets the results of its own walk and nothing else is touched.
  const Scene sc = walk_scene(Dist::Uniform, 3000, 12);
  typef.igrav = 1;
  btree.tolbtree = 0.5;
  std::vector<WalkResult> own(sc.npart + 1);
  std::vector<int> live;
  for (int i = 1; i <= sc.npart; ++i) {
    if (phase.iphase(i) < 0) continue;
    own[i] = walk(i, sc.npart, sc.ntot, 1, 0.5, false);
    live.push_back(i);
  }
  std::mt19937 rng(5);
  std::vector<int> few = live;
  std::shuffle(few.begin(), few.end(), rng);
  few.resize(40);                                            // a short list, in random order
  const std::vector<int> all(live.rbegin(), live.rend());   // every live particle, reversed
  for (const std::vector<int>& list : {few, all}) {
    for (int i = 1; i <= sc.npart; ++i) {
      nlim.nneigh(i) = -1;
      ener1.poten(i) = 99;
      f1.dvxyzu(1, i) = 99;
    }
    curlist.ncurrent = static_cast<int>(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) curlist.listcurrent(k + 1) = list[k];
    insulate(3, 0, sc.ntot, sc.npart, dum.dumxyzmh, f1.dvxyzu);
    std::vector<char> listed(sc.npart + 1, 0);
    for (int i : list) listed[i] = 1;
    int wrong = 0;
    for (int i = 1; i <= sc.npart; ++i) {
      const bool ok = listed[i] ? nlim.nneigh(i) == static_cast<int>(own[i].neigh.size()) &&
                                      ener1.poten(i) == static_cast<float>(own[i].epot) &&
                                      f1.dvxyzu(1, i) == own[i].fx
                                : nlim.nneigh(i) == -1 && ener1.poten(i) == 99;
      wrong += ok ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0) << "list of " << list.size();
  }
}

// ---- the smaller searches ---------------------------------------------------------------------

TEST(TreeSearches, FixedRadiusSearchAndBruteForceSearch) {
  const Scene sc = walk_scene(Dist::Plummer, 3000, 6);
  std::mt19937 rng(1);
  for (int trial = 0; trial < 20; ++trial) {
    const int i = 1 + static_cast<int>(rng() % sc.npart);
    if (phase.iphase(i) < 0) continue;
    const double x = rec(i)[0] + 0.1, y = rec(i)[1], z = rec(i)[2] - 0.05, r = 0.3;
    std::vector<int> got(sc.ntot);
    int n = 0;
    getneighi(i, x, y, z, r, n, got.data(), dum.dumxyzmh);
    got.resize(n);
    std::sort(got.begin(), got.end());
    std::vector<int> want;
    for (int j = 1; j <= sc.ntot; ++j) {
      if (j == i || !gas_or_solid(phase.iphase(j))) continue;
      const double dx = rec(j)[0] - x, dy = rec(j)[1] - y, dz = rec(j)[2] - z;
      if (dx * dx + dy * dy + dz * dz < r * r) want.push_back(j);
    }
    EXPECT_EQ(got, want);

    // getneigh over the own particles, appending after what the list already holds.
    std::vector<int> list(sc.npart + 2, 0);
    int nlist = 1;
    list[0] = -5;
    getneigh(i, sc.npart, 0.1, dum.dumxyzmh, 0, nlist, sc.npart + 1, list.data());
    std::vector<int> brute;
    for (int j = 1; j <= sc.npart; ++j)
      if (j != i && gas_or_solid(phase.iphase(j)) && dist2(i, j) < 0.04) brute.push_back(j);
    EXPECT_EQ(list[0], -5);
    EXPECT_EQ(std::vector<int>(list.begin() + 1, list.begin() + nlist), brute);
  }
}

TEST(TreeSearches, LineOfSightSearch) {
  const Scene sc = walk_scene(Dist::Uniform, 3000, 2);
  const int i = 17;
  const double px = 1.3, py = 0.2, pz = 0.9;
  std::vector<int> list(sc.ntot);
  std::vector<double> q2(sc.ntot);
  int n = 0;
  getneigh_los(i, px, py, pz, sc.ntot, n, list.data(), q2.data(), dum.dumxyzmh);
  std::vector<std::pair<int, double>> got;
  for (int k = 0; k < n; ++k) got.emplace_back(list[k], q2[k]);
  std::sort(got.begin(), got.end());
  // Brute force: gas particles whose 2h sphere the segment from particle i to P cuts.
  const double* ri = rec(i);
  const double lx = px - ri[0], ly = py - ri[1], lz = pz - ri[2];
  const double l2 = lx * lx + ly * ly + lz * lz;
  std::vector<std::pair<int, double>> want;
  for (int j = 1; j <= sc.ntot; ++j) {
    if (phase.iphase(j) != 0 || j == i) continue;
    const double* r = rec(j);
    const double t = ((r[0] - ri[0]) * lx + (r[1] - ri[1]) * ly + (r[2] - ri[2]) * lz) / l2;
    // Between the two ends: inside the sphere that has the segment as its diameter.
    const double along = (r[0] - ri[0]) * (r[0] - px) + (r[1] - ri[1]) * (r[1] - py) +
                         (r[2] - ri[2]) * (r[2] - pz);
    if (along >= 0) continue;
    const double bx = r[0] - ri[0] - t * lx, by = r[1] - ri[1] - t * ly, bz = r[2] - ri[2] - t * lz;
    const double b2 = bx * bx + by * by + bz * bz;
    if (b2 < 4 * r[4] * r[4]) want.emplace_back(j, b2 / (r[4] * r[4]));
  }
  ASSERT_EQ(got.size(), want.size());
  ASSERT_GT(want.size(), 5u);
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].first, want[k].first);
    EXPECT_NEAR(got[k].second, want[k].second, 1e-9);
  }
}

TEST(TreeSearches, TreeListCoversEveryParticleOnce) {
  fresh_storage(3000);
  const int n = place(Dist::Uniform, 1000, 5);
  phase.iphase(10) = -1;
  phase.iphase(20) = 12;
  const int ntot = add_ghosts(n, 0.05);
  mtree(ntot, n, dum.dumxyzmh);
  std::vector<int> list(n);
  testing::internal::CaptureStdout();
  treelist(n, list.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(list.back(), 10);  // the removed slot comes last
  std::sort(list.begin(), list.end());
  for (int k = 0; k < n; ++k) EXPECT_EQ(list[k], k + 1);
  EXPECT_TRUE(contains(out, "TreeList")) << out;
}

// ---- limits and failures ----------------------------------------------------------------------

TEST(TreeWalkLimits, StackAndListOverflowsStopTheRun) {
  {
    const Scene sc = walk_scene(Dist::Uniform, 2000, 1);
    const Printed p = expect_failure("tree_stack", [&] {
      ntreestack = 6;
      walk(100, sc.npart, sc.ntot, 1, 0.1);
    });
    EXPECT_TRUE(contains(p.report, "ERROR: stack too small in treef!")) << p.report;
    EXPECT_TRUE(contains(p.report, " 6")) << p.report;
  }
  {
    // Sixty particles within each other's reach, and lists shrunk below that.
    fresh_storage(64);
    line_of(60, 0.001, 1.0);
    mtree(60, 60, dum.dumxyzmh);
    EXPECT_EQ(walk(1, 60, 60, 0, 0.5).neigh.size(), 59u);
    const Printed p = expect_failure("tree_neigh", [&] {
      idim = 40;  // the walk's lists hold 40 entries from here on
      walk(1, 60, 60, 0, 0.5);
    });
    EXPECT_TRUE(contains(p.report, "nneigh exceeds")) << p.report;
    EXPECT_TRUE(contains(p.report, "40")) << p.report;
  }
  {
    // The line-of-sight search ends every process, not this one alone.
    fresh_storage(200);
    line_of(100, 0.01, 0.1);
    mtree(100, 100, dum.dumxyzmh);
    const Printed p = expect_failure("tree_los", [&] {
      idim = 20;
      std::vector<int> list(100);
      std::vector<double> q2(100);
      int n = 0;
      getneigh_los(1, 2.0, 0.001, 0, 100, n, list.data(), q2.data(), dum.dumxyzmh);
    });
    EXPECT_TRUE(contains(p.report, "ERROR: nneighmax exceeded")) << p.report;
  }
  {
    fresh_storage(200);
    line_of(100, 0.001, 1.0);
    const Printed p = expect_failure("tree_getneigh", [&] {
      int nlist = 0;
      std::vector<int> list(50);
      getneigh(1, 100, 1.0, dum.dumxyzmh, 0, nlist, 50, list.data());
    });
    EXPECT_TRUE(contains(p.report, "ERROR - getneigh list overflow")) << p.report;
  }
}

TEST(TreeWalkLimits, BadCallsStopTheRun) {
  line_scene();
  mtree(6, 6, dum.dumxyzmh);
  const Printed op = expect_failure("tree_insul", [] {
    insulate(4, 0, 6, 6, dum.dumxyzmh, f1.dvxyzu);
  });
  EXPECT_TRUE(contains(op.report, "ERROR DETECTED IN ROUTINE : insul")) << op.report;
  const Printed removed = expect_failure("tree_removed", [] {
    phase.iphase(2) = -1;
    walk(2, 6, 6, 0, 0.5);
  });
  EXPECT_TRUE(contains(removed.report, "Called treef non-existant particle")) << removed.report;
}

}  // namespace
}  // namespace nubis
