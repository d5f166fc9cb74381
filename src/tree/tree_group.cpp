// Group walks: one walk of the tree for a group of nearby particles, with the results of a walk
// per particle for each of them.
//
// The walk of a particle climbs from its own leaf to the root, visiting the subtrees beside its
// path. For the members of a group below one subtree G, the part of that walk beyond G is the same
// sequence of subtrees for all of them; only which nodes each member opens differs. The group
// walks that part once, against a sphere holding every member: a node that every member surely
// opens is opened, one that no member opens is accepted by all, and any other node is recorded
// with the end of its subtree. Each member then takes its own walk inside G and replays the
// recorded sequence with its own tests, skipping the subtree of every recorded node it does not
// open. What a member meets, and the order in which it meets it, is therefore exactly what its own
// walk meets: the same neighbours, particles and nodes in the same order.
//
// "Surely" allows for rounding: the group's decisions use bounds that hold for every member with
// a relative margin of 1e-10, far beyond the rounding of the members' own tests.
//
// A member with gravity replays the record without following it node by node: it tests every
// recorded node at once (four at a time on the vector unit), and one pass over the results in
// record order finds the nodes it reaches. A recorded node is reached when no node before it that
// the member does not open holds it in its subtree, which a running maximum of the subtree ends of
// those nodes tells; the particles are reached by the same rule. The member accepts the nodes it
// reaches and does not open, and sweeps the particles it reaches, in record order: the order of
// its own walk.
//
// With gravity, nearby groups below one small subtree P (a run) also share the part of their
// walks beyond P: it is recorded once, against a sphere holding every member of the run, and each
// group records its walk from its own subtree up to P and then takes its own copy of the shared
// part, filtered by the group's own decisions, before its members replay both.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "sph/kernel.h"
#include "tree/column_lists.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

namespace treeimpl {
extern ColumnDensityFn column_density_fn;
bool check_every_hit = false;
int group_walk_vectors = 2;
extern ColumnsDueFn columns_due_fn;
}

namespace {

using namespace treeimpl;

constexpr double kMargin = 1.0e-10;
constexpr double kHigh2 = (1 + kMargin) * (1 + kMargin);
constexpr double kLow2 = (1 - kMargin) * (1 - kMargin);
const char* const kStackMessage = "ERROR: stack too small in treef!";

// Groups whose members lie below one node of at most kSharedWalkMax tree particles may walk the
// part beyond that node as one: the run's shared part of the record then starts at entry and
// particle kSharedBase, after the group's own part (the walk inside the node, which meets fewer
// than kSharedWalkMax nodes and particles).
constexpr int kSharedWalkMax = 64;
constexpr int kSharedBase = kSharedWalkMax;

// The widest vector forms of the replays and sums that the processor has (0 none, 1 AVX2, 2
// AVX-512), unless tests ask for narrower ones.
int processor_vectors() {
  static const int level = __builtin_cpu_supports("avx512f") ? 2 : vector_sums_available() ? 1 : 0;
  return level;
}
int vector_level() { return std::min(group_walk_vectors, processor_vectors()); }
bool vectors() { return vector_level() >= 1; }

// One walker of a group: its slot, position and base radius (radkern h for treef's walk, the
// candidate radius otherwise).
struct Member {
  int i;
  double x, y, z, b;
};

struct Params {
  bool candidates;  // the candidate walk (no gravity, no iscurrent rule)
  bool gravity;     // the opening tolerance applies and the gravity lists are kept
  double radkern, tol2;
  bool columns = false;  // with gravity: the values of the column sum are kept beside the lists
  int itime = 0;         // with columns: the time at which a member's columns may be due
};

// Whether member i's columns are summed after its walk: a gas particle whose columns are due.
bool columns_due(const Params& par, int i) {
  return par.columns && is_gas(phase.iphase(i)) &&
         (columns_due_fn == nullptr || columns_due_fn(i, par.itime));
}

// ---- the recorded walk of a group ------------------------------------------------------------

// The particles of a group's recorded walk, one column per value. `reach` is what the neighbour
// test compares with the member's own radius: radkern h, 0 when only the member's sphere counts
// (a particle being updated, in treef's walk), or NaN for a particle that no member can have as a
// neighbour (it then fails the test max(b, reach)^2 > d^2 whatever b is, and is only a source of
// gravity). `owner` is the number of node entries recorded before the particle.
struct RecordParticles {
  double *x = nullptr, *y = nullptr, *z = nullptr, *reach = nullptr, *m = nullptr;
  int* slot = nullptr;
  int* flags = nullptr;  // LeafRecord flags
  int* owner = nullptr;
};

// The nodes of a group's recorded walk in walk order, one column per value, and what a member's
// replay works out from them. A node that some member may open (kSeqTest) holds the record
// positions nnext and particles pend at which its subtree ends; a node that every member accepts
// (kSeqClosed) and an entry at which every member that reaches it overflows its stack
// (kSeqOverflow, the stack's entries in `ref`) have an empty subtree. `pfirst` is the number of
// particles recorded before the entry.
//
// The columns of a member's node test: centre, radkern h and size, and the size squared of the
// tolerance test. A node every member accepts has NaN for radkern h and the size squared, so that
// both tests fail; an overflow entry has an infinite radkern h, so that it is always opened (and
// never accepted).
struct GroupRecord {
  double *x = nullptr, *y = nullptr, *z = nullptr, *rkh = nullptr, *size = nullptr,
         *size2 = nullptr;
  // With gravity, what the sums read of each node; a member's own walk inside its group's subtree
  // puts the nodes it accepts after the record's entries.
  NodeSource* src = nullptr;
  int* ref = nullptr;  // the node's number (the stack's entries for an overflow)
  int *pfirst = nullptr, *pend = nullptr, *nnext = nullptr;
  int* srcpos = nullptr;  // where the entry's node lies in `src`
  std::uint8_t* kind = nullptr;
  RecordParticles part;
  // A group's copy of a run's shared part: the position in the copy of each entry and particle
  // of the shared part; the shared entries and particles kept, in order; whether each shared
  // entry becomes one that every member accepts; the largest particle end of the subtrees left
  // out among the shared entries before each.
  int *remap_k = nullptr, *remap_p = nullptr, *kept_k = nullptr, *kept_p = nullptr;
  std::uint8_t* closes = nullptr;
  int* skip_shared = nullptr;
  // A member's replay: the largest particle end of the subtrees it skips among the first k
  // entries, at k; the positions in `src` of the nodes it accepts, in walk order (with room for a
  // vector's writes); the record positions of the particles it sums directly.
  int* skip_end = nullptr;
  int* accepted = nullptr;
  int* sources = nullptr;
  long capacity = 0;
};

// The record of the calling thread: reserved address space that costs nothing until a walk
// touches it. The columns are read side by side, entry k of each at once; each starts at its own
// offset from the 2 MB alignment of large reservations, so that entry k of different columns
// falls in different cache sets.
class RecordStorage {
 public:
  GroupRecord r;

  void release() {
    for (int c = 0; c < ncolumns_; ++c) release_zeroed(column_[c].base, column_[c].bytes);
    ncolumns_ = 0;
    r = GroupRecord{};
  }
  void reserve() {
    release();
    const long n = idim;
    for (double** p : {&r.x, &r.y, &r.z, &r.rkh, &r.size, &r.size2}) *p = take<double>(n);
    r.src = take<NodeSource>(n);
    for (int** p : {&r.ref, &r.pfirst, &r.pend, &r.nnext, &r.srcpos, &r.remap_k, &r.remap_p,
                    &r.kept_k, &r.kept_p, &r.skip_shared})
      *p = take<int>(n);
    r.kind = take<std::uint8_t>(n);
    r.closes = take<std::uint8_t>(n);
    RecordParticles& q = r.part;
    for (double** p : {&q.x, &q.y, &q.z, &q.reach, &q.m}) *p = take<double>(n);
    for (int** p : {&q.slot, &q.flags, &q.owner, &r.skip_end, &r.accepted, &r.sources})
      *p = take<int>(n);
    r.capacity = n;
  }
  ~RecordStorage() { release(); }

 private:
  static constexpr int kMaxColumns = 32;
  // Offset of column c: c 71 cache lines, distinct cache sets in every 4 kB and 64 kB.
  static constexpr std::size_t kStagger = 71 * 64;
  struct Column {
    void* base;
    std::size_t bytes;
  };
  Column column_[kMaxColumns] = {};
  int ncolumns_ = 0;

  // A column for a capacity of n: the parts of a record and a group's copy of a run's shared part
  // hold at most 2 n + 2 kSharedBase entries, and room is left for a vector's reads and writes
  // past the end.
  template <class T>
  T* take(long n) {
    const std::size_t offset = ncolumns_ * kStagger;
    const std::size_t bytes =
        static_cast<std::size_t>(2 * n + 2 * kSharedBase + 1) * sizeof(T) + 64 + offset;
    void* base = reserve_zeroed(bytes);
    column_[ncolumns_++] = {base, bytes};
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
  }
};

thread_local RecordStorage record_storage;

GroupRecord& group_record() {
  RecordStorage& s = record_storage;
  if (s.r.capacity != idim) s.reserve();
  return s.r;
}

// A member's test of recorded entry k: it opens the node when the node's reach max(b, radkern h)
// + size covers it or, with gravity, when size^2 > tol^2 d^2 (the test of treef).
inline bool opens(const GroupRecord& r, int k, double xi, double yi, double zi, double b,
                  double tol2, bool gravity) {
  const double dx = r.x[k] - xi, dy = r.y[k] - yi, dz = r.z[k] - zi;
  const double d2 = dx * dx + dy * dy + dz * dz;
  const double rkh = r.rkh[k];
  const double reach = (b > rkh ? b : rkh) + r.size[k];
  if (reach * reach > d2) return true;
  return gravity && r.size2[k] > tol2 * d2;
}

// The gravity replay's pass over entries k0 .. nseq-1 of the record: each entry tested, and
// reached when the largest subtree end (`seq_end`) of the entries before it that the member does
// not open lies at or before it; the `src` positions of the entries reached and not opened go to
// accepted[nacc ..], and the largest particle end of the subtrees skipped among entries k0 .. k
// to skip_end[k + 1].
struct ScanState {
  int seq_end = 0, part_end = 0, nacc = 0;
};
void scan_scalar(const GroupRecord& r, int k0, int nseq, double xi, double yi, double zi,
                 double b, double tol2, ScanState& st) {
  int seq_end = st.seq_end, part_end = st.part_end, nacc = st.nacc;
  for (int k = k0; k < nseq; ++k) {
    const int o = opens(r, k, xi, yi, zi, b, tol2, true);
    r.accepted[nacc] = r.srcpos[k];
    nacc += (seq_end <= k) & (o ^ 1);
    const int sn = o ? 0 : r.nnext[k];
    const int sp = o ? 0 : r.pend[k];
    seq_end = seq_end > sn ? seq_end : sn;
    part_end = part_end > sp ? part_end : sp;
    r.skip_end[k + 1] = part_end;
  }
  st = {seq_end, part_end, nacc};
}

// For each 8-bit mask, the lanes of its set bits, lowest first, one to a byte.
constexpr std::array<std::uint64_t, 256> compress_lanes() {
  std::array<std::uint64_t, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int l = 0; l < 8; ++l)
      if (m & (1 << l)) t[m] |= static_cast<std::uint64_t>(l) << (8 * n++);
  }
  return t;
}
alignas(64) constexpr std::array<std::uint64_t, 256> kCompressLanes = compress_lanes();

// The open bits of entries k .. k+3: the operations of `opens` in the same order (no fused
// multiply-adds; max_pd(b, r) is b > r ? b : r, NaN included), so that they decide exactly as the
// scalar tests do.
// The columns of the node tests, copied out of the record so that the compiler knows the vector
// stores of a scan leave them alone.
struct TestColumns {
  const double *x, *y, *z, *rkh, *size, *size2;
};

__attribute__((target("avx2"))) inline unsigned open_bits4(const TestColumns& c, int k, __m256d vx,
                                                           __m256d vy, __m256d vz, __m256d vb,
                                                           __m256d vt) {
  const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(c.x + k), vx);
  const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(c.y + k), vy);
  const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(c.z + k), vz);
  const __m256d d2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                                   _mm256_mul_pd(dz, dz));
  const __m256d reach =
      _mm256_add_pd(_mm256_max_pd(vb, _mm256_loadu_pd(c.rkh + k)), _mm256_loadu_pd(c.size + k));
  const __m256d near = _mm256_cmp_pd(_mm256_mul_pd(reach, reach), d2, _CMP_GT_OQ);
  const __m256d wide =
      _mm256_cmp_pd(_mm256_loadu_pd(c.size2 + k), _mm256_mul_pd(vt, d2), _CMP_GT_OQ);
  return static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(near, wide)));
}

// Running maximum over the eight lanes of v (whose values are not negative).
__attribute__((target("avx2"))) inline __m256i prefix_max8(__m256i v) {
  v = _mm256_max_epi32(v, _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)));
  v = _mm256_max_epi32(v, _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5)));
  return _mm256_max_epi32(v, _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3)));
}

// The same pass eight entries at a time: the running maxima by lanes (only the largest of the
// eight carried to the next eight), the accepted positions packed by a table of lanes.
__attribute__((target("avx2"))) void scan_avx2(const GroupRecord& r, int k0, int nseq,
                                               double xi, double yi, double zi, double b,
                                               double tol2, ScanState& st) {
  const TestColumns c{r.x, r.y, r.z, r.rkh, r.size, r.size2};
  const int* const nnext = r.nnext;
  const int* const pend = r.pend;
  const int* const srcpos = r.srcpos;
  int* const skip_end = r.skip_end;
  int* const accepted = r.accepted;
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  const __m256d vb = _mm256_set1_pd(b), vt = _mm256_set1_pd(tol2);
  const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i up1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i last = _mm256_set1_epi32(7);
  __m256i seq_end = _mm256_set1_epi32(st.seq_end), part_end = _mm256_set1_epi32(st.part_end);
  __m256i index = _mm256_add_epi32(_mm256_set1_epi32(k0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  int nacc = st.nacc, k = k0;
  for (; k + 8 <= nseq; k += 8) {
    const unsigned bits =
        open_bits4(c, k, vx, vy, vz, vb, vt) | (open_bits4(c, k + 4, vx, vy, vz, vb, vt) << 4);
    const __m256i open =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lane_bit),
                           lane_bit);
    const __m256i sn = prefix_max8(_mm256_andnot_si256(
        open, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(nnext + k))));
    const __m256i sp = prefix_max8(_mm256_andnot_si256(
        open, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pend + k))));
    const __m256i ps = _mm256_max_epi32(sn, seq_end);
    const __m256i pp = _mm256_max_epi32(sp, part_end);
    // The end before each entry: the running maximum one lane down, the carry in lane 0.
    const __m256i before = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(ps, up1), seq_end, 1);
    const __m256i skipped = _mm256_or_si256(_mm256_cmpgt_epi32(before, index), open);
    const unsigned take =
        ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(skipped))) & 0xffu;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(skip_end + k + 1), pp);
    const __m256i lanes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(&kCompressLanes[take])));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(accepted + nacc),
        _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcpos + k)), lanes));
    nacc += __builtin_popcount(take);
    seq_end = _mm256_max_epi32(seq_end, _mm256_permutevar8x32_epi32(sn, last));
    part_end = _mm256_max_epi32(part_end, _mm256_permutevar8x32_epi32(sp, last));
    index = _mm256_add_epi32(index, _mm256_set1_epi32(8));
  }
  st = {_mm256_cvtsi256_si32(seq_end), _mm256_cvtsi256_si32(part_end), nacc};
  scan_scalar(r, k, nseq, xi, yi, zi, b, tol2, st);
}

// (GCC 12 takes the undefined inputs of the unmasked 512-bit intrinsics for uninitialised values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The open bits of entries k .. k+7: the operations of `opens` in the same order.
__attribute__((target("avx512f"))) inline unsigned open_bits8(const TestColumns& c, int k,
                                                              __m512d vx, __m512d vy, __m512d vz,
                                                              __m512d vb, __m512d vt) {
  const __m512d dx = _mm512_sub_pd(_mm512_loadu_pd(c.x + k), vx);
  const __m512d dy = _mm512_sub_pd(_mm512_loadu_pd(c.y + k), vy);
  const __m512d dz = _mm512_sub_pd(_mm512_loadu_pd(c.z + k), vz);
  const __m512d d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)),
                                   _mm512_mul_pd(dz, dz));
  const __m512d reach =
      _mm512_add_pd(_mm512_max_pd(vb, _mm512_loadu_pd(c.rkh + k)), _mm512_loadu_pd(c.size + k));
  return static_cast<unsigned>(
      _mm512_cmp_pd_mask(_mm512_mul_pd(reach, reach), d2, _CMP_GT_OQ) |
      _mm512_cmp_pd_mask(_mm512_loadu_pd(c.size2 + k), _mm512_mul_pd(vt, d2), _CMP_GT_OQ));
}

// Running maximum over the sixteen lanes of v (whose values are not negative).
__attribute__((target("avx512f"))) inline __m512i prefix_max16(__m512i v) {
  const __m512i zero = _mm512_setzero_si512();
  v = _mm512_max_epi32(v, _mm512_alignr_epi32(v, zero, 15));
  v = _mm512_max_epi32(v, _mm512_alignr_epi32(v, zero, 14));
  v = _mm512_max_epi32(v, _mm512_alignr_epi32(v, zero, 12));
  return _mm512_max_epi32(v, _mm512_alignr_epi32(v, zero, 8));
}

// The same pass sixteen entries at a time on 512-bit vectors, the open bits and the accepted
// positions as masks.
__attribute__((target("avx512f"))) void scan_avx512(const GroupRecord& r, int k0, int nseq,
                                                    double xi, double yi, double zi, double b,
                                                    double tol2, ScanState& st) {
  const TestColumns c{r.x, r.y, r.z, r.rkh, r.size, r.size2};
  const int* const nnext = r.nnext;
  const int* const pend = r.pend;
  const int* const srcpos = r.srcpos;
  int* const skip_end = r.skip_end;
  int* const accepted = r.accepted;
  const __m512d vx = _mm512_set1_pd(xi), vy = _mm512_set1_pd(yi), vz = _mm512_set1_pd(zi);
  const __m512d vb = _mm512_set1_pd(b), vt = _mm512_set1_pd(tol2);
  const __m512i last = _mm512_set1_epi32(15);
  __m512i seq_end = _mm512_set1_epi32(st.seq_end), part_end = _mm512_set1_epi32(st.part_end);
  __m512i index = _mm512_add_epi32(_mm512_set1_epi32(k0),
                                   _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                     13, 14, 15));
  int nacc = st.nacc, k = k0;
  for (; k + 16 <= nseq; k += 16) {
    const __mmask16 open = static_cast<__mmask16>(open_bits8(c, k, vx, vy, vz, vb, vt) |
                                                  (open_bits8(c, k + 8, vx, vy, vz, vb, vt) << 8));
    const __m512i sn = prefix_max16(_mm512_maskz_loadu_epi32(static_cast<__mmask16>(~open), nnext + k));
    const __m512i sp = prefix_max16(_mm512_maskz_loadu_epi32(static_cast<__mmask16>(~open), pend + k));
    const __m512i ps = _mm512_max_epi32(sn, seq_end);
    const __m512i pp = _mm512_max_epi32(sp, part_end);
    // The end before each entry: the running maximum one lane down, the carry in lane 0.
    const __m512i before = _mm512_alignr_epi32(ps, seq_end, 15);
    const __mmask16 take =
        static_cast<__mmask16>(~(_mm512_cmpgt_epi32_mask(before, index) | open));
    _mm512_storeu_si512(skip_end + k + 1, pp);
    _mm512_storeu_si512(accepted + nacc,
                        _mm512_maskz_compress_epi32(take, _mm512_loadu_si512(srcpos + k)));
    nacc += __builtin_popcount(static_cast<unsigned>(take));
    seq_end = _mm512_max_epi32(seq_end, _mm512_permutexvar_epi32(last, sn));
    part_end = _mm512_max_epi32(part_end, _mm512_permutexvar_epi32(last, sp));
    index = _mm512_add_epi32(index, _mm512_set1_epi32(16));
  }
  st = {_mm512_cvtsi512_si32(seq_end), _mm512_cvtsi512_si32(part_end), nacc};
  scan_scalar(r, k, nseq, xi, yi, zi, b, tol2, st);
}

#pragma GCC diagnostic pop

// Where a sweep of recorded particles puts them: neighbours to `neigh`, and with gravity the
// record positions of the other particles reached, the sources, to `sources`.
struct SweepOut {
  int* neigh;
  int nneigh;
  int* sources;
  int nsources;
};

// Particles k .. k+3 of a sweep, with bit j of `hits` set where particle k+j passes the member's
// neighbour test and of `reached` where the member reaches it: neighbours and sources each to
// their list in walk order.
inline void take_particles(const RecordParticles& q, int k, unsigned hits, unsigned reached,
                           SweepOut& o) {
  unsigned nb = hits & reached;
  while (nb) {
    o.neigh[o.nneigh++] = q.slot[k + __builtin_ctz(nb)];
    nb &= nb - 1;
  }
  unsigned src = reached & ~hits;
  while (src) {
    o.sources[o.nsources++] = k + __builtin_ctz(src);
    src &= src - 1;
  }
}

// The member's neighbour test max(b, reach)^2 > d^2 on particles p0 .. p1-1, each reached when
// the largest particle end of the subtrees it skips among the entries recorded before the
// particle lies at or before it.
void sweep_scalar(const RecordParticles& q, const GroupRecord& r, int p0, int p1, double xi,
                  double yi, double zi, double b, SweepOut& o) {
  for (int k = p0; k < p1; k += 4) {
    const int l = std::min(4, p1 - k);
    unsigned hits = 0, reached = 0;
    for (int j = 0; j < l; ++j) {
      const int p = k + j;
      const double dx = q.x[p] - xi, dy = q.y[p] - yi, dz = q.z[p] - zi;
      const double d2 = dx * dx + dy * dy + dz * dz;
      const double rr = q.reach[p];
      const double reach = b > rr ? b : rr;
      hits |= static_cast<unsigned>(reach * reach > d2) << j;
      reached |= static_cast<unsigned>(r.skip_end[q.owner[p]] <= p) << j;
    }
    take_particles(q, k, hits, reached, o);
  }
}

// The squared distances d2 of recorded particles k .. k+3 from a member at (vx, vy, vz) and their
// reach max(b, reach) (max_pd(b, r) is b > r ? b : r, NaN included), with the operations of the
// scalar test in the same order (no fused multiply-adds), so that the vector tests decide exactly
// as the scalar ones.
struct Lanes {
  __m256d d2, reach;
};
__attribute__((target("avx2"))) inline Lanes lanes_at(const RecordParticles& q, int k, __m256d vx,
                                                      __m256d vy, __m256d vz, __m256d vb) {
  const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(q.x + k), vx);
  const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(q.y + k), vy);
  const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(q.z + k), vz);
  return {_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                        _mm256_mul_pd(dz, dz)),
          _mm256_max_pd(vb, _mm256_loadu_pd(q.reach + k))};
}

// For each 4-bit mask, the byte shuffle that packs the 32-bit lanes of its set bits, lowest
// first.
struct alignas(16) PackLanes {
  std::uint8_t b[16];
};
constexpr std::array<PackLanes, 16> pack_lanes4() {
  std::array<PackLanes, 16> t{};
  for (int m = 0; m < 16; ++m) {
    int n = 0;
    for (int l = 0; l < 4; ++l)
      if (m & (1 << l)) {
        for (int c = 0; c < 4; ++c) t[m].b[4 * n + c] = static_cast<std::uint8_t>(4 * l + c);
        ++n;
      }
    for (int c = 4 * n; c < 16; ++c) t[m].b[c] = 0x80;
  }
  return t;
}
constexpr std::array<PackLanes, 16> kPackLanes4 = pack_lanes4();

// The same sweep four particles at a time, the neighbours' slots and the sources' positions of
// each four packed by a table of lanes (while the neighbour list has room for four more).
__attribute__((target("avx2"))) void sweep_avx2(const RecordParticles& q, const GroupRecord& r,
                                                int p0, int p1, double xi, double yi, double zi,
                                                double b, SweepOut& o) {
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  const __m256d vb = _mm256_set1_pd(b);
  const int* const owner = q.owner;
  const int* const skip_end = r.skip_end;
  const int* const slot = q.slot;
  int* const neigh = o.neigh;
  int* const sources = o.sources;
  int nneigh = o.nneigh, nsources = o.nsources;
  const long room = idim - 4;
  __m128i index = _mm_setr_epi32(p0, p0 + 1, p0 + 2, p0 + 3);
  const __m128i four = _mm_set1_epi32(4);
  int k = p0;
  for (; k + 4 <= p1 && nneigh <= room; k += 4) {
    const Lanes v = lanes_at(q, k, vx, vy, vz, vb);
    const unsigned hits = static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_mul_pd(v.reach, v.reach), v.d2, _CMP_GT_OQ)));
    const __m128i ends = _mm_i32gather_epi32(
        skip_end, _mm_loadu_si128(reinterpret_cast<const __m128i*>(owner + k)), 4);
    const unsigned reached = ~static_cast<unsigned>(_mm_movemask_ps(
                                 _mm_castsi128_ps(_mm_cmpgt_epi32(ends, index)))) & 0xfu;
    const unsigned nb = hits & reached, src = reached & ~hits;
    const __m128i slots = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slot + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(neigh + nneigh),
                     _mm_shuffle_epi8(slots, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                 kPackLanes4[nb].b))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sources + nsources),
                     _mm_shuffle_epi8(index, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                 kPackLanes4[src].b))));
    nneigh += __builtin_popcount(nb);
    nsources += __builtin_popcount(src);
    index = _mm_add_epi32(index, four);
  }
  o.nneigh = nneigh;
  o.nsources = nsources;
  sweep_scalar(q, r, k, p1, xi, yi, zi, b, o);
}

void sweep_particles(const RecordParticles& q, const GroupRecord& r, int p0, int p1, double xi,
                     double yi, double zi, double b, SweepOut& o) {
  if (vectors())
    sweep_avx2(q, r, p0, p1, xi, yi, zi, b, o);
  else
    sweep_scalar(q, r, p0, p1, xi, yi, zi, b, o);
}

// A walk without gravity reaches a particle when the member opens every recorded node above it;
// a member that has the particle as a neighbour opens each of those nodes anyway, up to rounding:
// the node holds the particle within its size and its h is the largest below, so its test passes
// by at least the particle's own margin, reach - d. A hit whose margin is larger than `slack`
// (bounding the rounding of the tests, of the node sizes and of the node centres) is therefore a
// neighbour without looking at the nodes; a hit within it asks `reached(k)`, which runs the node
// tests themselves. With reach >= d, reach^2 - d^2 > 2 reach slack implies reach - d > slack.
struct NeighbourSweep {
  int* neigh;
  int nneigh;
  double slack2;  // 2 slack; infinity sends every hit to `reached`
};

template <class Reached>
inline void take_hits(const RecordParticles& q, int k, int hits, int sure, NeighbourSweep& o,
                      Reached& reached) {
  if ((hits & ~sure) == 0) {
    for (int l = 0; l < 4; ++l) {
      o.neigh[o.nneigh] = q.slot[k + l];
      o.nneigh += (hits >> l) & 1;
    }
    return;
  }
  for (int l = 0; l < 4; ++l)
    if (((hits >> l) & 1) && (((sure >> l) & 1) || reached(k + l))) o.neigh[o.nneigh++] = q.slot[k + l];
}

// The neighbour test max(b, reach)^2 > d^2 of a member at (xi, yi, zi) on particles p0 .. p1-1,
// hits to o.neigh in walk order.
template <class Reached>
void sweep_neighbours_scalar(const RecordParticles& q, int p0, int p1, double xi, double yi,
                             double zi, double b, NeighbourSweep& o, Reached& reached) {
  for (int k = p0; k < p1; ++k) {
    const double dx = q.x[k] - xi, dy = q.y[k] - yi, dz = q.z[k] - zi;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double r = q.reach[k];
    const double reach = b > r ? b : r;
    const double r2 = reach * reach;
    if (!(r2 > d2)) continue;
    if (r2 - d2 > reach * o.slack2 || reached(k)) o.neigh[o.nneigh++] = q.slot[k];
  }
}

// The same four particles at a time, with the same operations in the same order.
template <class Reached>
__attribute__((target("avx2"))) void sweep_neighbours_avx2(const RecordParticles& q, int p0, int p1,
                                                           double xi, double yi, double zi,
                                                           double b, NeighbourSweep& o,
                                                           Reached& reached) {
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  const __m256d vb = _mm256_set1_pd(b), vs = _mm256_set1_pd(o.slack2);
  int k = p0;
  for (; k + 4 <= p1; k += 4) {
    const Lanes v = lanes_at(q, k, vx, vy, vz, vb);
    const __m256d r2 = _mm256_mul_pd(v.reach, v.reach);
    const int hits = _mm256_movemask_pd(_mm256_cmp_pd(r2, v.d2, _CMP_GT_OQ));
    if (hits == 0) continue;
    const int sure = _mm256_movemask_pd(
        _mm256_cmp_pd(_mm256_sub_pd(r2, v.d2), _mm256_mul_pd(v.reach, vs), _CMP_GT_OQ));
    take_hits(q, k, hits, sure, o, reached);
  }
  sweep_neighbours_scalar(q, k, p1, xi, yi, zi, b, o, reached);
}

// A group's sphere as its decisions use it: a member lies within radius r1 of the centre, and its
// base radius lies between bmin and bmax; tol is the opening tolerance.
struct Sphere {
  double cx, cy, cz, r1, bmin, bmax, tol;
};

// The group's decisions on entries k .. k+3 of a run's shared part, for the entries some member
// of the run may open (bit set in `test`): bits of those that every member of the group opens and
// of those that none opens, by the bounds of GroupWalk::decide with the gravity tolerance.
struct Decisions4 {
  unsigned open, closed;
};
// A reach r beyond the farthest member: r - r1 > 0 and (r - r1)^2 > high, dc^2 (1 + margin)^2.
__attribute__((target("avx2"))) inline __m256d beyond_farthest4(__m256d reach, __m256d r1,
                                                                __m256d high) {
  const __m256d a = _mm256_sub_pd(reach, r1);
  return _mm256_and_pd(_mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_GT_OQ),
                       _mm256_cmp_pd(_mm256_mul_pd(a, a), high, _CMP_GT_OQ));
}
__attribute__((target("avx2"))) inline Decisions4 decide4(const GroupRecord& r, int k,
                                                          const Sphere& g, unsigned test) {
  const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(r.x + k), _mm256_set1_pd(g.cx));
  const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(r.y + k), _mm256_set1_pd(g.cy));
  const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(r.z + k), _mm256_set1_pd(g.cz));
  const __m256d dc2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                                    _mm256_mul_pd(dz, dz));
  const __m256d rkh = _mm256_loadu_pd(r.rkh + k), size = _mm256_loadu_pd(r.size + k);
  const __m256d r1 = _mm256_set1_pd(g.r1);
  const __m256d high = _mm256_mul_pd(dc2, _mm256_set1_pd(kHigh2));
  const __m256d reach_lo = _mm256_add_pd(_mm256_max_pd(_mm256_set1_pd(g.bmin), rkh), size);
  const __m256d open_reach = _mm256_div_pd(size, _mm256_set1_pd(g.tol));
  const __m256d open =
      _mm256_or_pd(beyond_farthest4(reach_lo, r1, high), beyond_farthest4(open_reach, r1, high));
  const __m256d reach_hi = _mm256_add_pd(_mm256_max_pd(_mm256_set1_pd(g.bmax), rkh), size);
  const __m256d a = _mm256_add_pd(_mm256_max_pd(reach_hi, open_reach), r1);
  const __m256d closed =
      _mm256_cmp_pd(_mm256_mul_pd(dc2, _mm256_set1_pd(kLow2)), _mm256_mul_pd(a, a), _CMP_GT_OQ);
  const unsigned o = static_cast<unsigned>(_mm256_movemask_pd(open)) & test;
  return {o, static_cast<unsigned>(_mm256_movemask_pd(closed)) & test & ~o};
}

// Running sum over the eight lanes of v.
__attribute__((target("avx2"))) inline __m256i prefix_sum8(__m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  v = _mm256_add_epi32(v, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(
                                                 v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)),
                                             zero, 0x01));
  v = _mm256_add_epi32(v, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(
                                                 v, _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5)),
                                             zero, 0x03));
  return _mm256_add_epi32(v, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(
                                                    v, _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3)),
                                                zero, 0x0f));
}

// Which shared entries [k0, k1) a group keeps, eight at a time: an entry is left out when the
// group opens it for every member or when it lies in the subtree of an entry the group accepts
// for every member (a running maximum of those subtrees' ends, as in a member's scan). Writes the
// copy's position of every entry to remap_k (the entries kept before it, from `ok` on), the kept
// entries to kept_k, whether each becomes accepted by all to `closes`, and the largest particle
// end of the subtrees left out among the entries up to k to skip_shared[k + 1]. Returns the
// number kept; the entries from the returned `done` on are left to the scalar pass.
struct FilterState {
  int seq_end = 0, part_end = 0, nkept = 0, done = 0;
};
__attribute__((target("avx2"))) void filter_shared_avx2(const GroupRecord& r, int k0, int k1,
                                                        int ok, const Sphere& g,
                                                        FilterState& st) {
  const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i up1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i last = _mm256_set1_epi32(7);
  __m256i seq_end = _mm256_set1_epi32(st.seq_end), part_end = _mm256_set1_epi32(st.part_end);
  __m256i index = _mm256_add_epi32(_mm256_set1_epi32(k0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  int nkept = st.nkept, k = k0;
  for (; k + 8 <= k1; k += 8) {
    const unsigned test = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.kind + k)),
                              _mm_set1_epi8(kSeqTest)))) & 0xffu;
    const Decisions4 lo = decide4(r, k, g, test & 0xfu), hi = decide4(r, k + 4, g, test >> 4);
    const unsigned open = lo.open | (hi.open << 4), closed = lo.closed | (hi.closed << 4);
    const __m256i cmask = _mm256_cmpeq_epi32(
        _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(closed)), lane_bit), lane_bit);
    const __m256i sn = prefix_max8(_mm256_and_si256(
        cmask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.nnext + k))));
    const __m256i sp = prefix_max8(_mm256_and_si256(
        cmask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.pend + k))));
    const __m256i ps = _mm256_max_epi32(sn, seq_end);
    const __m256i pp = _mm256_max_epi32(sp, part_end);
    const __m256i before = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(ps, up1), seq_end, 1);
    const unsigned inside = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(before, index))));
    const unsigned keep = ~(inside | open) & 0xffu;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.skip_shared + k + 1), pp);
    // Positions in the copy: the entries kept before each.
    const __m256i kbits = _mm256_cmpeq_epi32(
        _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(keep)), lane_bit), lane_bit);
    const __m256i counts = prefix_sum8(_mm256_srli_epi32(kbits, 31));
    const __m256i excl = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(counts, up1),
                                            _mm256_setzero_si256(), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.remap_k + k),
                        _mm256_add_epi32(excl, _mm256_set1_epi32(ok + nkept)));
    const __m256i lanes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(&kCompressLanes[keep])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.kept_k + nkept),
                        _mm256_permutevar8x32_epi32(index, lanes));
    const std::uint64_t cbytes = (static_cast<std::uint64_t>(closed & 0xfu) * 0x00204081u &
                                  0x01010101u) |
                                 (static_cast<std::uint64_t>(closed >> 4) * 0x00204081u &
                                  0x01010101u) << 32;
    std::memcpy(r.closes + k, &cbytes, 8);
    nkept += __builtin_popcount(keep);
    seq_end = _mm256_max_epi32(seq_end, _mm256_permutevar8x32_epi32(sn, last));
    part_end = _mm256_max_epi32(part_end, _mm256_permutevar8x32_epi32(sp, last));
    index = _mm256_add_epi32(index, _mm256_set1_epi32(8));
  }
  st = {_mm256_cvtsi256_si32(seq_end), _mm256_cvtsi256_si32(part_end), nkept, k};
}

// Which shared particles [p0, p1) a group keeps, four at a time: those outside the subtrees left
// out (the largest particle end of those subtrees among the entries recorded before a particle
// lies at or before it). Writes the copy's position of every particle to remap_p (from op on) and
// the kept particles to kept_p; returns the number kept, the particles from `done` on left to the
// scalar pass.
__attribute__((target("avx2"))) int keep_particles_avx2(const GroupRecord& r, int p0, int p1,
                                                        int op, int& done) {
  const RecordParticles& q = r.part;
  __m128i index = _mm_setr_epi32(p0, p0 + 1, p0 + 2, p0 + 3);
  int nkept = 0, p = p0;
  for (; p + 4 <= p1; p += 4) {
    const __m128i ends = _mm_i32gather_epi32(
        r.skip_shared, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.owner + p)), 4);
    const __m128i out = _mm_cmpgt_epi32(ends, index);
    const unsigned keep =
        ~static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(out))) & 0xfu;
    // Positions in the copy: the particles kept before each.
    __m128i c = _mm_andnot_si128(out, _mm_set1_epi32(1));
    c = _mm_add_epi32(c, _mm_slli_si128(c, 4));
    c = _mm_add_epi32(c, _mm_slli_si128(c, 8));
    const __m128i excl = _mm_slli_si128(c, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.remap_p + p),
                     _mm_add_epi32(excl, _mm_set1_epi32(op + nkept)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.kept_p + nkept),
                     _mm_shuffle_epi8(index, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                 kPackLanes4[keep].b))));
    nkept += __builtin_popcount(keep);
    index = _mm_add_epi32(index, _mm_set1_epi32(4));
  }
  done = p;
  return nkept;
}

class GroupWalk {
 public:
  GroupWalk(const Params& par, WalkWork& w, const PArrayN<double, 5>& xyzmh)
      : par_(par),
        w_(w),
        rec_(group_record()),
        xyzmh_(xyzmh),
        columns_(par.columns ? &column_lists() : nullptr),
        col_(nullptr),
        nodes_(cache.node.data()),
        tree_(TreeMoments::of_tree()),
        leaf_(cache.leaf.data()),
        h2frac_(chem.h2frac.data()),
        tol_(std::sqrt(par.tol2)) {}

  // The group's sphere and radii from its members.
  void shape(const Member* m, int n) {
    double lo[3] = {m[0].x, m[0].y, m[0].z}, hi[3] = {lo[0], lo[1], lo[2]};
    bmin_ = bmax_ = m[0].b;
    for (int k = 1; k < n; ++k) {
      const double p[3] = {m[k].x, m[k].y, m[k].z};
      for (int c = 0; c < 3; ++c) {
        lo[c] = p[c] < lo[c] ? p[c] : lo[c];
        hi[c] = p[c] > hi[c] ? p[c] : hi[c];
      }
      bmin_ = m[k].b < bmin_ ? m[k].b : bmin_;
      bmax_ = m[k].b > bmax_ ? m[k].b : bmax_;
    }
    for (int c = 0; c < 3; ++c) centre_[c] = 0.5 * (lo[c] + hi[c]);
    double r2 = 0;
    for (int k = 0; k < n; ++k) {
      const double dx = m[k].x - centre_[0], dy = m[k].y - centre_[1], dz = m[k].z - centre_[2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      r2 = d2 > r2 ? d2 : r2;
    }
    radius_ = std::sqrt(r2) * (1 + kMargin);
    radius1_ = radius_ * (1 + kMargin);
    // The record keeps the column sum's values when some member's columns are due.
    group_columns_ = false;
    for (int k = 0; k < n && !group_columns_; ++k) group_columns_ = columns_due(par_, m[k].i);
    col_ = group_columns_ ? columns_ : nullptr;
  }

  // Records the walk beyond entry g (0: the walk of a particle outside the tree, from the root's
  // children) as the group's own part, with nothing after it.
  void record(int g) {
    record_part(g, 0, 0);
    own_n_ = nseq_;
    own_p_ = npseq_;
    own_overflow_ = overflow_;
    tail_k0_ = tail_p0_ = tail_n_ = tail_p_ = 0;
    tail_overflow_ = false;
    inner_base_ = own_n_;
  }

  // With gravity, for the groups of a run below node p (a record position): the walk beyond p,
  // for the sphere of the whole run, as the run's shared part.
  void record_shared(int p) {
    record_part(p, 0, kSharedBase);
    shared_n_ = nseq_ - kSharedBase;
    shared_p_ = npseq_ - kSharedBase;
    shared_overflow_ = overflow_;
  }

  // For a group of the run: the walk from entry g up to node p, below which the run lies, as the
  // group's own part, then the group's copy of the run's shared part.
  void record_own(int g, int p) {
    if (g == p) {
      nseq_ = npseq_ = 0;
      overflow_ = false;
    } else {
      record_part(g, p, 0);
    }
    own_n_ = nseq_;
    own_p_ = npseq_;
    own_overflow_ = overflow_;
    copy_shared();
  }

  // The walk of member m inside G (from its leaf up to G; nothing when G is its leaf) and then the
  // recorded walk beyond G. Returns the neighbour (or candidate) count; fills the member's
  // gravity lists when gravity applies.
  int walk_member(const Member& m, int leafcode, int g) {
    begin(m);
    col_ = group_columns_ && columns_due(par_, m.i) ? columns_ : nullptr;
    if (g != 0 && leafcode != g) {
      climb(
          leafcode, g, w_.stack, 0, kStackMessage,
          [&](const WalkNode& nd) {
            const int open = test_node(nd.x, nd.y, nd.z, nd.h, nd.size);
            if (!open && par_.gravity) accept_node(nd);
            return open != 0;
          },
          [&](int r) { particle(leaf_[r - 1]); });
    }
    if (par_.gravity)
      replay();
    else
      replay_neighbours();
    return nneigh_;
  }

  // The gravity of the member last walked (slot i), as treef gives it: the vector sums of its
  // particles and then of its nodes, or gforsa and gforsn when a particle it sums is a point mass.
  void gravity(int i, int ntot, PArrayN<double, 5>& xyzmh, double& fx, double& fy, double& fz,
               double& epot) {
    GravityLists& g = w_.grav;
    g.np = npart_;
    if (!ptm_source_ && !is_point_mass(phase.iphase(i))) {
      g.nn = 0;
      if (vectors()) {
        sum_gravity_lists(g, xi_, yi_, zi_, fx, fy, fz, epot);
        sum_gravity_nodes(rec_.src, rec_.accepted, nnode_, xi_, yi_, zi_, fx, fy, fz, epot);
      } else {
        sum_gravity_lists_scalar(g, xi_, yi_, zi_, fx, fy, fz, epot);
        sum_gravity_nodes_scalar(rec_.src, rec_.accepted, nnode_, xi_, yi_, zi_, fx, fy, fz,
                                 epot);
      }
      return;
    }
    for (int n = 0; n < nnode_; ++n) w_.nodelist[n] = rec_.src[rec_.accepted[n]].node;
    g.nn = nnode_;
    walker_gravity(i, ntot, ptm_source_, g, w_.partlist, w_.nodelist, xyzmh, fx, fy, fz, epot);
  }

  // The member's column sum's values were kept (its columns are due); `column_lists` then gives
  // its gravity lists in full, for the column sum.
  bool columns_kept() const { return col_ != nullptr; }
  ColumnSources column_sources_of_member() {
    const GroupRecord& r = rec_;
    GravityLists& g = w_.grav;
    for (int n = 0; n < nnode_; ++n) {
      const int k = r.accepted[n];
      const NodeSource& s = r.src[k];
      g.nx[n] = s.x;
      g.ny[n] = s.y;
      g.nz[n] = s.z;
      g.nm[n] = s.m;
      for (int a = 0; a < 6; ++a) g.nq[a][n] = s.q[a];
      w_.nodelist[n] = s.node;
      col_->nsize[n] = s.size;
      col_->nh2[n] = col_->sh2[k];
    }
    g.np = npart_;
    g.nn = nnode_;
    return column_sources(g, w_.partlist, w_.nodelist, *col_);
  }

 private:
  static constexpr int kOpen = -1;

  // The walk of `record`. With gravity a node's entry is written whatever the decision and kept
  // (the count advanced) only when the node is recorded, and its children pushed unless every
  // member accepts it, so that the decisions, which no branch predictor can foresee, cost no
  // branch.
  void record_part(int g, int stop, int base) {
    if (par_.gravity)
      record_walk<true>(g, stop, base);
    else
      record_walk<false>(g, stop, base);
  }

  // The walk from entry g up to `stop` (0: the root) into the record from entry and particle
  // `base` on; nseq_ and npseq_ end one past the last entry and particle written, and overflow_
  // tells whether an overflow entry was.
  //
  // The loop keeps its positions, the record's columns and the group's sphere in locals: the
  // record's byte columns may alias anything, so that values read through the walk object would
  // be read again after every entry written, and the stack count would make its way through
  // memory from one node to the next.
  template <bool kGravity>
  void record_walk(int g, int stop, int base) {
    GroupRecord& r = rec_;
    int* const stack = w_.stack_aux;
    const int mark = static_cast<int>(idim) + 2;  // stack entries <= -mark close a recorded node
    const int guard = ntreestack - 2;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double radkern = par_.radkern;
    const Sphere sph{centre_[0], centre_[1], centre_[2], radius1_, bmin_, bmax_, tol_};
    const double bmax = bmax_;
    double* const rx = r.x;
    double* const ry = r.y;
    double* const rz = r.z;
    double* const rsize = r.size;
    double* const rrkh = r.rkh;
    double* const rsize2 = r.size2;
    std::uint8_t* const rkind = r.kind;
    int* const rpfirst = r.pfirst;
    int* const rpend = r.pend;
    int* const rnnext = r.nnext;
    int* const rsrcpos = r.srcpos;
    int* const rref = r.ref;
    NodeSource* const rsrc = r.src;
    const WalkNode* const nodes = nodes_;
    const LeafRecord* const leaf = leaf_;
    const float* const h2frac = h2frac_;
    ColumnLists* const col = col_;
    const RecordParticles q = r.part;
    int nmark = 0;
    int nseq = base, npseq = base;
    bool overflow = false;
    double reach_max = 0;
    const int nst0 = g == 0 ? push_root_children(stack) : 0;
    climb_steps(g, stop, stack, nst0, [&](int& nst_ref) {
      int nst = nst_ref;
      int ns = nseq, np = npseq, nm = nmark;
      while (nst > 0) {
        const int e = stack[--nst];
        if (e <= -mark) {
          --nm;
          const int k = -e - mark;
          rpend[k] = np;
          rnnext[k] = ns;
          continue;
        }
        if (e < 0) {
          np += record_particle(leaf[-e - 1], q, np, ns, sph, col);
          continue;
        }
        const int k = ns;
        // A member that reaches this node has as many entries on its stack as the group has
        // without its markers.
        if (nst - nm > guard) {
          rkind[k] = kSeqOverflow;
          rpfirst[k] = rpend[k] = np;
          rnnext[k] = k + 1;
          rref[k] = nst - nm;
          rx[k] = ry[k] = rz[k] = rsize[k] = rsize2[k] = 0;
          rrkh[k] = std::numeric_limits<double>::infinity();
          rsrcpos[k] = k;
          ns = k + 1;
          overflow = true;
          continue;
        }
        const WalkNode& nd = nodes[e - 1];
        const double size = nd.size;
        const double rkh = radkern * nd.h;
        const int decision = decide_for(sph, kGravity, nd.x, nd.y, nd.z, rkh, size);
        const bool test = decision == kSeqTest;
        const bool closed = decision == kSeqClosed;
        if (!kGravity) {
          // Without gravity only the nodes some member may open are recorded, and most nodes
          // met are accepted by every member: a branch costs less than writing every entry.
          if (closed) continue;
          if (test) {
            rx[k] = nd.x;
            ry[k] = nd.y;
            rz[k] = nd.z;
            rsize[k] = size;
            rrkh[k] = rkh;
            rkind[k] = kSeqTest;
            rpfirst[k] = np;
            ns = k + 1;
            const double reach = (bmax > rkh ? bmax : rkh) + size;
            reach_max = reach > reach_max ? reach : reach_max;
            stack[nst++] = -mark - k;
            ++nm;
          }
          const int c0 = nd.child[0];
          if (c0 > 0) __builtin_prefetch(nodes + c0 - 1);
          stack[nst++] = c0;
          stack[nst++] = nd.child[1];
          continue;
        }
        rx[k] = nd.x;
        ry[k] = nd.y;
        rz[k] = nd.z;
        rsize[k] = size;
        rkind[k] = static_cast<std::uint8_t>(decision);
        rpfirst[k] = np;
        node_source(rsrc[k], nd);
        if (col) col->sh2[k] = h2frac[nd.node - 1];
        // A node every member accepts: never opened, with an empty subtree.
        rrkh[k] = closed ? nan : rkh;
        rsize2[k] = closed ? nan : size * size;
        rpend[k] = np;
        rnnext[k] = k + 1;
        rsrcpos[k] = k;
        ns = k + (decision != kOpen);
        stack[nst] = -mark - k;
        nst += test;
        nm += test;
        // The daughter is taken after the whole subtree of its sibling, which may be skipped at
        // once: its records are asked for now.
        const int c0 = nd.child[0];
        if (c0 > 0) __builtin_prefetch(nodes + c0 - 1);
        stack[nst] = c0;
        stack[nst + 1] = nd.child[1];
        nst += closed ? 0 : 2;
      }
      nst_ref = nst;
      nseq = ns;
      npseq = np;
      nmark = nm;
    });
    nseq_ = nseq;
    npseq_ = npseq;
    overflow_ = overflow;
    if (kGravity) gather_moments(base, nseq);
    // The rounding of a recorded node's test is a few units in the last place of its reach; that
    // of its size and centre from the build grows with the tree's depth and, for the centre, with
    // the coordinates. A slack of 1e-11 of their sum bounds them all many times over.
    double cmax = 0;
    for (int c = 0; c < 3; ++c) cmax = std::max(cmax, std::fabs(centre_[c]));
    slack2_ = check_every_hit ? std::numeric_limits<double>::infinity() : 2e-11 * (2 * reach_max + cmax + radius1_);
  }

  // Decision for a node: every member opens it (kOpen), none does (kSeqClosed), or each decides
  // (kSeqTest). A member lies within the group's radius R of its centre, so its distance from the
  // node's centre lies between dc - R and dc + R (dc the centre's distance), each bound widened by
  // the margin. The tests compare squares, so that no square root is taken: a reach r beyond the
  // farthest member when r - R' > dc (1 + margin), one short of the nearest when
  // dc (1 - margin) > r + R' (R' = R (1 + margin)). With gravity the tolerance's reach is
  // size / tolerance.
  int decide(double x, double y, double z, double rkh, double size) const {
    const Sphere g{centre_[0], centre_[1], centre_[2], radius1_, bmin_, bmax_, tol_};
    return decide_for(g, par_.gravity, x, y, z, rkh, size);
  }
  static int decide_for(const Sphere& g, bool gravity, double x, double y, double z, double rkh,
                        double size) {
    const double dx = x - g.cx, dy = y - g.cy, dz = z - g.cz;
    const double dc2 = dx * dx + dy * dy + dz * dz;
    const double reach_lo = (g.bmin > rkh ? g.bmin : rkh) + size;
    if (beyond_farthest(g, reach_lo, dc2)) return kOpen;
    const double open_reach = gravity ? size / g.tol : 0.0;
    if (gravity && beyond_farthest(g, open_reach, dc2)) return kOpen;
    const double reach_hi = (g.bmax > rkh ? g.bmax : rkh) + size;
    if (short_of_nearest(g, reach_hi > open_reach ? reach_hi : open_reach, dc2)) return kSeqClosed;
    return kSeqTest;
  }
  static bool beyond_farthest(const Sphere& g, double reach, double dc2) {
    const double a = reach - g.r1;
    return a > 0 && a * a > dc2 * kHigh2;
  }
  static bool short_of_nearest(const Sphere& g, double reach, double dc2) {
    const double a = reach + g.r1;
    return dc2 * kLow2 > a * a;
  }

  // Records a particle of the walk at particle position k, after `owner` entries, with the reach
  // of the neighbour test (see RecordParticles), for the group's sphere g. Returns 1, or 0 when no
  // member can have it as a neighbour and there is no gravity (it is then left out).
  int record_particle(const LeafRecord& L, const RecordParticles& q, int k, int owner,
                      const Sphere& g, ColumnLists* col) const {
    const int flags = L.flags;
    double reach = par_.radkern * L.h;
    bool far = (flags & kLeafGasOrSolid) == 0;
    if (!far) {
      const double dx = L.x - g.cx, dy = L.y - g.cy, dz = L.z - g.cz;
      far = short_of_nearest(g, g.bmax > reach ? g.bmax : reach, dx * dx + dy * dy + dz * dz);
    }
    if (far) {
      if (!par_.gravity) return 0;
      reach = std::numeric_limits<double>::quiet_NaN();
    } else if (!par_.candidates && (flags & kLeafCurrent)) {
      reach = 0;
    }
    q.x[k] = L.x;
    q.y[k] = L.y;
    q.z[k] = L.z;
    q.reach[k] = reach;
    if (par_.gravity) {
      q.m[k] = L.m;
      q.owner[k] = owner;
    }
    q.slot[k] = L.slot;
    q.flags[k] = flags;
    if (col) column_values(L, col->qh[k], col->qh2[k], col->qcounts[k]);
    return 1;
  }

  // The group's copy of the run's shared part, after it, with the group's own decisions: a test
  // entry that every member of the group opens is left out (its subtree stays), one that none
  // opens becomes an entry every member accepts and its subtree is left out. The copy's subtree
  // ends are those of the shared part moved to the copy's positions (an entry every member
  // accepts has none: its ends are 0, which a running maximum ignores); its entries keep their
  // nodes' `src` positions in the shared part.
  void copy_shared() {
    GroupRecord& r = rec_;
    RecordParticles& q = r.part;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int s0 = kSharedBase, s1 = kSharedBase + shared_n_;
    const int p0 = kSharedBase, p1 = kSharedBase + shared_p_;
    // The entries kept, and where every entry and particle goes.
    const Sphere g{centre_[0], centre_[1], centre_[2], radius1_, bmin_, bmax_, tol_};
    FilterState fs;
    r.skip_shared[s0] = 0;
    if (vectors()) filter_shared_avx2(r, s0, s1, s1, g, fs);
    int seq_end = fs.seq_end, part_end = fs.part_end, nkept = fs.nkept;
    for (int k = s0 + (fs.done > s0 ? fs.done - s0 : 0); k < s1; ++k) {
      int d = r.kind[k] == kSeqTest ? decide(r.x[k], r.y[k], r.z[k], r.rkh[k], r.size[k])
                                    : kSeqTest;
      const bool inside = seq_end > k;
      r.remap_k[k] = s1 + nkept;
      r.closes[k] = d == kSeqClosed;
      if (d == kSeqClosed) {
        seq_end = std::max(seq_end, r.nnext[k]);
        part_end = std::max(part_end, r.pend[k]);
      }
      r.skip_shared[k + 1] = part_end;
      if (!inside && d != kOpen) r.kept_k[nkept++] = k;
    }
    r.remap_k[s1] = s1 + nkept;
    int pdone = p0;
    int npkept = vectors() ? keep_particles_avx2(r, p0, p1, p1, pdone) : 0;
    for (int p = pdone; p < p1; ++p) {
      r.remap_p[p] = p1 + npkept;
      if (r.skip_shared[q.owner[p]] <= p) r.kept_p[npkept++] = p;
    }
    r.remap_p[p1] = p1 + npkept;
    // The kept entries, and their subtree ends moved.
    for (int i = 0; i < nkept; ++i) {
      const int k = r.kept_k[i], o = s1 + i;
      const int kind = r.kind[k];
      const bool closes = r.closes[k];
      const bool test = kind == kSeqTest && !closes;
      r.x[o] = r.x[k];
      r.y[o] = r.y[k];
      r.z[o] = r.z[k];
      r.size[o] = r.size[k];
      r.srcpos[o] = r.srcpos[k];
      r.ref[o] = r.ref[k];
      r.kind[o] = static_cast<std::uint8_t>(closes ? kSeqClosed : kind);
      r.rkh[o] = closes ? nan : r.rkh[k];
      r.size2[o] = closes ? nan : r.size2[k];
      r.nnext[o] = test ? r.remap_k[r.nnext[k]] : 0;
      r.pend[o] = test ? r.remap_p[r.pend[k]] : 0;
    }
    // The kept particles, each after the copy's entries recorded before it.
    for (int i = 0; i < npkept; ++i) {
      const int p = r.kept_p[i], o = p1 + i;
      q.x[o] = q.x[p];
      q.y[o] = q.y[p];
      q.z[o] = q.z[p];
      q.reach[o] = q.reach[p];
      q.m[o] = q.m[p];
      q.slot[o] = q.slot[p];
      q.flags[o] = q.flags[p];
      q.owner[o] = r.remap_k[q.owner[p]];
    }
    if (col_) {
      for (int i = 0; i < npkept; ++i) {
        const int p = r.kept_p[i], o = p1 + i;
        col_->qh[o] = col_->qh[p];
        col_->qh2[o] = col_->qh2[p];
        col_->qcounts[o] = col_->qcounts[p];
      }
    }
    tail_k0_ = s1;
    tail_n_ = nkept;
    tail_p0_ = p1;
    tail_p_ = npkept;
    tail_overflow_ = shared_overflow_;
    // The shared part's own entries hold its nodes in `src`, the copy none.
    inner_base_ = s1;
  }

  void begin(const Member& m) {
    xi_ = m.x;
    yi_ = m.y;
    zi_ = m.z;
    b_ = m.b;
    nneigh_ = npart_ = nnode_ = 0;
    ptm_source_ = false;
  }

  // The member's own test of a node: 1 open, 0 accept.
  int test_node(double x, double y, double z, double h, float fsize) const {
    const double dx = x - xi_, dy = y - yi_, dz = z - zi_;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double size = fsize;
    const double rkh = par_.radkern * h;
    const double reach = (b_ > rkh ? b_ : rkh) + size;
    if (reach * reach > d2) return 1;
    if (par_.gravity && size * size > par_.tol2 * d2) return 1;
    return 0;
  }

  // What the column sum reads of tree particle L.
  void column_values(const LeafRecord& L, double& h, float& h2, std::uint8_t& counts) const {
    h = L.h;
    h2 = h2frac_[L.slot - 1];
    counts = adds_to_columns(L.slot, parms.ntreepart, datums.igravmass.data(),
                             phase.iphase.data());
  }

  // A node's entry in `src` but its mass and moments (see gather_moments).
  static void node_source(NodeSource& s, const WalkNode& nd) {
    s.x = nd.x;
    s.y = nd.y;
    s.z = nd.z;
    s.node = nd.node;
    s.size = nd.size;
  }
  static void put_mass_moments(NodeSource& s, double m, const float* q) {
    s.m = m;
    for (int a = 0; a < 6; ++a) s.q[a] = q[a];
  }

  // The masses and moments of the nodes recorded at k0 .. k1 - 1 (but overflow entries) from the
  // tree's entries, which lie in node order.
  void gather_moments(int k0, int k1) {
    const std::uint8_t* kind = rec_.kind + k0;
    NodeSource* src = rec_.src + k0;
    tree_.gather(
        k1 - k0, [&](int k) { return kind[k] != kSeqOverflow ? src[k].node : 0; },
        [&](int k, double m, const float* q) { put_mass_moments(src[k], m, q); });
  }

  // A node of the member's own walk inside its group's subtree that it accepts: after the
  // record's entries in `src`.
  void accept_node(const WalkNode& nd) {
    const int n = nnode_;
    if (n >= idim) walk_limit("ERROR - nlistgn.GT.idim");
    const int k = inner_base_ + n;
    node_source(rec_.src[k], nd);
    put_mass_moments(rec_.src[k], tree_.mass(nd.node), tree_.second(nd.node));
    if (col_) col_->sh2[k] = h2frac_[nd.node - 1];
    rec_.accepted[n] = k;
    nnode_ = n + 1;
  }

  void to_partlist(const LeafRecord& L) {
    const double x = L.x, y = L.y, z = L.z, m = L.m;
    const int slot = L.slot, flags = L.flags;
    if (npart_ >= idim) walk_limit("ERROR - nlistga.GT.idim");
    GravityLists& g = w_.grav;
    g.px[npart_] = x;
    g.py[npart_] = y;
    g.pz[npart_] = z;
    g.pm[npart_] = m;
    if (flags & kLeafPointMass) ptm_source_ = true;
    if (col_) column_values(L, col_->ph[npart_], col_->ph2[npart_], col_->pcounts[npart_]);
    w_.partlist[npart_++] = slot;
  }

  // The member's own test of a particle: a neighbour (or candidate), or a source of gravity.
  void particle(const LeafRecord& L) {
    const double x = L.x, y = L.y, z = L.z, h = L.h;
    const int slot = L.slot, flags = L.flags;
    const double dx = x - xi_, dy = y - yi_, dz = z - zi_;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double rkh = par_.radkern * h;
    const double reach =
        (!par_.candidates && (flags & kLeafCurrent)) ? b_ : (b_ > rkh ? b_ : rkh);
    if (reach * reach > d2 && (flags & kLeafGasOrSolid)) {
      if (nneigh_ >= idim) walk_limit(free_line("nneigh exceeds ", idim));
      w_.neighlist[nneigh_++] = slot;
    } else if (par_.gravity) {
      to_partlist(L);
    }
  }

  // The recorded walk with gravity, with the member's own tests: every recorded node tested at
  // once; then, in record order, an entry is reached when the subtree ends of the nodes before it
  // that the member does not open all lie at or before it. The nodes reached and not opened are
  // accepted; the particles reached are tested in one sweep, neighbours to the neighbour list and
  // the others to the particle list, both in walk order. A walk meets each particle once, so
  // neither list can outgrow its idim entries.
  void replay() {
    const GroupRecord& r = rec_;
    ScanState st{0, 0, nnode_};
    r.skip_end[0] = 0;
    scan(0, own_n_, st);
    if (tail_n_ > 0 || tail_p_ > 0) {
      r.skip_end[tail_k0_] = st.part_end;
      scan(tail_k0_, tail_k0_ + tail_n_, st);
    }
    if (own_overflow_ || tail_overflow_) overflow_reached();
    if (st.nacc > idim) walk_limit("ERROR - nlistgn.GT.idim");
    nnode_ = st.nacc;
    SweepOut out{w_.neighlist, nneigh_, r.sources, 0};
    sweep_particles(rec_.part, r, 0, own_p_, xi_, yi_, zi_, b_, out);
    if (tail_p_ > 0)
      sweep_particles(rec_.part, r, tail_p0_, tail_p0_ + tail_p_, xi_, yi_, zi_, b_, out);
    nneigh_ = out.nneigh;
    take_sources(out.nsources);
  }

  void scan(int k0, int k1, ScanState& st) const {
    const int level = vector_level();
    if (level >= 2)
      scan_avx512(rec_, k0, k1, xi_, yi_, zi_, b_, par_.tol2, st);
    else if (level == 1)
      scan_avx2(rec_, k0, k1, xi_, yi_, zi_, b_, par_.tol2, st);
    else
      scan_scalar(rec_, k0, k1, xi_, yi_, zi_, b_, par_.tol2, st);
  }

  // The sources of the sweep to the particle list and the gravity lists (and the column sum's
  // values), after those of the member's own walk.
  void take_sources(int nsources) {
    const RecordParticles& q = rec_.part;
    const int* src = rec_.sources;
    GravityLists& g = w_.grav;
    const int n0 = npart_;
    int point_mass = 0;
    for (int i = 0; i < nsources; ++i) {
      const int j = src[i], n = n0 + i;
      w_.partlist[n] = q.slot[j];
      g.px[n] = q.x[j];
      g.py[n] = q.y[j];
      g.pz[n] = q.z[j];
      g.pm[n] = q.m[j];
      point_mass |= q.flags[j] & kLeafPointMass;
    }
    if (col_) {
      for (int i = 0; i < nsources; ++i) {
        const int j = src[i], n = n0 + i;
        col_->ph[n] = col_->qh[j];
        col_->ph2[n] = col_->qh2[j];
        col_->pcounts[n] = col_->qcounts[j];
      }
    }
    npart_ = n0 + nsources;
    ptm_source_ = ptm_source_ || point_mass != 0;
  }

  // A member that reaches an entry at which the group's stack overflowed overflows there, after
  // accepting the nodes before it (those of its own walk and the entries before it that it
  // reaches and does not open).
  void overflow_reached() {
    const GroupRecord& r = rec_;
    int seq_end = 0;
    long before = nnode_;
    for (const auto& [k0, k1] : {std::pair{0, own_n_}, {tail_k0_, tail_k0_ + tail_n_}}) {
      for (int k = k0; k < k1; ++k) {
        const bool reached = seq_end <= k;
        if (r.kind[k] == kSeqOverflow && reached) {
          if (before > idim) walk_limit("ERROR - nlistgn.GT.idim");
          stack_overflow(kStackMessage, r.ref[k]);
        }
        const bool open = opens(r, k, xi_, yi_, zi_, b_, par_.tol2, true);
        before += reached && !open;
        if (!open) seq_end = std::max(seq_end, r.nnext[k]);
      }
    }
  }

  // The recorded walk without gravity: the member's neighbour test on every recorded particle,
  // the recorded nodes above a particle being tested only for a hit within the rounding slack
  // (see NeighbourSweep). A member that reaches a node at which the group's stack overflowed
  // overflows too.
  void replay_neighbours() {
    const GroupRecord& r = rec_;
    auto node_opens = [&](int k) { return opens(r, k, xi_, yi_, zi_, b_, 0.0, false); };
    if (own_overflow_) {
      for (int k = 0; k < own_n_;) {
        if (r.kind[k] == kSeqOverflow) stack_overflow(kStackMessage, r.ref[k]);
        k = node_opens(k) ? k + 1 : r.nnext[k];
      }
    }
    // Particle k is reached when the member opens every recorded node whose subtree holds it.
    auto reached = [&](int k) {
      for (int a = 0; a < own_n_ && r.pfirst[a] <= k; ++a) {
        if (r.kind[a] == kSeqTest && k < r.pend[a] && !node_opens(a)) return false;
      }
      return true;
    };
    NeighbourSweep out{w_.neighlist, nneigh_, slack2_};
    if (vectors())
      sweep_neighbours_avx2(rec_.part, 0, own_p_, xi_, yi_, zi_, b_, out, reached);
    else
      sweep_neighbours_scalar(rec_.part, 0, own_p_, xi_, yi_, zi_, b_, out, reached);
    nneigh_ = out.nneigh;
  }

  const Params& par_;
  WalkWork& w_;
  GroupRecord& rec_;
  const PArrayN<double, 5>& xyzmh_;
  ColumnLists* columns_;  // where the column sum's values go (null without a column sum)
  ColumnLists* col_;      // the same while the record or member walked needs them, else null
  bool group_columns_ = false;  // some member of the group has its columns due
  const WalkNode* nodes_;
  TreeMoments tree_;  // the nodes' masses and moments
  const LeafRecord* leaf_;
  const float* h2frac_;
  double centre_[3] = {0, 0, 0};
  double radius_ = 0, radius1_ = 0, bmin_ = 0, bmax_ = 0;
  const double tol_;  // the opening tolerance
  // The record a member replays: the group's own part, entries [0, own_n_) and particles
  // [0, own_p_).
  int own_n_ = 0, own_p_ = 0;
  bool own_overflow_ = false;  // an overflow entry was recorded
  // After it, entries [tail_k0_, tail_k0_ + tail_n_) and particles [tail_p0_, tail_p0_ + tail_p_):
  // for a group of a run, its copy of the run's shared part; nothing otherwise.
  int tail_k0_ = 0, tail_n_ = 0, tail_p0_ = 0, tail_p_ = 0;
  bool tail_overflow_ = false;
  // A run's shared part, entries and particles from kSharedBase on.
  int shared_n_ = 0, shared_p_ = 0;
  bool shared_overflow_ = false;
  int inner_base_ = 0;  // where a member's own accepted nodes go in `src`
  int nseq_ = 0, npseq_ = 0;  // the positions a record walk writes next
  bool overflow_ = false;     // the record walk wrote an overflow entry
  double slack2_ = 0;      // twice the rounding slack of a hit without gravity
  // The member being replayed.
  double xi_ = 0, yi_ = 0, zi_ = 0, b_ = 0;
  int nneigh_ = 0, npart_ = 0, nnode_ = 0;
  bool ptm_source_ = false;
};

// The record position of the lowest node whose tree positions cover lo .. hi (lo < hi), found
// from the leaf at position lo.
int covering_node(int lo, int hi) {
  const WalkNode* nodes = cache.node.data();
  int p = links_of(-lo).parent;
  while (nodes[p - 1].first > lo || nodes[p - 1].last < hi) p = nodes[p - 1].parent;
  return p;
}

// The smallest subtree holding the tree positions of the members: the entry of the first
// member's leaf, or of the lowest node above it whose positions cover all of them.
int common_subtree(const int* rank, int n) {
  int lo = rank[0], hi = rank[0];
  for (int k = 1; k < n; ++k) {
    lo = rank[k] < lo ? rank[k] : lo;
    hi = rank[k] > hi ? rank[k] : hi;
  }
  if (lo == hi) return -lo;
  return covering_node(lo, hi);
}

// Tree position of member slot i (0 for a slot outside the tree).
int tree_rank(int i, int ntot) {
  return i <= ntot && i <= parms.ntreepart ? cache.leafrank.data()[i - 1] : 0;
}

// The members of a block, or of a run, that walk as a group, with their tree positions.
template <int kMax>
struct Split {
  int ngroup = 0;
  Member member[kMax];
  int rank[kMax];
};

// Gathers the members of members[k0 .. k1-1] that walk as a group: slots in the tree for which
// `alone(i)` is false, with base radius base(k, h_i). Returns false when there are more than
// kMax of them.
template <int kMax, class Alone, class Base>
bool gather(const int* members, int k0, int k1, int ntot, const PArrayN<double, 5>& xyzmh,
            Alone alone, Base base, Split<kMax>& s) {
  for (int k = k0; k < k1; ++k) {
    const int i = members[k];
    const int r = tree_rank(i, ntot);
    if (r == 0 || alone(i)) continue;
    if (s.ngroup == kMax) return false;
    const double* p = xyzmh.at(i);
    s.member[s.ngroup] = {i, p[0], p[1], p[2], base(k, p[4])};
    s.rank[s.ngroup] = r;
    ++s.ngroup;
  }
  return true;
}

// The end of the block of members that starts at k0: at most kWalkGroupMax members, all of the
// tree group of its first member in the tree (slots outside the tree join any block).
int block_end(const int* members, int k0, int n, int ntot) {
  // The tree groups' first positions, in tree order, closed by one past the last position.
  const int* first = cache.groupfirst.data();
  const int ngroups = cache.ngroups;
  int lo = 0, hi = 0, k = k0;  // tree positions lo .. hi-1 of the first member's group
  for (; k < n && k - k0 < kWalkGroupMax; ++k) {
    const int r = tree_rank(members[k], ntot);
    if (r == 0) continue;
    if (hi == 0) {
      const int g = static_cast<int>(std::upper_bound(first, first + ngroups, r) - first);
      lo = first[g - 1];
      hi = first[g];
    } else if (r < lo || r >= hi) {
      break;
    }
  }
  return k;
}

// Walks members[0 .. n-1] block by block: the members of a block that walk as a group are
// gathered and their walk recorded, then, in member order, visit(k, member, rank, g, split) is
// called for each, `member` being null for one that walks alone. With gravity, when the members
// of several blocks lie below one node of at most kSharedWalkMax tree particles, the walk beyond
// that node is recorded once, for all of them, and each block records only its walk inside it. A
// walk that fails inside a parallel region (or a visit that returns false) ends the whole call.
template <class Alone, class Base, class Visit>
void walk_blocks(GroupWalk& walk, bool gravity, const int* members, int n, int ntot,
                 const PArrayN<double, 5>& xyzmh, Alone alone, Base base, Visit visit) {
  int shared = 0;  // the node below which every block lies, or 0
  if (gravity && block_end(members, 0, n, ntot) < n) {
    Split<kSharedWalkMax> run;
    if (gather(members, 0, n, ntot, xyzmh, alone, base, run) && run.ngroup > 1) {
      const int p = common_subtree(run.rank, run.ngroup);
      const WalkNode& nd = cache.node.data()[p > 0 ? p - 1 : 0];
      if (p > 0 && nd.last - nd.first < kSharedWalkMax) {
        walk.shape(run.member, run.ngroup);
        walk.record_shared(p);
        shared = p;
      }
    }
  }
  for (int k0 = 0; k0 < n;) {
    const int k1 = block_end(members, k0, n, ntot);
    Split<kWalkGroupMax> s;
    gather(members, k0, k1, ntot, xyzmh, alone, base, s);
    int g = 0;
    if (s.ngroup > 0) {
      walk.shape(s.member, s.ngroup);
      g = common_subtree(s.rank, s.ngroup);
      if (shared)
        walk.record_own(g, shared);
      else
        walk.record(g);
    }
    int m = 0;
    for (int k = k0; k < k1; ++k) {
      const bool grouped = m < s.ngroup && s.member[m].i == members[k];
      try {
        if (!visit(k, grouped ? &s.member[m] : nullptr, grouped ? s.rank[m] : 0, g, s)) return;
      } catch (const WalkFailure&) {
        return;
      }
      if (grouped) ++m;
    }
    k0 = k1;
  }
}

}  // namespace

void treef_group(const int* members, int n, int itime, int npart, int ntot,
                 PArrayN<double, 5>& xyzmh, double tolbtree, int igrav, TreeWalkFn done,
                 void* context, TreeWalkKeepFn keep, void* keep_context) {
  WalkWork& w = walk_work();
  const double radkern = kerne.radkern;
  const std::int8_t* iphase = phase.iphase.data();
  const Params par{false, igrav >= 1, radkern, tolbtree * tolbtree,
                   igrav >= 1 && column_density_fn != nullptr, itime};
  GroupWalk walk(par, w, xyzmh);
  // Point masses and removed particles walk alone, through treef.
  auto alone = [&](int i) { return is_removed(iphase[i - 1]) || is_point_mass(iphase[i - 1]); };
  auto base = [&](int, double h) { return radkern * h; };
  walk_blocks(walk, par.gravity, members, n, ntot, xyzmh, alone, base,
              [&](int k, const Member* m, int rank, int g, const Split<kWalkGroupMax>&) {
                const int i = members[k];
                TreeWalkResult r{i, 0, w.neighlist, 0, 0, 0, 0};
                if (m) {
                  r.nneigh = walk.walk_member(*m, -rank, g);
                  nlim.nneigh(i) = r.nneigh;
                  if (par.gravity) walk.gravity(i, ntot, xyzmh, r.fx, r.fy, r.fz, r.epot);
                  r.epot = -r.epot;
                  if (keep && !keep(keep_context, r)) return true;
                  if (walk.columns_kept()) {
                    // An own member's columns stay with the thread for `done`, which turns
                    // them into its field at once; they need no storage of their own.
                    ColumnSources s = walk.column_sources_of_member();
                    if (i <= ntot) s.out = column_lists().columns;
                    column_density_fn(i, itime, ntot, s, xyzmh);
                    if (i <= ntot) r.columns = column_lists().columns;
                  }
                } else {
                  treef(i, itime, npart, ntot, xyzmh, tolbtree, igrav, r.fx, r.fy, r.fz, r.epot);
                  if (walk_failed()) return false;
                  r.nneigh = nlim.nneigh(i);
                  if (keep && !keep(keep_context, r)) return true;
                }
                done(context, r);
                return true;
              });
}

void candidates_group(const int* members, int n, const double* radius, int ntot,
                      const PArrayN<double, 5>& xyzmh, CandidateFn done, void* context) {
  WalkWork& w = walk_work();
  const Params par{true, false, kerne.radkern, 0.0};
  GroupWalk walk(par, w, xyzmh);
  auto alone = [](int) { return false; };
  auto base = [&](int k, double) { return radius[k]; };
  walk_blocks(walk, false, members, n, ntot, xyzmh, alone, base,
              [&](int k, const Member* m, int rank, int g, const Split<kWalkGroupMax>& s) {
                const int i = members[k];
                int count = 0;
                if (m) {
                  count = walk.walk_member(*m, -rank, g);
                } else if (i > ntot) {
                  // A particle imported from another process walks from the root; the group's
                  // record is then made again for the members still to come.
                  const double* p = xyzmh.at(dum_entry(i, ntot));
                  const Member imported{i, p[0], p[1], p[2], radius[k]};
                  walk.shape(&imported, 1);
                  walk.record(0);
                  count = walk.walk_member(imported, 0, 0);
                  if (s.ngroup > 0) {
                    walk.shape(s.member, s.ngroup);
                    walk.record(g);
                  }
                }
                done(context, i, count, w.neighlist);
                return true;
              });
}

namespace treeimpl {

int merge_walk_groups(const int* members, int* first, int ngroups) {
  const int ntp = parms.ntreepart;
  const int* rank = cache.leafrank.data();
  const WalkNode* nodes = cache.node.data();
  auto rank_of = [&](int k) {
    const int i = members[k];
    return i >= 1 && i <= ntp ? rank[i - 1] : 0;
  };
  // Joins groups g0 .. g1-1 into runs, writing the first member of each run to first[g0 ..] and
  // returning their number. The members are in tree order, those outside the tree last: a group's
  // tree positions run from those of its first member to those of its last.
  auto join = [&](int g0, int g1) {
    int nruns = 0;
    for (int g = g0; g < g1;) {
      const int start = first[g];
      const int lo = rank_of(start);
      int end = g + 1;
      if (lo > 0 && rank_of(first[g + 1] - 1) > 0) {
        // The lowest node covering the run so far, climbed as the run grows.
        const int hi = rank_of(first[g + 1] - 1);
        int node = lo == hi ? links_of(-lo).parent : covering_node(lo, hi);
        while (node > 0 && end < g1 && first[end + 1] - start <= kSharedWalkMax) {
          const int hi2 = rank_of(first[end + 1] - 1);
          if (hi2 <= 0) break;
          int n2 = node;
          while (n2 > 0 && nodes[n2 - 1].last < hi2) n2 = nodes[n2 - 1].parent;
          if (n2 == 0 || nodes[n2 - 1].last - nodes[n2 - 1].first >= kSharedWalkMax) break;
          node = n2;
          ++end;
        }
      }
      // (A stretch's first entry stays as it is: the stretch before it reads it.)
      if (g0 + nruns != g) first[g0 + nruns] = start;
      ++nruns;
      g = end;
    }
    return nruns;
  };
  // The groups in as many stretches as there are threads, joined within each stretch and then
  // moved together.
  constexpr int kMaxStretches = 256;
  int count[kMaxStretches];
  const int end_member = first[ngroups];
  int nstretch = 1;
#pragma omp parallel if (ngroups >= 256)
  {
#pragma omp single
    nstretch = std::min(kMaxStretches, omp_get_num_threads());
#pragma omp for schedule(static)
    for (int t = 0; t < nstretch; ++t) {
      const int g0 = static_cast<int>(static_cast<long>(ngroups) * t / nstretch);
      const int g1 = static_cast<int>(static_cast<long>(ngroups) * (t + 1) / nstretch);
      count[t] = join(g0, g1);
    }
  }
  int nruns = 0;
  for (int t = 0; t < nstretch; ++t) {
    const int g0 = static_cast<int>(static_cast<long>(ngroups) * t / nstretch);
    std::memmove(first + nruns, first + g0, sizeof(int) * count[t]);
    nruns += count[t];
  }
  first[nruns] = end_member;
  return nruns;
}

}  // namespace treeimpl

}  // namespace nubis
