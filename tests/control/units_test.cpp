/*
 * Checks the global blocks that unit() fills, first digit for digit and then against the formulas
 * that link them, and afterwards the scale factor from scaling(). The first two tests call unit()
 * themselves, so neither needs the other to run first. The third steers scaling() through the
 * shared expan.vexpan.
 */
#include "control/units.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/options.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(Units, StoredValuesAreTheProgramConstants) {
  unit();
  EXPECT_EQ(units.umass, 1.991e33);
  EXPECT_EQ(units.udist, 3.086e17);
  EXPECT_EQ(units.udens, 6.774597458271153e-20);
  EXPECT_EQ(units.utime, 14874038434801.994);
  EXPECT_EQ(units.uergg, 430461232.3720027);
  EXPECT_EQ(units.uergcc, 2.9162015707116373e-11);
  EXPECT_EQ(units.umagfd, 1.9143163198314308e-05);
  EXPECT_EQ(polyk2.rhocrit1, 1476102.4638874936);
  EXPECT_EQ(polyk2.rhocrit2, 1476102463.8874936);
  EXPECT_EQ(polyk2.rhocrit3, 1.4761024638874935e19);
  EXPECT_EQ(vargam.gamvar[2], 1.6666666666666667);
  EXPECT_EQ(physeos.gamphys[0], 1.6666666666666667);
  EXPECT_EQ(physeos.rhophys[4], 1107076847.91562);
}

// The literals must agree with the definitions they stand for (a mistyped digit would not).
TEST(Units, ConstantsAgreeWithTheirDefinitions) {
  unit();
  // Keep this shortened pi: the full value would move the umagfd reference by about 1.3e-13
  // relative, far beyond the 1e-15 bound.
  const double pi = 3.141592653589;
  auto rel = [](double a, double b) { return std::fabs(a - b) / std::fabs(b); };
  EXPECT_LT(rel(units.udens, units.umass / std::pow(units.udist, 3)), 1e-15);
  EXPECT_LT(rel(units.utime, std::sqrt(std::pow(units.udist, 3) / (kGravityCgs * units.umass))), 1e-15);
  EXPECT_LT(rel(units.uergg, std::pow(units.udist / units.utime, 2)), 1e-15);
  EXPECT_LT(rel(units.uergcc, units.udens * units.uergg), 1e-15);
  EXPECT_LT(rel(units.umagfd, std::sqrt(4.0 * pi * units.uergcc)), 1e-15);
  // Densities in g/cm^3, divided by udens to give code units: entry 4, 7.5e-11 / 6.7746e-20, is
  // about 1.107e9.
  const double cgs[] = {2e-13, 2.2222222222222222e-14, 2.9e-12, 5.4e-12, 7.5e-11, 2e-13};
  for (int k = 0; k < 6; ++k) EXPECT_LT(rel(physeos.rhophys[k], cgs[k] / units.udens), 1e-15);
  EXPECT_LT(rel(polyk2.rhocrit1, 1e-13 / units.udens), 1e-15);
  EXPECT_LT(rel(polyk2.rhocrit2, 1e-10 / units.udens), 1e-15);
  EXPECT_LT(rel(polyk2.rhocrit3, 1.0 / units.udens), 1e-15);
}

TEST(Units, ScaleFactorOfTheExpandingFrame) {
  struct Case {
    double vexpan, t, a, adot, rate;
  };
  // Expected a = 1 + vexpan * t and rate = adot / a: 0.5 at t = 2 gives 2 and 0.25.
  const Case cases[] = {{0.0, 7.0, 1.0, 0.0, 0.0}, {0.5, 2.0, 2.0, 0.5, 0.25}, {0.5, 0.0, 1.0, 0.5, 0.5}};
  for (const Case& c : cases) {
    expan.vexpan = c.vexpan;
    double a, adot, rate;
    scaling(c.t, a, adot, rate);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(adot, c.adot);
    EXPECT_EQ(rate, c.rate);
  }
  // vexpan is global, so it is reset for later tests in the same process.
  expan.vexpan = 0;
}

}  // namespace
}  // namespace nubis
