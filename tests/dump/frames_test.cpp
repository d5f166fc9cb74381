// Frame changes between the physical frame and the rotating, expanding integration frame.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "support/domain_helpers.h"
#include "dump/frames.h"

namespace nubis {

using namespace blocks;
namespace {

using domaintest::fresh_blocks;

constexpr int kN = 50;

struct State {
  double r[kN + 1][5], v[kN + 1][4], ekcle1[kN + 1];
  float rho[kN + 1], poten[kN + 1];
};

State fill() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  State s{};
  part.npart = kN;
  for (int i = 1; i <= kN; ++i) {
    for (int k = 1; k <= 5; ++k) part.xyzmh(k, i) = s.r[i][k - 1] = k == 5 ? 0.1 + 0.01 * i : u(rng);
    for (int k = 1; k <= 4; ++k) part.vxyzu(k, i) = s.v[i][k - 1] = k == 4 ? 1.5 + u(rng) : u(rng);
    radtrans.ekcle(1, i) = s.ekcle1[i] = 3.0 + u(rng);
    densi.rho(i) = s.rho[i] = static_cast<float>(2.5 + u(rng));
    ener1.poten(i) = s.poten[i] = static_cast<float>(-1.0 + 0.1 * u(rng));
    phase.iphase(i) = static_cast<std::int8_t>(i % 7 == 0 ? -1 : 0);  // dead ones convert too
  }
  return s;
}

void expect_state(const State& s, double tol) {
  for (int i = 1; i <= kN; ++i) {
    for (int k = 1; k <= 5; ++k) EXPECT_NEAR(part.xyzmh(k, i), s.r[i][k - 1], tol * (1 + std::fabs(s.r[i][k - 1])));
    for (int k = 1; k <= 4; ++k) EXPECT_NEAR(part.vxyzu(k, i), s.v[i][k - 1], tol * 10);
    EXPECT_NEAR(radtrans.ekcle(1, i), s.ekcle1[i], tol * 10);
    EXPECT_NEAR(densi.rho(i), s.rho[i], 4e-7 * s.rho[i]);  // 32-bit, rounded each way
  }
}

// Integration frame -> physical -> integration (and the reverse) returns every particle to its
// state to rounding, for rotation about z and about x, with and without expansion, at any time.
TEST(Frames, ConversionToTheIntegrationFrameAndBackIsTheIdentity) {
  fresh_blocks(128);
  cgas.encal = "r";
  for (int ifcor : {1, 2})
    for (double omega : {0.0, 1.7})
      for (double vexpan : {0.0, 0.3, -0.05})
        for (double gt : {0.0, 2.5}) {
          SCOPED_TRACE("ifcor " + std::to_string(ifcor) + " omega " + std::to_string(omega) + " vexpan " +
                       std::to_string(vexpan) + " t " + std::to_string(gt));
          typef.ifcor = ifcor;
          rotat.omega = omega;
          expan.vexpan = vexpan;
          gtime.gt = gt;
          const State s = fill();
          chanref(1);
          chanref(2);
          expect_state(s, 1e-14);
          // The potential is scaled on the way to the physical frame only.
          const double a = 1 + gt * vexpan;
          for (int i = 1; i <= kN; ++i)
            EXPECT_FLOAT_EQ(ener1.poten(i), static_cast<float>(s.poten[i] / a));
          const State t = fill();
          chanref(2);
          chanref(7);  // any direction other than 1 goes to the integration frame...
          chanref(1);
          chanref(1);  // ... so two of each return the state
          expect_state(t, 1e-13);
        }
}

// The physical velocity of a particle at rest in the integration frame is the frame's own motion:
// omega x r of the rotation plus the Hubble flow adot x of the expansion.
TEST(Frames, AParticleAtRestInTheFrameMovesWithTheFrame) {
  fresh_blocks(16);
  cgas.encal = "a";
  part.npart = 1;
  const double x = 0.7, y = -0.4, z = 0.25;
  struct Case {
    int ifcor;
    double omega, vexpan, gt;
  };
  for (const Case& c : {Case{1, 2.0, 0.0, 1.0}, Case{2, 2.0, 0.0, 1.0}, Case{1, 0.0, 0.5, 2.0}, Case{2, 1.5, 0.5, 2.0}}) {
    typef.ifcor = c.ifcor;
    rotat.omega = c.omega;
    expan.vexpan = c.vexpan;
    gtime.gt = c.gt;
    part.xyzmh(1, 1) = x;
    part.xyzmh(2, 1) = y;
    part.xyzmh(3, 1) = z;
    part.xyzmh(5, 1) = 0.1;
    for (int k = 1; k <= 3; ++k) part.vxyzu(k, 1) = 0.0;
    part.vxyzu(4, 1) = 2.0;
    densi.rho(1) = 8.0f;
    chanref(1);
    const double a = 1 + c.vexpan * c.gt;
    const double X = a * x, Y = a * y, Z = a * z;  // physical position
    const double H = c.vexpan / a;                 // adot / a
    const double w = c.omega;
    // omega about z: (-w Y, w X, 0); about x: (0, -w Z, w Y).
    const double ex = c.ifcor == 1 ? -w * Y : 0.0;
    const double ey = c.ifcor == 1 ? w * X : -w * Z;
    const double ez = c.ifcor == 1 ? 0.0 : w * Y;
    EXPECT_NEAR(part.xyzmh(1, 1), X, 1e-15);
    EXPECT_NEAR(part.vxyzu(1, 1), ex + H * X, 1e-14);
    EXPECT_NEAR(part.vxyzu(2, 1), ey + H * Y, 1e-14);
    EXPECT_NEAR(part.vxyzu(3, 1), ez + H * Z, 1e-14);
    EXPECT_NEAR(part.xyzmh(5, 1), a * 0.1, 1e-15);
    EXPECT_NEAR(part.vxyzu(4, 1), 2.0 / a, 1e-15);
    EXPECT_FLOAT_EQ(densi.rho(1), static_cast<float>(8.0 / (a * a * a)));
  }
}

TEST(Frames, NoRotatingFrameMeansNoConversion) {
  fresh_blocks(128);
  cgas.encal = "r";
  typef.ifcor = 0;
  typef.iexpan = 1;
  expan.vexpan = 0.4;
  rotat.omega = 1.0;
  gtime.gt = 3.0;
  const State s = fill();
  chanref(1);
  expect_state(s, 0.0);
  for (int i = 1; i <= kN; ++i) EXPECT_EQ(ener1.poten(i), s.poten[i]);
}

TEST(Frames, ExpansionTermsOfTheForceLoop) {
  fresh_blocks(16);
  expan.vexpan = 0.5;
  PArrayN<double, 4>& v = part.vxyzu;
  v(1, 2) = 1.0;
  v(2, 2) = -2.0;
  v(3, 2) = 0.5;
  const double t = 2.0, a = 2.0, rate = 0.25;  // a = 1 + t vexpan, rate = vexpan / a
  double fx = 8.0, fy = -4.0, fz = 16.0;
  homexp(2, 2, t, v, fx, fy, fz);
  EXPECT_DOUBLE_EQ(fx, 8.0 / (a * a * a) - 2 * rate * 1.0);
  EXPECT_DOUBLE_EQ(fy, -4.0 / (a * a * a) - 2 * rate * -2.0);
  EXPECT_DOUBLE_EQ(fz, 16.0 / (a * a * a) - 2 * rate * 0.5);
  // A particle beyond npart is left alone.
  double gx = 1.0, gy = 2.0, gz = 3.0;
  homexp(3, 2, t, v, gx, gy, gz);
  EXPECT_EQ(gx, 1.0);
  EXPECT_EQ(gy, 2.0);
  EXPECT_EQ(gz, 3.0);
}

}  // namespace
}  // namespace nubis
