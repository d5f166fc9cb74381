/*
 * Builds a torus ring by ring and converts positions to planet-centred angles. The torus routine
 * fills the caller's arrays but also sets the shared cgas and xforce; masses wait for a second
 * pass, when the particle count is known. The coordinate routine shares no data with it and reads
 * the planet's position from pxpy.
 */
#include "setup/torus.h"

#include <cmath>

#include "common/limits.h"
#include "common/options.h"
#include "control/random.h"
#include "setup/dialogue.h"

namespace nubis {

void setup_torus(PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, double& denszero,
                 double& value, int& npart, int& ntot) {
  constexpr double kMajor = 1.0;
  constexpr double kStep = 0.02666666666666667;  // 0.4/15 in R and z
  constexpr int kRows = 15;
  constexpr double kMinor2 = 0.04000000000000001;
  constexpr double kMinor2Inv = 24.999999999999996;
  constexpr double kVolume = 0.78956835208675;  // 2 pi^2 R a^2
  cgas.encal = "i";
  cgas.gamma = 1.6666666666666667;
  value = 7.578978317918466e-06;
  xforce.hzero = 0.016;
  denszero = 1.0;
  int n = 0;
  for (int a = 1; a <= kRows; ++a) {
    const double dz = (a - 0.5) * kStep - 0.2;
    for (int b = 1; b <= kRows; ++b) {
      const double dr = (b - 0.5) * kStep - 0.2;
      // Keeps cell centres strictly inside the minor radius, so s below stays under 1 and the
      // energy positive.
      if (!(dr * dr + dz * dz < kMinor2)) continue;
      const double r = kMajor + dr;
      // Truncation gives a whole number of points, and dphi is then widened to close the ring: r =
      // 1 gives 235 points.
      const int nphi = static_cast<int>(kTwoPi / (kStep / r));
      const double dphi = kTwoPi / nphi;
      const double phase = ran1(1) * dphi;
      // Squared distance from the axis circle in units of the minor radius; the energy profile
      // (1 - s)^3 (12 s^2 - 39 s + 47) vanishes with its first two derivatives at the surface.
      const double s = (dr * dr + dz * dz) * kMinor2Inv;
      // The expanded form of that product: 47 at s = 0, and 47 - 180 + 270 - 200 + 75 - 12 = 0 at
      // s = 1.
      const double p = ((270 - 200 * s) * s - 12 * s * s * s * s - 180) * s + 75 * s * s * s * s + 47;
      const double u = p * kMinor2 / 720 / 0.6666666666666667 / denszero;
      for (int k = 1; k <= nphi; ++k) {
        // The count is checked before the slot is written.
        if (++n > idim) setup_stop(" setup_torus: dims too small");
        const double phi = (k - 1) * dphi + phase;
        xyzmh(1, n) = r * std::cos(phi);
        xyzmh(2, n) = r * std::sin(phi);
        xyzmh(3, n) = dz;
        for (int c = 1; c <= 3; ++c) vxyzu(c, n) = 0;
        vxyzu(4, n) = u;
      }
    }
  }
  npart = ntot = n;
  const double m = kVolume * denszero / n;
  for (int i = 1; i <= n; ++i) {
    xyzmh(4, i) = m;
    xyzmh(5, i) = 2 * xforce.hzero;
  }
  writel(kScreen, "npart = ", n, " particle mass = ", m, " denszero = ", denszero);
}

void sphericalpos(double x, double y, double z, double& r, double& phi, double& theta) {
  const double px = pxpy.px, py = pxpy.py, pz = pxpy.pz;
  r = std::sqrt((x - px) * (x - px) + (y - py) * (y - py) + (z - pz) * (z - pz));
  const double phip = std::atan2(py, px);
  const double rp = std::sqrt(px * px + py * py);
  // Turns the axes by the planet's azimuth, then moves the origin to the planet. For a planet at
  // (0, 1), the point (0, 2) gives xr = 1, yr = 0 and phi = 0.
  const double xr = x * std::cos(phip) + y * std::sin(phip) - rp;
  const double yr = y * std::cos(phip) - x * std::sin(phip);
  phi = std::atan2(yr, xr);
  theta = r > 0 ? std::acos((z - pz) / r) : 0.0;
}

}  // namespace nubis
