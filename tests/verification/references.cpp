// The references of the physics problems: the exact shock-tube solution and the free-fall law.
#include <gtest/gtest.h>

#include <cmath>

#include "verification/exact_riemann.h"
#include "verification/free_fall.h"

namespace nubis::verify {
namespace {

TEST(ExactRiemann, SodTubeStarStateAndWaves) {
  const ExactRiemann sod({1.0, 0.0, 1.0}, {0.125, 0.0, 0.1}, 1.4);
  EXPECT_NEAR(sod.p_star(), 0.30313, 1e-5);
  EXPECT_NEAR(sod.u_star(), 0.92745, 1e-5);
  const double t = 0.2;
  // Undisturbed states beyond the rarefaction head (-c_L t) and the shock.
  const GasState far_left = sod.at(-1.1833 * t - 1e-3, t), far_right = sod.at(0.4, t);
  EXPECT_DOUBLE_EQ(far_left.rho, 1.0);
  EXPECT_DOUBLE_EQ(far_right.p, 0.1);
  // Either side of the contact: the same pressure and velocity, the textbook densities.
  const GasState l = sod.at(sod.u_star() * t - 1e-6, t), r = sod.at(sod.u_star() * t + 1e-6, t);
  EXPECT_NEAR(l.p, r.p, 1e-12);
  EXPECT_NEAR(l.u, r.u, 1e-12);
  EXPECT_NEAR(l.rho, 0.42632, 1e-5);
  EXPECT_NEAR(r.rho, 0.26557, 1e-5);
  // Shock speed from mass conservation across it: rho_R * S = r.rho * (S - u*).
  const double s = r.rho * sod.u_star() / (r.rho - 0.125);
  EXPECT_DOUBLE_EQ(sod.at((s - 1e-6) * t, t).rho, r.rho);
  EXPECT_DOUBLE_EQ(sod.at((s + 1e-6) * t, t).rho, 0.125);
  // Inside the fan the gas keeps the entropy of the left state.
  const GasState fan = sod.at(-0.1, t);
  EXPECT_GT(fan.rho, l.rho);
  EXPECT_LT(fan.rho, 1.0);
  EXPECT_NEAR(fan.p / std::pow(fan.rho, 1.4), 1.0, 1e-12);
}

TEST(ExactRiemann, MirroredTubeMirrorsTheSolution) {
  const ExactRiemann a({1.0, 0.0, 1.0}, {0.125, 0.0, 0.1}, 5.0 / 3.0);
  const ExactRiemann b({0.125, 0.0, 0.1}, {1.0, 0.0, 1.0}, 5.0 / 3.0);
  for (double x : {-0.35, -0.2, -0.05, 0.1, 0.2, 0.3}) {
    const GasState p = a.at(x, 0.2), q = b.at(-x, 0.2);
    EXPECT_NEAR(p.rho, q.rho, 1e-12) << x;
    EXPECT_NEAR(p.u, -q.u, 1e-12) << x;
    EXPECT_NEAR(p.p, q.p, 1e-12) << x;
  }
}

TEST(ExactRiemann, StatesThatOpenAVacuumAreRefused) {
  EXPECT_THROW(ExactRiemann({1.0, -10.0, 1.0}, {1.0, 10.0, 1.0}, 1.4), std::invalid_argument);
}

TEST(FreeFall, RadiusLaw) {
  EXPECT_DOUBLE_EQ(free_fall_radius(0.0), 1.0);
  EXPECT_NEAR(free_fall_radius(1.0), 0.0, 1e-12);
  // Early on the shell falls with the acceleration G M / r0^2: r / r0 = 1 - (pi tau / 4)^2.
  const double tau = 1e-3;
  EXPECT_NEAR(1.0 - free_fall_radius(tau), std::pow(kPi * tau / 4.0, 2), 1e-10);
  // Halfway in time the shell still holds 0.8368 of its radius (b = 0.41586).
  EXPECT_NEAR(free_fall_radius(0.5), 0.836806, 1e-6);
  EXPECT_NEAR(free_fall_time(1.0, 1.0), kPi / (2.0 * std::sqrt(2.0)), 1e-14);
}

}  // namespace
}  // namespace nubis::verify
