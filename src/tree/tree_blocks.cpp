// The tree's data blocks and the per-thread work storage of its walks.
#include <omp.h>

#include <algorithm>
#include <cstddef>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

Datums datums;
Parms parms;
Neighbor neighbor;
Nearmpt nearmpt;
TreeTimes treetimes;

namespace treeimpl {

TreeCache cache;

void refresh_walk_node(int m, const double* xyzmh_m, const float* quad) {
  const int p = code_of(m);
  WalkNode& w = cache.node.data()[p - 1];
  w.x = xyzmh_m[0];
  w.y = xyzmh_m[1];
  w.z = xyzmh_m[2];
  w.h = xyzmh_m[4];
  w.size = quad[0];
  GravNode& g = cache.grav.data()[p - 1];
  g.mass = xyzmh_m[3];
  for (int k = 0; k < 6; ++k) g.quad[k] = quad[k + 1];
}

namespace {

// Storage of one thread. The arrays are reserved address space that costs nothing until a walk
// touches it; a thread keeps its storage for the life of the process.
struct ThreadStorage {
  WalkWork work;
  std::size_t list_bytes = 0;
  std::size_t stack_bytes = 0;

  void release() {
    if (work.partlist) {
      release_zeroed(work.partlist, list_bytes);
      release_zeroed(work.nodelist, list_bytes);
      release_zeroed(work.nodepos, list_bytes);
      release_zeroed(work.neighlist, list_bytes);
      release_zeroed(work.stack, stack_bytes);
      release_zeroed(work.stack_aux, stack_bytes);
    }
    work = WalkWork{};
  }
  void reserve() {
    release();
    list_bytes = static_cast<std::size_t>(idim) * sizeof(int);
    stack_bytes = static_cast<std::size_t>(ntreestack + 8) * sizeof(int);
    work.partlist = static_cast<int*>(reserve_zeroed(list_bytes));
    work.nodelist = static_cast<int*>(reserve_zeroed(list_bytes));
    work.nodepos = static_cast<int*>(reserve_zeroed(list_bytes));
    work.neighlist = static_cast<int*>(reserve_zeroed(list_bytes));
    work.stack = static_cast<int*>(reserve_zeroed(stack_bytes));
    work.stack_aux = static_cast<int*>(reserve_zeroed(stack_bytes));
    work.capacity = idim;
    work.stack_capacity = ntreestack;
  }
  ~ThreadStorage() { release(); }
};

thread_local ThreadStorage storage;

}  // namespace

WalkWork& walk_work() {
  ThreadStorage& s = storage;
  if (s.work.capacity != idim || s.work.stack_capacity != ntreestack) s.reserve();
  return s.work;
}

void index_tree(const double* xyzmh) {
  const Parms& P = parms;
  const int ntp = P.ntreepart;
  int* rank = cache.leafrank.data();
  for (int k = 1; k <= ntp; ++k) rank[k - 1] = 0;
  if (P.iroot <= ntp) {
    if (P.nlisttree == 1) rank[datums.listintree(1) - 1] = 1;
    return;
  }
  // Depth first from the root, the daughter's subtree before its sibling's; nodes numbered in the
  // order they are met. The stack never holds more than one entry per level.
  int* stack = cache.walkorder.data();
  int* nodepos = cache.nodepos.data();
  const int* link = datums.ilinktree.data();
  int nst = 0, nextnode = 0, nextleaf = 0;
  stack[nst++] = P.iroot;
  while (nst > 0) {
    const int e = stack[--nst];
    if (e > ntp) {
      nodepos[e - ntp - 1] = ++nextnode;
      const int a = link[3L * (e - 1) + 1];
      stack[nst++] = link[3L * (a - 1)];
      stack[nst++] = a;
    } else {
      rank[e - 1] = ++nextleaf;
    }
  }
  // The records, each from its node's values.
  WalkNode* rec = cache.node.data();
  GravNode* grec = cache.grav.data();
  const float* size = datums.sizequad.data();
  const int iroot = P.iroot;
#pragma omp parallel for schedule(static) if (iroot - ntp >= 4096)
  for (int m = ntp + 1; m <= iroot; ++m) {
    const int p = nodepos[m - ntp - 1];
    WalkNode& w = rec[p - 1];
    const double* r = xyzmh + 5L * (m - 1);
    const int a = link[3L * (m - 1) + 1];
    const int b = link[3L * (a - 1)];
    w.x = r[0];
    w.y = r[1];
    w.z = r[2];
    w.h = r[4];
    w.size = size[7L * (m - 1)];
    w.child[0] = a > ntp ? nodepos[a - ntp - 1] : -a;
    w.child[1] = b > ntp ? nodepos[b - ntp - 1] : -b;
    w.node = m;
    GravNode& g = grec[p - 1];
    g.mass = r[3];
    for (int k = 0; k < 6; ++k) g.quad[k] = size[7L * (m - 1) + 1 + k];
  }
}

void order_by_tree(int n, const int* list) {
  if (n <= 0) return;
  int* order = cache.walkorder.data();
  const int* rank = cache.leafrank.data();
  const long ntp = parms.ntreepart;
  const int nrank = parms.nlisttree;
  // Slots outside the tree (imported particles) go last.
  auto key = [&](int k) {
    const int slot = list[k - 1];
    const int r = slot >= 1 && slot <= ntp ? rank[slot - 1] : 0;
    return r > 0 ? r : nrank + 1;
  };
  if (static_cast<long>(n) * 16 < nrank) {
    // A short list: sort it, equal positions in list order (a sort in place: nothing is
    // allocated during a run).
    for (int k = 1; k <= n; ++k) order[k - 1] = k;
    std::sort(order, order + n, [&](int a, int b) {
      const int ka = key(a), kb = key(b);
      return ka < kb || (ka == kb && a < b);
    });
    return;
  }
  // A long one: count per tree position. Equal positions keep the list order, so a slot listed
  // twice is walked twice, as the list says.
  int* count = cache.rankcount.data();
  for (int r = 1; r <= nrank + 1; ++r) count[r] = 0;
  for (int k = 1; k <= n; ++k) ++count[key(k)];
  int acc = 0;
  for (int r = 1; r <= nrank + 1; ++r) {
    const int c = count[r];
    count[r] = acc;
    acc += c;
  }
  for (int k = 1; k <= n; ++k) order[count[key(k)]++] = k;
}

void stack_overflow(const char* message, int entries) {
  writel(logun.iprint, message, entries + 2, ntreestack);
  quit(1);
}

}  // namespace treeimpl

NeighList neighlist() { return NeighList(treeimpl::walk_work().neighlist); }

void allocate_tree_workspace() {
#pragma omp parallel
  { treeimpl::walk_work(); }
}

}  // namespace nubis
