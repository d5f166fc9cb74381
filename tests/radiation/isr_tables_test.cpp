// Interstellar-field and Planck-mean tables: the field's far-ultraviolet normalisation, the shape
// of the attenuation tables, the look-ups on the extinction grid, the Planck means against a finer
// quadrature, and a run without dust.
#include "radiation/isr_tables.h"

#include <gtest/gtest.h>

#include <cmath>

#include "control/physics_tables.h"
#include "radiation/radiation_fixture.h"
#include "sph/planck.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kNu6eV = 1450792595798780.2, kNu136eV = 3288463217143902.0;

// Integral of f over [a, b] by midpoints in log nu.
template <class F>
double log_integral(F f, double a, double b, int n) {
  double s = 0;
  const double l = std::log(b / a);
  for (int i = 0; i < n; ++i) {
    const double nu = a * std::exp(l * (i + 0.5) / n);
    s += f(nu) * nu * l / n;
  }
  return s;
}

class IsrTables : public ::testing::Test {
 protected:
  void SetUp() override {
    radtest::fresh(8);
    build_interstellar_radiation_table();
    build_photoelectric_table();
    build_planck_mean_table();
  }
};

TEST_F(IsrTables, FarUltravioletEnergyOfTheField) {
  // 4 pi times the integral of J over 6 - 13.6 eV: 2.68e-3 erg cm^-2 s^-1 from the far-ultraviolet
  // field, and a few per cent more from the tail of the hottest diluted black body.
  const double u = 4 * 3.141592653589793 * log_integral(xj_is, kNu6eV, kNu136eV, 100000);
  EXPECT_GT(u, 2.68e-3);
  EXPECT_LT(u, 2.68e-3 * 1.06);
  EXPECT_NEAR(u, 2.827e-3, 0.002e-3);
}

TEST_F(IsrTables, AttenuationTablesFallWithExtinction) {
  EXPECT_LT(column.gphototbl(1), 1.0);
  EXPECT_GT(column.gphototbl(1), 0.99);
  for (int i = 2; i <= kExtinctionPoints; ++i) {
    EXPECT_LE(column.gphototbl(i), column.gphototbl(i - 1)) << i;
    EXPECT_LT(column.heatisrtbl(i), column.heatisrtbl(i - 1)) << i;
  }
  EXPECT_LT(column.gphototbl(kExtinctionPoints), 1e-100);
  EXPECT_GT(column.heatisrtbl(kExtinctionPoints), 0.0);
  // The grid: 0.001 magnitudes to about 1155.
  EXPECT_DOUBLE_EQ(isr_extinction(1), 0.001);
  EXPECT_NEAR(isr_extinction(kExtinctionPoints), 1155.45, 0.01);
  // One magnitude of visual extinction is an optical depth of 1/1.086 at 0.55 micron; the
  // photoelectric photons meet 4 to 11 times the visual cross-section and keep under 2 %.
  EXPECT_GT(get_gphotoelectric(1.0), 1e-3);
  EXPECT_LT(get_gphotoelectric(1.0), 0.02);
}

TEST_F(IsrTables, LookUpsOnTheExtinctionGrid) {
  for (auto get : {get_heatingisr, get_gphotoelectric}) {
    const bool heat = get == get_heatingisr;
    auto entry = [&](int i) { return heat ? column.heatisrtbl(i) : column.gphototbl(i); };
    for (double x : {0.001, 0.0005, 0.0, -3.0}) EXPECT_EQ(get(x), entry(1)) << x;
    EXPECT_NEAR(get(isr_extinction(kExtinctionPoints)), entry(kExtinctionPoints), 1e-9 * entry(1));
    for (double x : {1156.0, 2000.0, 1e30}) EXPECT_EQ(get(x), entry(kExtinctionPoints)) << x;
    for (int i : {2, 17, 100, 349}) {
      EXPECT_NEAR(get(isr_extinction(i)), entry(i), 1e-9 * entry(i)) << i;
      const double mid = get(std::sqrt(isr_extinction(i) * isr_extinction(i + 1)));
      EXPECT_NEAR(mid, 0.5 * (entry(i) + entry(i + 1)), 1e-9 * entry(i)) << i;
    }
  }
}

// Planck mean of the current dust law at temperature 0.1 i by a fine quadrature.
double fine_planck_mean(int i) {
  const double t = 0.1 * i;
  auto integrand = [&](double nu) {
    double s = 0;
    qv(nu, s);
    return s * planck(nu, t);
  };
  return 3.141592653589793 * log_integral(integrand, 1e6, 1e18, 200000) / (5.6705e-5 * std::pow(t, 4)) /
         3.984047619047619e-24;
}

TEST_F(IsrTables, PlanckMeansAgreeWithAFinerQuadrature) {
  // A smooth dust law (tabulated, lambda^-1.5): the table's ten-per-cent frequency steps are
  // within 0.5 % of a fine quadrature at every temperature.
  for (int m = 1; m <= 150; ++m)
    optorus.optorustab(2, m) = optorus.optorustab(3, m) =
        std::log10(1e-21 / 3.984047619047619e-24) - 1.5 * (0.02885581 * (m - 1) - 1);
  rbnd.iopmodel = 2;
  build_planck_mean_table();
  for (int i : {1, 10, 73, 200, 1000, 3000, 5555, 10000, 20000})
    EXPECT_NEAR(column.planckmeantbl(i), fine_planck_mean(i), 0.005 * fine_planck_mean(i)) << i;

  // The power laws jump by a factor 6.6 at 10 micron, inside one frequency step: the table is
  // within 0.5 % where little emission falls near 10 micron and within 5 % where the peak is close.
  rbnd.iopmodel = 0;
  build_planck_mean_table();
  for (int i : {1, 10, 50, 100, 200, 500, 1000, 15000, 20000})
    EXPECT_NEAR(column.planckmeantbl(i), fine_planck_mean(i), 0.005 * fine_planck_mean(i)) << i;
  for (int i : {2000, 3000, 4000, 5555, 7000, 10000})
    EXPECT_NEAR(column.planckmeantbl(i), fine_planck_mean(i), 0.05 * fine_planck_mean(i)) << i;
  EXPECT_EQ(column.planckmeantbl(kPlanckMeanPoints + 1), 0.0);
  optorus = Optorus{};
}

TEST(IsrTablesWithoutDust, NoExtinctionAndNoDustHeating) {
  radtest::fresh(8);
  rbnd.metallicity = 0.0;
  build_interstellar_radiation_table();
  build_photoelectric_table();
  build_planck_mean_table();
  for (int i = 1; i <= kExtinctionPoints; ++i) {
    EXPECT_EQ(column.gphototbl(i), 1.0) << i;
    EXPECT_EQ(column.heatisrtbl(i), 0.0) << i;
  }
  for (int i = 1; i <= kPlanckMeanPoints; i += 999) EXPECT_EQ(column.planckmeantbl(i), 0.0);
}

}  // namespace
}  // namespace nubis
