#include "radiation/sightlines.h"

#include "common/storage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>
#include <string>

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
constexpr double kPi = 3.141592653589;

[[noreturn]] void sightline_file_failed(const std::string& line) {
  close_channel(kTableChannel);
  put_line(kScreen, line);
  quit(0);
}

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

void build_sightline_cones() { sightlines.cones = sightline_cones(sightlines.nsightlines); }

namespace {

// Contributors taken a chunk at a time: position, mass, disc radius and H2 weight, then what the
// sum derives from them (filled on vector lanes by `chunk_geometry`).
constexpr int kChunk = 64;
struct ContributorChunk {
  alignas(32) double x[kChunk], y[kChunk], z[kChunk], mass[kChunk], r[kChunk], h2w[kChunk];
  alignas(32) double ex[kChunk], ey[kChunk], ez[kChunk], d[kChunk], lo[kChunk], near[kChunk];
  alignas(32) double hang[kChunk], sigma[kChunk];
};

// The covered fractions of the partial overlaps, four lanes at a time where the processor has
// AVX2 and two otherwise; both give the same result bit for bit (no fused multiply-adds: the
// library is built with -ffp-contract=off). The choice is made once, at the first call.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes4 {
typedef double V __attribute__((vector_size(32)));
typedef decltype(V{} < V{}) M;
inline V vsqrt(V x) { return __builtin_ia32_sqrtpd256(x); }
inline unsigned sign_bits(M m) { return static_cast<unsigned>(__builtin_ia32_movmskpd256((V)m)); }
#include "radiation/cone_lanes.inc"
}  // namespace lanes4
#pragma GCC pop_options

namespace lanes2 {
typedef double V __attribute__((vector_size(16)));
typedef decltype(V{} < V{}) M;
inline V vsqrt(V x) { return __builtin_ia32_sqrtpd(x); }
inline unsigned sign_bits(M m) { return static_cast<unsigned>(__builtin_ia32_movmskpd((V)m)); }
#include "radiation/cone_lanes.inc"
}  // namespace lanes2

// The lane functions of the widest kind the processor runs.
struct Lanes {
  FractionsFn fractions;
  void (*geometry)(ContributorChunk&, int, double, double, double, double, double, bool);
  void (*reach)(const ContributorChunk&, int, const SightlineCones&, int, std::uint64_t*);
  int width;
};

const Lanes kFourLanes{lanes4::cone_fractions, lanes4::chunk_geometry, lanes4::chunk_reach, 4};
const Lanes kTwoLanes{lanes2::cone_fractions, lanes2::chunk_geometry, lanes2::chunk_reach, 2};
const Lanes* chosen_lanes = nullptr;  // set by use_column_lanes

const Lanes& lanes() {
  static const Lanes& widest = __builtin_cpu_supports("avx2") ? kFourLanes : kTwoLanes;
  return chosen_lanes ? *chosen_lanes : widest;
}

FractionsFn cone_fractions_fn() { return lanes().fractions; }

// Contributions of one particle's lists in list order, summed in that order once the covered
// fractions of the partial overlaps among them have been found a batch at a time.
class ColumnSums {
 public:
  static constexpr int kBatch = 512;
  static constexpr int kPad = 4;  // the widest lane count

  ColumnSums(double k, double ik) : k_(k), ik_(ik) {}

  // Room for the contributions of one more contributor to all ns sightlines.
  void reserve(int ns) {
    if (n_ + ns > kBatch) flush();
  }
  // A contribution whose fraction p of the cone is known.
  void add(int k, double p, double sigma, double h2w) {
    sight_[n_] = k, p_[n_] = p, sigma_[n_] = sigma, h2w_[n_] = h2w;
    ++n_;
  }
  // A partial overlap: disc of angular radius h whose centre has the cosine c with the axis.
  void add_partial(int k, double c, double h, double sigma, double h2w) {
    at_[np_] = n_, c_[np_] = c, h_[np_] = h;
    ++np_;
    add(k, 0.0, sigma, h2w);
  }
  // The contribution of a disc of angular radius h to sightline k whose cosine with the disc's
  // centre is c: the fraction `clear` of the cone when c is above `near`, a partial overlap
  // otherwise (written either way; only the case that holds is counted, so no branch).
  void add_clear_or_partial(int k, double c, double near, double clear, double h, double sigma,
                            double h2w) {
    const bool partial = !(c > near);
    at_[np_] = n_, c_[np_] = c, h_[np_] = h;
    np_ += partial;
    add(k, clear, sigma, h2w);
  }
  // Finds the pending fractions and adds every contribution to the columns.
  void flush() {
    if (np_ > 0) {
      int padded = np_;
      while (padded % kPad != 0) c_[padded] = 1.0, h_[padded] = 0.0, ++padded;
      cone_fractions_fn()(padded, c_, h_, k_, ik_, frac_, bad_);
      for (int q = 0; q < np_; ++q) {
        p_[at_[q]] = frac_[q];
        if (bad_[q]) report(q);
      }
    }
    for (int j = 0; j < n_; ++j) {
      const double add = p_[j] * sigma_[j];
      gas[sight_[j]] += add;
      mol[sight_[j]] += h2w_[j] * add;
    }
    n_ = np_ = 0;
  }

  double gas[nsightlinesmax] = {}, mol[nsightlinesmax] = {};

 private:
  // An overlap whose cosines or product fall outside their range: the run stops after the walk.
  void report(int q) const {
    const ConeOverlap ov = cone_overlap(arccos(std::min(c_[q], 1.0)), h_[q], k_, ik_);
    radiation_fatal(
        free_line("ERROR - column_density " + std::to_string(ov.which) + " ", ov.value), 1);
  }

  double k_, ik_;
  int n_ = 0, np_ = 0;
  int sight_[kBatch];
  double p_[kBatch], sigma_[kBatch], h2w_[kBatch];
  int at_[kBatch + kPad], bad_[kBatch + kPad];
  double c_[kBatch + kPad], h_[kBatch + kPad], frac_[kBatch + kPad];
};

// Adds the columns found for own particle m to its stored ones, or replaces those of an imported
// copy (m above n). An H2 column is written only where it changes, so that zeros stay unwritten.
void store_columns(int m, int n, int ns, const double* gas, const double* mol) {
  float* g = colstore.gas(m);
  float* h2 = colstore.h2(m);
  if (m > n) {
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
  if (width == 4 && !__builtin_cpu_supports("avx2")) return false;
  if (width != 0 && width != 2 && width != 4) return false;
  chosen_lanes = width == 4 ? &kFourLanes : width == 2 ? &kTwoLanes : nullptr;
  return true;
}

FractionsFn cone_fractions_of_width(int lanes) {
  if (lanes == 4) return __builtin_cpu_supports("avx2") ? lanes4::cone_fractions : nullptr;
  return lanes == 2 ? lanes2::cone_fractions : nullptr;
}

namespace {

// Fills `chunk` with the contributors of the sources from list position e on (particles summed
// directly, then nodes: na + nn positions), leaving out those that add nothing; returns the
// contributors taken and moves e past them.
int take_chunk(const ColumnSources& s, int& e, ContributorChunk& q) {
  int n = 0;
  const int na = s.na, nall = s.na + s.nn;
  for (; e < na && n < kChunk; ++e) {
    if (!s.pcounts[e]) continue;
    // A particle is a disc of its kernel radius.
    q.x[n] = s.px[e], q.y[n] = s.py[e], q.z[n] = s.pz[e], q.mass[n] = s.pm[e];
    q.r[n] = 2.0 * s.ph[e];
    q.h2w[n] = 2.0 * static_cast<double>(s.ph2[e]);
    ++n;
  }
  // Nodes all count: a straight copy (on vector lanes).
  const int k0 = e - na, nodes = std::min(nall - e, kChunk - n);
  for (int t = 0; t < nodes; ++t) {
    const int k = k0 + t, j = n + t;
    // A node is a disc of half its size.
    q.x[j] = s.nx[k], q.y[j] = s.ny[k], q.z[j] = s.nz[k], q.mass[j] = s.nm[k];
    q.r[j] = 0.5 * static_cast<double>(s.nsize[k]);
    q.h2w[j] = 2.0 * static_cast<double>(s.nh2[k]);
  }
  e += nodes;
  return n + nodes;
}

}  // namespace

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
  const double ik = cone.ik, kang = cone.k;

  // Angles are compared through their cosines where the answer is clear: with the disc's angular
  // radius H = atan(r/D), cos H = D/s and sin H = r/s (s = sqrt(D^2 + r^2)), so cos(H + K) and
  // cos(|H - K|) take a few products. A sightline whose cosine with the contributor lies below
  // cos(H + K) cannot overlap the disc; one above cos(|H - K|) has the disc wholly inside its cone
  // (H < K) or wholly covering it (H > K). Both bounds carry a margin far above rounding, so only
  // clear cases are decided this way; the rest take the angle tests. Valid while the angles stay
  // below pi, i.e. K below pi/2; wider cones test every sightline ahead of the right angle.
  const bool prefilter = kang < 1.5;

  const long self = m <= n ? m : static_cast<long>(m) + n + 2;
  const double* pm = xyzmh.at(self);
  const double xm = pm[0], ym = pm[1], zm = pm[2];

  const Lanes& lane = lanes();
  ColumnSums sums(kang, ik);
  ContributorChunk q;
  std::uint64_t reached[kChunk];
  for (int e = 0; e < sources.na + sources.nn;) {
    const int nq = take_chunk(sources, e, q);
    if (nq == 0) break;
    // Lanes beyond the chunk's contributors hold a harmless disc whose values are not used.
    int padded = nq;
    while (padded % lane.width != 0) {
      q.x[padded] = xm + 1.0, q.y[padded] = ym, q.z[padded] = zm;
      q.mass[padded] = 0.0, q.r[padded] = 1.0;
      ++padded;
    }
    lane.geometry(q, padded, xm, ym, zm, cone.cosk, cone.sink, prefilter);
    lane.reach(q, nq, cone, ns, reached);
    for (int j = 0; j < nq; ++j) {
      std::uint64_t bits = reached[j];
      if (bits == 0) continue;
      const double ex = q.ex[j], ey = q.ey[j], ez = q.ez[j];
      const double r = q.r[j], near = q.near[j], hang = q.hang[j];
      const double sigma = q.sigma[j], h2w = q.h2w[j];
      sums.reserve(__builtin_popcountll(bits));
      if (r == 0.0) {
        // A contributor of no extent (a node of coincident particles) inside the cone adds the
        // limit of disc area over cone area times surface density, m / (pi K^2 D^2).
        const double d = q.d[j];
        const double point = q.mass[j] / (kPi * ik * d * d);
        do {
          const int k = __builtin_ctzll(bits);
          bits &= bits - 1;
          const double c = cone.sx[k] * ex + cone.sy[k] * ey + cone.sz[k] * ez;
          if (arccos(std::min(c, 1.0)) < kang) sums.add(k, 1.0, point, h2w);
        } while (bits != 0);
        continue;
      }
      // Above `near` the disc is clearly inside the cone or clearly covers it; below, the
      // overlap is partial.
      const double clear = hang < kang ? hang * hang / ik : 1.0;
      do {
        const int k = __builtin_ctzll(bits);
        bits &= bits - 1;
        const double c = cone.sx[k] * ex + cone.sy[k] * ey + cone.sz[k] * ez;
        sums.add_clear_or_partial(k, c, near, clear, hang, sigma, h2w);
      } while (bits != 0);
    }
  }
  sums.flush();
  store_columns(m, n, ns, sums.gas, sums.mol);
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
