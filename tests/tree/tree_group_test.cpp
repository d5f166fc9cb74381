// Group walks against walks per particle on a table of distributions: the same neighbours, the
// same gravity lists in the same order and the same gravity bit for bit, on any thread count;
// neighbour candidates against their brute-force definition and against treef at a larger h; the
// vector gravity sums against the scalar ones; and a walk that fails inside a parallel loop.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "death_helpers.h"
#include "support/run_program.h"
#include "tree/tree_internal.h"
#include "tree_fixture.h"

namespace nubis {
namespace {

using namespace treetest;

// What one walk gives a particle: neighbours and gravity lists in walk order, and the gravity.
struct Walked {
  std::vector<int> neigh, parts, nodes;
  double g[4] = {0, 0, 0, 0};
  bool operator==(const Walked& o) const {
    return neigh == o.neigh && parts == o.parts && nodes == o.nodes &&
           std::memcmp(g, o.g, sizeof g) == 0;
  }
};

// The gravity lists of the last walk of each particle, as the column-density code receives them.
std::vector<Walked>* hooked = nullptr;
void record_lists(int i, int, int, const ColumnSources& s, PArrayN<double, 5>&) {
  (*hooked)[i].parts.assign(s.lista, s.lista + s.na);
  (*hooked)[i].nodes.assign(s.listn, s.listn + s.nn);
}

// Particles of every kind a walk meets: gas with ghosts, a removed slot, a solid, two point
// masses (one a planet), every other particle current, and particles imported from another
// process behind the nodes. Returns the slots to walk: the live own particles, in random order,
// then the imported ones.
struct GroupScene {
  Scene sc;
  std::vector<int> list;
};
GroupScene group_scene(Dist d, int n, unsigned seed) {
  fresh_storage(3 * n);
  GroupScene g;
  const int npart = place(d, n, seed);
  std::mt19937 rng(seed);
  phase.iphase(npart / 5) = -1;
  phase.iphase(npart / 3) = 12;
  make_sink(npart / 2, 1, 0.1);
  make_sink(npart / 2 + 7, 5, 0.05);
  planet2.radfacpm(2) = 3.0;
  ptsoft.iptsoft = 1;
  ptsoft.hsoftpt = 1e-4;
  for (int k = 1; k <= npart; ++k) current.iscurrent(k) = (rng() % 2) ? -1 : 0;
  const int ntot = add_ghosts(npart, 0.1);
  mtree(ntot, npart, dum.dumxyzmh);
  for (int k = 1; k <= npart; ++k)
    if (phase.iphase(k) >= 0) g.list.push_back(k);
  std::shuffle(g.list.begin(), g.list.end(), rng);
  for (int k = 1; k <= 3; ++k) {
    const int i = ntot + k;
    const double* r = rec(k * 97);
    put(static_cast<long>(ntot) + i + 2, r[0] + 0.01, r[1], r[2] - 0.02, r[3], r[4]);
    phase.iphase(i) = 0;
    g.list.push_back(i);
  }
  g.sc = {npart, ntot};
  return g;
}

class GroupWalks : public ::testing::TestWithParam<Dist> {};

TEST_P(GroupWalks, EachParticleGetsItsOwnWalk) {
  const GroupScene s = group_scene(GetParam(), 6000, 3);
  const int npart = s.sc.npart, ntot = s.sc.ntot;
  const int nslots = ntot + 10;
  std::vector<Walked> lists(nslots);
  hooked = &lists;
  set_column_density(record_lists);
  for (int igrav : {0, 1}) {
    // The walks per particle.
    std::vector<Walked> want(nslots);
    for (int i : s.list) {
      Walked& w = want[i];
      treef(i, 0, npart, ntot, dum.dumxyzmh, 0.5, igrav, w.g[0], w.g[1], w.g[2], w.g[3]);
      w.neigh.assign(neighlist().data(), neighlist().data() + nlim.nneigh(i));
      w.parts = lists[i].parts;
      w.nodes = lists[i].nodes;
    }
    // The group walks, on one thread and on eight; on one thread with every neighbour of a walk
    // without gravity checked against the recorded nodes above it; without the column sum, whose
    // values the walks then do not keep (the lists are not seen, the neighbours and gravity are
    // compared); with the scalar forms of the replays and sums; and with nearby groups joined, so
    // that with gravity they share the part of their walks beyond a small subtree.
    // (Vector forms: 2 the widest the processor has, 1 at most AVX2, 0 none.)
    struct Case {
      int threads;
      bool check_all, columns;
      int vectors;
      bool joined;
    };
    for (const Case c :
         {Case{1, false, true, 2, false}, Case{8, false, true, 2, false},
          Case{1, true, true, 2, false}, Case{1, false, false, 2, false},
          Case{1, false, true, 1, false}, Case{1, false, true, 0, false},
          Case{1, false, true, 2, true}, Case{8, false, true, 2, true},
          Case{1, false, true, 1, true}, Case{1, false, true, 0, true}}) {
      const int threads = c.threads;
      const bool check_all = c.check_all;
      treeimpl::check_every_hit = check_all;
      treeimpl::group_walk_vectors = c.vectors;
      set_column_density(c.columns ? record_lists : nullptr);
      std::vector<Walked> got(nslots);
      for (Walked& w : lists) w = Walked{};
      pack_tree_leaves(dum.dumxyzmh);
      const int n = static_cast<int>(s.list.size());
      std::vector<int> members(n), first(n + 1);
      int ngroups = group_walk_list(n, s.list.data(), members.data(), first.data());
      EXPECT_LT(ngroups, n / 4) << "groups of nearby particles";
      omp_set_num_threads(threads);
      if (c.joined) {
        const int before = ngroups;
        ngroups = treeimpl::merge_walk_groups(members.data(), first.data(), ngroups);
        EXPECT_LT(ngroups, before / 2) << "groups joined";
      }
      std::vector<int> calls(nslots, 0);
      auto keep = [&](const TreeWalkResult& r) {
#pragma omp atomic
        ++calls[r.i];
        Walked& w = got[r.i];
        w.neigh.assign(r.neigh, r.neigh + r.nneigh);
        EXPECT_EQ(r.nneigh, nlim.nneigh(r.i));
        const double g[4] = {r.fx, r.fy, r.fz, r.epot};
        std::memcpy(w.g, g, sizeof g);
      };
#pragma omp parallel for schedule(dynamic, 1)
      for (int g = 0; g < ngroups; ++g)
        treef_group(members.data() + first[g], first[g + 1] - first[g], 0, npart, ntot,
                    dum.dumxyzmh, 0.5, igrav, keep);
      stop_after_tree_walks();
      omp_set_num_threads(1);
      treeimpl::check_every_hit = false;
      treeimpl::group_walk_vectors = 2;
      set_column_density(record_lists);
      int wrong = 0, with_gravity = 0;
      for (int i : s.list) {
        EXPECT_EQ(calls[i], 1) << "walks of particle " << i;
        got[i].parts = c.columns ? lists[i].parts : want[i].parts;
        got[i].nodes = c.columns ? lists[i].nodes : want[i].nodes;
        if (!(got[i] == want[i]) && wrong++ < 3)
          ADD_FAILURE() << "particle " << i << ", igrav " << igrav << ", threads " << threads
                        << (check_all ? ", every hit checked" : "")
                        << (c.columns ? "" : ", no column sum")
                        << ", vector forms " << c.vectors << (c.joined ? ", joined" : "");
        with_gravity += want[i].nodes.empty() ? 0 : 1;
      }
      EXPECT_EQ(wrong, 0);
      // The comparison is not empty: gravity lists come with gravity, and only then.
      EXPECT_EQ(with_gravity > npart / 2, igrav == 1);
    }
  }
  set_column_density(nullptr);
  hooked = nullptr;
}

TEST_P(GroupWalks, AfterARevisionTheSumsUseTheRevisedNodes) {
  // The particles move and one turns into a point mass after the build: the revision changes
  // every node's centre, mass and moments. Each walk's gravity must equal the sums over its lists
  // read afresh from the position array and the nodes' moments.
  const GroupScene s = group_scene(GetParam(), 6000, 7);
  const int npart = s.sc.npart, ntot = s.sc.ntot;
  std::mt19937_64 rng(4);
  std::normal_distribution<double> kick(0.0, 0.01);
  for (int k = 1; k <= ntot; ++k)
    for (int c = 0; c < 3; ++c) rec(k)[c] += kick(rng);
  for (int k = 40; k < npart; ++k)
    if (phase.iphase(k) == 0) {
      make_sink(k, 1, rec(k)[4]);
      break;
    }
  revtree(ntot, npart, dum.dumxyzmh);
  std::vector<Walked> lists(ntot + 10);
  hooked = &lists;
  set_column_density(record_lists);
  std::vector<Walked> got(ntot + 10);
  auto keep = [&](const TreeWalkResult& r) {
    const double g[4] = {r.fx, r.fy, r.fz, r.epot};
    std::memcpy(got[r.i].g, g, sizeof g);
  };
  pack_tree_leaves(dum.dumxyzmh);
  const int n = static_cast<int>(s.list.size());
  std::vector<int> members(n), first(n + 1);
  const int ngroups = group_walk_list(n, s.list.data(), members.data(), first.data());
  for (int g = 0; g < ngroups; ++g)
    treef_group(members.data() + first[g], first[g + 1] - first[g], 0, npart, ntot, dum.dumxyzmh,
                0.5, 1, keep);
  stop_after_tree_walks();
  int wrong = 0, checked = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int i : s.list) {
      if (phase.iphase(i) != 0) continue;  // the lists come with the gas walkers
      if (pass == 1) {
        // The walk of one particle alone.
        if (i % 5 != 0) continue;
        Walked& w = got[i];
        treef(i, 0, npart, ntot, dum.dumxyzmh, 0.5, 1, w.g[0], w.g[1], w.g[2], w.g[3]);
      }
      const Walked& l = lists[i];
      double want[4] = {0, 0, 0, 0};
      gforsa(i, ntot, static_cast<int>(l.parts.size()), l.parts.data(), dum.dumxyzmh, want[0],
             want[1], want[2], want[3]);
      gforsn(i, ntot, static_cast<int>(l.nodes.size()), l.nodes.data(), dum.dumxyzmh, want[0],
             want[1], want[2], want[3]);
      want[3] = -want[3];
      ASSERT_FALSE(l.nodes.empty());
      if (std::memcmp(want, got[i].g, sizeof want) != 0 && wrong++ < 3)
        ADD_FAILURE() << "particle " << i << (pass ? " alone" : " in its group");
      ++checked;
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(checked, 6000);
  set_column_density(nullptr);
  hooked = nullptr;
}

TEST_P(GroupWalks, CandidatesHoldTreefsNeighboursForAnyLargerH) {
  const GroupScene s = group_scene(GetParam(), 6000, 5);
  const int npart = s.sc.npart, ntot = s.sc.ntot;
  const double radkern = kerne.radkern;
  const int n = static_cast<int>(s.list.size());
  std::vector<double> radius(n);
  pack_tree_leaves(dum.dumxyzmh);
  std::vector<int> members(n), first(n + 1);
  const int ngroups = group_walk_list(n, s.list.data(), members.data(), first.data());
  for (int k = 0; k < n; ++k) radius[k] = 1.5 * radkern * rec(dum_entry(members[k], ntot))[4];
  std::vector<std::vector<int>> cand(ntot + 10);
  std::vector<double> rad_of(ntot + 10);
  auto keep = [&](int i, int count, const int* c) { cand[i].assign(c, c + count); };
  for (int g = 0; g < ngroups; ++g)
    candidates_group(members.data() + first[g], first[g + 1] - first[g], radius.data() + first[g],
                     ntot, dum.dumxyzmh, keep);
  for (int k = 0; k < n; ++k) rad_of[members[k]] = radius[k];

  std::mt19937 rng(9);
  int checked = 0;
  for (int i : s.list) {
    const long e = dum_entry(i, ntot);
    const double r = rad_of[i];
    // The definition: every gas or solid slot of the tree with max(r, radkern h_j) beyond it.
    std::vector<int> want;
    for (int j = 1; j <= ntot; ++j) {
      if (j == i || !gas_or_solid(phase.iphase(j))) continue;
      const double reach = std::max(r, radkern * rec(j)[4]);
      if (dist2(e, j) < reach * reach) want.push_back(j);
    }
    std::vector<int> sorted = cand[i];
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, want) << "particle " << i;
    if (rng() % 8 != 0 || i > npart) continue;
    // treef's neighbours at a larger h are the candidates that pass its test, in their order.
    const double h0 = rec(i)[4];
    const double h = 1.4 * h0;
    rec(i)[4] = h;
    const WalkResult w = walk(i, npart, ntot, 0, 0.5, false);
    rec(i)[4] = h0;
    std::vector<int> filtered;
    for (int j : cand[i]) {
      const double reach = current.iscurrent(j) ? radkern * h : radkern * std::max(h, rec(j)[4]);
      if (reach * reach > dist2(i, j) && !point_mass(phase.iphase(i))) filtered.push_back(j);
    }
    EXPECT_EQ(filtered, w.neigh) << "particle " << i;
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

INSTANTIATE_TEST_SUITE_P(Distributions, GroupWalks,
                         ::testing::Values(Dist::Uniform, Dist::Plummer, Dist::Lattice),
                         [](const auto& info) { return std::string(dist_name(info.param)); });

TEST(VectorGravitySums, EqualTheScalarSumsBitForBit) {
  // Lists of every length up to a few vectors, sources near and far, in both lists, and nodes
  // read through an index.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int nmax = 41;
  std::vector<double> px(nmax), py(nmax), pz(nmax), pm(nmax), nx(nmax), ny(nmax), nz(nmax),
      nm(nmax);
  std::vector<float> q[6];
  for (auto& v : q) v.resize(nmax);
  for (int k = 0; k < nmax; ++k) {
    const double scale = std::pow(10.0, 3 * u(rng));
    px[k] = scale * u(rng), py[k] = scale * u(rng), pz[k] = scale * u(rng);
    nx[k] = scale * u(rng), ny[k] = scale * u(rng), nz[k] = scale * u(rng);
    pm[k] = 1 + u(rng), nm[k] = 1 + u(rng);
    for (auto& v : q) v[k] = static_cast<float>(0.01 * scale * scale * u(rng));
  }
  treeimpl::GravityLists g{};
  g.px = px.data(), g.py = py.data(), g.pz = pz.data(), g.pm = pm.data();
  g.nx = nx.data(), g.ny = ny.data(), g.nz = nz.data(), g.nm = nm.data();
  for (int c = 0; c < 6; ++c) g.nq[c] = q[c].data();
  for (int np = 0; np <= nmax; np += 3) {
    for (int nn : {0, 1, 4, 7, 13, nmax}) {
      g.np = np;
      g.nn = nn;
      double a[4] = {0.5, -0.25, 0, 1}, b[4] = {0.5, -0.25, 0, 1};
      treeimpl::sum_gravity_lists(g, 0.1, -0.2, 0.3, a[0], a[1], a[2], a[3]);
      treeimpl::sum_gravity_lists_scalar(g, 0.1, -0.2, 0.3, b[0], b[1], b[2], b[3]);
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << np << " particles, " << nn << " nodes";
    }
  }
  // The nodes read from records through an index, as the group walks read them, in an order of
  // their own with repeats: the same bits as the lists holding those nodes in that order.
  std::vector<treeimpl::NodeSource> rec(nmax);
  for (int k = 0; k < nmax; ++k) {
    rec[k] = {nx[k], ny[k], nz[k], nm[k], {}, k, 0.0f};
    for (int c = 0; c < 6; ++c) rec[k].q[c] = q[c][k];
  }
  std::vector<int> index(nmax);
  for (int k = 0; k < nmax; ++k) index[k] = static_cast<int>((7 * k + 3) % nmax) / 2 * 2;
  std::vector<double> ix(nmax), iy(nmax), iz(nmax), im(nmax);
  std::vector<float> iq[6];
  for (auto& v : iq) v.resize(nmax);
  for (int k = 0; k < nmax; ++k) {
    const int j = index[k];
    ix[k] = nx[j], iy[k] = ny[j], iz[k] = nz[j], im[k] = nm[j];
    for (int c = 0; c < 6; ++c) iq[c][k] = q[c][j];
  }
  treeimpl::GravityLists gi{};
  gi.nx = ix.data(), gi.ny = iy.data(), gi.nz = iz.data(), gi.nm = im.data();
  for (int c = 0; c < 6; ++c) gi.nq[c] = iq[c].data();
  for (int nn : {0, 1, 4, 7, 13, nmax}) {
    gi.nn = nn;
    double a[4] = {0.5, -0.25, 0, 1}, b[4] = {0.5, -0.25, 0, 1}, c[4] = {0.5, -0.25, 0, 1};
    treeimpl::sum_gravity_nodes(rec.data(), index.data(), nn, 0.1, -0.2, 0.3, a[0], a[1], a[2],
                                a[3]);
    treeimpl::sum_gravity_nodes_scalar(rec.data(), index.data(), nn, 0.1, -0.2, 0.3, b[0], b[1],
                                       b[2], b[3]);
    treeimpl::sum_gravity_lists_scalar(gi, 0.1, -0.2, 0.3, c[0], c[1], c[2], c[3]);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << nn << " nodes by index";
    EXPECT_EQ(std::memcmp(a, c, sizeof a), 0) << nn << " nodes by index and in lists";
  }
  std::printf("[ figures  ] vector sums on this processor: %s\n",
              treeimpl::vector_sums_available() ? "AVX2" : "none (scalar only)");
}

// ---- a walk that fails inside a parallel loop -------------------------------------------------

TEST(ParallelWalkFailure, StopsAfterTheLoopWithTheFirstMessage) {
  fresh_storage(20000);
  const int n = place(Dist::Uniform, 8000, 4);
  mtree(n, n, dum.dumxyzmh);
  curlist.ncurrent = n;
  for (int k = 1; k <= n; ++k) curlist.listcurrent(k) = k;
  const Printed p = expect_failure("walk_parallel", [&] {
    omp_set_num_threads(4);
    typef.igrav = 1;
    ntreestack = 5;  // every walk overflows its stack
    insulate(3, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
    std::puts("insulate returned");
  });
  // One message, from the first walk that failed, and the run ended after the loop.
  EXPECT_TRUE(contains(p.report, "ERROR: stack too small in treef!")) << p.report;
  EXPECT_EQ(p.report.find('\n'), p.report.size() - 1) << p.report;
  EXPECT_FALSE(contains(p.screen, "returned")) << p.screen;
}

TEST(ParallelWalkFailure, EndsEveryProcessFromTheMasterThread) {
  const std::string dir = test::fresh_dir("walk_failure_mpi");
  const test::ProgramResult r = test::run_program(
      {NUBIS_MPIEXEC, "--oversubscribe", "-np", "2", TREE_WALK_FAILURE}, dir);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out, "ERROR: stack too small in treef!")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "worker thread")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "walks finished on rank 0")) << r.out;
}

}  // namespace
}  // namespace nubis
