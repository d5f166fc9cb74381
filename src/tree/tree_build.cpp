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
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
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
int bucket_select_min = 4096;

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
// The nearest-entry searches of a short level go in units of at least kUnitMin entries, so that
// each thread has kUnitsPerThread units or more.
constexpr long kUnitMin = 8;
constexpr long kUnitsPerThread = 16;
// The same for loops whose entries cost a few writes each.
constexpr long kCheapUnit = 2048;

// A build of fewer listed slots than this runs on the calling thread alone. In a team, levels
// shorter than kLevelMin are built by the calling thread after the team's region: the upper levels
// of a tree are short, and below some hundreds of entries sharing a level costs more in the
// team's barriers than it saves.
constexpr long kTeamMin = 2048;
constexpr long kLevelMin = 128;

// Large and small pages of the scratch.
constexpr long kLargePage = 2L << 20;
constexpr long kSmallPage = 4L << 10;
// Lists of at most this many slots lay out the build's scratch in the space of the walk records.
constexpr int kRecordsScratchMax = 1 << 18;

// The slabs of a long level are found through buckets of keys: kBucketsPerSlab buckets per slab
// along each axis, bounded by keys of a sample of kSamplesPerBucket keys per bucket.
constexpr int kBucketsPerSlab = 8;
constexpr int kSamplesPerBucket = 4;
// Splitters made for nb buckets serve a level of g slabs per axis while nb is at most this many
// buckets per slab (the list is then some thirty thousand times shorter).
constexpr int kBucketsPerSlabMax = 32;
inline bool splitters_serve(int nb, int g) {
  return nb > 0 && static_cast<long>(nb) <= static_cast<long>(kBucketsPerSlabMax) * g;
}

// Grid size of a level of n entries: the integer cube root of n.
inline int grid_size(long n) {
  return static_cast<int>(std::pow(static_cast<double>(n), 0.3333333333333333));
}

// The team meets at several barriers per level, at each of which every thread waits for the
// slowest: a team gets at most one thread per this many entries, so that a small build is not
// spread thinner than its barriers are worth.
constexpr int kEntriesPerThread = 1024;
// Threads of a team at most (the scratch has room for each thread's copy of an x slab).
constexpr int kMaxTeam = 256;

// An entry of the cell-ordered copy of the level's list: its position, its list position and its
// grid cell. Before the entries are grouped by cell, the same array holds them in x order, bucket
// after bucket, `cell` then holding the codes of their slabs along y (high half) and z (low half):
// a slab s, or g + s for an entry of an edge bucket whose slab is s or a later one.
struct CellEntry {
  double x, y, z;
  int p;
  int cell;
};
inline int slab_codes(int cy, int cz) { return cy << 16 | cz; }

using treeimpl::SortKey;

// Scratch of one build. The walk records of the tree being replaced are not read again (the layout
// after the build writes them anew), and their pages, in memory whenever the last tree was walked
// and needed again for the new records in any case, hold most of the scratch: the entries, lists,
// buckets and nearest entries. The sorted y and z keys lie in the space of the packed leaves, which
// every pass packs again after a build; the build gives back the pages it took there. The rest
// (what the layout reads while it writes the records, the x keys and the threads' slab copies) lies
// in one reservation that holds nothing between builds: the build takes what a list of its length
// needs, laid out from the start of the reservation, and gives the pages back when it ends. Taking
// a page again costs time (here about 2 us per 4 kB page and 0.2 ms per 2 MB page, a fifth of the
// cost per byte); in one stretch of large pages the build's arrays share pages instead of each
// taking at least one, and the team takes them together before it starts, each thread its own
// pages, instead of each thread waiting at the first touch of an array for the one that takes its
// page. An array that does not fit where it belongs (tiny capacities) goes to the reservation too.
struct BuildWork {
  // Bytes per list entry of every array, the space for the alignment of each array included.
  static constexpr long kAlign = 64;
  // The most entries of an x slab of a level of at most n entries (n / g grows as the cube root g
  // of n falls below a whole number).
  static long slab_bound(long n) {
    const long g = grid_size(n);
    return (g > 1 ? (n + g - 2) / (g - 1) : n) + 1;
  }
  static long bytes_for(long n, long nt) {
    const long per = sizeof(CellEntry) + 3 * sizeof(SortKey) + 6 * sizeof(std::int16_t) +
                     sizeof(std::int8_t) + 8 * sizeof(int);
    return per * (n + 2) + nt * slab_bound(n) * static_cast<long>(sizeof(CellEntry)) + 16 * kAlign;
  }
  PArray<std::byte> arena{[] { return bytes_for(idim, kMaxTeam); }};

  // The arrays of a build over n listed slots.
  CellEntry* entry = nullptr;     // entries grouped by cell (before that, in x order)
  CellEntry* slab_copy = nullptr;  // each thread's copy of the x slab it groups by cell
  long slab_stride = 0;
  SortKey* key[3] = {};           // the level's coordinates with their list positions, by axis
  // Bucket (or slab) of each list position along each axis, the three of list position p at
  // 3 (p - 1) .. 3 (p - 1) + 2, for this level and for the next.
  std::int16_t* bucket = nullptr;
  std::int16_t* bucket_next = nullptr;
  std::int8_t* role = nullptr;    // 1 leads a pair, 2 follows, 0 kept
  int* list[2] = {};              // the list of one level and of the next
  int* inearnode = nullptr;       // nearest other list position (0: none)
  int* cellstart = nullptr;       // first entry of each grid cell (g^3 + 2 <= n + 2 entries)
  int* below[2] = {};             // particles and nodes below each node, by node - ntreepart - 1
  int* layout = nullptr;          // scratch of the layout of the records (2 n entries)
  long used = 0;                  // bytes of the reservation laid out before the sorted x keys
  long used_records = 0;          // bytes laid out in the space of the walk records
  long used_leaves = 0;           // bytes laid out in the space of the packed leaves

  // The selection of a level's slabs by buckets, shared by the team (see select_by_buckets), for
  // nb buckets per axis.
  int nbucket = 0;                  // nb of the splitters (0: none yet in this build)
  bool buckets_carried = false;     // `bucket` holds the buckets of this level's entries
  std::atomic<bool> wrong_bucket{false};  // some bucket that came with the list was wrong
  std::vector<double> sample;       // [axis][kSamplesPerBucket nb], sorted
  std::vector<double> splitter;     // [axis][nb - 1]
  std::vector<int> offset;          // [axis][thread][bucket]: counts, then next places
  std::vector<int> start;           // [axis][nb + 1]: first sorted position of each bucket
  std::vector<int> gathered;        // [axis][nb + 1]: first gathered place of an edge bucket
  std::vector<std::int8_t> edge;    // [axis][bucket]: holds the key on either side of a cut
  std::vector<int> sorts;           // [axis][nb]: the edge buckets to sort
  int nsorts[3] = {0, 0, 0};
  // The slab of each bucket along each axis; for an edge bucket, whose keys lie in slab s or in
  // later ones, -1 - s.
  std::vector<std::int16_t> slab_map[3];

  // Room for the buckets of levels of up to n entries shared by a team of nt.
  void size_buckets(long n, int nt) {
    const long g = std::max(1, grid_size(n));
    const long nb = kBucketsPerSlab * std::min<long>(g, kNgridmaxDefault);
    const long ns = kSamplesPerBucket * nb;
    auto at_least = [](auto& v, long size) {
      if (static_cast<long>(v.size()) < size) v.resize(size);
    };
    at_least(sample, 3 * ns);
    at_least(splitter, 3 * nb);
    at_least(offset, 3 * nt * nb);
    at_least(start, 3 * (nb + 1));
    at_least(gathered, 3 * (nb + 1));
    at_least(edge, 3 * nb);
    for (std::vector<std::int16_t>& m : slab_map) at_least(m, std::max(nb, g));
    at_least(sorts, 3 * nb);
    nbucket = 0;
    buckets_carried = false;
  }

  // Lays out the arrays of a build over n listed slots by a team of nt, in the spaces of the walk
  // records and of the packed leaves when `in_records` (the walk records then no longer hold the
  // tree; the leaves are packed again after every build).
  void lay_out(long n, int nt, bool in_records) {
    struct Space {
      std::byte* base;
      long size, at;
    };
    Space records{reinterpret_cast<std::byte*>(treeimpl::cache.node.data()),
                  in_records ? static_cast<long>(treeimpl::cache.node.bytes()) : 0, 0};
    Space leaves{reinterpret_cast<std::byte*>(treeimpl::cache.leaf.data()),
                 in_records ? static_cast<long>(treeimpl::cache.leaf.bytes()) : 0, 0};
    Space own{arena.data(), static_cast<long>(arena.bytes()), 0};
    auto take = [&](Space& where, auto*& p, long count) {
      using T = std::remove_reference_t<decltype(*p)>;
      const long bytes = (count * static_cast<long>(sizeof(T)) + kAlign - 1) / kAlign * kAlign;
      Space& s = where.at + bytes <= where.size ? where : own;
      p = reinterpret_cast<T*>(s.base + s.at);
      s.at += bytes;
    };
    take(records, entry, n);
    take(records, bucket, 3 * n);
    take(records, bucket_next, 3 * n);
    take(records, role, n);
    take(records, list[0], n);
    take(records, list[1], n);
    take(records, inearnode, n);
    take(records, cellstart, n + 2);
    slab_stride = slab_bound(n);
    take(own, slab_copy, nt * slab_stride);
    take(own, below[0], n);
    take(own, below[1], n);
    take(own, layout, 2 * n);
    // Last, the sorted keys: a level that finds its slabs through buckets uses only the y and z
    // keys of its edge buckets, a fraction of the list; the others are sorted.
    take(leaves, key[1], n);
    take(leaves, key[2], n);
    used_leaves = leaves.at;
    used = own.at;
    take(own, key[0], n);
    used_records = records.at;
  }
  // Gives the pages back.
  void release() {
    arena.zero();
    used = 0;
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

// Makes node m from the pair (a, b): the links of the node and of a (those of b are left to the
// thread that holds b's list position), level, the node's values, its molecular-hydrogen
// fraction and the counts of particles and nodes below it (for the layout of the walk records).
void make_node(int m, int a, int b, int level, int ntreepart, PArrayN<double, 5>& xyzmh) {
  Datums& D = datums;
  D.sibling(a) = b;
  D.parent(a) = m;
  const treeimpl::Fractions f =
      treeimpl::combine_children<false>(a, b, ntreepart, xyzmh, xyzmh.at(m), D.sizequad.at(m));
  D.ilevelnode(m) = static_cast<std::int16_t>(level);
  D.inparentlist(m) = 0;
  D.sibling(m) = 0;
  D.daughter(m) = a;
  chem.h2frac(m) = static_cast<float>(f.fa * static_cast<double>(chem.h2frac(a)) +
                                      f.fb * static_cast<double>(chem.h2frac(b)));
  treeimpl::count_below({work.below[0], work.below[1]}, m, a, b, ntreepart);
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
  int* list = nullptr;  // the current list (one of the scratch lists)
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

// The buckets of the three coordinates r of one entry, k[axis] the number of splitters smaller than
// the coordinate among the ascending splitters of the axis, spl[axis nspl .. axis nspl + nspl - 1]
// (a key equal to a splitter goes below it). Binary searches without branches on the keys, which
// come in random order, the three side by side (they take the same steps).
inline void buckets_of(const double* spl, int nspl, const double* r, int* k) {
  if (nspl == 0) {
    k[0] = k[1] = k[2] = 0;
    return;
  }
  const double* bx = spl;
  const double* by = spl + nspl;
  const double* bz = spl + 2L * nspl;
  const double x = r[0], y = r[1], z = r[2];
  int len = nspl;
  while (len > 1) {
    const int half = len / 2;
    bx = bx[half] < x ? bx + half : bx;
    by = by[half] < y ? by + half : by;
    bz = bz[half] < z ? bz + half : bz;
    len -= half;
  }
  k[0] = static_cast<int>(bx - spl) + (*bx < x ? 1 : 0);
  k[1] = static_cast<int>(by - spl - nspl) + (*by < y ? 1 : 0);
  k[2] = static_cast<int>(bz - spl - 2L * nspl) + (*bz < z ? 1 : 0);
}

// The slab (0-based) of an entry with key `key` along an axis of g slabs, the slabs' largest keys
// hi[0 .. g-1], from its slab code (see CellEntry): the slab s itself, or, for g + s, the first of
// slabs s, s + 1, ... whose largest key is not smaller.
inline int slab_of_code(int code, double key, const double* hi, int g) {
  if (code < g) return code;
  int s = code - g;
  while (s < g - 1 && hi[s] < key) ++s;
  return s;
}

// The slabs of a level through buckets, by every thread of the team (or by one thread alone). The
// keys of each axis are put in buckets bounded by splitters taken from a sample of the keys; the
// buckets that hold the keys on either side of a cut between slabs (edge buckets) are sorted, and
// the keys at the cuts read from them. The keys themselves are read from the position array.
// Afterwards the cell entries hold the entries in x order, bucket after bucket, so that each x
// slab is its run of sorted positions, with the codes of their slabs along y and z; slablo,
// slabhi and cuts are set. Every slab thus holds exactly the entries of the slab of
// a sorted order, whatever the splitters: they only decide how the work is split. Returns false
// when equal keys lie on both sides of a cut along some axis (then marked exact): which of them
// belong to which slab depends on the order of equal keys, which only the sort of indexx fixes.
//
// The splitters of one level serve the next ones while the list is not much shorter, and a level
// made from one whose slabs were found this way receives the buckets of its entries with its list
// (`carry_kept`, `carry_node`): an entry kept keeps its buckets, and a node lies between its two
// children.
bool select_by_buckets(Build& b, const PArrayN<double, 5>& xyzmh, int g) {
  BuildWork& W = work;
  const int n = b.n;
  const int* list = b.list;
  const int nt = omp_get_num_threads(), t = omp_get_thread_num();
  SortKey* const* keys = W.key;
  CellEntry* xorder = W.entry;
  std::int16_t* bucket = W.bucket;
  // Whether the splitters are renewed (every thread finds the same).
  const bool renew = !splitters_serve(W.nbucket, g);
  const int nb = renew ? kBucketsPerSlab * g : W.nbucket;
  const int nspl = nb - 1;

  if (renew) {
    // The sample (keys at evenly spaced list positions), sorted, and the splitters from it.
    const int ns = kSamplesPerBucket * nb;
    double* sample = W.sample.data();
#pragma omp for schedule(static)
    for (int j = 0; j < ns; ++j) {
      const double* r = xyzmh.at(list[static_cast<long>(j) * n / ns]);
      for (int a = 0; a < 3; ++a) sample[static_cast<long>(a) * ns + j] = r[a];
    }
#pragma omp single
    {
      W.nbucket = nb;
      W.buckets_carried = false;
      for (int a = 0; a < 3; ++a) {
        double* smp = sample + static_cast<long>(a) * ns;
        double* spl = W.splitter.data() + static_cast<long>(a) * nspl;
#pragma omp task firstprivate(smp, spl)
        {
          std::sort(smp, smp + ns);
          for (int i = 0; i < nspl; ++i) spl[i] = smp[static_cast<long>(i + 1) * ns / nb];
        }
      }
    }
  }

  // Buckets that came with the list are checked against the keys when the keys are put in place:
  // should one be wrong, the buckets are searched for again.
  const Share mine = share_of(n, t, nt);
  for (;;) {
    // Each thread's share of the list: the buckets of its keys (unless they came with the list),
    // and their counts.
    {
      const double* spl = W.splitter.data();
      int* count[3];
      for (int a = 0; a < 3; ++a) {
        count[a] = W.offset.data() + (static_cast<long>(a) * nt + t) * nb;
        std::fill_n(count[a], nb, 0);
      }
      const bool search = !W.buckets_carried;
      for (int p = mine.first + 1; p <= mine.last; ++p) {
        int k[3];
        if (search) {
          buckets_of(spl, nspl, xyzmh.at(list[p - 1]), k);
          for (int a = 0; a < 3; ++a)
            bucket[3L * (p - 1) + a] = static_cast<std::int16_t>(k[a]);
        } else {
          for (int a = 0; a < 3; ++a) k[a] = bucket[3L * (p - 1) + a];
        }
        for (int a = 0; a < 3; ++a) ++count[a][k[a]];
      }
    }
#pragma omp barrier

    // Along each axis: where each bucket starts in the sorted order, which buckets are edges, the
    // slab of the others, and where each thread puts its keys: every x key, bucket after bucket;
    // the y and z keys of the edge buckets only, edge bucket after edge bucket.
#pragma omp for schedule(static)
    for (int a = 0; a < 3; ++a) {
      int* st = W.start.data() + static_cast<long>(a) * (nb + 1);
      int* gs = W.gathered.data() + static_cast<long>(a) * (nb + 1);
      std::int8_t* edge = W.edge.data() + static_cast<long>(a) * nb;
      std::int16_t* map = W.slab_map[a].data();
      int* sorts = W.sorts.data() + static_cast<long>(a) * nb;
      auto count = [&](int u, int k) -> int& {
        return W.offset[(static_cast<long>(a) * nt + u) * nb + k];
      };
      int pos = 0;
      for (int k = 0; k < nb; ++k) {
        st[k] = pos;
        edge[k] = 0;
        for (int u = 0; u < nt; ++u) {
          const int c = count(u, k);
          count(u, k) = pos;
          pos += c;
        }
      }
      st[nb] = n;
      // The cut after slab c lies between sorted positions floor(c n / g) - 1 and floor(c n / g).
      int k = 0;
      for (int c = 1; c < g; ++c) {
        const long rc = static_cast<long>(c) * n / g;
        for (const long q : {rc - 1, rc}) {
          while (st[k + 1] <= q) ++k;
          edge[k] = 1;
        }
      }
      // The slab of each bucket's first sorted position; an edge bucket's keys lie in that slab or
      // later ones.
      int slab = 0;
      for (k = 0; k < nb; ++k) {
        while (slab + 1 < g && static_cast<long>(slab + 1) * n / g <= st[k]) ++slab;
        map[k] = static_cast<std::int16_t>(edge[k] ? -1 - slab : slab);
      }
      int gpos = 0, nsort = 0;
      for (k = 0; k < nb; ++k) {
        gs[k] = gpos;
        if (!edge[k]) continue;
        const int size = st[k + 1] - st[k];
        if (a > 0) {
          for (int u = 0; u < nt; ++u) count(u, k) += gpos - st[k];
          gpos += size;
        }
        if (size > 1) sorts[nsort++] = k;
      }
      gs[nb] = gpos;
      W.nsorts[a] = nsort;
    }

    // The keys into their places.
    const bool check = W.buckets_carried;
    {
      int* place[3];
      for (int a = 0; a < 3; ++a)
        place[a] = W.offset.data() + (static_cast<long>(a) * nt + t) * nb;
      const std::int8_t* edge = W.edge.data();
      const double* spl = W.splitter.data();
      const std::int16_t* map_y = W.slab_map[1].data();
      const std::int16_t* map_z = W.slab_map[2].data();
      auto code = [g](int m) { return m >= 0 ? m : g - 1 - m; };
      bool wrong = false;
      for (int p = mine.first + 1; p <= mine.last; ++p) {
        const double* r = xyzmh.at(list[p - 1]);
        if (check)
          for (int a = 0; a < 3; ++a) {
            const int k = bucket[3L * (p - 1) + a];
            const double* sa = spl + static_cast<long>(a) * nspl;
            wrong |= (k > 0 && !(sa[k - 1] < r[a])) || (k < nspl && sa[k] < r[a]);
          }
        const std::int16_t* k = bucket + 3L * (p - 1);
        xorder[place[0][k[0]]++] =
            CellEntry{r[0], r[1], r[2], p, slab_codes(code(map_y[k[1]]), code(map_z[k[2]]))};
        for (int a = 1; a < 3; ++a)
          if (edge[static_cast<long>(a) * nb + k[a]]) keys[a][place[a][k[a]]++] = SortKey{r[a], p};
      }
      if (wrong) W.wrong_bucket.store(true, std::memory_order_relaxed);
    }
#pragma omp barrier
    if (!check || !W.wrong_bucket.load(std::memory_order_relaxed)) break;
#pragma omp barrier
#pragma omp single
    {
      W.buckets_carried = false;
      W.wrong_bucket.store(false, std::memory_order_relaxed);
    }
  }

  // The edge buckets in order.
  const int nsort = W.nsorts[0] + W.nsorts[1] + W.nsorts[2];
#pragma omp for schedule(dynamic, 1)
  for (int i = 0; i < nsort; ++i) {
    const int a = i < W.nsorts[0] ? 0 : i < W.nsorts[0] + W.nsorts[1] ? 1 : 2;
    const int before = a == 0 ? 0 : a == 1 ? W.nsorts[0] : W.nsorts[0] + W.nsorts[1];
    const int k = W.sorts[static_cast<long>(a) * nb + i - before];
    const int* st = W.start.data() + static_cast<long>(a) * (nb + 1);
    const int size = st[k + 1] - st[k];
    if (a == 0) {
      std::sort(xorder + st[k], xorder + st[k] + size,
                [](const CellEntry& u, const CellEntry& v) { return u.x < v.x; });
    } else {
      SortKey* e = keys[a] + W.gathered[static_cast<long>(a) * (nb + 1) + k];
      std::sort(e, e + size, [](const SortKey& u, const SortKey& v) { return u.key < v.key; });
    }
  }

  // The keys at the cuts.
  bool tied = false;
#pragma omp single copyprivate(tied)
  {
    for (int a = 0; a < 3; ++a) {
      const int* st = W.start.data() + static_cast<long>(a) * (nb + 1);
      const int* gs = W.gathered.data() + static_cast<long>(a) * (nb + 1);
      double* lo = slablo[a];
      double* hi = slabhi[a];
      int k = 0;
      // The key at sorted position q (not decreasing from call to call).
      auto key_at = [&](long q) {
        if (a == 0) return xorder[q].x;
        while (st[k + 1] <= q) ++k;
        return keys[a][gs[k] + q - st[k]].key;
      };
      for (int c = 1; c < g; ++c) {
        const long rc = static_cast<long>(c) * n / g;
        hi[c - 1] = key_at(rc - 1);
        lo[c] = key_at(rc);
        if (!(hi[c - 1] < lo[c])) {
          b.exact[a] = true;
          tied = true;
        }
        cuts[a][c] = 0.5 * (hi[c - 1] + lo[c]);
      }
    }
  }
  return !tied;
}

// The buckets of the entries of the next level, along each axis, when that level will find its
// slabs through buckets with the splitters of this one, from those of this level's entries (from
// and to: the buckets of this level and of the next one): list position k of the next list of
// entry cur (a list position of this level) that is kept, or of a node made from this level's
// positions p and q with coordinates r. A node's coordinate lies between its children's (up to the
// rounding of its centre of mass): its bucket is looked for between theirs (and checked with the
// others when the next level puts its keys in place).
inline void carry_kept(const std::int16_t* from, std::int16_t* to, int cur, int k) {
  for (int a = 0; a < 3; ++a)
    to[3L * (k - 1) + a] = from[3L * (cur - 1) + a];
}
inline void carry_node(const std::int16_t* from, std::int16_t* to, int p, int q, const double* r,
                       int k) {
  const int nspl = work.nbucket - 1;
  for (int a = 0; a < 3; ++a) {
    const double* spl = work.splitter.data() + static_cast<long>(a) * nspl;
    const int ka = from[3L * (p - 1) + a];
    const int kb = from[3L * (q - 1) + a];
    const double x = r[a];
    // The number of splitters smaller than x, looked for in lo .. hi.
    int lo = std::min(ka, kb), hi = std::max(ka, kb);
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (spl[mid] < x)
        lo = mid + 1;
      else
        hi = mid;
    }
    to[3L * (k - 1) + a] = static_cast<std::int16_t>(lo);
  }
}

// The slabs of a level by the partition sort of indexx, left as select_by_buckets leaves them. The keys of each axis, read from the position array in list order, are put in
// slabs of equal counts along their order (`select_slabs`), which is the slabs of their sorted
// order unless equal keys lie across a cut; then (and on the axes where that happened at an
// earlier level) the keys are sorted exactly.
void select_by_sorting(Build& b, const PArrayN<double, 5>& xyzmh, int g) {
  BuildWork& W = work;
  const int n = b.n;
  const int* list = b.list;
  SortKey* const* keys = W.key;
  // The slab of each list position along y (slab[1]) and z (slab[2]), written by the task that
  // orders the axis: one thread per axis, on lines of its own, instead of the team writing two-byte
  // entries of any list position into shared lines. (The buckets are not carried from a level
  // whose slabs were sorted, so their space is free.)
  std::int16_t* slab[3] = {nullptr, W.bucket, W.bucket + n};
#pragma omp single
  {
    bool* exact = b.exact;
    const PArrayN<double, 5>* pos = &xyzmh;
    for (std::vector<std::int16_t>& m : W.slab_map)
      for (int c = 0; c < g; ++c) m[c] = static_cast<std::int16_t>(c);
    for (int a = 0; a < 3; ++a) {
      SortKey* k = keys[a];
#pragma omp task firstprivate(a, k, exact, pos, list, slab)
      {
        auto fill = [&] {
          for (int p = 1; p <= n; ++p) k[p - 1] = SortKey{pos->at(list[p - 1])[a], p};
        };
        fill();
        if (exact[a] || !treeimpl::select_slabs(k, n, g, slablo[a], slabhi[a])) {
          if (!exact[a]) fill();
#pragma omp taskgroup
          treeimpl::sort_keys(k, n);
          for (int c = 1; c <= g; ++c) {
            slablo[a][c - 1] = k[static_cast<long>(c - 1) * n / g].key;
            slabhi[a][c - 1] = k[static_cast<long>(c) * n / g - 1].key;
          }
          exact[a] = true;
        }
        for (int c = 1; c < g; ++c) cuts[a][c] = 0.5 * (slabhi[a][c - 1] + slablo[a][c]);
        if (a > 0)
          for (int c = 1; c <= g; ++c) {
            const long s0 = static_cast<long>(c - 1) * n / g, s1 = static_cast<long>(c) * n / g;
            for (long s = s0; s < s1; ++s) slab[a][k[s].p - 1] = static_cast<std::int16_t>(c - 1);
          }
      }
    }
  }
  // The entries in x order with their slabs.
  CellEntry* xorder = W.entry;
#pragma omp for schedule(runtime)
  for (long u = 0; u < units(n); ++u) {
    const long send = std::min<long>(n, (u + 1) * kUnit);
    for (long s = u * kUnit; s < send; ++s) {
      const int p = keys[0][s].p;
      const double* r = xyzmh.at(list[p - 1]);
      xorder[s] = CellEntry{r[0], r[1], r[2], p, slab_codes(slab[1][p - 1], slab[2][p - 1])};
    }
  }
}

// One level: grid, sorts, cells, nearest entries, pairs, nodes and the next level's list. Called by
// every thread of a team (the loops are shared, the few serial steps run in single sections) or by
// one thread outside any parallel region. A failure is left in b.fail for the master thread. The
// team meets at six barriers per level, three more where the slabs are found through buckets:
// every value the threads share is written before one of them, and every step whose cost grows
// with the list is shared.
void build_level(Build& b, PArrayN<double, 5>& xyzmh) {
  Datums& D = datums;
  Parms& P = parms;
  int* inearnode = work.inearnode;
  int* cellstart = work.cellstart;  // first entry of each cell
  std::int8_t* role = work.role;
  CellEntry* entry = work.entry;
  // Taken by every thread before the level's last single section replaces them.
  const int* listlevel = b.list;
  int* next = b.next;
  const std::int16_t* bucket = work.bucket;
  std::int16_t* bucket_next = work.bucket_next;
  const int n = b.n;
  const int nodestart = b.inode;
  const int level = P.nlevel + 1;
  const int nt = omp_get_num_threads(), t = omp_get_thread_num();

  // Grid size: the integer cube root of the list length (every thread finds the same).
  const int g = grid_size(n);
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

  bool by_buckets = false;
  if (n > 0) {
    // Slabs of equal counts along each axis: their smallest and largest keys, the cuts between
    // them, and the entries in x order (each x slab a run of them) with their slabs along y and z.
    if (n >= treeimpl::bucket_select_min && !b.exact[0] && !b.exact[1] && !b.exact[2])
      by_buckets = select_by_buckets(b, xyzmh, g);
    if (!by_buckets) select_by_sorting(b, xyzmh, g);

    // Entries grouped by cell, within a cell from the highest list position down (the order in
    // which a chain of the cell, pushed in increasing list position, would be walked). Cell c
    // spans cellstart[c] .. cellstart[c+1]-1. An x slab holds a run of consecutive cells and the
    // entries at its sorted positions, so each slab is grouped on its own, in place.
#pragma omp for schedule(runtime)
    for (int c = 1; c <= g; ++c) {
      const long s0 = static_cast<long>(c - 1) * n / g + 1;
      const long s1 = static_cast<long>(c) * n / g;
      const long c0 = static_cast<long>(c - 1) * g * g;  // cells c0 + 1 .. c0 + g^2
      int* start = cellstart + c0 + 1;
      const int ncell = g * g;
      for (int k = 0; k < ncell; ++k) start[k] = 0;
      // The slab's entries in x order, copied aside, each given its cell.
      CellEntry* copy = work.slab_copy + static_cast<long>(t) * work.slab_stride;
      const long count = s1 - s0 + 1;
      std::copy(entry + s0 - 1, entry + s1, copy);
      for (long i = 0; i < count; ++i) {
        CellEntry& e = copy[i];
        const int k = slab_of_code(e.cell >> 16, e.y, slabhi[1], g) * g +
                      slab_of_code(e.cell & 0xffff, e.z, slabhi[2], g);
        e.cell = static_cast<int>(c0 + k + 1);
        ++start[k];
      }
      // Each cell's end, then its entries placed downward from there.
      int end = static_cast<int>(s0 - 1);
      for (int k = 0; k < ncell; ++k) start[k] = end += start[k];
      for (long i = 0; i < count; ++i) entry[--start[copy[i].cell - c0 - 1]] = copy[i];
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
  int lead = 0, kept = 0, kept_before = 0;
  // The list positions of the leaders of each thread's share, from the start of the share: in the
  // space of the cell entries beyond the node numbers of the pairs (the entries are searched again
  // only when no pair formed, and then no leader was written).
  int* leader_at = reinterpret_cast<int*>(entry) + n;
  const long search_unit = std::clamp<long>(n / (kUnitsPerThread * nt), kUnitMin, kUnit);
  for (int attempt = 0;; ++attempt) {
    const bool by_position = attempt == 1;
    // Taken cell by cell, so that one search finds the cells of the last in the cache; in units
    // of fewer entries on a short level, so that each thread still gets some tens of them.
#pragma omp for schedule(runtime)
    for (long u = 0; u < (n + search_unit - 1) / search_unit; ++u) {
      const long kend = std::min<long>(n, (u + 1) * search_unit);
      for (long k = u * search_unit; k < kend; ++k) {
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
      if (r == 1) leader_at[mine.first + nl++] = p;
      nk += r == 0;
    }
    b.counts[2 * t] = nl;
    b.counts[2 * t + 1] = nk;
#pragma omp barrier
    lead = kept = 0;
    for (int u = 0; u < nt; ++u) {
      if (u == t) kept_before = kept;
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
  // entries that found no partner, in order, then the new nodes. The nodes are shared among the
  // threads in runs of their numbers, not by their leaders' list positions: the leader of a pair is
  // the earlier of its two positions, so that leaders crowd the start of the list.
  // The number of the node each leader makes, at its list position (the cell entries are not read
  // again at this level).
  int* pair_node = reinterpret_cast<int*>(entry);
  const Share made = share_of(lead, t, nt);
  // The next level gets the buckets of its entries when it will look for its slabs through the
  // same splitters (every thread finds the same).
  const int n_next = kept + lead;
  const bool carry = by_buckets && n_next >= treeimpl::bucket_select_min &&
                     splitters_serve(work.nbucket, grid_size(n_next));
#pragma omp for schedule(runtime) nowait
  for (long u = 0; u < units(lead); ++u) {
    const int jend = static_cast<int>(std::min<long>(lead, (u + 1) * kUnit));
    // The thread w whose share holds the leader of node number nodestart + 1 + j, and the number
    // of leaders in the shares before w's.
    int w = 0, before = 0;
    for (int j = static_cast<int>(u * kUnit); j < jend; ++j) {
      while (j - before >= b.counts[2 * w]) before += b.counts[2 * w++];
      const int p = leader_at[share_of(n, w, nt).first + j - before];
      const int q = inearnode[p - 1];
      const int m = nodestart + 1 + j;
      make_node(m, listlevel[p - 1], listlevel[q - 1], level, b.ntot, xyzmh);
      pair_node[p - 1] = m;
      if (carry) carry_node(bucket, bucket_next, p, q, xyzmh.at(m), kept + j + 1);
    }
  }
  int k = kept_before;
  for (int p = mine.first + 1; p <= mine.last; ++p) {
    if (role[p - 1] != 0) continue;
    next[k++] = listlevel[p - 1];
    if (carry) carry_kept(bucket, bucket_next, p, k);
  }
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
    if (carry) std::swap(work.bucket, work.bucket_next);
    work.buckets_carried = carry;
  }
  // The followers' links, by the thread whose share holds the follower: the followers lie anywhere
  // in the list, and their links written by the leaders' threads would share cache lines with the
  // links those threads write. Nothing reads these links until the tree is laid out, and this
  // level's lists, pairs and node numbers stay as they are until the next level's cells.
  for (int q = mine.first + 1; q <= mine.last; ++q) {
    if (role[q - 1] != 2) continue;
    const int p = inearnode[q - 1];
    const int follower = listlevel[q - 1];
    D.sibling(follower) = listlevel[p - 1];
    D.parent(follower) = pair_node[p - 1];
  }
}

}  // namespace

bool treeimpl::level_slabs(const int* list, int n, int g, const PArrayN<double, 5>& xyzmh,
                           bool by_buckets, std::int16_t* const* slab, double* const* cut) {
  static Build b;
  const int nt = omp_get_num_threads();
#pragma omp single
  {
    b = Build{};
    b.list = const_cast<int*>(list);
    b.n = n;
    work.lay_out(n, nt, false);
    work.size_buckets(n, nt);
  }
  bool ok = by_buckets && select_by_buckets(b, xyzmh, g);
  if (!ok) select_by_sorting(b, xyzmh, g);
#pragma omp for schedule(static)
  for (int c = 1; c <= g; ++c) {
    const long s0 = static_cast<long>(c - 1) * n / g, s1 = static_cast<long>(c) * n / g;
    for (long s = s0; s < s1; ++s) {
      const CellEntry& e = work.entry[s];
      slab[0][e.p - 1] = static_cast<std::int16_t>(c - 1);
      slab[1][e.p - 1] = static_cast<std::int16_t>(slab_of_code(e.cell >> 16, e.y, slabhi[1], g));
      slab[2][e.p - 1] =
          static_cast<std::int16_t>(slab_of_code(e.cell & 0xffff, e.z, slabhi[2], g));
    }
  }
#pragma omp single
  {
    for (int a = 0; a < 3; ++a)
      for (int c = 1; c < g; ++c) cut[a][c - 1] = cuts[a][c];
    work.release();
  }
  return ok;
}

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

  // One team for the initialisation and the long levels; the short levels follow on this thread.
  const int team =
      std::max(1, std::min({omp_get_max_threads(), nlist / kEntriesPerThread, kMaxTeam}));
  // The walk records of the last tree become the build's scratch while their small pages do not
  // outnumber what the address translation keeps at hand; a longer list takes large pages of its
  // own, whose faults then cost less than the misses of the translation.
  const bool in_records = nlist <= kRecordsScratchMax;
  if (in_records) treeimpl::cache.records_out.store(true, std::memory_order_release);
  work.lay_out(nlist, team, in_records);
  int* listlevel = work.list[0];
  const int* listintree = D.listintree.data();
  float* h2frac = chem.h2frac.data();

  // The slots that may hold node values from earlier builds, then those this build may write.
  const long node_low = node_slots.low, node_high = node_slots.high;
  node_slots.low = std::min<long>(node_slots.low, ntot + 1L);
  node_slots.high = std::max<long>(node_slots.high, static_cast<long>(ntot) + nlist);

  Build b;
  b.ntot = ntot;
  b.list = listlevel;
  b.next = work.list[1];
  b.inode = ntot;
  b.n = nlist;
  b.counts.assign(2 * static_cast<std::size_t>(team), 0);
  prefer_large_pages(work.arena.data(), work.arena.bytes());
  work.size_buckets(nlist, team);
#pragma omp parallel if (nlist >= kTeamMin) num_threads(team)
  {
    // The scratch's pages (but those of the sorted keys, often little used), taken by the team
    // together: the large pages of the reservation, and those of the records' space not in
    // memory (given back since the last walk, or never taken), page by page.
    {
      std::byte* base = work.arena.data();
      const long npages = (work.used + kLargePage - 1) / kLargePage;
      std::byte* rec = reinterpret_cast<std::byte*>(treeimpl::cache.node.data());
      const long nrec = (work.used_records + kSmallPage - 1) / kSmallPage;
#pragma omp for schedule(static) nowait
      for (long pg = 0; pg < npages; ++pg) base[pg * kLargePage] = std::byte{0};
#pragma omp for schedule(static)
      for (long pg = 0; pg < nrec; ++pg) rec[pg * kSmallPage] = std::byte{0};
    }
    // Initialisation of the listed slots: mass flags, no links, no size.
#pragma omp for schedule(runtime)
    for (long u = 0; u < (nlist + kCheapUnit - 1) / kCheapUnit; ++u) {
      const long jend = std::min<long>(nlist, (u + 1) * kCheapUnit);
      for (long j = u * kCheapUnit + 1; j <= jend; ++j) {
        const int k = listintree[j - 1];
        listlevel[j - 1] = k;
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
    while (b.fail == 0 && b.n >= kLevelMin) build_level(b, xyzmh);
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
  // The cell entries are no longer needed: their space is the layout's scratch.
  treeimpl::index_tree(xyzmh, {work.below[0], work.below[1]}, work.layout);
  // The build's scratch is not needed until the next build: its pages are given back, and those
  // of the packed leaves it used until the leaves are packed again.
  work.release();
  if (work.used_leaves > 0) release_tree_leaves();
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
