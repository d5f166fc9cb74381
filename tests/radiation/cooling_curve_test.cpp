// The cooling curve: its table, the equilibrium of each density, and gas relaxing onto it.
#include "radiation/cooling_curve.h"

#include <gtest/gtest.h>

#include <cmath>

#include "control/units.h"
#include "radiation/radiation_fixture.h"

namespace nubis {

using namespace blocks;
namespace {

class CoolingCurve : public ::testing::Test {
 protected:
  void SetUp() override {
    radtest::fresh(8);
    thermeq();
  }
  static double temperature(double u) { return (2.0 / 3.0) * u * units.uergg / 34918800.0; }
  static double energy(double t) { return t * 52378200.0 / units.uergg; }
  static float code_density(double n) { return static_cast<float>(n * 1.67e-24 / units.udens); }
  // The number density that the routine sees for a density stored in single precision.
  static double seen(float rho) { return static_cast<double>(rho) * units.udens / 1.67e-24; }
};

TEST_F(CoolingCurve, TableOfTheInverseCoolingFunction) {
  EXPECT_EQ(tcooling.tcooltbl(1, 2), 10.0);
  EXPECT_NEAR(tcooling.tcooltbl(kCoolFilled, 2), 32352.0, 1.0);
  for (int k = 2; k <= kCoolFilled; ++k) ASSERT_LT(tcooling.tcooltbl(k, 1), tcooling.tcooltbl(k - 1, 1)) << k;
  EXPECT_DOUBLE_EQ(tcooling.tcooltbl(100, 1), 1.0 / cooling_function(tcooling.tcooltbl(100, 2)));
  for (int k = kCoolFilled + 1; k <= kCoolRows; ++k) ASSERT_EQ(tcooling.tcooltbl(k, 1), 0.0);
  EXPECT_EQ(tcooling.tcoolnorm, 0.011976047904191617);
  EXPECT_EQ(tcooling.tcoolmh, 1.67e-24);
}

TEST_F(CoolingCurve, EquilibriumBalancesHeatingAndCooling) {
  // Where heating equals cooling for the same function the energy equation uses: n Lambda = 1.
  for (double n : {0.05, 1.0, 30.0, 1e3, 1e5}) {
    const double t = cooling_equilibrium_temperature(n);
    EXPECT_NEAR(n * cooling_function(t), 1.0, 1e-7) << n;
  }
  // Beyond the table the equilibrium is held at its ends.
  EXPECT_EQ(cooling_equilibrium_temperature(1e12), 10.0);
  EXPECT_EQ(cooling_equilibrium_temperature(1e-12), tcooling.tcooltbl(kCoolScanned, 2));
}

TEST_F(CoolingCurve, GasRelaxesToTheEquilibriumTemperature) {
  for (double n0 : {0.3, 10.0, 1e4}) {
    const float rho = code_density(n0);
    const double teq = cooling_equilibrium_temperature(seen(rho));
    for (double t0 : {5.0, 3e4}) {
      double u = energy(t0);
      // Steps short against the cooling time at first, growing until it is left far behind.
      double previous = std::fabs(temperature(u) - teq), dt = 1e-6;
      for (int s = 0; s < 3000; ++s, dt *= 1.01) {
        coolcurve(u, rho, dt);
        const double off = std::fabs(temperature(u) - teq);
        ASSERT_LE(off, previous + 1e-9 * teq) << "n " << n0 << " step " << s;
        previous = off;
      }
      EXPECT_NEAR(temperature(u), teq, 1e-9 * teq) << "n " << n0 << " from " << t0;
    }
  }
}

TEST_F(CoolingCurve, StepLengthAndSpecialEnergies) {
  const float rho = code_density(10.0);
  // A step long against the cooling time lands on the equilibrium energy.
  const double ueq = energy(cooling_equilibrium_temperature(seen(rho)));
  const double hot = 3 * ueq;
  double u = hot;
  coolcurve(u, rho, 1e6);
  EXPECT_NEAR(u, ueq, 1e-12 * ueq);
  // At equilibrium the energy stays; none or negative energy jumps to it.
  const double landed = u;
  coolcurve(u, rho, 1.0);
  EXPECT_EQ(u, landed);
  for (double start : {0.0, -ueq}) {
    u = start;
    coolcurve(u, rho, 1e-20);
    EXPECT_EQ(u, landed);
  }
  // Short steps change u in proportion to the step, towards equilibrium.
  double a = hot, b = hot;
  coolcurve(a, rho, 1e-9);
  coolcurve(b, rho, 2e-9);
  EXPECT_LT(a, hot);
  EXPECT_NEAR(hot - b, 2 * (hot - a), 1e-6 * (hot - b));
}

}  // namespace
}  // namespace nubis
