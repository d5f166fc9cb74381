#include "sph/ionisation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/exit.h"
#include "sph/test_util.h"

namespace nubis {
namespace {

constexpr double kR = 83145000.0;
constexpr double kX = 0.7, kY = 0.28;

struct StateCase {
  const char* name;
  double rho, t;
  double y, x, z1, z2;  // expected fractions (tolerance below)
  double tol;
  double mu;  // expected mean molecular weight
};

// The limits of the gas model for X = 0.7, Y = 0.28: cold molecular gas
// (mu = 1/0.42), warm atomic neutral gas (mu = 1/0.77) and hot fully ionised gas (mu = 1/1.61).
const StateCase kStates[] = {
    {"cold molecular", 1e-10, 100.0, 0, 0, 0, 0, 1e-20, 1 / 0.42},
    {"hot fully ionised", 1e-10, 1e6, 1, 1, 1, 1, 0, 1 / 1.61},
    {"warm atomic neutral", 1e-10, 4000.0, 1, 0, 0, 0, 1e-3, 1 / 0.77},
};

TEST(Ionisation, EquilibriumLimits) {
  for (const StateCase& c : kStates) {
    SCOPED_TRACE(c.name);
    double u = 0, cv = 0, mu = 0;
    GasState s;
    generateu_state(c.rho, c.t, u, cv, mu, s);
    EXPECT_NEAR(s.y, c.y, c.tol);
    EXPECT_NEAR(s.x, c.x, c.tol);
    EXPECT_NEAR(s.z1, c.z1, c.tol);
    EXPECT_NEAR(s.z2, c.z2, c.tol);
    EXPECT_NEAR(mu, c.mu, 2e-3 * c.mu);
    EXPECT_DOUBLE_EQ(cv, u / c.t);
  }
}

// Cold gas: nothing dissociated or ionised, so u is the molecular energy plus the helium's
// translational energy.
TEST(Ionisation, ColdGasEnergy) {
  double u = 0, c = 0, mu = 0;
  generateu(1e-10, 100.0, u, c, mu);
  EXPECT_NEAR(u, kX * h2_specific_energy(100.0) + 0.375 * kR * 100.0 * kY, 1e-12 * u);
  // at 100 K the rotation is partly frozen and the vibration fully: u_H2 < (R/2) * 2.5 T
  EXPECT_LT(h2_specific_energy(100.0), kR / 2 * 2.5 * 100.0);
  EXPECT_GT(h2_specific_energy(100.0), kR / 2 * 1.5 * 100.0);
}

// Rotational partition function: frozen at low T (3^(3/4) from the ortho ground state J = 1,
// energy zero moved there), classical T/(2 theta) per sum at high T. The classical energy
// T - theta/3 of each sum is lowered by 3/4 * 2 theta through the ortho states' zero at J = 1.
TEST(Ionisation, RotationalPartitionFunction) {
  const double theta = 85.4;
  EXPECT_NEAR(zrot(2.0, theta), std::pow(3.0, 0.75), 1e-12);
  EXPECT_NEAR(ypara(1e4, theta), 1e4 / (2 * theta), 0.01 * 1e4 / (2 * theta));
  EXPECT_NEAR(yortho(1e4, theta), 1e4 / (2 * theta), 0.01 * 1e4 / (2 * theta));
  const double t = 1000.0;
  const double evib = 5987.0 / (std::exp(5987.0 / t) - 1.0);
  const double erot = h2_specific_energy(t) / (kR / 2) - 1.5 * t - evib;
  EXPECT_NEAR(erot, t - theta / 3 - 1.5 * theta, 0.01 * t);
  // the precomputed-molecular-energy path gives generateu's result exactly
  double u1 = 0, c1 = 0, m1 = 0, u2 = 0, c2 = 0, m2 = 0;
  generateu(1e-8, 3.0e4, u1, c1, m1);
  generateu_h2(1e-8, 3.0e4, h2_specific_energy(3.0e4), u2, c2, m2);
  EXPECT_EQ(u1, u2);
  EXPECT_EQ(m1, m2);
}

// The energy rises with temperature at every density of the tables (the gas-table builder
// inverts u(T)), and the general routine agrees with the fixed-composition one.
TEST(Ionisation, EnergyIncreasesWithTemperature) {
  for (double lrho : {-30.0, -20.0, -10.0, -5.0, 0.0, 3.0}) {
    double uprev = 0;
    for (double lt = 0.0; lt <= 9.0; lt += 0.05) {
      double u = 0, c = 0, mu = 0;
      generateu(std::pow(10.0, lrho), std::pow(10.0, lt), u, c, mu);
      ASSERT_GT(u, uprev) << "log rho " << lrho << " log T " << lt;
      uprev = u;
    }
  }
  double u = 0, c = 0, mu = 0, q = 0, ug = 0, cg = 0, mug = 0;
  ionisation(1e-9, 2e4, kX, kY, 0.02, u, c, mu, q);
  generateu(1e-9, 2e4, ug, cg, mug);
  EXPECT_EQ(u, ug);
  EXPECT_EQ(mu, mug);
  EXPECT_GT(q, 0.0);
  ionisation(1e-10, 100.0, kX, kY, 0.02, u, c, mu, q);
  EXPECT_LT(q, 1e-20);
}

// A state the model cannot describe stops every process after its diagnostics: a negative
// density has no physical dissociation fraction, and gas with almost no hydrogen or helium has
// u/T <= 1, reported with the nine-value record of the failed state (T first).
TEST(IonisationDeathTest, FailedStatesStopEveryProcess) {
  struct Case {
    double rho, t, x, y;
    const char* message;
  };
  const Case cases[] = {
      {-1.0, 100.0, kX, kY, "SPECIFIC error in dissociation y"},
      {1e-10, 100.0, 1e-9, 0.0, "\n 1\\.00000E\\+02( [ -][0-9]\\.[0-9]{5}E[-+][0-9]{2}){8}\n [0-9.E-]+\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    double u = 0, cv = 0, mu = 0, q = 0;
    EXPECT_EXIT((test::screen_to_stderr(), ionisation(c.rho, c.t, c.x, c.y, 0.0, u, cv, mu, q)),
                testing::ExitedWithCode(kAbortCode), c.message);
  }
}

}  // namespace
}  // namespace nubis
