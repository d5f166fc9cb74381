// Ghost builders of the box, cylinder, sphere and periodic box, the dispatcher and the copy of the
// magnetic variables.
#include "tree/ghosts.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/error_catalogue.h"
#include "control/units.h"
#include "mhd/mhd.h"
#include "sph/kernel.h"
#include "sph/opacity.h"
#include "tree/ghost.h"
#include "tree/ghost_maker.h"

namespace nubis {

using namespace blocks;

namespace ghostdetail {

double radiation_constant() { return 7.5646e-15 / units.uergcc; }

GhostMaker::GhostMaker(int npart, PArrayN<double, 5>& x, PArrayN<double, 4>& v,
                       PArrayCols<double, 5>& e)
    : xyzmh(x), vxyzu(v), ekcle(e), radiative(cgas.encal == "r"), npart_(npart) {}

long GhostMaker::add(int i, bool keep_type) {
  const long g = static_cast<long>(npart_) + (++nghost_);
  ghost.hasghost(i) = -1;
  if (g > idim) return 0;
  for (int k = 1; k <= 5; ++k) xyzmh(k, g) = xyzmh(k, i);
  for (int k = 1; k <= 4; ++k) vxyzu(k, g) = vxyzu(k, i);
  densi.rho(g) = densi.rho(i);
  eosq.pr(g) = eosq.pr(i);
  eosq.vsound(g) = eosq.vsound(i);
  phase.iphase(g) = keep_type ? phase.iphase(i) : kPhaseGas;
  ghost.ireal(g) = i;
  if (radiative)
    for (int k = 1; k <= 5; ++k) ekcle(k, g) = ekcle(k, i);
  return g;
}

void GhostMaker::fixed_temperature(long g) {
  constexpr double kUBoundary = 0.704097133431896;
  vxyzu(4, g) = kUBoundary;
  const double t = kUBoundary / ekcle(3, g);
  ekcle(1, g) = radiation_constant() * std::pow(t, 4) / 50.226017;
}

void GhostMaker::clear_hasghost() {
  for (int i = 1; i <= npart_; ++i) ghost.hasghost(i) = 0;
}

void GhostMaker::finish(const char* tag, bool quiet) {
  ghost.nghost = nghost_;
  if (static_cast<long>(npart_) + nghost_ > idim) error(tag, npart_ + nghost_);
  if (!quiet) writel(logun.iprint, "npart, nghost", npart_, nghost_);
}

void report_inner_ghosts(int count) {
  writef(logun.iprint, "(' adding ',I6,' inner ghosts')", count);
}

}  // namespace ghostdetail

using ghostdetail::GhostMaker;

namespace {

// The walls of a cartesian box that a particle stands near, and the ghosts they call for: one
// across each wall within the zone (faces), one across each pair of walls on different axes
// (edges) and one across each triple (corners) whose ratios' squares sum to less than zone^2.
// q[a][s] is the distance to the low (s = 0) or high (s = 1) wall of axis a in units of the zone
// scale; a wall takes part only when its ratio exceeds `lower`. `make(side)` is called once per
// ghost, faces first, then edges, then corners, with side[a] = -1 (axis untouched), 0 or 1.
template <class Make>
void box_images(const double (&q)[3][2], double lower, double zone, Make&& make) {
  const double zone2 = zone * zone;
  // Axis sets in the order x, y, z, xy, xz, yz, xyz.
  static constexpr int kSets[7] = {1, 2, 4, 3, 5, 6, 7};
  for (int set : kSets) {
    int axes[3], na = 0;
    for (int a = 0; a < 3; ++a)
      if (set & (1 << a)) axes[na++] = a;
    for (int sides = 0; sides < (1 << na); ++sides) {
      int side[3] = {-1, -1, -1};
      double sum = 0;
      bool ok = true;
      for (int k = 0; k < na; ++k) {
        const int a = axes[k], s = (sides >> (na - 1 - k)) & 1;
        side[a] = s;
        const double r = q[a][s];
        if (!(r > lower)) ok = false;
        sum += r * r;
      }
      if (ok && sum < zone2) make(side);
    }
  }
}

void wall_ratios(const GhostMaker& g, int i, double scale, double (&q)[3][2]) {
  const double lo[3] = {rbnd.xmin, rbnd.ymin, rbnd.zmin};
  const double hi[3] = {rbnd.xmax, rbnd.ymax, rbnd.zmax};
  for (int a = 0; a < 3; ++a) {
    q[a][0] = (g.xyzmh(a + 1, i) - lo[a]) / scale;
    q[a][1] = (hi[a] - g.xyzmh(a + 1, i)) / scale;
  }
}

}  // namespace

void ghostp1(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
             PArrayCols<double, 5>& ekcle) {
  GhostMaker g(npart, xyzmh, vxyzu, ekcle);
  g.clear_hasghost();
  const double lo[3] = {rbnd.xmin, rbnd.ymin, rbnd.zmin};
  const double hi[3] = {rbnd.xmax, rbnd.ymax, rbnd.zmax};
  const double radkern = kerne.radkern;
  for (int i = 1; i <= npart; ++i) {
    if (phase.iphase(i) != kPhaseGas) continue;
    const double h = xyzmh(5, i);
    double q[3][2];
    wall_ratios(g, i, h, q);
    // The lower bound is a tenth of h itself, compared with the ratio.
    box_images(q, 0.1 * h, radkern, [&](const int (&side)[3]) {
      const long s = g.add(i);
      if (s == 0) return;
      for (int a = 0; a < 3; ++a) {
        if (side[a] < 0) continue;
        const double wall = side[a] == 0 ? lo[a] : hi[a];
        xyzmh(a + 1, s) = 2 * wall - xyzmh(a + 1, i);
        vxyzu(a + 1, s) = -vxyzu(a + 1, i);
      }
      if (g.radiative) g.fixed_temperature(s);
    });
  }
  g.finish("ghostp1");
}

void ghostp2(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
             PArrayCols<double, 5>& ekcle) {
  GhostMaker g(npart, xyzmh, vxyzu, ekcle);
  g.clear_hasghost();
  const double rcyl = rbnd.rcyl, rin = diskbd.rdiskin;
  const double zmin = rbnd.zmin, zmax = rbnd.zmax;
  const double radkern = kerne.radkern;
  int ninner = 0;
  for (int i = 1; i <= npart; ++i) {
    if (phase.iphase(i) != kPhaseGas) continue;
    const double x = xyzmh(1, i), y = xyzmh(2, i), z = xyzmh(3, i), h = xyzmh(5, i);
    const double eps = 0.001 * h, rk = radkern * h;
    const double r2 = x * x + y * y, r = std::sqrt(r2);
    // A radial ghost is the mirror image in the wall at radius `wall`: position along the same
    // ray at 2 wall - r, velocity reflected in the wall (the radial part reversed).
    auto radial = [&](double wall) {
      const long s = g.add(i);
      if (s == 0) return;
      const double f = (2 * wall - r) / r;
      xyzmh(1, s) = x * f;
      xyzmh(2, s) = y * f;
      const double nx = x / r, ny = y / r;
      const double vr = vxyzu(1, i) * nx + vxyzu(2, i) * ny;
      vxyzu(1, s) = vxyzu(1, i) - 2 * vr * nx;
      vxyzu(2, s) = vxyzu(2, i) - 2 * vr * ny;
      if (g.radiative) g.fixed_temperature(s);
    };
    // With the wall closer to the axis than the zone every particle is mirrored in it; one on the
    // axis itself has no ray to be mirrored along and gets no radial ghost.
    if (r > 0 && (((rcyl - rk) * (rcyl - rk) < r2 && r2 < (rcyl - eps) * (rcyl - eps)) || rcyl - rk < 0))
      radial(rcyl);
    if (rin != 0 && (rin + eps) * (rin + eps) < r2 && r2 < (rin + rk) * (rin + rk) && rin - rk > 0) {
      radial(rin);
      ++ninner;
    }
    // The end walls; the lower bound is 0.001 h itself, compared with the ratio.
    auto end = [&](double wall, double q) {
      if (!(eps < q && q < radkern)) return;
      const long s = g.add(i);
      if (s == 0) return;
      xyzmh(3, s) = 2 * wall - z;
      vxyzu(3, s) = -vxyzu(3, i);
      if (g.radiative) g.fixed_temperature(s);
    };
    end(zmin, (z - zmin) / h);
    end(zmax, (zmax - z) / h);
  }
  if (ninner > 0) ghostdetail::report_inner_ghosts(ninner);
  g.finish("ghostp2");
}

void ghostp3(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
             PArrayCols<double, 5>& ekcle) {
  GhostMaker g(npart, xyzmh, vxyzu, ekcle);
  g.clear_hasghost();
  const double rmax = rbnd.rmax, rshell2 = crpart.rshell * crpart.rshell;
  const double radkern = kerne.radkern;
  crpart.noutshell = 0;
  // The sphere's radiative boundary: specific heat and temperature of the boundary.
  const double cv = 1.2471e8 / (units.uergg * 2.380952380952381);
  const double tb = rbnd.boundtemp;
  const double ar_tb4 = ghostdetail::radiation_constant() * std::pow(tb, 4);
  for (int i = 1; i <= npart; ++i) {
    if (phase.iphase(i) != kPhaseGas) continue;
    const double x = xyzmh(1, i), y = xyzmh(2, i), z = xyzmh(3, i), h = xyzmh(5, i);
    const double r2 = x * x + y * y + z * z + 1e-20;
    if (r2 > rshell2) ++crpart.noutshell;
    const double inner = rmax - radkern * h, outer = rmax - 0.001 * h;
    if (!(inner * inner < r2 && r2 < outer * outer)) continue;
    const long s = g.add(i);
    if (s == 0) continue;
    const double r = std::sqrt(r2);
    const double nx = x / r, ny = y / r, nz = z / r;
    const double f = 2 * rmax - r;
    xyzmh(1, s) = f * nx;
    xyzmh(2, s) = f * ny;
    xyzmh(3, s) = f * nz;
    const double vr = vxyzu(1, i) * nx + vxyzu(2, i) * ny + vxyzu(3, i) * nz;
    vxyzu(1, s) = vxyzu(1, i) - 2 * vr * nx;
    vxyzu(2, s) = vxyzu(2, i) - 2 * vr * ny;
    vxyzu(3, s) = vxyzu(3, i) - 2 * vr * nz;
    if (g.radiative) {
      ekcle(3, s) = cv;
      for (int k = 1; k <= 2; ++k) raddust.dust(k, s) = raddust.dust(k, i);
      const float rho = densi.rho(i);
      if (rho != 0) {
        ekcle(1, s) = ar_tb4 / rho;
        ekcle(2, s) = getkappa(vxyzu(4, s), cv, rho);
      } else {
        constexpr double kRhoBoundary = 0.0072855353355407715;
        vxyzu(4, s) = tb * cv;
        ekcle(1, s) = ar_tb4 / kRhoBoundary;
        ekcle(2, s) = getkappa(vxyzu(4, s), cv, static_cast<float>(kRhoBoundary));
      }
    }
  }
  g.finish("ghostp3", true);
  if (mpiall.iproc == 0) writel(logun.iprint, "nghost ", ghost.nghost);
}

void ghostp11(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
              PArrayCols<double, 5>& ekcle) {
  GhostMaker g(npart, xyzmh, vxyzu, ekcle);
  // One zone width for every particle: radkern times the largest 2.1 h of any slot.
  double hmax = 0;
  for (int i = 1; i <= npart; ++i) hmax = std::max(hmax, 2.1 * xyzmh(5, i));
  g.clear_hasghost();
  const double len[3] = {rbnd.xmax - rbnd.xmin, rbnd.ymax - rbnd.ymin, rbnd.zmax - rbnd.zmin};
  const double radkern = kerne.radkern;
  for (int i = 1; i <= npart; ++i) {
    if (is_sink(phase.iphase(i)) || phase.iphase(i) == 10) continue;
    double q[3][2];
    wall_ratios(g, i, hmax, q);
    box_images(q, 0.0, radkern, [&](const int (&side)[3]) {
      const long s = g.add(i, true);
      if (s == 0) return;
      for (int a = 0; a < 3; ++a)
        if (side[a] >= 0) xyzmh(a + 1, s) += side[a] == 0 ? len[a] : -len[a];
      if (g.radiative) {
        g.fixed_temperature(s);
        for (int k = 1; k <= 2; ++k) raddust.dust(k, s) = raddust.dust(k, i);
      }
    });
  }
  g.finish("ghost11");
}

void ghostp(int& ntot, int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
            PArrayCols<double, 5>& ekcle) {
  ghost.nghost = 0;
  const int ibound = typef.ibound;
  if (ibound == 1) {
    ghostp1(npart, xyzmh, vxyzu, ekcle);
  } else if (ibound == 2) {
    ghostp2(npart, xyzmh, vxyzu, ekcle);
  } else if (ibound == 3 || ibound == 8 || (ibound >= 90 && ibound <= 99)) {
    ghostp3(npart, xyzmh, vxyzu, ekcle);
  } else if (ibound == 11) {
    ghostp11(npart, xyzmh, vxyzu, ekcle);
  } else if (ibound == 100) {
    ghostp100(npart, xyzmh, vxyzu, ekcle);
  } else if (ibound == 102 || ibound == 103) {
    ghostp102(npart, xyzmh, vxyzu, ekcle);
  } else if (ibound == 104) {
    ghostp104(npart, xyzmh, vxyzu, ekcle);
  }
  ntot = npart + ghost.nghost;
}

void copybevol(int inew, int iold, PArrayN<double, 4>& b, double dx, double dy, double dz) {
  if (varmhd.varmhd == "eulr") {
    const double bx = presb.Bextx, by = presb.Bexty, bz = presb.Bextz;
    if (bz != 0) {
      b(1, inew) = b(1, iold) - dy * bz;
      b(2, inew) = b(2, iold) + dx;
    } else if (by != 0) {
      b(1, inew) = b(1, iold) - dx * by;
      b(2, inew) = b(2, iold) + dz;
    } else if (bx != 0) {
      b(1, inew) = b(1, iold) - dz * bx;
      b(2, inew) = b(2, iold) + dy;
    }
    return;
  }
  for (int k = 1; k <= 4; ++k) b(k, inew) = b(k, iold);
}

}  // namespace nubis
