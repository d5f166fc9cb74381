// The disc's optically thin boundary: the inverse error function across its range, its series
// coefficients, and the boundary heights of thin, thick and empty discs.
#include "radiation/disc_boundary.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/exit.h"
#include "common/options.h"
#include "control/units.h"
#include "radiation/radiation_fixture.h"
#include "sph/gas_tables.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(InverseErrorFunction, InvertsErfAcrossTheRange) {
  EXPECT_EQ(inverf(0.0), 0.0);
  for (double x : {1e-300, 1e-8, 0.1, 0.4999, 0.5, 0.5001, 0.9, 0.999, 1 - 1e-9}) {
    const double y = inverf(x);
    EXPECT_NEAR(std::erf(y), x, 2e-16 * x) << x;
    EXPECT_EQ(inverf(-x), -y) << x;
  }
  // Next to 1 the complement carries the precision.
  for (double q : {1e-3, 1e-10, 1.1102230246251565e-16}) {
    const double x = 1 - q;
    const double y = inverf(x);
    EXPECT_NEAR(std::erfc(y), 1 - x, 1e-12 * (1 - x)) << q;
  }
}

TEST(InverseErrorFunctionDeath, RefusesValuesOutsideTheOpenInterval) {
  for (double x : {1.0, -1.0, 1.5, std::nan("")}) {
    EXPECT_EXIT(
        {
          radtest::screen_to_stderr();
          inverf(x);
        },
        ::testing::ExitedWithCode(kAbortCode), "ERROR: Invalid x value for InvErf");
  }
}

TEST(InverseErrorFunction, SeriesCoefficientsSumToTheInverse) {
  EXPECT_EQ(c_func(0), 1.0);
  EXPECT_EQ(c_func(1), 1.0);
  EXPECT_DOUBLE_EQ(c_func(2), 7.0 / 6.0);
  EXPECT_DOUBLE_EQ(c_func(3), 127.0 / 90.0);
  const double x = 0.5, y = 0.8862269254527579 * x;
  double sum = 0;
  for (int k = 0; k <= 60; ++k) sum += c_func(k) / (2 * k + 1) * std::pow(y, 2 * k + 1);
  EXPECT_NEAR(sum, inverf(x), 1e-12);
}

double g_kappa = 0;
double constant_opacity(double, double, float) { return g_kappa; }

class DiscBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    radtest::fresh(8);
    // An ideal gas around 1e-15 g cm^-3, the density at which the boundary is computed.
    test::fill_ideal_gas_tables(2900, 3100, 1.2e8, 0.42);
    diskbd.rdiskin = 1.0;
    rbnd.rcyl = 10.0;
    planet2.HoverR = 0.05;
    planet2.centralmass = 1.0;
    planet2.sigma = 1e-5;
    planetl.ltprof = false;
  }
  // Surface density of the 102/103 law at radius r, code units.
  static double sigma_at(double r) {
    return planet2.sigma * 75 * units.udist * units.udist / units.umass / std::sqrt(r);
  }
};

TEST_F(DiscBoundary, HeightWhereTheOpticalDepthFallsToOne) {
  for (double kappa : {1e-3, 1.0, 1e3, 1e20}) {
    g_kappa = kappa;
    discboundary(102, constant_opacity);
    EXPECT_DOUBLE_EQ(boundheight.drbound, 9.0 / 1000);
    for (int k : {1, 2, 500, 1001}) {
      const double r = 1.0 + (k - 1) * 0.009;
      const double tau0 = kappa * sigma_at(r);  // twice the optical depth to the mid-plane
      const double h = boundheight.hbound(k);
      ASSERT_TRUE(std::isfinite(h));
      if (tau0 <= 2) {
        EXPECT_EQ(h, 1.5) << kappa << " " << k;
      } else {
        EXPECT_GE(h, 1.5);
        // Above the boundary one optical depth is left: (kappa Sigma / 2) erfc(h / sqrt 2) = 1.
        if (h > 1.5) EXPECT_NEAR(0.5 * tau0 * std::erfc(h / std::sqrt(2.0)), 1.0, 1e-10) << kappa << " " << k;
      }
    }
  }
  // The thickest disc keeps its precision (1 - 2/(kappa Sigma) would round to 1): about nine
  // scale heights, not the floor.
  EXPECT_GT(boundheight.hbound(1), 8.5);
}

TEST_F(DiscBoundary, OpacityOfTheTablesByDefault) {
  // A low-temperature opacity table of 10^5 cm^2/g everywhere: the heights of that constant opacity.
  rbnd.iopmodel = 0;
  rbnd.opdivisor = rbnd.metallicity = 1;
  test::fill_constant_opacity_table(1e5);
  discboundary(102);
  const auto tables = boundheight.hbound;
  g_kappa = 1e5 * units.umass / (units.udist * units.udist);
  discboundary(102, constant_opacity);
  for (int k = 1; k <= kBoundRadii; ++k) ASSERT_NEAR(tables(k), boundheight.hbound(k), 1e-12) << k;
  EXPECT_GT(boundheight.hbound(1), 1.5);
}

TEST_F(DiscBoundary, EmptyDiscAndTemperatureLaws) {
  g_kappa = 1e6;
  planet2.sigma = 0.0;
  for (int ib : {102, 103}) {
    discboundary(ib, constant_opacity);
    for (int k = 1; k <= kBoundRadii; ++k) ASSERT_EQ(boundheight.hbound(k), 1.5);
  }
  // The 101 law has its own surface density (from the aspect ratio and central mass).
  discboundary(101, constant_opacity);
  const double s101 = 0.05 / (6.283185307178 * 11.180339887498949 * 1.0);
  EXPECT_NEAR(0.5 * 1e6 * s101 * std::erfc(boundheight.hbound(1) / std::sqrt(2.0)), 1.0, 1e-10);
}

TEST_F(DiscBoundary, OtherBoundaryTypesStop) {
  g_kappa = 1.0;
  EXPECT_EXIT(
      {
        radtest::screen_to_stderr();
        discboundary(104, constant_opacity);
      },
      ::testing::ExitedWithCode(kAbortCode), "You should not be in discboundary");
}

}  // namespace
}  // namespace nubis
