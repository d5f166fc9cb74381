#include "radiation/sightlines.h"

#include "common/storage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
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
    build_sightline_cells();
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

int SightlineCells::cell_of(double x, double y, double z) {
  const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  int face;
  double u, v, a;
  if (ax >= ay && ax >= az) {
    face = x > 0 ? 0 : 1, u = y, v = z, a = ax;
  } else if (ay >= az) {
    face = y > 0 ? 2 : 3, u = x, v = z, a = ay;
  } else {
    face = z > 0 ? 4 : 5, u = x, v = y, a = az;
  }
  if (!(a > 0) || !(a <= std::numeric_limits<double>::max())) return -1;
  const auto index = [](double w) {
    const int i = static_cast<int>((w + 1.0) * (0.5 * kSide));
    return std::clamp(i, 0, kSide - 1);
  };
  return (face * kSide + index(u / a)) * kSide + index(v / a);
}

namespace {

// Unit vector of cell point (u, v) in [-1, 1]^2 on a face.
void face_point(int face, double u, double v, double out[3]) {
  const double s = face % 2 == 0 ? 1.0 : -1.0;
  double p[3];
  if (face < 2) p[0] = s, p[1] = u, p[2] = v;
  else if (face < 4) p[0] = u, p[1] = s, p[2] = v;
  else p[0] = u, p[1] = v, p[2] = s;
  const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  for (int c = 0; c < 3; ++c) out[c] = p[c] / n;
}

double angle_between(const double a[3], const double b[3]) {
  return std::acos(std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0));
}

}  // namespace

void build_sightline_cells() {
  const int ns = sightlines.nsightlines;
  sightlines.cones = sightline_cones(ns);
  SightlineCells& cells = sightlines.cells;
  cells.usable = false;
  if (ns <= 0) return;
  // The margin covers the rounding of the cell index and of the cosines compared, far below it.
  constexpr double kMargin = 1e-6;
  constexpr int side = SightlineCells::kSide;
  const double step = 2.0 / side;
  // The cells bound angles between unit vectors; directions that are not unit vectors are tested
  // against every sightline.
  bool usable = true;
  for (int k = 1; k <= ns; ++k) {
    const double n2 = sightlines.sightdir(1, k) * sightlines.sightdir(1, k) +
                      sightlines.sightdir(2, k) * sightlines.sightdir(2, k) +
                      sightlines.sightdir(3, k) * sightlines.sightdir(3, k);
    usable = usable && std::fabs(n2 - 1.0) < 1e-9;
  }
  for (int face = 0; face < 6; ++face)
    for (int iu = 0; iu < side; ++iu)
      for (int iv = 0; iv < side; ++iv) {
        const int cell = (face * side + iu) * side + iv;
        const double u0 = -1.0 + iu * step, v0 = -1.0 + iv * step;
        double centre[3];
        face_point(face, u0 + 0.5 * step, v0 + 0.5 * step, centre);
        // The angle from the centre is largest at a corner of the cell (the sets of directions
        // within an angle of the centre are convex on the face).
        double radius = 0;
        for (int corner = 0; corner < 4; ++corner) {
          double p[3];
          face_point(face, u0 + (corner & 1) * step, v0 + (corner >> 1) * step, p);
          radius = std::max(radius, angle_between(centre, p));
        }
        const double reach = sightlines.cones.k + radius + kMargin;
        usable = usable && reach < 1.5;
        cells.reach_cos[cell] = std::cos(reach);
        cells.reach_sin[cell] = std::sin(reach);
        std::pair<double, int> by_angle[nsightlinesmax];
        for (int k = 0; k < ns; ++k) {
          const double dir[3] = {sightlines.sightdir(1, k + 1), sightlines.sightdir(2, k + 1),
                                 sightlines.sightdir(3, k + 1)};
          const double n = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
          const double unit[3] = {dir[0] / n, dir[1] / n, dir[2] / n};
          by_angle[k] = {angle_between(centre, unit), k};
        }
        std::sort(by_angle, by_angle + ns);
        for (int j = 0; j < ns; ++j) {
          cells.centre_cos[cell][j] = static_cast<float>(std::cos(by_angle[j].first));
          cells.order[cell][j] = static_cast<unsigned char>(by_angle[j].second);
        }
      }
  cells.usable = usable;
}

namespace {

// The covered fractions of the partial overlaps, four lanes at a time where the processor has
// AVX2 and two otherwise; both give the same result bit for bit (no fused multiply-adds: the
// library is built with -ffp-contract=off). The choice is made once, at the first call.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes4 {
typedef double V __attribute__((vector_size(32)));
typedef decltype(V{} < V{}) M;
inline V vsqrt(V x) { return __builtin_ia32_sqrtpd256(x); }
#include "radiation/cone_lanes.inc"
}  // namespace lanes4
#pragma GCC pop_options

namespace lanes2 {
typedef double V __attribute__((vector_size(16)));
typedef decltype(V{} < V{}) M;
inline V vsqrt(V x) { return __builtin_ia32_sqrtpd(x); }
#include "radiation/cone_lanes.inc"
}  // namespace lanes2

FractionsFn cone_fractions_fn() {
  static const FractionsFn fn =
      __builtin_cpu_supports("avx2") ? lanes4::cone_fractions : lanes2::cone_fractions;
  return fn;
}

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
// copy (m above n).
void store_columns(int m, int n, int ns, const double* gas, const double* mol) {
  float* store = colstore.at(m);
  if (m > n) {
    for (int k = 0; k < ns; ++k) {
      store[k] = static_cast<float>(gas[k]);
      store[nsightlinesmax + k] = static_cast<float>(mol[k]);
    }
  } else {
    for (int k = 0; k < ns; ++k) {
      store[k] = static_cast<float>(static_cast<double>(store[k]) + gas[k]);
      store[nsightlinesmax + k] =
          static_cast<float>(static_cast<double>(store[nsightlinesmax + k]) + mol[k]);
    }
  }
}

}  // namespace

FractionsFn cone_fractions_of_width(int lanes) {
  if (lanes == 4) return __builtin_cpu_supports("avx2") ? lanes4::cone_fractions : nullptr;
  return lanes == 2 ? lanes2::cone_fractions : nullptr;
}

namespace {

// One contributor as the column sum reads it: position, mass, disc radius and H2 weight.
struct Contributor {
  double x, y, z, mass, r, h2w;
};

// The contributors of the sources in list order (particles summed directly, then nodes); those
// that add nothing are left out. `visit(c)` for each.
template <class Visit>
inline void for_each_contributor(const ColumnSources& s, Visit visit) {
  for (int e = 0; e < s.na; ++e) {
    if (!s.pcounts[e]) continue;
    // A particle is a disc of its kernel radius.
    visit(Contributor{s.px[e], s.py[e], s.pz[e], s.pm[e], 2.0 * s.ph[e],
                      2.0 * static_cast<double>(s.ph2[e])});
  }
  for (int e = 0; e < s.nn; ++e) {
    // A node is a disc of half its size.
    visit(Contributor{s.nx[e], s.ny[e], s.nz[e], s.nm[e], 0.5 * static_cast<double>(s.nsize[e]),
                      2.0 * static_cast<double>(s.nh2[e])});
  }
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
  // Directions set without `build_sightline_cells` are taken as they stand, every sightline tested.
  SightlineCones own;
  const bool built = sightlines.cones.nsightlines == ns;
  if (!built) own = sightline_cones(ns);
  const SightlineCones& cone = built ? sightlines.cones : own;
  const SightlineCells* cells = built && sightlines.cells.usable ? &sightlines.cells : nullptr;
  const double ik = cone.ik, kang = cone.k;

  // Angles are compared through their cosines where the answer is clear: with the disc's angular
  // radius H = atan(r/D), cos H = D/s and sin H = r/s (s = sqrt(D^2 + r^2)), so cos(H + K) and
  // cos(|H - K|) take a few products. A sightline whose cosine with the contributor lies below
  // cos(H + K) cannot overlap the disc; one above cos(|H - K|) has the disc wholly inside its cone
  // (H < K) or wholly covering it (H > K). Both bounds carry a margin far above rounding, so only
  // clear cases are decided this way; the rest take the angle tests. Valid while the angles stay
  // below pi, i.e. K below pi/2.
  const bool prefilter = kang < 1.5;
  constexpr double kMargin = 1e-12;

  const long self = m <= n ? m : static_cast<long>(m) + n + 2;
  const double* pm = xyzmh.at(self);
  const double xm = pm[0], ym = pm[1], zm = pm[2];

  ColumnSums sums(kang, ik);
  int tested[nsightlinesmax];
  for_each_contributor(sources, [&](const Contributor& q) {
    const double r = q.r;
    const double dx = q.x - xm, dy = q.y - ym, dz = q.z - zm;
    const double d = std::sqrt(dx * dx + 1e-20 + dy * dy + dz * dz);
    const double ex = dx / d, ey = dy / d, ez = dz / d;
    const double s = std::sqrt(d * d + r * r);
    const double cosh = d / s, sinh = r / s;

    // The sightlines whose cones the disc may reach.
    int ntested = 0;
    const int cell = cells ? SightlineCells::cell_of(ex, ey, ez) : -1;
    if (cell >= 0) {
      const double bound =
          cosh * cells->reach_cos[cell] - sinh * cells->reach_sin[cell] - 1e-6;  // cos(H + reach)
      const float* cc = cells->centre_cos[cell];
      const unsigned char* order = cells->order[cell];
      while (ntested < ns && cc[ntested] >= bound) {
        tested[ntested] = order[ntested];
        ++ntested;
      }
    } else {
      for (int k = 0; k < ns; ++k) tested[ntested++] = k;
    }
    if (ntested == 0) return;

    double cut = -1.0, near = 2.0;
    if (prefilter) {
      cut = cosh * cone.cosk - sinh * cone.sink - kMargin;
      near = cosh * cone.cosk + sinh * cone.sink + kMargin;
    }
    const double lo = std::max(cut, 0.0);

    const double mass = q.mass;
    const double sigma = mass / (kPi * r * r);
    const double h2w = q.h2w;
    // The disc's angular radius atan(r/D), computed once a sightline takes part.
    double hang = -1.0;
    sums.reserve(ntested);
    for (int t = 0; t < ntested; ++t) {
      const int k = tested[t];
      const double c = cone.sx[k] * ex + cone.sy[k] * ey + cone.sz[k] * ez;
      if (!(c >= lo)) continue;
      if (hang < 0.0) hang = sinh <= 0.5 ? arcsin_small(sinh) : arccos(cosh);
      if (r == 0.0) {
        // A contributor of no extent (a node of coincident particles) inside the cone adds the
        // limit of disc area over cone area times surface density, m / (pi K^2 D^2).
        if (arccos(std::min(c, 1.0)) >= kang) continue;
        sums.add(k, 1.0, mass / (kPi * ik * d * d), h2w);
      } else if (c > near) {
        // Clearly inside the cone, or clearly covering it.
        sums.add(k, hang < kang ? hang * hang / ik : 1.0, sigma, h2w);
      } else {
        sums.add_partial(k, c, hang, sigma, h2w);
      }
    }
  });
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
