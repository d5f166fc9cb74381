// Tree build: the slots of one process become a binary tree by pairing, level after level, the
// entries that are each other's nearest neighbour. An entry without a mutual partner waits for the
// next level; the list roughly halves per level.
//
// Nearest neighbours are found on a grid of equal-count slabs along each axis (about one entry per
// cell): the search box starts at the entry's own cell and grows one slab at a time through the
// nearest face that is closer than the best candidate so far, so the result is the exact nearest
// other entry. Among candidates at the same distance the one met first in the scan is kept; a
// level in which that pairs nothing (entries at equal distances, as among points of a lattice) is
// searched again with equal distances ranked by list position, which always pairs.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/channels.h"
#include "common/large_pages.h"
#include "common/report.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/error_catalogue.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

using namespace blocks;

namespace treeimpl {

int sort_task_min = 8192;

namespace {

constexpr int kInsertionLimit = 7;  // r - l below this: straight insertion

// Where a part of the keys must be put in order: a full sort (g = 0) orders every part; a
// selection of g slabs of equal counts only parts with a cut between slabs inside them (cut c
// after position floor(c n / g), c = 1 .. g - 1).
struct Cuts {
  long n = 0;
  int g = 0;
};
inline bool cut_inside(const Cuts& k, int l, int r) {
  if (k.g == 0) return l < r;
  // The first cut at or after position l.
  const long c = std::max(1L, (static_cast<long>(l) * k.g + k.n - 1) / k.n);
  return c <= k.g - 1 && c * k.n / k.g < r;
}

// Orders positions l .. r of keys (keys[p - 1] is position p) by the partition sort of indexx:
// median of three, insertion below eight entries, the larger part set aside. A part set aside
// that is long enough becomes a task of the team; every part is sorted exactly as it would be
// alone, so the order does not depend on which thread sorts it. A selection leaves alone the
// parts that lie within one slab.
void sort_range(SortKey* keys, int l, int r, Cuts cuts) {
  auto K = [keys](int p) { return keys[p - 1].key; };
  auto swap = [keys](int p, int q) { std::swap(keys[p - 1], keys[q - 1]); };
  // Parts set aside: each is at most half of the part it came from, so 64 pairs are enough.
  int stack[128];
  int nst = 0;
  for (;;) {
    if (!cut_inside(cuts, l, r) || r - l < kInsertionLimit) {
      if (cut_inside(cuts, l, r)) {
        for (int j = l + 1; j <= r; ++j) {
          const SortKey t = keys[j - 1];
          int i = j - 1;
          for (; i >= l; --i) {
            if (!(K(i) > t.key)) break;
            keys[i] = keys[i - 1];
          }
          keys[i] = t;
        }
      }
      if (nst == 0) return;
      r = stack[--nst];
      l = stack[--nst];
      continue;
    }
    const int m = (l + r) / 2;
    swap(m, l + 1);
    if (K(l + 1) > K(r)) swap(l + 1, r);
    if (K(l) > K(r)) swap(l, r);
    if (K(l + 1) > K(l)) swap(l, l + 1);
    // Now K(l+1) <= K(l) <= K(r): the pivot is position l.
    const SortKey t = keys[l - 1];
    const double a = t.key;
    int i = l + 1, j = r;
    for (;;) {
      do ++i; while (K(i) < a);
      do --j; while (K(j) > a);
      if (j < i) break;
      swap(i, j);
    }
    keys[l - 1] = keys[j - 1];
    keys[j - 1] = t;
    // Set the larger part aside and go on with the smaller one.
    int pl = l, pr = j - 1;
    if (r - i + 1 >= j - l) {
      pl = i;
      pr = r;
      r = j - 1;
    } else {
      l = i;
    }
    if (!cut_inside(cuts, pl, pr)) continue;
    if (pr - pl + 1 >= sort_task_min) {
#pragma omp task firstprivate(keys, pl, pr, cuts)
      sort_range(keys, pl, pr, cuts);
    } else {
      stack[nst++] = pl;
      stack[nst++] = pr;
    }
  }
}

}  // namespace

void sort_keys(SortKey* keys, int n) {
  if (n > 0) sort_range(keys, 1, n, Cuts{});
}

bool select_slabs(SortKey* keys, int n, int g, double* lo, double* hi) {
  if (n <= 0) return true;
#pragma omp taskgroup
  sort_range(keys, 1, n, Cuts{n, g});
  for (int c = 1; c <= g; ++c) {
    const long s0 = static_cast<long>(c - 1) * n / g, s1 = static_cast<long>(c) * n / g;
    double a = keys[s0].key, b = a;
    for (long s = s0 + 1; s < s1; ++s) {
      const double k = keys[s].key;
      a = k < a ? k : a;
      b = k > b ? k : b;
    }
    lo[c - 1] = a;
    hi[c - 1] = b;
  }
  for (int c = 1; c < g; ++c)
    if (!(hi[c - 1] < lo[c])) return false;
  return true;
}

}  // namespace treeimpl

namespace {

// Work units of the parallel loops: a run of consecutive list positions, handed out by the runtime
// schedule one unit at a time, so that OMP_SCHEDULE governs the loops without paying the schedule
// for every cheap entry.
constexpr long kUnit = 64;
inline long units(long n) { return (n + kUnit - 1) / kUnit; }

// Levels shorter than this are built by the calling thread alone, after the team's region: the
// upper levels of a tree are short, and sharing them would cost more than the work.
constexpr long kParallelMin = 2048;

// The team meets at several barriers per level, at each of which every thread waits for the
// slowest: a team gets at most one thread per this many entries, so that a small build is not
// spread thinner than its barriers are worth.
constexpr int kEntriesPerThread = 1024;

// An entry of the cell-ordered copy of the level's list: its position, its list position and its
// grid cell.
struct CellEntry {
  double x, y, z;
  int p;
  int cell;
};

using treeimpl::SortKey;

// Scratch of one build; its pages are given back when the build ends.
struct BuildWork {
  PArray<CellEntry> entry{ext_idim()};      // entries grouped by cell
  PArray<std::int8_t> role{ext_idim()};     // 1 leads a pair, 2 follows, 0 kept
  PArray<int> nextlist{ext_idim()};         // the list of the next level (and of every other one)
  PArray<std::int16_t> slab{[] { return 3 * idim; }};  // slab of each list position on each axis
  PArray<SortKey> keyx{ext_idim()};         // the level's coordinates with their list positions,
  PArray<SortKey> keyy{ext_idim()};         // sorted along each axis
  PArray<SortKey> keyz{ext_idim()};
  // Calls f with every array of the build's scratch, the scratch lists of `datums` included.
  template <class F>
  void each(F f) {
    Datums& D = datums;
    f(entry), f(keyx), f(keyy), f(keyz), f(slab), f(nextlist), f(role);
    f(D.listlevel), f(D.inearnode), f(D.ifirstcell);
    // The counts below each node that the layout of the walk records needs.
    f(treeimpl::cache.walkorder);
  }
  // The scratch is given back after every build, so that it holds no memory between builds, and
  // taken again in the next. Taking a page of 4 kB costs tens of microseconds here; in pages of
  // 2 MB the cost per byte is some fifty times less. Asked at every build (a few calls), so that
  // storage allocated anew is covered too.
  void prefer_large_pages() {
    each([](auto& a) { nubis::prefer_large_pages(a.data(), a.bytes()); });
  }
};
BuildWork work;

// The slots that may have held a node (in a build or a revision) since the blocks were last reset:
// low .. high, none while low > high. Only these can hold non-zero sizequad values as particles.
struct NodeSlots {
  long low = std::numeric_limits<long>::max();
  long high = 0;
};
NodeSlots node_slots;
const bool node_slots_registered = register_blocks(node_slots);

// Slab cuts of the three axes: cuts[axis][c] lies between slab c and slab c + 1; the smallest and
// largest key of each slab.
double cuts[3][kNgridmaxDefault + 1];
double slablo[3][kNgridmaxDefault], slabhi[3][kNgridmaxDefault];

// The pairing grid of one level.
struct Grid {
  int g = 0;
  const double* cut[3] = {nullptr, nullptr, nullptr};
  const CellEntry* entry = nullptr;  // 0-based
  const int* start = nullptr;        // cell c (1-based) holds entry[start[c]] .. entry[start[c+1]-1]
};

// The catalogue aborts for every tree number: never go on with a broken tree.
[[noreturn]] void build_error(int number) { fatal_error("mtree  ", number); }

// Nearest other entry of list position p. With `by_position` set, entries at the same distance
// are ranked by their list position (smallest first) instead of by the order of the scan, and
// faces at exactly the best distance are searched too, so the answer is the unique minimum of
// (distance, position).
int nearest_entry(const Grid& grid, int p, double xp, double yp, double zp, int cell,
                  bool by_position) {
  const int g = grid.g;
  const int c0 = cell - 1;
  const int cx = c0 / (g * g) + 1;
  const int cy = (c0 / g) % g + 1;
  const int cz = c0 % g + 1;
  int lo[3] = {cx, cy, cz};
  int hi[3] = {cx, cy, cz};
  double best = 1.0e30;
  int bestq = 0;

  auto scan_cell = [&](int ix, int iy, int iz) {
    const int c = (ix - 1) * g * g + (iy - 1) * g + iz;
    const int kend = grid.start[c + 1];
    for (int k = grid.start[c]; k < kend; ++k) {
      const CellEntry& e = grid.entry[k];
      if (e.p == p) continue;
      const double dx = e.x - xp;
      const double dy = e.y - yp;
      const double dz = e.z - zp;
      const double d2 = dx * dx + dy * dy + dz * dz;
      if (d2 < best || (by_position && d2 == best && e.p < bestq)) {
        best = d2;
        bestq = e.p;
      }
    }
  };
  // Scans the cells of the box whose coordinate along `axis` is `fixed` (the slab just added), in
  // the order of a scan of the whole box (x outermost, then y, then z): cells scanned before hold
  // nothing strictly closer, so skipping them finds the same entry.
  auto scan_slab = [&](int axis, int fixed) {
    const int x0 = axis == 0 ? fixed : lo[0], x1 = axis == 0 ? fixed : hi[0];
    const int y0 = axis == 1 ? fixed : lo[1], y1 = axis == 1 ? fixed : hi[1];
    const int z0 = axis == 2 ? fixed : lo[2], z1 = axis == 2 ? fixed : hi[2];
    for (int ix = x0; ix <= x1; ++ix)
      for (int iy = y0; iy <= y1; ++iy)
        for (int iz = z0; iz <= z1; ++iz) scan_cell(ix, iy, iz);
  };

  scan_cell(cx, cy, cz);
  const double pos[3] = {xp, yp, zp};
  for (;;) {
    // Faces in the order x-low, x-high, y-low, y-high, z-low, z-high; a face counts while the box
    // does not reach that end of the grid.
    int face = -1;
    double fbest = 1.0e30;
    for (int axis = 0; axis < 3; ++axis) {
      if (lo[axis] > 1) {
        const double d = pos[axis] - grid.cut[axis][lo[axis] - 1];
        const double d2 = d * d;
        if ((d2 < best || (by_position && d2 == best)) && d < fbest) {
          fbest = d;
          face = 2 * axis;
        }
      }
      if (hi[axis] < g) {
        const double d = grid.cut[axis][hi[axis]] - pos[axis];
        const double d2 = d * d;
        if ((d2 < best || (by_position && d2 == best)) && d < fbest) {
          fbest = d;
          face = 2 * axis + 1;
        }
      }
    }
    if (face < 0) break;
    const int axis = face / 2;
    if (face % 2 == 0) {
      --lo[axis];
      scan_slab(axis, lo[axis]);
    } else {
      ++hi[axis];
      scan_slab(axis, hi[axis]);
    }
  }
  return bestq;
}

// Makes node m from the pair (a, b): links, level, the node's values, its molecular-hydrogen
// fraction and the counts of particles and nodes below it (for the layout of the walk records).
void make_node(int m, int a, int b, int level, int ntreepart, PArrayN<double, 5>& xyzmh) {
  Datums& D = datums;
  D.sibling(a) = b;
  D.sibling(b) = a;
  D.parent(a) = m;
  D.parent(b) = m;
  const treeimpl::Fractions f =
      treeimpl::combine_children<false>(a, b, ntreepart, xyzmh, xyzmh.at(m), D.sizequad.at(m));
  D.ilevelnode(m) = static_cast<std::int16_t>(level);
  D.inparentlist(m) = 0;
  D.sibling(m) = 0;
  D.daughter(m) = a;
  chem.h2frac(m) = static_cast<float>(f.fa * static_cast<double>(chem.h2frac(a)) +
                                      f.fb * static_cast<double>(chem.h2frac(b)));
  treeimpl::count_below(m, a, b, ntreepart);
}

// The stalled-build report: the list that could not be paired, then the end of the run.
[[noreturn]] void report_stall(int n, const int* listlevel, const PArrayN<double, 5>& xyzmh) {
  std::vector<std::string> lines{fmt("(' MTREE IS IN AN INFINITE LOOP ',I8)", n)};
  for (int p = 1; p <= n; ++p) {
    const double* r = xyzmh.at(listlevel[p - 1]);
    lines.push_back(fmt("(I8,1X,F14.7,1X,F14.7,1X,F14.7)", listlevel[p - 1], r[0], r[1], r[2]));
  }
  fatal(lines);
}

// The state of the build shared by the threads of the team. Every field is written in a single
// section and read by all threads after its barrier, except the counts of each thread's share of
// the list, which each thread writes for itself.
struct Build {
  int ntot = 0;
  int* list = nullptr;  // the current list (listlevel or the build's second list)
  int* next = nullptr;  // where the next level's list is written
  int n = 0;            // current list length
  int nprev = 0;        // list length of the previous level
  int inode = 0;        // running node number
  int fail = 0;         // 0, an mtree catalogue number, kStalled or kTooLong
  bool exact[3] = {false, false, false};  // the axis is sorted exactly (equal keys across cuts)
  // Pairs led and entries kept in each thread's share of the list (2 per thread).
  std::vector<int> counts;
};
constexpr int kStalled = -1;
constexpr int kTooLong = -2;

// The share of list positions 1 .. n of thread t of a team of nt: positions first + 1 .. last.
struct Share {
  int first, last;
};
inline Share share_of(long n, int t, int nt) {
  return {static_cast<int>(n * t / nt), static_cast<int>(n * (t + 1) / nt)};
}

// Entries of one cell in the order of its chain (highest list position first).
void order_cell(CellEntry* e, int count) {
  if (count > 16) {
    std::sort(e, e + count, [](const CellEntry& a, const CellEntry& b) { return a.p > b.p; });
    return;
  }
  for (int j = 1; j < count; ++j) {
    const CellEntry t = e[j];
    int i = j - 1;
    for (; i >= 0 && e[i].p < t.p; --i) e[i + 1] = e[i];
    e[i + 1] = t;
  }
}

// The coordinates of the entry at list position p (of the level to come), with p, for the sorts.
inline void put_keys(int p, const double* r) {
  work.keyx.data()[p - 1] = SortKey{r[0], p};
  work.keyy.data()[p - 1] = SortKey{r[1], p};
  work.keyz.data()[p - 1] = SortKey{r[2], p};
}

// One level: grid, sorts, cells, nearest entries, pairs, nodes and the next level's list. Called by
// every thread of a team (the loops are shared, the few serial steps run in single sections) or by
// one thread outside any parallel region. A failure is left in b.fail for the master thread. The
// team meets at six barriers per level: every value the threads share is written before one of
// them, and every step whose cost grows with the list is shared.
void build_level(Build& b, PArrayN<double, 5>& xyzmh) {
  Datums& D = datums;
  Parms& P = parms;
  int* inearnode = D.inearnode.data();
  int* cellstart = D.ifirstcell.data();  // first entry of each cell
  std::int8_t* role = work.role.data();
  std::int16_t* slab = work.slab.data();
  CellEntry* entry = work.entry.data();
  SortKey* keys[3] = {work.keyx.data(), work.keyy.data(), work.keyz.data()};
  // Taken by every thread before the level's last single section replaces them.
  const int* listlevel = b.list;
  int* next = b.next;
  const int n = b.n;
  const int nodestart = b.inode;
  const int level = P.nlevel + 1;
  const int nt = omp_get_num_threads(), t = omp_get_thread_num();

  // Grid size: the integer cube root of the list length (every thread finds the same).
  const int g = static_cast<int>(std::pow(static_cast<double>(n), 0.3333333333333333));
  int fail = 0;
  if (static_cast<long>(g) * g * g > n)
    fail = 1;
  else if (g > std::min(ngridmax, kNgridmaxDefault))
    fail = 2;
  // A level that paired nothing leaves the list as it was: stop rather than loop for ever. An
  // empty list (a process without particles) is a valid, empty tree.
  else if (n == b.nprev && n > 0)
    fail = kStalled;
  if (fail) {
#pragma omp single
    b.fail = fail;
    return;
  }

  if (n > 0) {
    // The level's coordinates with their list positions (written where the list was made), sorted
    // along each axis in the order of the partition sort of indexx3.
    // Only the slabs matter: the keys are put in slabs of equal counts, which is their order's
    // slabs unless equal keys lie across a cut; then (and on the axes where that happened at the
    // level before) the keys are sorted exactly.
#pragma omp single
    {
      bool* exact = b.exact;
      const PArrayN<double, 5>* pos = &xyzmh;
      for (int a = 0; a < 3; ++a) {
        SortKey* k = keys[a];
#pragma omp task firstprivate(a, k, exact, pos)
        {
          if (exact[a] || !treeimpl::select_slabs(k, n, g, slablo[a], slabhi[a])) {
            if (!exact[a])
              for (int p = 1; p <= n; ++p) k[p - 1] = SortKey{pos->at(listlevel[p - 1])[a], p};
#pragma omp taskgroup
            treeimpl::sort_keys(k, n);
            for (int c = 1; c <= g; ++c) {
              slablo[a][c - 1] = k[static_cast<long>(c - 1) * n / g].key;
              slabhi[a][c - 1] = k[static_cast<long>(c) * n / g - 1].key;
            }
            exact[a] = true;
          }
        }
      }
    }

    // Slabs of equal counts along each axis: the slab of each list position on each axis, and the
    // cut halfway between the largest key of a slab and the smallest of the next.
#pragma omp for schedule(runtime)
    for (int ac = 0; ac < 3 * g; ++ac) {
      const int axis = ac / g, c = ac % g + 1;
      const SortKey* ord = keys[axis];
      std::int16_t* slab_of = slab + static_cast<long>(axis) * n;
      const long s0 = static_cast<long>(c - 1) * n / g + 1;
      const long s1 = static_cast<long>(c) * n / g;
      for (long s = s0; s <= s1; ++s) slab_of[ord[s - 1].p - 1] = static_cast<std::int16_t>(c - 1);
      if (c < g) cuts[axis][c] = 0.5 * (slabhi[axis][c - 1] + slablo[axis][c]);
    }

    // Entries grouped by cell, within a cell from the highest list position down (the order in
    // which a chain of the cell, pushed in increasing list position, would be walked). Cell c
    // spans cellstart[c] .. cellstart[c+1]-1. An x slab holds a run of consecutive cells and the
    // entries at its sorted positions, so each slab is grouped on its own.
#pragma omp for schedule(runtime)
    for (int c = 1; c <= g; ++c) {
      const SortKey* ord = keys[0];
      const std::int16_t* sy = slab + n;
      const std::int16_t* sz = slab + 2L * n;
      const long s0 = static_cast<long>(c - 1) * n / g + 1;
      const long s1 = static_cast<long>(c) * n / g;
      const long c0 = static_cast<long>(c - 1) * g * g;  // cells c0 + 1 .. c0 + g^2
      int* start = cellstart + c0 + 1;
      const int ncell = g * g;
      for (int k = 0; k < ncell; ++k) start[k] = 0;
      for (long s = s0; s <= s1; ++s) {
        const int p = ord[s - 1].p;
        ++start[sy[p - 1] * g + sz[p - 1]];
      }
      // Each cell's end, then its entries placed downward from there.
      int end = static_cast<int>(s0 - 1);
      for (int k = 0; k < ncell; ++k) start[k] = end += start[k];
      for (long s = s0; s <= s1; ++s) {
        const int p = ord[s - 1].p;
        const int k = sy[p - 1] * g + sz[p - 1];
        const double* r = xyzmh.at(listlevel[p - 1]);
        CellEntry& e = entry[--start[k]];
        e.x = r[0];
        e.y = r[1];
        e.z = r[2];
        e.p = p;
        e.cell = static_cast<int>(c0 + k + 1);
      }
      for (int k = 0; k < ncell; ++k) {
        const int kend = k + 1 < ncell ? start[k + 1] : static_cast<int>(s1);
        order_cell(entry + start[k], kend - start[k]);
      }
      if (c == g) cellstart[c0 + ncell + 1] = n;
    }
  }

  Grid grid;
  grid.g = g;
  for (int a = 0; a < 3; ++a) grid.cut[a] = cuts[a];
  grid.entry = entry;
  grid.start = cellstart;

  // Nearest neighbours and the pairs they make. Should no pair form (entries at equal distances,
  // as among points of a lattice, can each find a partner that prefers another), the search is
  // repeated ranking equal distances by list position: the entry of smallest position among those
  // closest to anyone and its own closest entry of smallest position then choose each other, so
  // every level pairs at least once.
  const Share mine = share_of(n, t, nt);
  int lead = 0, kept = 0, lead_before = 0, kept_before = 0;
  for (int attempt = 0;; ++attempt) {
    const bool by_position = attempt == 1;
    // Taken cell by cell, so that one search finds the cells of the last in the cache.
#pragma omp for schedule(runtime)
    for (long u = 0; u < units(n); ++u) {
      const long kend = std::min<long>(n, (u + 1) * kUnit);
      for (long k = u * kUnit; k < kend; ++k) {
        const CellEntry& e = entry[k];
        inearnode[e.p - 1] = nearest_entry(grid, e.p, e.x, e.y, e.z, e.cell, by_position);
      }
    }
    // Pairs in this thread's share of the list: 1 leads, 2 follows, 0 waits for the next level.
    int nl = 0, nk = 0;
    for (int p = mine.first + 1; p <= mine.last; ++p) {
      const int q = inearnode[p - 1];
      std::int8_t r = 0;
      if (q > 0 && inearnode[q - 1] == p) r = q > p ? 1 : 2;
      role[p - 1] = r;
      nl += r == 1;
      nk += r == 0;
    }
    b.counts[2 * t] = nl;
    b.counts[2 * t + 1] = nk;
#pragma omp barrier
    lead = kept = 0;
    for (int u = 0; u < nt; ++u) {
      if (u == t) {
        lead_before = lead;
        kept_before = kept;
      }
      lead += b.counts[2 * u];
      kept += b.counts[2 * u + 1];
    }
    if (attempt == 0 && lead == 0 && n >= 2) continue;
    break;
  }

  // The node numbers of a level must stay within the capacity of slots and nodes.
  if (static_cast<long>(nodestart) + n > ntreemax())
    fail = 3;
  else if (level > nlevelmax)
    fail = 4;
  if (fail) {
#pragma omp single
    b.fail = fail;
    return;
  }

  // Nodes numbered in the order of their leaders' list positions, and the next level's list: the
  // entries that found no partner, in order, then the new nodes.
  int m = nodestart + lead_before;
  int k = kept_before;
  for (int p = mine.first + 1; p <= mine.last; ++p) {
    const int r = role[p - 1];
    if (r == 1) {
      make_node(++m, listlevel[p - 1], listlevel[inearnode[p - 1] - 1], level, b.ntot, xyzmh);
      put_keys(kept + m - nodestart, xyzmh.at(m));
    } else if (r == 0) {
      next[k++] = listlevel[p - 1];
      put_keys(k, xyzmh.at(listlevel[p - 1]));
    }
  }
  const Share made = share_of(lead, t, nt);
  for (int j = made.first + 1; j <= made.last; ++j) next[kept + j - 1] = nodestart + j;

  // Level bookkeeping; the next list becomes the current one.
#pragma omp single
  {
    P.nlevel = level;
    D.ilevelfirst(level) = nodestart + 1;
    b.inode = nodestart + lead;
    b.nprev = n;
    b.n = kept + lead;
    if (b.n > idim) b.fail = kTooLong;
    std::swap(b.list, b.next);
  }
}

}  // namespace

void mtree(int ntot, int npart, PArrayN<double, 5>& xyzmh) {
  Datums& D = datums;
  Parms& P = parms;
  const std::int8_t* iphase = phase.iphase.data();

  treeimpl::cache.build_due = false;
  // Listing: every live slot, in increasing slot number.
  P.ntreepart = ntot;
  P.nlevel = 0;
  if (ntot > idim) {
    fatal(free_line("ERROR - nactive>idim"));
  }
  int nlist = 0;
  for (int k = 1; k <= ntot; ++k)
    if (is_live(iphase[k - 1])) D.listintree(++nlist) = k;
  P.nlisttree = nlist;

  int* listlevel = D.listlevel.data();
  const int* listintree = D.listintree.data();
  float* h2frac = chem.h2frac.data();

  // The slots that may hold node values from earlier builds, then those this build may write.
  const long node_low = node_slots.low, node_high = node_slots.high;
  node_slots.low = std::min<long>(node_slots.low, ntot + 1L);
  node_slots.high = std::max<long>(node_slots.high, static_cast<long>(ntot) + nlist);

  Build b;
  b.ntot = ntot;
  b.list = listlevel;
  b.next = work.nextlist.data();
  b.inode = ntot;
  b.n = nlist;
  // One team for the initialisation and the long levels; the short levels follow on this thread.
  const int team = std::max(1, std::min(omp_get_max_threads(), nlist / kEntriesPerThread));
  b.counts.assign(2 * static_cast<std::size_t>(team), 0);
  work.prefer_large_pages();
#pragma omp parallel if (nlist >= kParallelMin) num_threads(team)
  {
    // Initialisation of the listed slots: mass flags, no links, no size.
#pragma omp for schedule(runtime)
    for (long u = 0; u < units(nlist); ++u) {
      const long jend = std::min<long>(nlist, (u + 1) * kUnit);
      for (long j = u * kUnit + 1; j <= jend; ++j) {
        const int k = listintree[j - 1];
        listlevel[j - 1] = k;
        put_keys(static_cast<int>(j), xyzmh.at(k));
        const int ip = iphase[k - 1];
        D.igravmass(k) = k <= npart && !is_point_mass(ip) ? 1 : 0;
        if (!treeimpl::keeps_h2frac(k, npart, ip)) h2frac[k - 1] = 0;
        D.inparentlist(k) = 0;
        D.sibling(k) = 0;
        D.daughter(k) = 0;
        // A particle's seven values are zero. Only a slot that has held a node can hold others:
        // the rest of the particle part of sizequad is neither read nor written, so that it
        // costs no memory (reading a page that was never written brings it in too).
        if (k >= node_low && k <= node_high) std::fill_n(D.sizequad.at(k), 7, 0.0f);
      }
    }
    while (b.fail == 0 && b.n >= kParallelMin) build_level(b, xyzmh);
  }
  // At least one level, then while two or more entries are left.
  if (b.fail == 0 && (P.nlevel == 0 || b.n >= 2)) {
    do build_level(b, xyzmh);
    while (b.fail == 0 && b.n >= 2);
  }
  switch (b.fail) {
    case 0: break;
    case kStalled: report_stall(b.n, b.list, xyzmh);
    case kTooLong: fatal(free_line("ERROR - nactive>idim"));
    default: build_error(b.fail);
  }

  P.iroot = b.inode;
  if (P.nlevel + 1 > nlevelmax) build_error(4);
  D.ilevelfirst(P.nlevel + 1) = P.iroot + 1;
  treeimpl::index_tree(xyzmh);
  // The build's scratch is not needed until the next build: its pages are given back.
  work.each([](BlockArrayBase& a) { a.zero(); });
}

void defer_tree_build(int ntot, int npart) {
  const std::int8_t* iphase = phase.iphase.data();
  float* h2frac = chem.h2frac.data();
  for (int k = 1; k <= ntot; ++k) {
    const int ip = iphase[k - 1];
    if (is_live(ip) && !treeimpl::keeps_h2frac(k, npart, ip)) h2frac[k - 1] = 0;
  }
  treeimpl::cache.build_due = true;
  treeimpl::cache.due_ntot = ntot;
  treeimpl::cache.due_npart = npart;
}

void build_due_tree() {
  if (!treeimpl::cache.build_due) return;
  insulate(1, 0, treeimpl::cache.due_ntot, treeimpl::cache.due_npart, dum.dumxyzmh, f1.dvxyzu);
}

bool tree_build_due() { return treeimpl::cache.build_due; }

}  // namespace nubis
