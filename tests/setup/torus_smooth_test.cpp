// The two stand-alone set-up routines (the torus and the position about the planet) and the
// smoothing of particle fields with the kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "common/sph_state.h"
#include "setup/smooth_field.h"
#include "setup/torus.h"
#include "setup_fixture.h"
#include "stdin_text.h"
#include "sph/kernel.h"

namespace nubis {
namespace {

using namespace setuptest;

TEST(Torus, RingsFillTheTorusWithEqualMassesAndASurfaceThatIsCold) {
  fresh_blocks(60000);
  double denszero = 5, value = 0;
  int n = 0, ntot = 0;
  ::testing::internal::CaptureStdout();
  setup_torus(part.xyzmh, part.vxyzu, denszero, value, n, ntot);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(screen.find("npart = "), std::string::npos);
  EXPECT_EQ(denszero, 1.0);
  EXPECT_EQ(value, 7.578978317918466e-06);
  EXPECT_EQ(ntot, n);
  EXPECT_EQ(cgas.encal, "i");
  EXPECT_EQ(xforce.hzero, 0.016);
  // 177 cross-sections inside the minor radius, each a ring at its own radius and height.
  int rings = 0;
  double mass = 0;
  const double uaxis = 47 * 0.04000000000000001 / 720 / 0.6666666666666667;
  for (int i = 1; i <= n; ++i) {
    const double r = std::hypot(part.xyzmh(1, i), part.xyzmh(2, i)), z = part.xyzmh(3, i);
    if (i == 1 || z != part.xyzmh(3, i - 1) || std::fabs(r - std::hypot(part.xyzmh(1, i - 1), part.xyzmh(2, i - 1))) > 1e-12)
      ++rings;
    const double s = ((r - 1) * (r - 1) + z * z) / 0.04;
    ASSERT_LT(s, 1.0);
    EXPECT_NEAR(part.vxyzu(4, i), uaxis * std::pow(1 - s, 3) * (12 * s * s - 39 * s + 47) / 47, 1e-15);
    EXPECT_EQ(part.xyzmh(5, i), 0.032);
    EXPECT_EQ(part.vxyzu(1, i), 0.0);
    mass += part.xyzmh(4, i);
  }
  EXPECT_EQ(rings, 177);
  EXPECT_NEAR(mass, 0.78956835208675, 1e-12);
}

TEST(Torus, SphericalPositionAboutThePlanet) {
  fresh_blocks();
  pxpy.px = 0.6, pxpy.py = 0.8, pxpy.pz = 0.1;
  double r = 0, phi = 0, theta = 0;
  sphericalpos(0.6, 0.8, 0.35, r, phi, theta);  // straight above
  EXPECT_NEAR(r, 0.25, 1e-15);
  EXPECT_NEAR(theta, 0.0, 1e-15);
  sphericalpos(1.2, 1.6, 0.1, r, phi, theta);  // outward along the line through the planet
  EXPECT_NEAR(r, 1.0, 1e-15);
  EXPECT_NEAR(phi, 0.0, 1e-15);
  EXPECT_NEAR(theta, std::acos(0.0), 1e-15);
  sphericalpos(0.6 - 0.8 * 0.1, 0.8 + 0.6 * 0.1, 0.1, r, phi, theta);  // ahead in azimuth
  EXPECT_NEAR(phi, std::acos(0.0), 1e-9);
  sphericalpos(0.6, 0.8, 0.1, r, phi, theta);  // at the planet itself
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(theta, 0.0);
}

// A cubic lattice of spacing d in [-1, 1]^3 with mass d^3 (density 1), h = 1.2 d, the velocity
// (1, -2, 0.5) and u = 3 everywhere, rho from an earlier pass set wrong on purpose.
int lattice(double d) {
  fresh_blocks();
  const int n1 = static_cast<int>(std::lround(2 / d));
  int n = 0;
  for (int k = 0; k < n1; ++k)
    for (int j = 0; j < n1; ++j)
      for (int i = 0; i < n1; ++i) {
        ++n;
        part.xyzmh(1, n) = -1 + (i + 0.5) * d;
        part.xyzmh(2, n) = -1 + (j + 0.5) * d;
        part.xyzmh(3, n) = -1 + (k + 0.5) * d;
        part.xyzmh(4, n) = d * d * d;
        part.xyzmh(5, n) = 1.2 * d;
        part.vxyzu(1, n) = 1, part.vxyzu(2, n) = -2, part.vxyzu(3, n) = 0.5, part.vxyzu(4, n) = 3;
        densi.rho(n) = 7;
      }
  part.npart = n;
  return n;
}

TEST(Smoothing, UniformFieldsOfALatticeAreKept) {
  const int n = lattice(0.125);
  StdinText in("n\nn\nn\nn\nn\n");
  ::testing::internal::CaptureStdout();
  smoothd();
  ::testing::internal::GetCapturedStdout();
  // Deep inside (no particle of the edge within two smoothing lengths) the estimates are the
  // uniform values; each pair counts once for each of its particles.
  int inside = 0;
  for (int i = 1; i <= n; ++i) {
    const double e = std::max({std::fabs(part.xyzmh(1, i)), std::fabs(part.xyzmh(2, i)), std::fabs(part.xyzmh(3, i))});
    if (e > 1 - 2.5 * 0.15) continue;
    ++inside;
    EXPECT_NEAR(densi.rho(i), 1.0, 0.01) << i;
    EXPECT_NEAR(part.vxyzu(4, i), 3.0, 0.03) << i;
    EXPECT_NEAR(part.vxyzu(1, i), 1.0, 0.01) << i;
    EXPECT_NEAR(part.vxyzu(2, i), -2.0, 0.02) << i;
    EXPECT_NEAR(part.vxyzu(3, i), 0.5, 0.005) << i;
    EXPECT_FALSE(current.iscurrent(i));
  }
  EXPECT_GT(inside, 0);
}

TEST(Smoothing, ThresholdBelowEveryHLeavesTheSelfTerm) {
  const int n = lattice(0.25);
  StdinText in("y\n0.01\nn\nn\nn\nn\n");
  ::testing::internal::CaptureStdout();
  smoothd();
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(screen.find("min h =  3.0000E-01  max h =  3.0000E-01"), std::string::npos) << screen;
  // The threshold read in the first pass holds for the later passes.
  const double h = 0.3, m = 0.25 * 0.25 * 0.25;
  const double rho = m * kerne.wnorm / (h * h * h);
  for (int i = 1; i <= n; i += 7) {
    EXPECT_FLOAT_EQ(densi.rho(i), static_cast<float>(rho));
    EXPECT_FLOAT_EQ(static_cast<float>(part.vxyzu(4, i)), static_cast<float>(3 / rho * m * kerne.wnorm / (h * h * h)));
  }
}

}  // namespace
}  // namespace nubis
