// Tree build and revision: node values against direct sums over the particles below each node,
// the containment of every particle in every ancestor's size, the topology, the edge cases of
// tiny and tied lists, independence of the thread count and schedule, and the level limit.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <random>
#include <vector>

#include "control/sorts.h"
#include "death_helpers.h"
#include "tree/tree_internal.h"
#include "tree_fixture.h"

namespace nubis {
namespace {

using namespace treetest;

// Direct sums over the particles below every node, gathered by climbing from each particle.
struct NodeSums {
  std::vector<double> m, mx, my, mz;
  std::vector<std::array<double, 6>> quad;  // about the direct centre of mass
  std::vector<int> count;
};

// Counts failed checks and keeps the first few descriptions (a per-item EXPECT would make the
// checks of a ten-thousand-particle tree slower than the tree).
struct Faults {
  int n = 0;
  std::string first;
  template <class Text>
  void operator()(bool ok, Text what) {
    if (ok) return;
    if (n++ < 5) first += what() + "\n";
  }
};

// Checks the whole tree over slots 1 .. ntot: links, levels, coverage, containment and node
// values; leaves the direct sums in `s`.
void check_tree(int ntot, NodeSums& s) {
  const Parms& P = parms;
  ASSERT_EQ(P.ntreepart, ntot);
  const int nnode = P.iroot - ntot;
  s.m.assign(nnode + 1, 0);
  s.mx = s.my = s.mz = s.m;
  s.quad.assign(nnode + 1, {});
  s.count.assign(nnode + 1, 0);
  Faults fault;

  // Links and levels of every node.
  for (int l = 1; l <= P.nlevel; ++l) {
    for (int m = datums.ilevelfirst(l); m < datums.ilevelfirst(l + 1); ++m) {
      auto at = [m] { return "node " + std::to_string(m); };
      fault(datums.ilevelnode(m) == l, [&] { return at() + " level"; });
      const int a = datums.daughter(m);
      ASSERT_GT(a, 0) << at();
      const int b = datums.sibling(a);
      ASSERT_GT(b, 0) << at();
      fault(datums.sibling(b) == a && datums.parent(a) == m && datums.parent(b) == m, [&] { return at() + " links"; });
      for (int c : {a, b})
        if (c > ntot) fault(datums.ilevelnode(c) < l, [&] { return at() + " child level"; });
      fault(rec(m)[4] == std::max(rec(a)[4], rec(b)[4]), [&] { return at() + " h"; });
    }
  }
  EXPECT_EQ(datums.ilevelfirst(P.nlevel + 1), P.iroot + 1);
  if (nnode > 0) EXPECT_EQ(datums.sibling(P.iroot), 0);

  // Every listed slot lies within the size of each of its ancestors, and reaches the root.
  auto mass_of = [&](int k) { return rec(k)[3] * datums.igravmass(k); };
  for (int j = 1; j <= P.nlisttree; ++j) {
    const int k = datums.listintree(j);
    int c = k, depth = 0;
    while (c != P.iroot) {
      c = datums.parent(c);
      ASSERT_TRUE(c > ntot && c <= P.iroot && ++depth < 2000) << "slot " << k;
      const double d = std::sqrt(dist2(k, c));
      fault(d <= static_cast<double>(datums.sizequad(1, c)),
            [&] { return "slot " + std::to_string(k) + " outside node " + std::to_string(c); });
      const int n = c - ntot;
      s.m[n] += mass_of(k);
      s.mx[n] += mass_of(k) * rec(k)[0];
      s.my[n] += mass_of(k) * rec(k)[1];
      s.mz[n] += mass_of(k) * rec(k)[2];
      ++s.count[n];
    }
  }
  // Node masses, centres and second moments against the direct sums.
  for (int j = 1; j <= P.nlisttree; ++j) {
    const int k = datums.listintree(j);
    for (int c = k; c != P.iroot;) {
      c = datums.parent(c);
      const int n = c - ntot;
      if (s.m[n] == 0) continue;
      const double dx = rec(k)[0] - s.mx[n] / s.m[n], dy = rec(k)[1] - s.my[n] / s.m[n],
                   dz = rec(k)[2] - s.mz[n] / s.m[n];
      const double m = mass_of(k);
      auto& q = s.quad[n];
      q[0] += m * dx * dx;
      q[1] += m * dy * dy;
      q[2] += m * dz * dz;
      q[3] += m * dx * dy;
      q[4] += m * dy * dz;
      q[5] += m * dx * dz;
    }
  }
  for (int n = 1; n <= nnode; ++n) {
    const int c = ntot + n;
    auto at = [c] { return "node " + std::to_string(c); };
    fault(std::fabs(rec(c)[3] - s.m[n]) <= 1e-12 * (1 + s.m[n]), [&] { return at() + " mass"; });
    if (s.m[n] > 0) {
      const double tol = 1e-12 * (1 + datums.sizequad(1, c));
      fault(std::fabs(rec(c)[0] - s.mx[n] / s.m[n]) <= tol &&
                std::fabs(rec(c)[1] - s.my[n] / s.m[n]) <= tol &&
                std::fabs(rec(c)[2] - s.mz[n] / s.m[n]) <= tol,
            [&] { return at() + " centre"; });
      const auto& q = s.quad[n];
      const double tr = q[0] + q[1] + q[2];
      for (int k = 0; k < 6; ++k)
        fault(std::fabs(datums.sizequad(2 + k, c) - q[k]) <= 1e-5 * tr + 1e-30,
              [&] { return at() + " moment " + std::to_string(k + 2); });
    }
  }
  // Walking down from the root visits every listed slot exactly once.
  std::vector<int> seen(ntot + 1, 0);
  std::vector<int> stack;
  if (nnode > 0) stack.push_back(P.iroot);
  while (!stack.empty()) {
    const int e = stack.back();
    stack.pop_back();
    if (e > ntot) {
      stack.push_back(datums.daughter(e));
      stack.push_back(datums.sibling(datums.daughter(e)));
    } else {
      ++seen[e];
    }
  }
  if (nnode > 0)
    for (int j = 1; j <= P.nlisttree; ++j)
      fault(seen[datums.listintree(j)] == 1,
            [&] { return "slot " + std::to_string(datums.listintree(j)) + " coverage"; });

  // The walk records repeat each node's links and values: a node's record names its children,
  // its sibling and its parent as the links do, and its particles are the tree positions of the
  // slots below it.
  const treeimpl::WalkNode* wrec = treeimpl::cache.node.data();
  for (int m = ntot + 1; m <= P.iroot; ++m) {
    auto at = [m] { return "record of node " + std::to_string(m); };
    const int pos = treeimpl::code_of(m);
    ASSERT_TRUE(pos >= 1 && pos <= nnode) << at();
    const treeimpl::WalkNode& w = wrec[pos - 1];
    const int a = datums.daughter(m), b = datums.sibling(a);
    const bool root = m == P.iroot;
    fault(w.node == m && w.child[0] == treeimpl::code_of(a) && w.child[1] == treeimpl::code_of(b) &&
              w.sibling == (root ? 0 : treeimpl::code_of(datums.sibling(m))) &&
              w.parent == (root ? 0 : treeimpl::code_of(datums.parent(m))),
          [&] { return at() + " links"; });
    fault(w.x == rec(m)[0] && w.y == rec(m)[1] && w.z == rec(m)[2] && w.h == rec(m)[4] &&
              w.size == datums.sizequad(1, m),
          [&] { return at() + " values"; });
    fault(w.last - w.first + 1 == s.count[m - ntot], [&] { return at() + " particles"; });
  }
  for (int j = 1; j <= P.nlisttree; ++j) {
    const int k = datums.listintree(j);
    const int r = treeimpl::cache.leafrank(k);
    fault(r >= 1 && r <= P.nlisttree && treeimpl::cache.leafslot(r) == k,
          [&] { return "tree position of slot " + std::to_string(k); });
    for (int c = k; nnode > 0 && c != P.iroot;) {
      c = datums.parent(c);
      const treeimpl::WalkNode& w = wrec[treeimpl::code_of(c) - 1];
      fault(r >= w.first && r <= w.last,
            [&] { return "slot " + std::to_string(k) + " outside the positions of its ancestor"; });
    }
  }
  EXPECT_EQ(fault.n, 0) << fault.first;
}
void check_tree(int ntot) {
  NodeSums s;
  check_tree(ntot, s);
}

// A set of particles with the kinds of slots a tree meets: removed slots, point masses and ghosts.
Scene mixed_scene(Dist d, int n, unsigned seed) {
  fresh_storage(4 * n);
  const int npart = place(d, n, seed);
  std::mt19937 rng(seed + 7);
  for (int k = 0; k < npart / 50; ++k) phase.iphase(1 + rng() % npart) = -1;
  make_sink(npart / 3, 1, 0.05);
  make_sink(2 * npart / 3, 3, 0.05);
  phase.iphase(npart / 2) = 11;  // a solid particle counts as mass
  for (int k = 1; k <= npart; ++k) chem.h2frac(k) = phase.iphase(k) == 0 ? 0.5f : 0.0f;
  return {npart, add_ghosts(npart, 0.05)};
}

class TreeBuildOnDistributions : public ::testing::TestWithParam<Dist> {};

TEST_P(TreeBuildOnDistributions, NodesEqualDirectSumsAndEnclosePartsBelow) {
  const Scene sc = mixed_scene(GetParam(), 10000, 11);
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  NodeSums s;
  check_tree(sc.ntot, s);

  // The root holds the mass of the own gas and solid particles only.
  double mtot = 0;
  for (int k = 1; k <= sc.npart; ++k)
    if (gas_or_solid(phase.iphase(k))) mtot += rec(k)[3];
  EXPECT_NEAR(rec(parms.iroot)[3], mtot, 1e-12);
  EXPECT_EQ(s.count[parms.iroot - sc.ntot], parms.nlisttree);
  // Ghosts and point masses carry no mass; gas keeps its h2 fraction, the rest has none.
  EXPECT_EQ(datums.igravmass(sc.ntot), 0);
  EXPECT_EQ(datums.igravmass(ptmass.listpm(1)), 0);
  EXPECT_EQ(chem.h2frac(sc.ntot), 0.0f);
  // Mass-weighted h2 fraction of the root: half of the gas mass fraction.
  double mgas = 0;
  for (int k = 1; k <= sc.npart; ++k)
    if (phase.iphase(k) == 0) mgas += rec(k)[3];
  EXPECT_NEAR(chem.h2frac(parms.iroot), 0.5 * mgas / mtot, 1e-5);
}

TEST_P(TreeBuildOnDistributions, RevisionWithoutMotionReproducesTheBuild) {
  const Scene sc = mixed_scene(GetParam(), 4000, 5);
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  const int nnode = parms.iroot - sc.ntot;
  std::vector<double> built(5L * nnode);
  std::vector<float> quad(7L * nnode);
  std::memcpy(built.data(), rec(sc.ntot + 1), built.size() * sizeof(double));
  std::memcpy(quad.data(), datums.sizequad.at(sc.ntot + 1), quad.size() * sizeof(float));
  std::vector<int> links(datums.ilinktree.data(), datums.ilinktree.data() + 3L * parms.iroot);

  revtree(sc.ntot, sc.npart, dum.dumxyzmh);
  EXPECT_EQ(links, std::vector<int>(datums.ilinktree.data(),
                                    datums.ilinktree.data() + 3L * parms.iroot));
  for (int n = 0; n < nnode; ++n) {
    const double* r = rec(sc.ntot + 1 + n);
    const double scale = quad[7L * n];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[k], built[5L * n + k], 1e-13 * (1 + scale));
    EXPECT_DOUBLE_EQ(r[3], built[5L * n + 3]);
    EXPECT_EQ(r[4], built[5L * n + 4]);
    // Equal up to the 1e-20 that the revision adds to each separation.
    EXPECT_NEAR(datums.sizequad(1, sc.ntot + 1 + n), scale, 1e-6 * scale + 1e-18);
    for (int k = 1; k < 7; ++k)
      EXPECT_NEAR(datums.sizequad(k + 1, sc.ntot + 1 + n), quad[7L * n + k],
                  1e-5 * (std::fabs(quad[7L * n + 1]) + std::fabs(quad[7L * n + 2]) +
                          std::fabs(quad[7L * n + 3])) + 1e-30);
  }
}

TEST_P(TreeBuildOnDistributions, RevisionFollowsMovedParticlesAndLostMasses) {
  const Scene sc = mixed_scene(GetParam(), 4000, 9);
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> kick(0.0, 0.02);
  for (int k = 1; k <= sc.ntot; ++k)
    for (int c = 0; c < 3; ++c) rec(k)[c] += kick(rng);
  // Since the build one particle was accreted and one turned into a point mass.
  int removed = 0, became_sink = 0;
  for (int k = 10; removed == 0 || became_sink == 0; ++k) {
    if (phase.iphase(k) != 0) continue;
    if (removed == 0) {
      removed = k;
      phase.iphase(k) = -1;
    } else {
      became_sink = k;
      phase.iphase(k) = 2;
    }
  }
  revtree(sc.ntot, sc.npart, dum.dumxyzmh);
  EXPECT_EQ(datums.igravmass(removed), 0);
  EXPECT_EQ(datums.igravmass(became_sink), 0);
  // The removed slot still widens the sizes above it; every node's values follow the motion.
  check_tree(sc.ntot);
}

// Everything a build and a revision leave: the tree itself and the walk's layout of it.
struct TreeSnapshot {
  std::vector<int> links;
  std::vector<float> quad;
  std::vector<double> nodes;
  std::vector<float> h2;
  std::vector<std::int16_t> levels;
  std::vector<int> layout;  // tree positions, record positions and groups
  std::vector<char> records;
  int nlevel = 0, iroot = 0;
  bool operator==(const TreeSnapshot&) const = default;

  static TreeSnapshot take(int ntot) {
    const long nn = parms.iroot, nnode = nn - ntot;
    TreeSnapshot s;
    s.links.assign(datums.ilinktree.data(), datums.ilinktree.data() + 3 * nn);
    s.quad.assign(datums.sizequad.data(), datums.sizequad.data() + 7 * nn);
    s.nodes.assign(rec(ntot + 1), rec(ntot + 1) + 5 * nnode);
    s.h2.assign(chem.h2frac.data() + ntot, chem.h2frac.data() + nn);
    s.levels.assign(datums.ilevelnode.data() + ntot, datums.ilevelnode.data() + nn);
    const treeimpl::TreeCache& c = treeimpl::cache;
    s.layout.assign(c.leafrank.data(), c.leafrank.data() + ntot);
    s.layout.insert(s.layout.end(), c.nodepos.data(), c.nodepos.data() + nnode);
    s.layout.insert(s.layout.end(), c.groupfirst.data(), c.groupfirst.data() + c.ngroups + 1);
    const char* r = reinterpret_cast<const char*>(c.node.data());
    s.records.assign(r, r + nnode * sizeof(treeimpl::WalkNode));
    s.nlevel = parms.nlevel;
    s.iroot = parms.iroot;
    return s;
  }
};

// Builds and revises the tree of slots 1 .. ntot under each setting of threads, schedule and list
// length from which levels find their slabs through buckets rather than by sorting (the longest
// list, every list and none of them); the trees must all be the first one.
void expect_same_trees_for_every_setting(int ntot, int npart) {
  omp_sched_t kind0;
  int chunk0;
  omp_get_schedule(&kind0, &chunk0);
  const int threads0 = omp_get_max_threads();
  const int select0 = treeimpl::bucket_select_min;
  struct Setting {
    int threads;
    omp_sched_t kind;
    int chunk;
    int select_min;
  };
  const Setting settings[] = {{1, omp_sched_static, 0, std::numeric_limits<int>::max()},
                              {8, omp_sched_dynamic, 1, select0},
                              {8, omp_sched_guided, 3, 2},
                              {3, omp_sched_static, 5, 2},
                              {1, omp_sched_static, 0, 2},
                              {5, omp_sched_dynamic, 2, 600}};
  std::vector<TreeSnapshot> got;
  for (const Setting& s : settings) {
    omp_set_num_threads(s.threads);
    omp_set_schedule(s.kind, s.chunk);
    treeimpl::bucket_select_min = s.select_min;
    mtree(ntot, npart, dum.dumxyzmh);
    got.push_back(TreeSnapshot::take(ntot));
    // The revision as well.
    revtree(ntot, npart, dum.dumxyzmh);
    got.push_back(TreeSnapshot::take(ntot));
  }
  treeimpl::bucket_select_min = select0;
  omp_set_num_threads(threads0);
  omp_set_schedule(kind0, chunk0);
  for (std::size_t k = 2; k < got.size(); ++k) EXPECT_TRUE(got[k] == got[k % 2]) << k;
  check_tree(ntot);
}

TEST_P(TreeBuildOnDistributions, SameTreeForAnyThreadCountAndSchedule) {
  const Scene sc = mixed_scene(GetParam(), 10000, 21);
  expect_same_trees_for_every_setting(sc.ntot, sc.npart);
}

TEST(TreeBuildTies, SameTreeWhenEqualKeysLieAcrossTheCutsOfOneAxis) {
  // Particles on a few planes of equal z and in a thin column of equal x: along those axes equal
  // keys straddle the cuts between slabs (at the first levels, and again higher up where the
  // nodes of a column share its x), so that those axes must be sorted while the third may not.
  fresh_storage(40000);
  const int n = place(Dist::Uniform, 9000, 31);
  for (int k = 1; k <= n; ++k) rec(k)[2] = 0.125 * std::floor(8 * rec(k)[2]);
  for (int k = 1; k <= n / 10; ++k) rec(k)[0] = 0.5;
  expect_same_trees_for_every_setting(n, n);
}

INSTANTIATE_TEST_SUITE_P(Distributions, TreeBuildOnDistributions,
                         ::testing::Values(Dist::Uniform, Dist::Plummer, Dist::Lattice),
                         [](const auto& info) { return std::string(dist_name(info.param)); });

// ---- small lists -----------------------------------------------------------------------------

TEST(TreeBuildSmall, EmptyListsAreValidTrees) {
  // A process without live slots (or without slots at all) builds an empty tree and walks it.
  for (int ntot : {0, 3}) {
    fresh_storage(100);
    for (int k = 1; k <= ntot; ++k) phase.iphase(k) = -1;
    mtree(ntot, ntot, dum.dumxyzmh);
    EXPECT_EQ(parms.nlisttree, 0);
    EXPECT_EQ(parms.iroot, ntot);
    EXPECT_EQ(parms.nlevel, 1);
    revtree(ntot, ntot, dum.dumxyzmh);
    curlist.ncurrent = 0;
    insulate(3, 0, ntot, ntot, dum.dumxyzmh, f1.dvxyzu);
  }
}

// A particle's size and second moments are zero, also in a slot that held a node of an earlier
// build; the particle slots that never held a node are neither read nor written, so that their
// pages of sizequad stay out of memory (reading a page never written brings it in here).
TEST(TreeBuildMemory, ParticleSlotsHoldNoNodeValuesAndUnusedOnesStayOutOfMemory) {
  constexpr int n = 6000;
  fresh_storage(4 * n);
  reset_blocks();  // forgets the slots that held nodes in earlier trees
  ktable();
  place(Dist::Uniform, 2 * n, 17);
  mtree(n, n, dum.dumxyzmh);
  ASSERT_GT(datums.sizequad(1, parms.iroot), 0.0f);
  // Whole pages below slot n - 200 hold only particle slots.
  const long page = sysconf(_SC_PAGESIZE);
  const auto* base = reinterpret_cast<const char*>(datums.sizequad.data());
  const long bytes = 7L * sizeof(float) * (n - 200);
  std::vector<unsigned char> in((bytes + page - 1) / page);
  ASSERT_EQ(mincore(const_cast<char*>(base), bytes, in.data()), 0);
  int resident = 0;
  for (unsigned char c : in) resident += c & 1;
  EXPECT_EQ(resident, 0);

  // Slots n + 1 .. 2n - 1 held nodes and are particles now.
  mtree(2 * n, 2 * n, dum.dumxyzmh);
  int nonzero = 0;
  for (int k = 1; k <= 2 * n; ++k)
    for (int c = 1; c <= 7; ++c) nonzero += datums.sizequad(c, k) != 0.0f;
  EXPECT_EQ(nonzero, 0);
  check_tree(2 * n);
}

// The packed particle records of the group walks hold memory only during a pass of walks: the
// next pass packs them again and finds the same neighbours.
TEST(TreeBuildMemory, PackedParticlesHoldNoMemoryBetweenPassesOfWalks) {
  fresh_storage(20000);
  const int n = place(Dist::Uniform, 5000, 23);
  for (int k = 1; k <= n; ++k) curlist.listcurrent(k) = k;
  curlist.ncurrent = active.nactive = n;
  mtree(n, n, dum.dumxyzmh);
  insulate(5, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
  const std::vector<int> first(nlim.nneigh.data(), nlim.nneigh.data() + n);
  const auto& leaf = treeimpl::cache.leaf;
  const long bytes = static_cast<long>(sizeof(treeimpl::LeafRecord)) * n;
  std::vector<unsigned char> in((bytes + sysconf(_SC_PAGESIZE) - 1) / sysconf(_SC_PAGESIZE));
  ASSERT_EQ(mincore(const_cast<treeimpl::LeafRecord*>(leaf.data()), bytes, in.data()), 0);
  int resident = 0;
  for (unsigned char c : in) resident += c & 1;
  EXPECT_EQ(resident, 0);
  insulate(5, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
  EXPECT_EQ(std::vector<int>(nlim.nneigh.data(), nlim.nneigh.data() + n), first);
  EXPECT_GT(first[0], 0);
}

// Resident pages of n bytes from p.
int resident_pages(const void* p, long bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(p), bytes, in.data()) != 0) return -1;
  int resident = 0;
  for (unsigned char c : in) resident += c & 1;
  return resident;
}

// The nodes' walk records as bytes.
std::vector<unsigned char> walk_records(int nnode) {
  const auto* node = reinterpret_cast<const unsigned char*>(treeimpl::cache.node.data());
  return std::vector<unsigned char>(node, node + sizeof(treeimpl::WalkNode) * nnode);
}

TEST_P(TreeBuildOnDistributions, ReleasedWalkRecordsComeBackAsTheBuildAndRevisionWroteThem) {
  const Scene sc = mixed_scene(GetParam(), 4000, 13);
  int nlist = 0;
  for (int k = 1; k <= sc.npart; ++k)
    if (phase.iphase(k) == 0) curlist.listcurrent(++nlist) = k;
  curlist.ncurrent = active.nactive = nlist;
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  const int nnode = parms.iroot - sc.ntot;
  const std::vector<unsigned char> built = walk_records(nnode);
  insulate(5, 0, sc.ntot, sc.npart, dum.dumxyzmh, f1.dvxyzu);
  const std::vector<int> neighbours(nlim.nneigh.data(), nlim.nneigh.data() + sc.npart);

  // Given back: no page of them stays in memory; the next walk writes them again.
  release_walk_records();
  EXPECT_EQ(resident_pages(treeimpl::cache.node.data(), sizeof(treeimpl::WalkNode) * nnode), 0);
  insulate(5, 0, sc.ntot, sc.npart, dum.dumxyzmh, f1.dvxyzu);
  EXPECT_TRUE(walk_records(nnode) == built);
  EXPECT_EQ(std::vector<int>(nlim.nneigh.data(), nlim.nneigh.data() + sc.npart), neighbours);

  // A revision after a release gives the records of a revision without one.
  revtree(sc.ntot, sc.npart, dum.dumxyzmh);
  const std::vector<unsigned char> revised = walk_records(nnode);
  release_walk_records();
  revtree(sc.ntot, sc.npart, dum.dumxyzmh);
  EXPECT_TRUE(walk_records(nnode) == revised);
}

TEST_P(TreeBuildOnDistributions, ABuildInTheSpaceOfTheLastRecordsMakesTheSameTree) {
  // The build works in the space of the walk records of the tree it replaces and of the packed
  // leaves: whatever they hold, and after they were given back, it makes the same tree and the
  // same records, and leaves no page of the leaves in memory.
  const Scene sc = mixed_scene(GetParam(), 4000, 19);
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  const TreeSnapshot built = TreeSnapshot::take(sc.ntot);
  std::memset(treeimpl::cache.node.data(), 0xa5, treeimpl::cache.node.bytes());
  std::memset(treeimpl::cache.leaf.data(), 0x5a, treeimpl::cache.leaf.bytes());
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  EXPECT_TRUE(TreeSnapshot::take(sc.ntot) == built);
  EXPECT_EQ(resident_pages(treeimpl::cache.leaf.data(), treeimpl::cache.leaf.bytes()), 0);
  release_walk_records();
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  EXPECT_TRUE(TreeSnapshot::take(sc.ntot) == built);
  check_tree(sc.ntot);
}

TEST(TreeLayout, TheWalkListIsCutIntoTheGroupsOfTheTree) {
  // The groups of the layout are the largest subtrees of at most kWalkGroupMax particles, in tree
  // order. A list to walk (in any order, with slots twice and slots outside the tree) is ordered by
  // tree position, slots outside the tree last in list order, and cut where the group changes;
  // the counts of the ordering hold no memory afterwards.
  const Scene sc = mixed_scene(Dist::Plummer, 3000, 13);
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  const treeimpl::TreeCache& c = treeimpl::cache;
  const int nrank = parms.nlisttree;
  ASSERT_GT(c.ngroups, 1);
  EXPECT_EQ(c.groupfirst(1), 1);
  EXPECT_EQ(c.groupfirst(c.ngroups + 1), nrank + 1);
  for (int g = 1; g <= c.ngroups; ++g) {
    const int f = c.groupfirst(g), l = c.groupfirst(g + 1) - 1;
    ASSERT_LE(f, l) << g;
    ASSERT_LE(l - f + 1, kWalkGroupMax) << g;
    // The subtree: a particle, or the lowest node above the group's first particle that holds
    // its last; it holds no other particle, and the node above it more than a group.
    int e = c.leafslot(f);
    while (e <= sc.ntot ? f != l : c.node(treeimpl::code_of(e)).last < l) e = datums.parent(e);
    if (e > sc.ntot) {
      const treeimpl::WalkNode& w = c.node(treeimpl::code_of(e));
      EXPECT_TRUE(w.first == f && w.last == l) << g;
    }
    if (e != parms.iroot) {
      const treeimpl::WalkNode& up = c.node(treeimpl::code_of(datums.parent(e)));
      EXPECT_GT(up.last - up.first + 1, kWalkGroupMax) << g;
    }
  }

  std::vector<int> list;
  for (int k = 1; k <= sc.ntot; ++k) list.push_back(k);  // removed slots among them
  for (int k = 5; k <= sc.ntot; k += 97) list.push_back(k);
  list.push_back(sc.ntot + 4);  // an imported particle
  std::shuffle(list.begin(), list.end(), std::mt19937(8));
  const int n = static_cast<int>(list.size());
  std::vector<int> members(n), first(n + 1);
  const int ng = group_walk_list(n, list.data(), members.data(), first.data());
  auto rank_of = [&](int slot) { return slot <= sc.ntot ? c.leafrank(slot) : 0; };
  auto group_of = [&](int r) {
    int g = 1;
    while (c.groupfirst(g + 1) <= r) ++g;
    return g;
  };
  std::vector<int> outside;
  for (int k : list)
    if (rank_of(k) == 0) outside.push_back(k);
  const int inside = n - static_cast<int>(outside.size());
  std::vector<int> sorted_list = list, sorted_members = members;
  std::sort(sorted_list.begin(), sorted_list.end());
  std::sort(sorted_members.begin(), sorted_members.end());
  EXPECT_TRUE(sorted_members == sorted_list);
  for (int k = 1; k < inside; ++k) EXPECT_LE(rank_of(members[k - 1]), rank_of(members[k])) << k;
  EXPECT_TRUE(std::vector<int>(members.begin() + inside, members.end()) == outside);
  ASSERT_EQ(first[0], 0);
  ASSERT_EQ(first[ng], n);
  int faults = 0;
  for (int g = 0; g < ng; ++g) {
    const int k0 = first[g], k1 = first[g + 1];
    if (k0 >= inside) {
      faults += k1 - k0 != 1;
      continue;
    }
    const int tg = group_of(rank_of(members[k0]));
    for (int k = k0; k < k1; ++k) faults += k >= inside || group_of(rank_of(members[k])) != tg;
    if (k1 < inside) faults += group_of(rank_of(members[k1])) == tg;
  }
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(resident_pages(c.rankcount.data(), c.rankcount.bytes()), 0);
}

TEST(TreeBuildSmall, OneSlotMakesNoNode) {
  fresh_storage(100);
  for (int k = 1; k <= 4; ++k) phase.iphase(k) = -1;
  phase.iphase(2) = 0;
  put(2, 0.1, 0.2, 0.3, 1.0, 0.1);
  mtree(4, 4, dum.dumxyzmh);
  EXPECT_EQ(parms.iroot, 4);
  EXPECT_EQ(parms.nlevel, 1);
  EXPECT_EQ(parms.nlisttree, 1);
  EXPECT_EQ(datums.sibling(2), 0);
  // Its own walk finds nothing.
  const WalkResult w = walk(2, 4, 4, 1, 0.5);
  EXPECT_TRUE(w.neigh.empty());
  EXPECT_EQ(w.fx, 0.0);
  EXPECT_EQ(w.epot, 0.0);
}

TEST(TreeBuildSmall, TwoSlotsMakeTheRootWithTheMassesThatCount) {
  struct Case {
    int type_a, type_b;  // 0 gas, 1 point mass, -2 ghost
    double mass, x;      // root mass and centre x
  };
  // a = (0,0,0) with mass 1, b = (1,0,0) with mass 3.
  const Case cases[] = {{0, 0, 4.0, 0.75}, {0, 1, 1.0, 0.0}, {1, 0, 3.0, 1.0},
                        {0, -2, 1.0, 0.0}, {1, 1, 0.0, 0.5}};
  for (const Case& c : cases) {
    fresh_storage(100);
    put(1, 0, 0, 0, 1.0, 0.1);
    put(2, 1, 0, 0, 3.0, 0.2);
    phase.iphase(1) = static_cast<std::int8_t>(c.type_a == 1 ? 1 : 0);
    phase.iphase(2) = static_cast<std::int8_t>(c.type_b == 1 ? 1 : 0);
    const int npart = c.type_b == -2 ? 1 : 2;  // slot 2 is a ghost
    mtree(2, npart, dum.dumxyzmh);
    EXPECT_EQ(parms.iroot, 3);
    EXPECT_EQ(parms.nlevel, 1);
    EXPECT_EQ(rec(3)[3], c.mass);
    EXPECT_EQ(rec(3)[0], c.x);
    EXPECT_EQ(rec(3)[4], 0.2);
    EXPECT_EQ(datums.daughter(3), 1);
    EXPECT_EQ(datums.sibling(1), 2);
    check_tree(2);
  }
}

TEST(TreeBuildSmall, TiedDistancesStillPair) {
  // Nine points of a unit lattice, in this list order: each has several nearest entries at
  // distance 1, and taking the first one found they choose one another round a cycle, so the first
  // level would pair nothing. Ties are then broken by list position and the level pairs.
  fresh_storage(100);
  const double pts[9][3] = {{2, 1, 1}, {2, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0},
                            {1, 1, 0}, {2, 2, 0}, {2, 1, 0}, {1, 2, 0}};
  for (int k = 1; k <= 9; ++k) {
    put(k, pts[k - 1][0], pts[k - 1][1], pts[k - 1][2], 1.0, 0.1);
    phase.iphase(k) = 0;
  }
  mtree(9, 9, dum.dumxyzmh);
  EXPECT_GT(datums.ilevelfirst(2), datums.ilevelfirst(1)) << "the first level made no node";
  EXPECT_EQ(parms.iroot, 17);
  check_tree(9);

  // Regular lattices build whole.
  for (int side : {2, 3, 4, 8}) {
    fresh_storage(1000);
    const int n = place(Dist::Lattice, side * side * side, 1);
    mtree(n, n, dum.dumxyzmh);
    EXPECT_EQ(parms.iroot, 2 * n - 1);
    check_tree(n);
  }
}

TEST(TreeBuildDeferred, ADueTreeIsTheTreeOfThePositionsItWasDueFor) {
  // A tree left due is built once, from the positions it was due for, when asked for or before
  // the first revision or walk that comes first; until then nothing of the tree is made, but
  // the slots' molecular-hydrogen fractions are already those a build leaves.
  const Scene sc = mixed_scene(Dist::Plummer, 3000, 9);
  const int sink = ptmass.listpm(1);
  chem.h2frac(sink) = 0.3f;
  chem.h2frac(sc.ntot) = 0.3f;
  auto tree_now = [&] {
    const long nn = parms.iroot;
    std::vector<double> t(rec(sc.ntot + 1), rec(sc.ntot + 1) + 5 * (nn - sc.ntot));
    t.insert(t.end(), datums.ilinktree.data(), datums.ilinktree.data() + 3 * nn);
    t.insert(t.end(), datums.sizequad.data() + 7L * sc.ntot, datums.sizequad.data() + 7 * nn);
    t.push_back(static_cast<double>(nn));
    return t;
  };
  auto moved = [&](double shift) {
    for (int k = 1; k <= sc.ntot; ++k) rec(k)[0] += shift * rec(k)[1] * rec(k)[1];
  };

  defer_tree_build(sc.ntot, sc.npart);
  EXPECT_TRUE(tree_build_due());
  EXPECT_EQ(parms.iroot, 0);
  EXPECT_EQ(chem.h2frac(sink), 0.0f);
  EXPECT_EQ(chem.h2frac(sc.ntot), 0.0f);
  EXPECT_EQ(chem.h2frac(1), 0.5f);
  build_due_tree();
  EXPECT_FALSE(tree_build_due());
  const std::vector<double> due = tree_now();
  mtree(sc.ntot, sc.npart, dum.dumxyzmh);
  EXPECT_TRUE(tree_now() == due);
  // Built once: later motion leaves it alone.
  moved(0.01);
  build_due_tree();
  EXPECT_TRUE(tree_now() == due);

  // A revision or a walk of a due tree builds it first, from the positions of the moment.
  for (int op : {2, 5}) {
    moved(0.01);
    mtree(sc.ntot, sc.npart, dum.dumxyzmh);
    if (op == 2) revtree(sc.ntot, sc.npart, dum.dumxyzmh);
    const std::vector<double> want = tree_now();
    parms = Parms{};
    defer_tree_build(sc.ntot, sc.npart);
    curlist.ncurrent = 1;
    curlist.listcurrent(1) = 1;
    insulate(op, 0, sc.ntot, sc.npart, dum.dumxyzmh, f1.dvxyzu);
    EXPECT_FALSE(tree_build_due()) << op;
    EXPECT_TRUE(tree_now() == want) << op;
  }
}

// Key sets for the build's sorts, each with the index sort's order of its list positions:
// distinct keys, the coordinates of a lattice, half equal then ascending, and descending keys.
// The sorts hand parts of 64 keys or more to the team.
struct TreeBuildSorts : ::testing::Test {
  static constexpr int n = 20000;
  struct KeySet {
    std::string name;
    std::vector<double> key;
    bool ties;  // equal keys lie across the cuts between slabs
    std::vector<int> order;
  };
  std::vector<KeySet> sets;
  int threads0 = 0, task_min0 = 0;

  void SetUp() override {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    sets = {{"distinct", {}, false, {}}, {"lattice", {}, true, {}},
            {"half equal", {}, true, {}}, {"descending", {}, false, {}}};
    for (int p = 0; p < n; ++p) {
      sets[0].key.push_back(u01(rng));
      sets[1].key.push_back(0.25 * static_cast<int>(37 * u01(rng)));
      sets[2].key.push_back(p < n / 2 ? 1.0 : static_cast<double>(p));
      sets[3].key.push_back(n - p);
    }
    std::vector<int> identity(n);
    for (int p = 0; p < n; ++p) identity[p] = p + 1;
    for (KeySet& s : sets) {
      s.order.resize(n);
      indexx(n, identity.data(), s.key.data(), s.order.data());
    }
    threads0 = omp_get_max_threads();
    task_min0 = treeimpl::sort_task_min;
    treeimpl::sort_task_min = 64;
  }
  void TearDown() override {
    treeimpl::sort_task_min = task_min0;
    omp_set_num_threads(threads0);
  }

  // The keys of a set with their list positions, in list order.
  static std::vector<treeimpl::SortKey> keys_of(const KeySet& s) {
    std::vector<treeimpl::SortKey> k(n);
    for (int p = 0; p < n; ++p) k[p] = {s.key[p], p + 1};
    return k;
  }
  // Runs f in a single section of a team of the given size, as the build calls the sorts.
  template <class F>
  static void on_team(int threads, F f) {
    omp_set_num_threads(threads);
#pragma omp parallel
#pragma omp single
    f();
  }
};

TEST_F(TreeBuildSorts, TheTeamSortOrdersAsTheIndexSortDoes) {
  // The build sorts each axis with its list positions, parts handed to the threads of a team; the
  // order must be the index sort's, ties included, or the slabs (and the tree) would change.
  for (const KeySet& s : sets) {
    for (int threads : {1, 4}) {
      std::vector<treeimpl::SortKey> got = keys_of(s);
      on_team(threads, [&] { treeimpl::sort_keys(got.data(), n); });
      int differ = 0;
      for (int p = 0; p < n; ++p) differ += got[p].p != s.order[p];
      EXPECT_EQ(differ, 0) << s.name << ", " << threads << " threads";
    }
  }
}

TEST_F(TreeBuildSorts, SlabsSelectedWithoutSortingAreTheSlabsOfTheIndexSort) {
  // The build only needs each key's slab of equal counts: a selection must give the slabs (and
  // their smallest and largest keys) of the index sort's order, or say that equal keys straddle a
  // cut.
  for (const KeySet& s : sets) {
    for (int g : {1, 7, 27}) {
      for (int threads : {1, 4}) {
        std::vector<treeimpl::SortKey> got = keys_of(s);
        std::vector<double> lo(g), hi(g);
        bool ok = false;
        on_team(threads,
                [&] { ok = treeimpl::select_slabs(got.data(), n, g, lo.data(), hi.data()); });
        const std::string at =
            s.name + ", " + std::to_string(g) + " slabs, " + std::to_string(threads) + " threads";
        EXPECT_EQ(ok, !s.ties || g == 1) << at;
        if (!ok) continue;
        std::vector<int> want_slab(n + 1), got_slab(n + 1);
        int differ = 0;
        for (int c = 1; c <= g; ++c) {
          const long s0 = static_cast<long>(c - 1) * n / g, s1 = static_cast<long>(c) * n / g;
          for (long k = s0; k < s1; ++k) {
            want_slab[s.order[k]] = c;
            got_slab[got[k].p] = c;
          }
          differ += lo[c - 1] != s.key[s.order[s0] - 1];
          differ += hi[c - 1] != s.key[s.order[s1 - 1] - 1];
        }
        EXPECT_EQ(differ, 0) << at;
        EXPECT_TRUE(got_slab == want_slab) << at;
      }
    }
  }
}

TEST(TreeBuildSlabs, BucketsGiveTheSlabsAndCutsOfTheSort) {
  // A long level finds its slabs through buckets of keys; every list position must get the slab,
  // and every cut the value, that sorting the keys gives, or the buckets must give way to the sort
  // where equal keys lie across a cut. Sets: random, centrally condensed, evenly spaced keys (cuts
  // at the splitters' keys), equal keys along one axis, and a lattice; long lists, and a short one
  // whose buckets hold a few keys each.
  constexpr int n = 20000;
  const int threads0 = omp_get_max_threads();
  fresh_storage(n);
  std::vector<int> list(n);
  for (int p = 0; p < n; ++p) list[p] = p + 1;
  std::shuffle(list.begin(), list.end(), std::mt19937(4));
  struct Set {
    const char* name;
    bool ties;
  };
  for (const Set set : {Set{"uniform", false}, Set{"plummer", false}, Set{"spaced", false},
                        Set{"planes", true}, Set{"lattice", true}}) {
    const std::string name = set.name;
    if (name == "uniform" || name == "planes") place(Dist::Uniform, n, 6);
    if (name == "plummer") place(Dist::Plummer, n, 6);
    if (name == "lattice")
      for (int k = 0; k < n; ++k) put(k + 1, k % 27, k / 27 % 27, k / 729, 1.0, 1.0);
    if (name == "spaced")
      for (int k = 1; k <= n; ++k) put(k, k, n - k, (7919L * k) % n, 1.0, 1.0);
    if (name == "planes")
      for (int k = 1; k <= n; ++k) rec(k)[2] = std::floor(10 * rec(k)[2]);
    for (const auto [m, g] : {std::pair{n, 2}, {n, 10}, {n, 27}, {300, 6}, {64, 4}}) {
      for (int threads : {1, 4}) {
        std::vector<std::int16_t> want[3], got[3];
        std::vector<double> want_cut[3], got_cut[3];
        for (int a = 0; a < 3; ++a) {
          want[a].assign(m, -1);
          got[a].assign(m, -1);
          want_cut[a].assign(g, 0);
          got_cut[a].assign(g, 0);
        }
        std::int16_t* ws[3] = {want[0].data(), want[1].data(), want[2].data()};
        std::int16_t* gs[3] = {got[0].data(), got[1].data(), got[2].data()};
        double* wc[3] = {want_cut[0].data(), want_cut[1].data(), want_cut[2].data()};
        double* gc[3] = {got_cut[0].data(), got_cut[1].data(), got_cut[2].data()};
        bool sorted = true, buckets = false;
        omp_set_num_threads(threads);
#pragma omp parallel
        {
          const bool s = treeimpl::level_slabs(list.data(), m, g, dum.dumxyzmh, false, ws, wc);
          const bool b = treeimpl::level_slabs(list.data(), m, g, dum.dumxyzmh, true, gs, gc);
#pragma omp single
          {
            sorted = s;
            buckets = b;
          }
        }
        omp_set_num_threads(threads0);
        const std::string at = name + ", " + std::to_string(m) + " entries, " + std::to_string(g) +
                               " slabs, " + std::to_string(threads) + " threads";
        EXPECT_FALSE(sorted) << at;
        EXPECT_EQ(buckets, !set.ties) << at;
        for (int a = 0; a < 3; ++a) {
          EXPECT_TRUE(got[a] == want[a]) << at << ", axis " << a;
          EXPECT_TRUE(got_cut[a] == want_cut[a]) << at << ", axis " << a;
        }
      }
    }
  }
}

TEST(TreeBuildLimits, ALevelThatPairsNothingStopsTheRunWithItsList) {
  // Positions that are not numbers have no nearest entry: the build reports the list it could not
  // pair instead of looping.
  fresh_storage(100);
  put(1, std::nan(""), 0, 0, 1.0, 0.1);
  put(2, 1.5, -2.25, 3, 1.0, 0.1);
  phase.iphase(1) = phase.iphase(2) = 0;
  const Printed p = expect_failure("tree_stall", [] { mtree(2, 2, dum.dumxyzmh); });
  EXPECT_EQ(p.report,
            " MTREE IS IN AN INFINITE LOOP        2\n"
            "       1            NaN      0.0000000      0.0000000\n"
            "       2      1.5000000     -2.2500000      3.0000000\n");
}

TEST(TreeBuildLimits, MoreLevelsOrGridCellsThanTheLimitsAbort) {
  // 64 entries make a 3 x 3 x 3 grid (the cube root is taken just below 1/3), within a limit of 3.
  fresh_storage(1000);
  const int n64 = place(Dist::Uniform, 64, 3);
  ngridmax = 3;
  mtree(n64, n64, dum.dumxyzmh);
  ngridmax = kNgridmaxDefault;
  check_tree(n64);

  struct Case {
    int levels, cells, number;
  };
  // 200 entries make a 5 x 5 x 5 grid and about twenty levels.
  for (const Case c : {Case{3, kNgridmaxDefault, 4}, Case{kNlevelmaxDefault, 4, 2}}) {
    fresh_storage(1000);
    const int n = place(Dist::Uniform, 200, 2);
    const Printed p = expect_failure("tree_limit" + std::to_string(c.number), [&] {
      nlevelmax = c.levels;
      ngridmax = c.cells;
      mtree(n, n, dum.dumxyzmh);
    });
    EXPECT_TRUE(contains(p.report, " maximum number of nodes overflow ! " + std::to_string(c.number)))
        << p.report;
  }
}

}  // namespace
}  // namespace nubis
