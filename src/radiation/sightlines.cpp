#include "radiation/sightlines.h"

#include "common/storage.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/list_input.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/physics_tables.h"
#include "radiation/inverse_trig.h"
#include "radiation/stop.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Sightlines sightlines;
Colstore colstore;
Extinc2 extinc2;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::sightlines, blocks::colstore, blocks::extinc2);
}  // namespace

namespace {

constexpr int kTableChannel = 8;

[[noreturn]] void sightline_file_failed(const std::string& line) {
  close_channel(kTableChannel);
  put_line(kScreen, line);
  quit(0);
}

}  // namespace

namespace {

// The sightlines a contributor can reach, by the cell of the sky its direction falls in. The sky
// is cut into cells: the six faces of a cube around the particle, each into kFaceCells x
// kFaceCells squares of its gnomonic coordinates (u, v) in [-1, 1] (a direction e whose largest
// component is e_a has u = e_b / |e_a|, v = e_c / |e_a|, b and c the next axes after a). A cell
// holds the kCellAxes sightlines nearest its centre, in sightline order (NaN where there are
// fewer), and the widest disc that reaches no other: a sightline not among them lies at least
// `hmax` + K (plus a margin far above rounding) from every direction of the cell. A contributor
// whose disc is no wider than that is tested against the cell's sightlines only, with the same
// exact test as against all of them, so it reaches the same sightlines.
constexpr int kFaceCells = 4;
constexpr int kCells = 6 * kFaceCells * kFaceCells;
constexpr int kCellAxes = 8;
struct ReachCell {
  alignas(32) double sx[kCellAxes], sy[kCellAxes], sz[kCellAxes];
  int k[kCellAxes];
};
struct ReachTable {
  bool usable = false;  // the cones' directions are unit vectors and the quick bounds apply
  double hmax[kCells];
  ReachCell cell[kCells];
};
// The table of `sightlines.cones`, built with them, and whether the column sum uses it.
ReachTable reach_table;
bool cells_in_use = true;

// The sightline numbers in order, for the test against every sightline.
struct AxisNumbers {
  alignas(64) int k[nsightlinesmax];
  constexpr AxisNumbers() : k{} {
    for (int i = 0; i < nsightlinesmax; ++i) k[i] = i;
  }
};
constexpr AxisNumbers kAxisNumbers;

}  // namespace

void buildsightlines() {
  const std::string path = table_directory() + "healpixtbl_48";
  try {
    ListReader& in = open_text_in(kTableChannel, path);
    int ns = 0;
    in.read(ns);
    if (ns > nsightlinesmax) sightline_file_failed("ERROR - nsightlines.GT.nsightlinesmax");
    sightlines.nsightlines = ns;
    for (int k = 1; k <= ns; ++k)
      in.read(sightlines.sightdir(1, k), sightlines.sightdir(2, k), sightlines.sightdir(3, k));
    close_channel(kTableChannel);
    build_sightline_cones();
  } catch (const ListReadError& e) {
    if (e.kind() == ListReadError::Kind::EndOfFile)
      sightline_file_failed("ERROR - buildsightlines end of file");
    sightline_file_failed(std::string("ERROR - sightline table: ") + e.what());
  } catch (const std::exception& e) {
    sightline_file_failed("ERROR - sightline table " + path + ": " + e.what());
  }
}

SightlineCones sightline_cones(int ns) {
  SightlineCones c;
  c.nsightlines = ns;
  // Axes beyond those in use reach nothing: every comparison with NaN is false.
  std::fill(c.sx, c.sx + nsightlinesmax, std::numeric_limits<double>::quiet_NaN());
  std::fill(c.sy, c.sy + nsightlinesmax, std::numeric_limits<double>::quiet_NaN());
  std::fill(c.sz, c.sz + nsightlinesmax, std::numeric_limits<double>::quiet_NaN());
  for (int k = 0; k < ns; ++k) {
    c.sx[k] = sightlines.sightdir_[3 * k];
    c.sy[k] = sightlines.sightdir_[3 * k + 1];
    c.sz[k] = sightlines.sightdir_[3 * k + 2];
  }
  if (ns > 0) {
    // Each cone has the solid angle 4 pi / ns: pi K^2 in the small-angle approximation.
    c.ik = 4.0 / ns;
    c.k = std::sqrt(c.ik);
    c.cosk = std::cos(c.k);
    c.sink = std::sin(c.k);
  }
  return c;
}

namespace {

// The unit vector of the point (u, v) of cube face f (axis f / 2, on its positive side for even f).
void face_direction(int f, double u, double v, double* d) {
  const int a = f / 2;
  d[a] = f % 2 == 0 ? 1.0 : -1.0;
  d[(a + 1) % 3] = u;
  d[(a + 2) % 3] = v;
  const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (int i = 0; i < 3; ++i) d[i] /= norm;
}

double angle_between(const double* a, const double* b) {
  return std::acos(std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0));
}

void build_reach_table(const SightlineCones& c, ReachTable& t) {
  t.usable = false;
  const int ns = c.nsightlines;
  // The angles below hold for unit directions only, and the bounds for cones narrower than a
  // right angle.
  if (ns <= 0 || !(c.k < 1.5)) return;
  for (int k = 0; k < ns; ++k)
    if (!(std::fabs(c.sx[k] * c.sx[k] + c.sy[k] * c.sy[k] + c.sz[k] * c.sz[k] - 1.0) <= 1e-12))
      return;
  // Cells are widened by `widen` in u and v against the rounding of a direction's coordinates;
  // `slack` (radians) covers the rounding of the angles and of the contributor's bounds.
  constexpr double widen = 1e-9, slack = 1e-6;
  constexpr int samples = 16;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int f = 0; f < 6; ++f)
    for (int iu = 0; iu < kFaceCells; ++iu)
      for (int iv = 0; iv < kFaceCells; ++iv) {
        const double u0 = -1.0 + 2.0 * iu / kFaceCells - widen;
        const double u1 = -1.0 + 2.0 * (iu + 1) / kFaceCells + widen;
        const double v0 = -1.0 + 2.0 * iv / kFaceCells - widen;
        const double v1 = -1.0 + 2.0 * (iv + 1) / kFaceCells + widen;
        double centre[3], d[3];
        face_direction(f, 0.5 * (u0 + u1), 0.5 * (v0 + v1), centre);
        // The cell is a convex spherical quadrilateral: its farthest point from the centre is a
        // corner; its edges are sampled as well.
        double rho = 0;
        for (int e = 0; e <= samples; ++e) {
          const double a = static_cast<double>(e) / samples;
          const double u = u0 + a * (u1 - u0), v = v0 + a * (v1 - v0);
          for (const auto& [pu, pv] : {std::pair{u, v0}, std::pair{u, v1}, std::pair{u0, v},
                                       std::pair{u1, v}}) {
            face_direction(f, pu, pv, d);
            rho = std::max(rho, angle_between(centre, d));
          }
        }
        double angle[nsightlinesmax];
        int order[nsightlinesmax];
        for (int k = 0; k < ns; ++k) {
          const double s[3] = {c.sx[k], c.sy[k], c.sz[k]};
          angle[k] = angle_between(centre, s);
          order[k] = k;
        }
        std::sort(order, order + ns, [&](int a, int b) { return angle[a] < angle[b]; });
        const int taken = std::min(ns, kCellAxes);
        std::sort(order, order + taken);
        const int index = (f * kFaceCells + iu) * kFaceCells + iv;
        ReachCell& cell = t.cell[index];
        for (int i = 0; i < kCellAxes; ++i) {
          const bool used = i < taken;
          cell.sx[i] = used ? c.sx[order[i]] : nan;
          cell.sy[i] = used ? c.sy[order[i]] : nan;
          cell.sz[i] = used ? c.sz[order[i]] : nan;
          cell.k[i] = used ? order[i] : 0;
        }
        double nearest_other = std::numeric_limits<double>::infinity();
        for (int k = 0; k < ns; ++k)
          if (std::find(order, order + taken, k) == order + taken)
            nearest_other = std::min(nearest_other, angle[k]);
        t.hmax[index] = nearest_other - rho - c.k - slack;
      }
  t.usable = true;
}

}  // namespace

void build_sightline_cones() {
  sightlines.cones = sightline_cones(sightlines.nsightlines);
  build_reach_table(sightlines.cones, reach_table);
}

namespace {

// Contributors taken a chunk at a time: position, mass, disc radius and H2 weight, then what the
// sum derives from them (filled on vector lanes by `chunk_geometry`).
constexpr int kChunk = 64;
struct ContributorChunk {
  // The inputs of the particles, and of the last nodes of a list that do not fill a vector.
  alignas(64) double x[kChunk], y[kChunk], z[kChunk], mass[kChunk], r[kChunk], hw[kChunk];
  alignas(64) float size[kChunk], h2frac[kChunk];
  // What the sum derives from them.
  alignas(64) double ex[kChunk], ey[kChunk], ez[kChunk], lo[kChunk], near[kChunk];
  alignas(64) double hang[kChunk], sigma[kChunk], h2w[kChunk];
  // The cell of the sky of the direction whose sightlines are the only ones the disc can reach,
  // -1 where none applies; the bits of the pair number that name the contributor and its kind.
  alignas(64) int cell[kChunk], base[kChunk];
  bool h2;  // some contribution to the H2 columns may differ from zero
};

// The pairs of a chunk's contributors with the sightlines they reach, in list order and, for one
// contributor, in sightline order: the cosine of the sightline with the contributor's direction,
// the disc's angular radius, the pair's number (sightline, contributor in the chunk and kind) and,
// once found, the covered fraction of the cone. Taken from the chunk until fewer than a
// contributor's worth of slots are left; the vector lanes may write a whole vector beyond the
// last pair.
constexpr int kPairContributorShift = 6;
constexpr int kPairCapacity = 512;
constexpr int kPairPad = 16;  // the lanes of the widest vectors, twice
struct PairBatch {
  alignas(64) double c[kPairCapacity + kPairPad], h[kPairCapacity + kPairPad];
  alignas(64) double p[kPairCapacity + kPairPad];
  alignas(64) int pair[kPairCapacity + kPairPad];
};

// The overlaps among pairs 0 .. n-1 whose cosines or product fall outside their range: each stops
// the run (after the walk, inside a parallel region).
[[gnu::noinline]] void report_failed_overlaps(const PairBatch& b, int n, double k, double ik) {
  for (int t = 0; t < n; ++t) {
    if ((b.pair[t] >> kPairKindShift) != kByAngles) continue;
    const double o = arccos(std::min(b.c[t], 1.0));
    if (o >= b.h[t] + k) continue;
    const ConeOverlap ov = cone_overlap(o, b.h[t], k, ik);
    if (!ov.ok)
      radiation_fatal(
          free_line("ERROR - column_density " + std::to_string(ov.which) + " ", ov.value), 1);
  }
}

// The lane functions on 8, 4 and 2 lanes: AVX-512, AVX2 and the baseline. All give the same
// result bit for bit (no fused multiply-adds: the library is built with -ffp-contract=off). The
// widest the processor runs is chosen once, at the first call.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl")
namespace lanes8 {
typedef double V __attribute__((vector_size(64)));
typedef int IV __attribute__((vector_size(32)));
typedef __mmask8 Mask;
constexpr int kUnroll = 2;
constexpr auto kAll = static_cast<__mmask8>(-1);
template <int Predicate>
inline Mask compare(V a, V b) {
  return _mm512_cmp_pd_mask((__m512d)a, (__m512d)b, Predicate);
}
inline Mask lt(V a, V b) { return compare<_CMP_LT_OQ>(a, b); }
inline Mask le(V a, V b) { return compare<_CMP_LE_OQ>(a, b); }
inline Mask gt(V a, V b) { return compare<_CMP_GT_OQ>(a, b); }
inline Mask ge(V a, V b) { return compare<_CMP_GE_OQ>(a, b); }
inline Mask eq(V a, V b) { return compare<_CMP_EQ_OQ>(a, b); }
inline Mask negative(V x) { return _mm512_movepi64_mask((__m512i)x); }
inline Mask has_bit(IV id, int bit) {
  return _mm256_test_epi32_mask((__m256i)id, _mm256_set1_epi32(1 << bit));
}
inline V sel(Mask m, V a, V b) { return (V)_mm512_mask_blend_pd(m, (__m512d)b, (__m512d)a); }
inline Mask land(Mask a, Mask b) { return a & b; }
inline Mask lor(Mask a, Mask b) { return a | b; }
inline Mask landnot(Mask a, Mask b) { return a & ~b; }
inline Mask lnot(Mask a) { return ~a; }
inline unsigned bits(Mask m) { return m; }
inline V gather_or(const double* table, IV index, unsigned b, double otherwise) {
  return (V)_mm512_mask_i32gather_pd(_mm512_set1_pd(otherwise), static_cast<__mmask8>(b),
                                      (__m256i)index, table, 8);
}
inline IV lanes_of(unsigned b, int value) {
  return (IV)_mm256_maskz_mov_epi32(static_cast<__mmask8>(b), _mm256_set1_epi32(value));
}
inline IV add_where(IV v, unsigned b, int value) {
  return (IV)_mm256_mask_add_epi32((__m256i)v, static_cast<__mmask8>(b), (__m256i)v,
                                   _mm256_set1_epi32(value));
}
inline V vsqrt(V x) { return __builtin_ia32_sqrtpd512_mask(x, x, kAll, _MM_FROUND_CUR_DIRECTION); }
inline V vmin(V a, V b) { return __builtin_ia32_minpd512_mask(a, b, a, kAll, _MM_FROUND_CUR_DIRECTION); }
inline V vmax(V a, V b) { return __builtin_ia32_maxpd512_mask(a, b, a, kAll, _MM_FROUND_CUR_DIRECTION); }
inline void store_compressed(double* d, V v, unsigned b) {
  _mm512_storeu_pd(d, _mm512_maskz_compress_pd(static_cast<__mmask8>(b), (__m512d)v));
}
inline void store_compressed(int* d, IV v, unsigned b) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                      _mm256_maskz_compress_epi32(static_cast<__mmask8>(b), (__m256i)v));
}
#include "radiation/cone_lanes.inc"
}  // namespace lanes8
#pragma GCC pop_options

// The mask functions of the narrower lanes, whose masks are vectors of all-ones or zero lanes.
#define NUBIS_VECTOR_MASKS                                                                    \
  typedef decltype(V{} < V{}) Mask;                                                           \
  inline Mask lt(V a, V b) { return a < b; }                                                  \
  inline Mask le(V a, V b) { return a <= b; }                                                 \
  inline Mask gt(V a, V b) { return a > b; }                                                  \
  inline Mask ge(V a, V b) { return a >= b; }                                                 \
  inline Mask eq(V a, V b) { return a == b; }                                                 \
  inline Mask negative(V x) { return (Mask)x < 0; }                                           \
  inline Mask has_bit(IV id, int bit) { return (__builtin_convertvector(id, Mask) & (1 << bit)) != 0; } \
  inline V sel(Mask m, V a, V b) { return m ? a : b; }                                        \
  inline Mask land(Mask a, Mask b) { return a & b; }                                          \
  inline Mask lor(Mask a, Mask b) { return a | b; }                                           \
  inline Mask landnot(Mask a, Mask b) { return a & ~b; }                                      \
  inline Mask lnot(Mask a) { return ~a; }                                                     \
  inline IV lanes_of(unsigned b, int value) {                                                 \
    IV lane_bit;                                                                              \
    for (int l = 0; l < static_cast<int>(sizeof(IV) / sizeof(int)); ++l) lane_bit[l] = 1 << l; \
    return ((IV{} + static_cast<int>(b)) & lane_bit) != 0 ? IV{} + value : IV{};              \
  }                                                                                           \
  inline IV add_where(IV v, unsigned b, int value) { return v + lanes_of(b, value); }

// For four lanes: the selected lanes moved to the front by a permutation looked up by mask.
struct Compress4 {
  alignas(32) int dbl[16][8];  // 4-byte halves of doubles
  alignas(16) int word[16][4];
  constexpr Compress4() : dbl{}, word{} {
    for (int m = 0; m < 16; ++m) {
      int t = 0;
      for (int l = 0; l < 4; ++l)
        if (m & (1 << l)) {
          dbl[m][2 * t] = 2 * l, dbl[m][2 * t + 1] = 2 * l + 1, word[m][t] = l;
          ++t;
        }
      for (; t < 4; ++t) dbl[m][2 * t] = 6, dbl[m][2 * t + 1] = 7, word[m][t] = 3;
    }
  }
};
constexpr Compress4 kCompress4;

#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes4 {
typedef double V __attribute__((vector_size(32)));
typedef int IV __attribute__((vector_size(16)));
NUBIS_VECTOR_MASKS
constexpr int kUnroll = 1;
inline unsigned bits(Mask m) { return static_cast<unsigned>(__builtin_ia32_movmskpd256((V)m)); }
inline V vsqrt(V x) { return __builtin_ia32_sqrtpd256(x); }
inline V vmin(V a, V b) { return (V)_mm256_min_pd((__m256d)a, (__m256d)b); }
inline V vmax(V a, V b) { return (V)_mm256_max_pd((__m256d)a, (__m256d)b); }
inline V gather_or(const double* table, IV index, unsigned b, double otherwise) {
  const Mask m = __builtin_convertvector(lanes_of(b, -1), Mask);
  return (V)_mm256_mask_i32gather_pd(_mm256_set1_pd(otherwise), table, (__m128i)index,
                                     (__m256d)m, 8);
}
inline void store_compressed(double* d, V v, unsigned b) {
  const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress4.dbl[b]));
  _mm256_storeu_pd(d, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256((__m256d)v), idx)));
}
inline void store_compressed(int* d, IV v, unsigned b) {
  const __m128i idx = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress4.word[b]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                   _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps((__m128i)v), idx)));
}
#include "radiation/cone_lanes.inc"
}  // namespace lanes4
#pragma GCC pop_options

namespace lanes2 {
typedef double V __attribute__((vector_size(16)));
typedef int IV __attribute__((vector_size(8)));
NUBIS_VECTOR_MASKS
constexpr int kUnroll = 1;
inline unsigned bits(Mask m) { return static_cast<unsigned>(__builtin_ia32_movmskpd((V)m)); }
inline V vsqrt(V x) { return __builtin_ia32_sqrtpd(x); }
inline V vmin(V a, V b) { return (V)_mm_min_pd((__m128d)a, (__m128d)b); }
inline V vmax(V a, V b) { return (V)_mm_max_pd((__m128d)a, (__m128d)b); }
inline V gather_or(const double* table, IV index, unsigned b, double otherwise) {
  return V{(b & 1) ? table[index[0]] : otherwise, (b & 2) ? table[index[1]] : otherwise};
}
inline void store_compressed(double* d, V v, unsigned b) {
  d[0] = (b & 1) ? v[0] : v[1];
  d[1] = v[1];
}
inline void store_compressed(int* d, IV v, unsigned b) {
  d[0] = (b & 1) ? v[0] : v[1];
  d[1] = v[1];
}
#include "radiation/cone_lanes.inc"
}  // namespace lanes2
#undef NUBIS_VECTOR_MASKS

// The lane functions of the widest kind the processor runs.
struct Lanes {
  FractionsFn fractions;
  void (*columns)(const ColumnSources&, double, double, double, const SightlineCones&,
                  const ReachTable*, double*, double*);
};

const Lanes kEightLanes{lanes8::cone_fractions, lanes8::sum_columns};
const Lanes kFourLanes{lanes4::cone_fractions, lanes4::sum_columns};
const Lanes kTwoLanes{lanes2::cone_fractions, lanes2::sum_columns};
const Lanes* chosen_lanes = nullptr;  // set by use_column_lanes

bool runs_eight_lanes() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}
bool runs_four_lanes() { return __builtin_cpu_supports("avx2"); }

const Lanes& lanes() {
  static const Lanes& widest =
      runs_eight_lanes() ? kEightLanes : runs_four_lanes() ? kFourLanes : kTwoLanes;
  return chosen_lanes ? *chosen_lanes : widest;
}

// Adds the columns found for own particle m to its stored ones, or replaces those of an imported
// copy (m above n). An H2 column is written only where it changes, so that zeros stay unwritten.
// With `out`, the sums of an own particle go there (gas columns, then H2 columns) and the stored
// columns are only read.
void store_columns(int m, int n, int ns, const double* gas, const double* mol, float* out) {
  float* g = colstore.gas(m);
  float* h2 = colstore.h2(m);
  if (out && m <= n) {
    for (int k = 0; k < ns; ++k) {
      out[k] = static_cast<float>(static_cast<double>(g[k]) + gas[k]);
      out[nsightlinesmax + k] = static_cast<float>(static_cast<double>(h2[k]) + mol[k]);
    }
  } else if (m > n) {
    for (int k = 0; k < ns; ++k) {
      g[k] = static_cast<float>(gas[k]);
      const float v = static_cast<float>(mol[k]);
      if (h2[k] != v) h2[k] = v;
    }
  } else {
    for (int k = 0; k < ns; ++k) {
      g[k] = static_cast<float>(static_cast<double>(g[k]) + gas[k]);
      if (mol[k] != 0.0) h2[k] = static_cast<float>(static_cast<double>(h2[k]) + mol[k]);
    }
  }
}

}  // namespace

bool use_column_lanes(int width) {
  if (width == 8 && !runs_eight_lanes()) return false;
  if (width == 4 && !runs_four_lanes()) return false;
  if (width != 0 && width != 2 && width != 4 && width != 8) return false;
  chosen_lanes = width == 8 ? &kEightLanes : width == 4 ? &kFourLanes : width == 2 ? &kTwoLanes : nullptr;
  return true;
}

void use_sightline_cells(bool on) { cells_in_use = on; }

FractionsFn cone_fractions_of_width(int lanes) {
  if (lanes == 8) return runs_eight_lanes() ? lanes8::cone_fractions : nullptr;
  if (lanes == 4) return runs_four_lanes() ? lanes4::cone_fractions : nullptr;
  return lanes == 2 ? lanes2::cone_fractions : nullptr;
}

void column_density(int m, int itime, int n, const ColumnSources& sources,
                    PArrayN<double, 5>& xyzmh) {
  const std::int8_t* iphase = phase.iphase.data();
  if (iphase[m - 1] != 0) return;
  int& next = extinc2.icolumnnext(m);
  if (itime < next) return;
  if (itime > next)
    put_line(kScreen, free_line("ERROR - itime.GT.icolnext(m) ", itime, next, m, n, mpiall.iproc));
  // The schedule of an own particle moves from the middle of its step to the end; an imported
  // copy's entry is its owner's and is kept by the owner.
  if (m <= n && next == timei.it1(m)) next = timeextra.it2(m);

  const int ns = sightlines.nsightlines;
  if (ns <= 0) return;
  SightlineCones own;
  const bool built = sightlines.cones.nsightlines == ns;
  if (!built) own = sightline_cones(ns);
  const SightlineCones& cone = built ? sightlines.cones : own;

  const long self = m <= n ? m : static_cast<long>(m) + n + 2;
  const double* pm = xyzmh.at(self);
  const double xm = pm[0], ym = pm[1], zm = pm[2];

  const ReachTable* table = built && reach_table.usable && cells_in_use ? &reach_table : nullptr;
  double gas[nsightlinesmax] = {}, mol[nsightlinesmax] = {};
  lanes().columns(sources, xm, ym, zm, cone, table, gas, mol);
  store_columns(m, n, ns, gas, mol, sources.out);
}

void column_density(int m, int itime, int n, int na, const int* lista, int nn, const int* listn,
                    PArrayN<double, 5>& xyzmh) {
  const double* xyz = xyzmh.data();
  const int ntreepart = parms.ntreepart;
  const std::int8_t* igravmass = datums.igravmass.data();
  const std::int8_t* iphase = phase.iphase.data();
  const float* sizequad = datums.sizequad.data();
  const float* h2frac = chem.h2frac.data();
  std::vector<double> px(na), py(na), pz(na), pmass(na), ph(na), nx(nn), ny(nn), nz(nn), nmass(nn);
  std::vector<float> ph2(na), nsize(nn), nh2(nn);
  std::vector<std::uint8_t> counts(na);
  for (int e = 0; e < na; ++e) {
    const int o = lista[e];
    const double* po = xyz + 5 * (static_cast<long>(o) - 1);
    px[e] = po[0], py[e] = po[1], pz[e] = po[2], pmass[e] = po[3], ph[e] = po[4];
    ph2[e] = h2frac[o - 1];
    counts[e] = adds_to_columns(o, ntreepart, igravmass, iphase);
  }
  for (int e = 0; e < nn; ++e) {
    const int o = listn[e];
    const double* po = xyz + 5 * (static_cast<long>(o) - 1);
    nx[e] = po[0], ny[e] = po[1], nz[e] = po[2], nmass[e] = po[3];
    nsize[e] = sizequad[7L * (o - 1)];
    nh2[e] = h2frac[o - 1];
  }
  ColumnSources s;
  s.na = na, s.lista = lista;
  s.px = px.data(), s.py = py.data(), s.pz = pz.data(), s.pm = pmass.data(), s.ph = ph.data();
  s.ph2 = ph2.data(), s.pcounts = counts.data();
  s.nn = nn, s.listn = listn;
  s.nx = nx.data(), s.ny = ny.data(), s.nz = nz.data(), s.nm = nmass.data();
  s.nsize = nsize.data(), s.nh2 = nh2.data();
  column_density(m, itime, n, s, xyzmh);
}

void optimise_column_density(int m, int itime, int ntot) {
  if (m > ntot) {
    radiation_fatal("ERROR - m.GT.ntot", 0);
    return;
  }
  const int isteps = timei.isteps(m);
  const int itfull = timei.itfull;
  float* old = extinc2.heatingISRold.at(m);
  const float* now = extinc.heatingISR.at(m);
  int interval;
  if (itime == 0) {
    interval = isteps;
  } else if (!(old[0] > 0.0f)) {
    // No saved heating (a run without dust has none): the field is taken as unchanged and the
    // interval kept.
    interval = extinc2.icolumninterval(m);
  } else {
    float change = std::fabs(now[0] / old[0] - 1.0f);
    if (old[1] > 1e-20f) change = std::max(change, std::fabs(now[3] / old[1] - 1.0f));
    interval = extinc2.icolumninterval(m);
    if (change < 0.05f) {
      // Doubled intervals stay aligned on the clock.
      if (interval > 0 && (itfull - itime) % (2 * interval) == 0) interval *= 2;
    } else if (change > 0.1f) {
      interval /= 2;
    }
  }
  interval = std::min(std::max(interval, isteps), itfull);
  extinc2.icolumninterval(m) = interval;
  int next = interval == isteps ? timei.it1(m) : itime + interval;
  if (next > itfull) {
    next %= itfull;
    if (next == 0) next = itfull;
  }
  extinc2.icolumnnext(m) = next;
  old[0] = now[0];
  old[1] = now[3];
}

}  // namespace nubis
