// The tree's data blocks, the walk records and tree positions laid out after each build, the
// packed particle records and groups of the group walks, the per-thread work storage of the walks
// and the deferred stop of a walk that fails inside a parallel region.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "common/channels.h"
#include "common/large_pages.h"
#include "common/report.h"
#include "common/storage.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/error_catalogue.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Datums datums;
Parms parms;
Neighbor neighbor;
Nearmpt nearmpt;
TreeTimes treetimes;
}  // namespace blocks

namespace treeimpl {

TreeCache cache;

namespace {
const bool tree_blocks_registered =
    register_blocks(blocks::datums, blocks::parms, blocks::neighbor, blocks::nearmpt,
                    blocks::treetimes, cache);
}  // namespace

namespace {

// Trees of fewer nodes than kParallelTree are laid out by the calling thread alone; in a team, the
// levels with fewer nodes than kParallelLevel (the upper ones) are laid out by one thread while
// the others wait.
constexpr int kParallelTree = 2048;
constexpr int kParallelLevel = 128;

// Storage of one thread. The arrays are reserved address space that costs nothing until a walk
// touches it; a thread keeps its storage for the life of the process.
struct ThreadStorage {
  WalkWork work;
  std::size_t list_bytes = 0, stack_bytes = 0, aux_bytes = 0, seq_bytes = 0;

  template <class T>
  static T* take(std::size_t bytes) {
    return static_cast<T*>(reserve_zeroed(bytes));
  }
  void release() {
    if (work.partlist) {
      release_zeroed(work.partlist, list_bytes);
      release_zeroed(work.nodelist, list_bytes);
      release_zeroed(work.neighlist, list_bytes);
      double* d[8] = {work.grav.px, work.grav.py, work.grav.pz, work.grav.pm,
                      work.grav.nx, work.grav.ny, work.grav.nz, work.grav.nm};
      for (double* p : d) release_zeroed(p, 2 * list_bytes);
      for (float* q : work.grav.nq) release_zeroed(q, list_bytes);
      release_zeroed(work.stack, stack_bytes);
      release_zeroed(work.stack_aux, aux_bytes);
      release_zeroed(work.seq, seq_bytes);
      release_zeroed(work.seqquad, 6 * list_bytes);
      SeqParticles& q = work.seqpart;
      for (double* p : {q.x, q.y, q.z, q.reach, q.m})
        release_zeroed(p, 2 * list_bytes);
      release_zeroed(q.slot, list_bytes);
      release_zeroed(q.flags, list_bytes);
      release_zeroed(q.skip, list_bytes + sizeof(int));
    }
    work = WalkWork{};
  }
  void reserve() {
    release();
    list_bytes = static_cast<std::size_t>(idim) * sizeof(int);
    stack_bytes = static_cast<std::size_t>(ntreestack + 8) * sizeof(int);
    seq_bytes = static_cast<std::size_t>(idim) * sizeof(SeqNode);
    work.partlist = take<int>(list_bytes);
    work.nodelist = take<int>(list_bytes);
    work.neighlist = take<int>(list_bytes);
    GravityLists& g = work.grav;
    for (double** p : {&g.px, &g.py, &g.pz, &g.pm, &g.nx, &g.ny, &g.nz, &g.nm})
      *p = take<double>(2 * list_bytes);
    for (float*& q : g.nq) q = take<float>(list_bytes);
    work.stack = take<int>(stack_bytes);
    // A group walk keeps a marker on its stack for every node on its path whose subtree it
    // records: at most one per level.
    aux_bytes = stack_bytes + static_cast<std::size_t>(std::max(nlevelmax, kNlevelmaxDefault) + 8) *
                                  sizeof(int);
    work.stack_aux = take<int>(aux_bytes);
    work.seq = take<SeqNode>(seq_bytes);
    work.seqquad = take<float>(6 * list_bytes);
    SeqParticles& q = work.seqpart;
    for (double** p : {&q.x, &q.y, &q.z, &q.reach, &q.m})
      *p = take<double>(2 * list_bytes);
    q.slot = take<int>(list_bytes);
    q.flags = take<int>(list_bytes);
    q.skip = take<int>(list_bytes + sizeof(int));
    work.capacity = idim;
    work.stack_capacity = ntreestack;
  }
  ~ThreadStorage() { release(); }
};

thread_local ThreadStorage storage;

// The first failure of a walk inside a parallel region, kept for the master thread: a message,
// or the error catalogue's entry for a walk of a removed particle.
DeferredFailure pending;
std::atomic<bool> removed_walker{false};

}  // namespace

WalkWork& walk_work() {
  need_walk_records();
  ThreadStorage& s = storage;
  if (s.work.capacity != idim || s.work.stack_capacity != ntreestack) s.reserve();
  return s.work;
}

bool walk_failed() {
  return pending.failed() || removed_walker.load(std::memory_order_relaxed);
}

void defer_stop(int unit, const std::string& line) {
  if (!omp_in_parallel()) fatal_on(unit, line);
  pending.record(line, unit);
}

void defer_removed_walker() {
  if (!omp_in_parallel()) fatal_error("treef  ", 1);
  removed_walker.store(true, std::memory_order_relaxed);
}

void walk_limit(const std::string& line) {
  defer_stop(logun.iprint, line);
  throw WalkFailure{};
}

void stack_overflow(const char* message, int entries) {
  walk_limit(free_line(message, entries + 2, ntreestack));
}

void index_tree(const PArrayN<double, 5>& xyzmh, const CountsBelow& below, int* scratch) {
  const Parms& P = parms;
  const int ntp = P.ntreepart;
  const int nlist = P.nlisttree;
  int* rank = cache.leafrank.data();
  int* slot_at = cache.leafslot.data();
  int* nodepos = cache.nodepos.data();
  WalkNode* rec = cache.node.data();
  Datums& D = datums;
  const int* link = D.ilinktree.data();
  cache.leaves_packed = false;
  cache.ngroups = 0;
  cache.records_out.store(false, std::memory_order_release);
  cache.records_from = &xyzmh;

  if (P.iroot <= ntp) {
    for (int k = 1; k <= ntp; ++k) rank[k - 1] = 0;
    // No node: the one listed slot, if there is one, is a group of its own.
    if (nlist == 1) {
      const int k = D.listintree(1);
      rank[k - 1] = 1;
      slot_at[0] = k;
      cache.ngroups = 1;
      cache.groupfirst(1) = 1;
      cache.groupfirst(2) = 2;
    }
    return;
  }

  // Counts below every node, written by the build.
  const int nnodes = P.iroot - ntp;
  const int* nleaf = below.leaves;
  const int* nnode = below.nodes;
  int* first = scratch;  // first tree position below node m
  auto leaves_of = [&](int c) { return c > ntp ? nleaf[c - ntp - 1] : 1; };
  auto nodes_of = [&](int c) { return c > ntp ? nnode[c - ntp - 1] : 0; };
  const int nlevel = P.nlevel;

  // Positions from the root down, level by level: a node's record is followed by the records of
  // its daughter's sibling's subtree, then by those of its daughter's subtree (the order in which a
  // walk pops them); its particles are numbered daughter's subtree first. Groups for the group
  // walks are the largest subtrees of at most kWalkGroupMax particles; the first tree position of
  // each group is marked.
  int* group_start = scratch + nlist;
  auto place_children = [&](int m) {
    const int p = nodepos[m - ntp - 1];
    const int f = first[m - ntp - 1];
    const int a = link[3L * (m - 1) + 1];
    const int b = link[3L * (a - 1)];
    const int pb = p + 1;                // the daughter's sibling is popped first
    const int pa = p + 1 + nodes_of(b);  // then the daughter
    const int fa = f;                    // particles: the daughter's first
    const int fb = f + leaves_of(a);
    const bool big = nleaf[m - ntp - 1] > kWalkGroupMax;
    int code[2];
    const int child[2] = {a, b};
    const int cpos[2] = {pa, pb};
    const int cfirst[2] = {fa, fb};
    for (int s = 0; s < 2; ++s) {
      const int c = child[s];
      if (c > ntp) {
        nodepos[c - ntp - 1] = cpos[s];
        first[c - ntp - 1] = cfirst[s];
        code[s] = cpos[s];
      } else {
        rank[c - 1] = cfirst[s];
        slot_at[cfirst[s] - 1] = c;
        code[s] = -cfirst[s];
      }
      if (big && leaves_of(c) <= kWalkGroupMax) group_start[cfirst[s] - 1] = 1;
    }
    // The children's sibling and parent (the rest of a child's record is written with its own
    // children, at a lower level).
    for (int s = 0; s < 2; ++s) {
      if (child[s] <= ntp) continue;
      WalkNode& wc = rec[cpos[s] - 1];
      wc.sibling = code[1 - s];
      wc.parent = p;
    }
    refresh_walk_node(m, xyzmh.at(m), D.sizequad.at(m));
    WalkNode& w = rec[p - 1];
    w.child[0] = code[0];
    w.child[1] = code[1];
    w.node = m;
    w.first = f;
    w.last = f + nleaf[m - ntp - 1] - 1;
  };
  // The short upper levels on one thread, then the long lower ones shared by the team.
  int lshort = nlevel;
  while (lshort >= 1 && D.ilevelfirst(lshort + 1) - D.ilevelfirst(lshort) < kParallelLevel)
    --lshort;
#pragma omp parallel if (nnodes >= kParallelTree)
  {
#pragma omp for schedule(static) nowait
    for (int k = 1; k <= ntp; ++k) rank[k - 1] = 0;
#pragma omp for schedule(static)
    for (int r = 0; r < nlist; ++r) group_start[r] = 0;
#pragma omp single
    {
      nodepos[P.iroot - ntp - 1] = 1;
      first[P.iroot - ntp - 1] = 1;
      rec[0].sibling = 0;
      rec[0].parent = 0;
      if (nleaf[P.iroot - ntp - 1] <= kWalkGroupMax) group_start[0] = 1;
      for (int l = nlevel; l > lshort; --l)
        for (int m = D.ilevelfirst(l); m < D.ilevelfirst(l + 1); ++m) place_children(m);
    }
    for (int l = lshort; l >= 1; --l) {
      const int m0 = D.ilevelfirst(l), m1 = D.ilevelfirst(l + 1);
#pragma omp for schedule(static)
      for (int m = m0; m < m1; ++m) place_children(m);
    }
  }
  // The groups in tree order.
  int ng = 0;
  int* gfirst = cache.groupfirst.data();
  for (int r = 1; r <= nlist; ++r)
    if (group_start[r - 1] != 0) gfirst[ng++] = r;
  gfirst[ng] = nlist + 1;
  cache.ngroups = ng;
}

void refill_walk_records() {
#pragma omp critical(nubis_walk_records)
  if (cache.records_out.load(std::memory_order_acquire)) {
    const Parms& P = parms;
    const int ntp = P.ntreepart;
    const int nnodes = P.iroot - ntp;
    const PArrayN<double, 5>& xyzmh = *cache.records_from;
    const int* link = datums.ilinktree.data();
    const int* nodepos = cache.nodepos.data();
    const int* rank = cache.leafrank.data();
    WalkNode* rec = cache.node.data();
    // Every node's record from its own entries, as the layout after the build wrote it: the
    // daughter a and her sibling b (popped first), the node's own sibling and parent, and the
    // tree positions of its particles, from the first of a's subtree to the last of b's.
#pragma omp parallel for schedule(static) if (nnodes >= kParallelTree)
    for (int m = ntp + 1; m <= P.iroot; ++m) {
      const int a = link[3L * (m - 1) + 1];
      const int b = link[3L * (a - 1)];
      int lo = a, hi = b;
      while (lo > ntp) lo = link[3L * (lo - 1) + 1];
      while (hi > ntp) hi = link[3L * (link[3L * (hi - 1) + 1] - 1)];
      refresh_walk_node(m, xyzmh.at(m), datums.sizequad.at(m));
      WalkNode& w = rec[nodepos[m - ntp - 1] - 1];
      w.child[0] = code_of(a);
      w.child[1] = code_of(b);
      if (m == P.iroot) {
        w.sibling = 0;
        w.parent = 0;
      } else {
        w.sibling = code_of(link[3L * (m - 1)]);
        w.parent = nodepos[link[3L * (m - 1) + 2] - ntp - 1];
      }
      w.node = m;
      w.first = rank[lo - 1];
      w.last = rank[hi - 1];
    }
    cache.records_out.store(false, std::memory_order_release);
  }
}

}  // namespace treeimpl

using treeimpl::cache;

void pack_tree_leaves(const PArrayN<double, 5>& xyzmh) {
  treeimpl::need_walk_records();
  const int nlist = parms.nlisttree;
  const int* slot_at = cache.leafslot.data();
  const std::int8_t* iphase = phase.iphase.data();
  const std::int8_t* igravmass = datums.igravmass.data();
  const std::int32_t* iscurrent = current.iscurrent.data();
  treeimpl::LeafRecord* leaf = cache.leaf.data();
  // Packed for every pass and given back after it: in large pages, taking them again costs little.
  prefer_large_pages(leaf, cache.leaf.bytes());
#pragma omp parallel for schedule(static) if (nlist >= 4096)
  for (int r = 0; r < nlist; ++r) {
    const int j = slot_at[r];
    const double* p = xyzmh.at(j);
    treeimpl::LeafRecord& L = leaf[r];
    L.x = p[0];
    L.y = p[1];
    L.z = p[2];
    L.h = p[4];
    L.m = p[3] * igravmass[j - 1];
    L.slot = j;
    const int ip = iphase[j - 1];
    L.flags = (is_gas_or_solid(ip) ? treeimpl::kLeafGasOrSolid : 0) |
              (iscurrent[j - 1] ? treeimpl::kLeafCurrent : 0) |
              (is_point_mass(ip) ? treeimpl::kLeafPointMass : 0);
  }
  cache.leaves_packed = true;
}

void release_walk_records() {
  const Parms& P = parms;
  if (P.iroot <= P.ntreepart || cache.records_out.load(std::memory_order_acquire)) return;
  // Written again after every release: in large pages that costs a few faults, not one per page.
  prefer_large_pages(cache.node.data(), cache.node.bytes());
  cache.node.zero();
  cache.records_out.store(true, std::memory_order_release);
}

void release_tree_leaves() {
  cache.leaf.zero();
  cache.leaves_packed = false;
}

int group_walk_list(int n, const int* list, int* members, int* first) {
  if (n <= 0) {
    first[0] = 0;
    return 0;
  }
  const int* rank = cache.leafrank.data();
  const int* gfirst = cache.groupfirst.data();
  const long ntp = parms.ntreepart;
  const int nrank = parms.nlisttree;
  // Tree position of list entry k (slots outside the tree last, in list order).
  auto key = [&](int k) {
    const int slot = list[k];
    const int r = slot >= 1 && slot <= ntp ? rank[slot - 1] : 0;
    return r > 0 ? r : nrank + 1;
  };
  int* count = cache.rankcount.data();
  for (int r = 0; r <= nrank + 1; ++r) count[r] = 0;
  for (int k = 0; k < n; ++k) ++count[key(k)];
  int acc = 0;
  for (int r = 0; r <= nrank + 1; ++r) {
    const int c = count[r];
    count[r] = acc;
    acc += c;
  }
  // Equal positions keep the list order, so that a slot listed twice is walked twice.
  for (int k = 0; k < n; ++k) members[count[key(k)]++] = list[k];
  // The counts hold memory only while a list is ordered.
  cache.rankcount.zero();
  // Cut where the group changes; every slot outside the tree is a group of its own. The members
  // in the tree come first, in increasing tree position, so their groups follow in order: group
  // g (0-based) holds the positions gfirst[g] .. gfirst[g+1] - 1.
  int ng = 0, gprev = -1, gnext = 0;
  for (int k = 0; k < n; ++k) {
    const int slot = members[k];
    const int r = slot >= 1 && slot <= ntp ? rank[slot - 1] : 0;
    int g = -1;
    if (r > 0) {
      while (gfirst[gnext + 1] <= r) ++gnext;
      g = gnext;
    }
    if (g < 0 || g != gprev) first[ng++] = k;
    gprev = g;
  }
  first[ng] = n;
  return ng;
}

void stop_after_tree_walks() {
  if (treeimpl::removed_walker.exchange(false)) fatal_error("treef  ", 1);
  treeimpl::pending.stop_if_failed();
}

NeighList neighlist() { return NeighList(treeimpl::walk_work().neighlist); }

void allocate_tree_workspace() {
#pragma omp parallel
  { treeimpl::walk_work(); }
}

}  // namespace nubis
