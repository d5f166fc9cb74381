// Soft walls, periodic wrapping, the wall-crossing time limit and periodic separations.
#include "tree/boundaries.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/random.h"
#include "mhd/mhd.h"

namespace nubis {

using namespace blocks;

namespace {

// Random set-back distance of a particle of smoothing length h: 0.15 h to 0.65 h.
double setback(double h) { return (1.3 - ran1(1)) * 0.5 * h; }

// The walls lo and hi of one axis: a coordinate at or below lo goes to lo + d, then one at or
// above hi to hi - d; the velocity component along the axis is cleared. True when either fired.
bool soft_walls(double& x, double& v, double lo, double hi, double d) {
  bool fired = false;
  if (x <= lo) {
    x = lo + d;
    v = 0;
    fired = true;
  }
  if (x >= hi) {
    x = hi - d;
    v = 0;
    fired = true;
  }
  return fired;
}

struct Counts {
  int inner = 0;
  int outer = 0;
};

void box(int j, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, Counts& c, int& moved) {
  const double d = setback(xyzmh(5, j));
  const double lo[3] = {rbnd.xmin, rbnd.ymin, rbnd.zmin};
  const double hi[3] = {rbnd.xmax, rbnd.ymax, rbnd.zmax};
  bool fired = false;
  for (int a = 1; a <= 3; ++a)
    fired = soft_walls(xyzmh(a, j), vxyzu(a, j), lo[a - 1], hi[a - 1], d) || fired;
  if (fired) {
    moved = 1;
    ++c.outer;
  }
}

// Sets a particle at cylindrical radius r back to radius rn: an outward (sign +1) or inward (-1)
// radial velocity is removed, the rotating frame's velocities scaled for the changed radius.
void cylinder_wall(int j, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, double r,
                   double vr, double rn, int sign) {
  double& x = xyzmh(1, j);
  double& y = xyzmh(2, j);
  if (sign * vr > 0) {
    vxyzu(1, j) -= vr * x / r;
    vxyzu(2, j) -= vr * y / r;
  }
  if (typef.ifcor == 1) {
    vxyzu(1, j) *= r / rn;
    vxyzu(2, j) *= r / rn;
  } else if (typef.ifcor == 2) {
    vxyzu(3, j) *= r / rn;
  }
  x *= rn / r;
  y *= rn / r;
}

void cylinder(int j, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, Counts& c, int& moved) {
  const double d = setback(xyzmh(5, j));
  const double x = xyzmh(1, j), y = xyzmh(2, j);
  const double r2 = x * x + y * y, r = std::sqrt(r2);
  const double rcyl = rbnd.rcyl, rin = diskbd.rdiskin;
  bool corrected = false;
  if (r2 > rcyl * rcyl || r2 < rin * rin) {
    if (r == 0) {
      // On the axis there is no radial direction to push along.
      put_line(logun.iprint, free_line("WARNING - boundry: particle", j,
                                       "lies on the axis inside rdiskin; no radial correction"));
    } else {
      const double vr = (x * vxyzu(1, j) + y * vxyzu(2, j)) / r;
      if (r2 > rcyl * rcyl) {
        cylinder_wall(j, xyzmh, vxyzu, r, vr, rcyl - d, +1);
        corrected = true;
      }
      if (r2 < rin * rin) {
        cylinder_wall(j, xyzmh, vxyzu, r, vr, rin + d, -1);
        ++c.inner;
      }
    }
  }
  if (soft_walls(xyzmh(3, j), vxyzu(3, j), rbnd.zmin, rbnd.zmax, d)) corrected = true;
  if (corrected) {
    moved = 1;
    ++c.outer;
  }
}

void sphere(int j, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, Counts& c, int& moved) {
  double& x = xyzmh(1, j);
  double& y = xyzmh(2, j);
  double& z = xyzmh(3, j);
  const double r2 = x * x + y * y + z * z, rmax = rbnd.rmax;
  if (r2 <= rmax * rmax) return;
  const double d = setback(xyzmh(5, j));
  moved = 1;
  ++c.outer;
  const double r = std::sqrt(r2);
  const double vr = (x * vxyzu(1, j) + y * vxyzu(2, j) + z * vxyzu(3, j)) / r;
  if (vr > 0) {
    vxyzu(1, j) -= vr * x / r;
    vxyzu(2, j) -= vr * y / r;
    vxyzu(3, j) -= vr * z / r;
  }
  const double rn = rmax - d;
  if (typef.ifcor == 1) {
    vxyzu(1, j) *= r / rn;
    vxyzu(2, j) *= r / rn;
  } else if (typef.ifcor == 2) {
    vxyzu(2, j) *= r / rn;
    vxyzu(3, j) *= r / rn;
  }
  x *= rn / r;
  y *= rn / r;
  z *= rn / r;
}

void periodic(int j, PArrayN<double, 5>& xyzmh, Counts& c, int& moved) {
  const double lo[3] = {rbnd.xmin, rbnd.ymin, rbnd.zmin};
  const double hi[3] = {rbnd.xmax, rbnd.ymax, rbnd.zmax};
  bool wrapped = false;
  for (int a = 1; a <= 3; ++a) {
    double& x = xyzmh(a, j);
    const double w = periodic_coordinate(x, lo[a - 1], hi[a - 1]);
    if (w != x) {
      x = w;
      wrapped = true;
    }
  }
  if (wrapped) {
    moved = 1;
    ++c.outer;
  }
}

}  // namespace

double periodic_coordinate(double x, double lo, double hi) {
  const double len = hi - lo;
  if (x < lo) {
    x += len;
  } else if (x >= hi) {
    x -= len;
  }
  if (x < lo || x >= hi) {
    x = lo + std::fmod(x - lo, len);
    if (x < lo) x += len;
    if (x >= hi) x = lo;  // at the wall after rounding: the same point of the periodic box
  }
  return x;
}

void boundry(int /*npart*/, const PArray<int>& listcurrent, int ncurrent, PArrayN<double, 5>& xyzmh,
             PArrayN<double, 4>& vxyzu, int& moved) {
  moved = 0;
  const int ibound = typef.ibound;
  if (ibound != 1 && ibound != 2 && ibound != 3 && ibound != 6 && ibound != 11) return;
  Counts c;
  for (int k = 1; k <= ncurrent; ++k) {
    const int j = listcurrent(k);
    const int type = phase.iphase(j);
    if (ibound == 11) {
      if (type >= 0) periodic(j, xyzmh, c, moved);
      continue;
    }
    if (type != kPhaseGas) continue;
    if (ibound == 1) {
      box(j, xyzmh, vxyzu, c, moved);
    } else if (ibound == 2) {
      cylinder(j, xyzmh, vxyzu, c, moved);
    } else {
      sphere(j, xyzmh, vxyzu, c, moved);
    }
  }
  if (c.inner != 0) writef(logun.iprint, "(' number of corrections inner boundary:',I6)", c.inner);
  if (c.outer != 0) writef(logun.iprint, "(' number of corrections outer boundary:',I6)", c.outer);
}

double dtcrossbound(double x, double y, double z, double vx, double vy, double vz, double ax,
                    double ay, double az, double dt) {
  const int iexf = typef.iexf;
  if (iexf != 9 && iexf != 10) return dt;
  double an, vn, dist;
  if (iexf == 10) {
    const double r = std::sqrt(x * x + y * y);
    const double r1 = r > 1e-20 ? 1.0 / r : 0.0;
    an = (ax * x + ay * y) * r1;
    vn = (vx * x + vy * y) * r1;
    dist = rbnd.rcyl - r;
  } else {
    double ct, st, cp, sp, rc, rc1, r, r2, r1;
    get_torus_factors(x, y, z, ct, st, cp, sp, rc, rc1, r, r2, r1);
    const double nx = ct * cp, ny = ct * sp, nz = st;
    an = ax * nx + ay * ny + az * nz;
    vn = vx * nx + vy * ny + vz * nz;
    dist = 0.2 - r;
  }
  double result = dt;
  if (an > 0) {
    // A particle already beyond the wall can make the discriminant negative: it is then taken as
    // zero, the time at which the normal speed would turn.
    const double disc = std::max(0.0, vn * vn + 2 * an * dist);
    result = 0.5 * (std::sqrt(disc) - vn) / (an + 1e-20);
  } else if (vn > 0) {
    result = 0.5 * dist / (vn + 1e-20);
  }
  if (dt > result) writel(kScreen, result, dt, vn, dist);
  return result;
}

namespace {

// The shift of one separation component to its nearest image: -len, +len or 0.
double image_shift(double d, double len) {
  if (std::fabs(d) > 0.5 * len) return d > 0 ? -len : len;
  return 0.0;
}

}  // namespace

void modbound(double& dx, double& dy, double& dz) {
  dx += image_shift(dx, mdbound.dxbound);
  dy += image_shift(dy, mdbound.dybound);
  dz += image_shift(dz, mdbound.dzbound);
}

void modboundeulr(double& dx, double& dy, double& dz, double& alpha, double& beta) {
  const double sx = image_shift(dx, mdbound.dxbound);
  const double sy = image_shift(dy, mdbound.dybound);
  const double sz = image_shift(dz, mdbound.dzbound);
  dx += sx;
  dy += sy;
  dz += sz;
  const double bx = presb.Bextx, by = presb.Bexty, bz = presb.Bextz;
  if (std::fabs(bz) > 0) {
    beta += sx;
    alpha -= sy * bz;
  } else if (std::fabs(by) > 0) {
    beta += sz;
    alpha -= sx * by;
  } else if (std::fabs(bx) > 0) {
    beta += sy;
    alpha -= sz * bx;
  }
}

}  // namespace nubis
