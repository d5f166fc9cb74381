#include "radiation/sightlines.h"

#include "common/storage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/list_input.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/physics_tables.h"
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
  } catch (const ListReadError& e) {
    if (e.kind() == ListReadError::Kind::EndOfFile)
      sightline_file_failed("ERROR - buildsightlines end of file");
    sightline_file_failed(std::string("ERROR - sightline table: ") + e.what());
  } catch (const std::exception& e) {
    sightline_file_failed("ERROR - sightline table " + path + ": " + e.what());
  }
}

void column_density(int m, int itime, int n, int na, const int* lista, int nn, const int* listn,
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

  // Sightline directions by component, so that the cosines of all sightlines vectorise.
  double sx[nsightlinesmax], sy[nsightlinesmax], sz[nsightlinesmax];
  for (int k = 0; k < ns; ++k) {
    sx[k] = sightlines.sightdir_[3 * k];
    sy[k] = sightlines.sightdir_[3 * k + 1];
    sz[k] = sightlines.sightdir_[3 * k + 2];
  }
  // Each cone has the solid angle 4 pi / ns: pi K^2 in the small-angle approximation.
  const double ik = 4.0 / ns;
  const double kang = std::sqrt(ik);
  // Angles compared through their cosines, free of inverse trigonometry: with the disc's angular
  // radius H = atan(r/D), cos H = D/s and sin H = r/s (s = sqrt(D^2 + r^2)), so cos(H + K) and
  // cos(|H - K|) take a few products. A sightline whose cosine with the contributor lies below
  // cos(H + K) cannot overlap the disc; one above cos(|H - K|) has the disc wholly inside its cone
  // (H < K) or wholly covering it (H > K). Both bounds carry a margin far above rounding, so only
  // clear cases are decided this way and the result is that of the angle tests; the rest take the
  // exact tests. Valid while the angles stay below pi, i.e. K below pi/2.
  const bool prefilter = kang < 1.5;
  const double cosk = std::cos(kang), sink = std::sin(kang);
  constexpr double kMargin = 1e-12;

  const long self = m <= n ? m : static_cast<long>(m) + n + 2;
  const double* xyz = xyzmh.data();
  const double* pm = xyz + 5 * (self - 1);
  const double xm = pm[0], ym = pm[1], zm = pm[2];
  const int ntreepart = parms.ntreepart;
  const std::int8_t* igravmass = datums.igravmass.data();
  const float* sizequad = datums.sizequad.data();
  const float* h2frac = chem.h2frac.data();

  double gas[nsightlinesmax] = {}, mol[nsightlinesmax] = {};
  double cosines[nsightlinesmax];
  const int nall = na + nn;
  for (int e = 0; e < nall; ++e) {
    const bool particle = e < na;
    const int o = particle ? lista[e] : listn[e - na];
    // Ghosts, point masses and removed particles do not add their mass to the tree; a point mass
    // summed directly adds nothing either.
    if (o <= ntreepart && igravmass[o - 1] == 0) continue;
    if (particle) {
      const int ip = iphase[o - 1];
      if (ip >= 1 && ip <= 10) continue;
    }
    const double* po = xyz + 5 * (static_cast<long>(o) - 1);
    // A particle is a disc of its kernel radius, a node one of half its size.
    const double r = particle ? 2.0 * po[4] : 0.5 * static_cast<double>(sizequad[7L * (o - 1)]);
    const double dx = po[0] - xm, dy = po[1] - ym, dz = po[2] - zm;
    const double d = std::sqrt(dx * dx + 1e-20 + dy * dy + dz * dz);
    const double ex = dx / d, ey = dy / d, ez = dz / d;
    for (int k = 0; k < ns; ++k) cosines[k] = sx[k] * ex + sy[k] * ey + sz[k] * ez;
    double cut = -1.0, near = 2.0;
    if (prefilter) {
      const double s = std::sqrt(d * d + r * r);
      const double cosh = d / s, sinh = r / s;
      cut = cosh * cosk - sinh * sink - kMargin;
      near = cosh * cosk + sinh * sink + kMargin;
    }
    const double lo = std::max(cut, 0.0);

    const double mass = po[3];
    const double h2w = 2.0 * static_cast<double>(h2frac[o - 1]);
    double hang = -1.0;  // the disc's angular radius, computed once a sightline survives
    for (int k = 0; k < ns; ++k) {
      if (!(cosines[k] >= lo)) continue;
      if (hang < 0.0) hang = std::atan(r / d);
      double add;
      if (r == 0.0) {
        // A contributor of no extent (a node of coincident particles) inside the cone adds the
        // limit of disc area over cone area times surface density, m / (pi K^2 D^2).
        if (std::acos(std::min(cosines[k], 1.0)) >= kang) continue;
        add = mass / (kPi * ik * d * d);
      } else if (cosines[k] > near) {
        // Clearly inside the cone, or clearly covering it.
        add = (hang < kang ? hang * hang / ik : 1.0) * mass / (kPi * r * r);
      } else {
        const double ang = std::acos(std::min(cosines[k], 1.0));
        if (ang >= hang + kang) continue;
        const ConeOverlap ov = cone_overlap(ang, hang, kang, ik);
        if (!ov.ok) {
          radiation_fatal(free_line("ERROR - column_density " + std::to_string(ov.which) + " ",
                                    ov.value),
                          1);
          continue;
        }
        add = ov.p * mass / (kPi * r * r);
      }
      gas[k] += add;
      mol[k] += h2w * add;
    }
  }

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
