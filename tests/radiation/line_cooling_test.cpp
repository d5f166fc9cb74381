// Line cooling and carbon abundances: the dense cut-off, continuity of the CO fits across their
// rows and columns, rates pinned where a single term is left, and the abundances.
#include "radiation/line_cooling.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/particles.h"
#include "radiation/radiation_fixture.h"

namespace nubis {

using namespace blocks;
namespace {

class LineCooling : public ::testing::Test {
 protected:
  void SetUp() override { radtest::fresh(8); }
  // Particle 1's mean attenuation and photoelectric field.
  static void field(float attenuation, float g) {
    extinc.heatingISR(3, 1) = attenuation;
    extinc.heatingISR(2, 1) = g;
  }
  // Fraction of CO left in the gas phase at n and T.
  static double gas_phase_co(double n, double t) {
    const double v = std::sqrt(1.1045264e-15 * t / 1.5770480961751422e-22);
    const double tf = 1 / (4e-10 * n * 3.4e-12 * v);
    return tf / (tf + 34666666666666.664);
  }
};

TEST_F(LineCooling, DenseGasIsNotCooledAndKeepsItsAbundances) {
  field(0.3f, 1.0f);
  for (int k = 1; k <= 3; ++k) chem.chem(k, 1) = 7.0f;
  EXPECT_EQ(cooling_line_rate(1, 30.0, 1e8, 1.0), 0.0);
  EXPECT_EQ(cooling_line_rate(1, 30.0, 1e9, 1.0), 0.0);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(chem.chem(k, 1), 7.0f);
  EXPECT_GT(cooling_line_rate(1, 30.0, 0.999e8, 1.0), 0.0);
  EXPECT_NE(chem.chem(1, 1), 7.0f);
}

TEST_F(LineCooling, RateIsContinuousAcrossTheFitsRowsAndColumns) {
  // log10 n at every change of row of the thin and thick CO fits and of the blends; the gas-phase
  // fraction of CO crosses the thick table's columns as n and T vary.
  for (double t : {5.0, 12.0, 40.0, 150.0})
    for (float att : {0.0f, 1e-3f, 0.2f, 0.9f})
      for (double d : {2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 7.0}) {
        field(att, 0.5f);
        const double below = cooling_line_rate(1, t, std::pow(10.0, d - 1e-9), 1.0);
        const double above = cooling_line_rate(1, t, std::pow(10.0, d + 1e-9), 1.0);
        EXPECT_NEAR(below, above, 1e-6 * above) << "T " << t << " log n " << d << " E " << att;
      }
  // Across the columns of the thick table, at fixed n (the fraction K moves with T).
  for (double d : {3.3, 4.6, 5.5}) {
    const double n = std::pow(10.0, d);
    double prev = cooling_line_rate(1, 4.5, n, 1.0);
    for (double t = 4.5; t < 300; t *= 1.01) {
      const double r = cooling_line_rate(1, t, n, 1.0);
      EXPECT_LT(std::fabs(std::log(r / prev)), 0.1) << "T " << t << " log n " << d;
      prev = r;
    }
  }
}

TEST_F(LineCooling, SingleTermsWhereTheOthersVanish) {
  // Unattenuated carbon (E = 0) is all CO, so no C+ cooling; no field, no grain recombination;
  // at 4 K no oxygen cooling: CO alone is left.
  field(0.0f, 0.0f);
  const double z = 0.7;
  // log10 n = 7: the thin fit's last row.
  EXPECT_NEAR(cooling_line_rate(1, 4.0, 1e7, z), z * std::exp(-50.95797713865293 + 3.8 * std::log(0.4)),
              1e-9 * cooling_line_rate(1, 4.0, 1e7, z));
  // log10 n = 3: the thick table's first row, between its first two columns in log10 K.
  const double k = gas_phase_co(1e3, 4.0);
  const double fk = -std::log10(k) / 0.5;
  const double lt = std::log(0.4), ln10 = 2.302585092994046;
  const double want = std::exp(ln10 * (-24.0 + (-24.2 + 24.0) * fk) + lt * (2.4 + (2.1 - 2.4) * fk));
  EXPECT_NEAR(cooling_line_rate(1, 4.0, 1e3, z), z * want, 1e-9 * z * want);
  EXPECT_FLOAT_EQ(chem.chem(1, 1), 0.0f);
  EXPECT_FLOAT_EQ(chem.chem(2, 1), 0.0f);
  EXPECT_FLOAT_EQ(chem.chem(3, 1), static_cast<float>(k * z));
  // Below 10 cm^-3 there is no CO cooling at all.
  EXPECT_EQ(cooling_line_rate(1, 4.0, 9.9, z), 0.0);
  // Oxygen alone, carrying 1 - 0.99 of its rate because all carbon is CO.
  const double n = 5.0, t = 100.0;
  EXPECT_NEAR(cooling_line_rate(1, t, n, z), 2.5e-27 * 100.0 * z * 0.01 * std::exp(-2.28),
              1e-12 * 2.5e-27 * 100.0 * z * 0.01);
}

TEST_F(LineCooling, CarbonShiftsFromIonsToMoleculesWithShielding) {
  const double n = 1e3, t = 20.0;
  double k, xco;
  double last_co = -1, last_ion = 2;
  for (float att : {1.0f, 0.3f, 0.1f, 0.03f, 0.01f}) {
    field(att, 0.1f);
    const double ion = carbon_chemistry(1, n, t, k, xco);
    const float stored[3] = {chem.chem(1, 1), chem.chem(2, 1), chem.chem(3, 1)};
    EXPECT_NEAR(ion + xco + stored[1], 1.0, 1e-6);
    EXPECT_LT(ion, last_ion);
    EXPECT_GT(xco, last_co);
    EXPECT_DOUBLE_EQ(k, gas_phase_co(n, t));
    // The rate routine stores the same abundances.
    cooling_line_rate(1, t, n, 1.0);
    EXPECT_EQ(chem.chem(1, 1), stored[0]);
    EXPECT_EQ(chem.chem(3, 1), stored[2]);
    EXPECT_FLOAT_EQ(stored[2], static_cast<float>(xco * k));
    last_ion = ion;
    last_co = xco;
  }
  field(0.0f, 0.1f);
  EXPECT_EQ(carbon_chemistry(1, n, t, k, xco), 0.0);
  EXPECT_EQ(xco, 1.0);
}

}  // namespace
}  // namespace nubis
