// Dust and gas thermal balance: both equilibrium temperatures against an independent bisection of
// their balance equations over a grid of density, field, metallicity and radiation temperature;
// the branches that skip the iteration; the H2 rates.
#include "radiation/thermal_balance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/particles.h"
#include "control/units.h"
#include "radiation/isr_tables.h"
#include "radiation/line_cooling.h"
#include "radiation/radiation_fixture.h"
#include "radiation/stop.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kMassPerH = 3.984047619047619e-24;
constexpr double kFourSigma = 0.000226780958904;

double code_density(double n) { return n * kMassPerH / units.udens; }
double radiation_constant() { return 7.5646e-15 / units.uergcc; }

// The root of f in [lo, hi] (f changing sign there) to 1e-9 relative.
double bisect(const std::function<double(double)>& f, double lo, double hi) {
  double flo = f(lo);
  for (int it = 0; it < 200 && hi - lo > 1e-9 * hi; ++it) {
    const double mid = 0.5 * (lo + hi);
    const double fm = f(mid);
    if ((fm > 0) == (flo > 0))
      lo = mid, flo = fm;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

class ThermalBalance : public ::testing::Test {
 protected:
  void SetUp() override { radtest::fresh(8); }
  void tables(double z) {
    rbnd.metallicity = z;
    build_interstellar_radiation_table();
    build_photoelectric_table();
    build_planck_mean_table();
  }
  // Particle 1 behind visual extinction av on every sightline.
  static void field(double av) {
    extinc.heatingISR(1, 1) = static_cast<float>(get_heatingisr(av));
    extinc.heatingISR(2, 1) = static_cast<float>(get_gphotoelectric(av));
    extinc.heatingISR(3, 1) = static_cast<float>(std::exp(-av / 1.086));
    extinc.heatingISR(4, 1) = 0.5f;
  }
};

TEST_F(ThermalBalance, DustTemperatureSolvesItsBalance) {
  int solved = 0;
  for (double z : {0.1, 1.0, 3.0}) {
    tables(z);
    for (double av : {0.001, 1.0, 10.0, 100.0})
      for (double n : {1.0, 1e3, 1e6, 1e9})
        for (double trad : {0.0, 8.0, 30.0, 300.0})
          for (double tg : {10.0, 60.0}) {
            field(av);
            const double rho = code_density(n);
            const double a = radiation_constant();
            const double b = std::pow(trad, 4);
            const double e = b * a / rho;
            radtrans.ekcle(3, 1) = 1e-3;
            const double u = tg * radtrans.ekcle(3, 1);
            double kappa, emission, hisr, exchange;
            const double td = dust_temperature(1, 0, a, e, u, radtrans.ekcle, rho, kappa, emission,
                                               hisr, exchange);
            // The balance written out: interstellar heating, collisions with the gas, absorption of
            // the radiation field, emission.
            const double coll = 1.5e-32 * n * n * std::sqrt(tg) * z * (1 - 0.8 * std::exp(-75 / tg)) /
                                (rho * units.udens);
            const double h = 12.566370614356 * extinc.heatingISR(1, 1) / kMassPerH;
            auto balance = [&](double t) {
              return h - coll * (t - tg) + kFourSigma * planck_mean_opacity(t) * (b - std::pow(t, 4));
            };
            const double root = bisect(balance, 0.2, 3000.0);
            // To 1e-3, or to the iteration's last step of at most 0.05 K.
            EXPECT_NEAR(td, root, std::max(1e-3 * root, 0.05))
                << "Z " << z << " A_V " << av << " n " << n << " T_rad " << trad << " T_g " << tg;
            EXPECT_NEAR(hisr, h, 1e-12 * h);
            EXPECT_NEAR(kappa, planck_mean_opacity(td) * units.umass / (units.udist * units.udist),
                        0.02 * kappa);
            ++solved;
          }
  }
  EXPECT_EQ(solved, 384);
}

TEST_F(ThermalBalance, GasTemperatureSolvesItsBalance) {
  int solved = 0;
  for (double z : {0.1, 1.0, 3.0}) {
    tables(z);
    for (double av : {0.001, 1.0, 10.0})
      for (double n : {10.0, 1e3, 1e5, 1e7})
        for (double td : {8.0, 20.0, 60.0}) {
          field(av);
          chem.h2frac(1) = 0.25f;
          const double rho = code_density(n);
          double pe, line, exch, cr, net, dnet;
          const double tg = gas_temperature_equilibrium(1, td, rho, pe, line, exch, cr, net, dnet);
          auto balance = [&](double t) {
            const double c = t > 1500 ? 0.0 : gas_dust_collisional_term(n, z, t);
            return cosmic_ray_heating(n) - cooling_line_rate(1, t, n, z) +
                   photoelectric_heating(1, t, n, z) + (td - t) * c;
          };
          ASSERT_GT(balance(2.0), 0.0);
          ASSERT_LT(balance(3e4), 0.0);
          const double root = bisect(balance, 2.0, 3e4);
          EXPECT_NEAR(tg, root, 1e-3 * root) << "Z " << z << " A_V " << av << " n " << n << " T_d " << td;
          EXPECT_NEAR(line, cooling_line_rate(1, tg, n, z), 0.01 * line);
          EXPECT_DOUBLE_EQ(cr, 1e-27 * n);
          ++solved;
        }
  }
  EXPECT_EQ(solved, 108);
  EXPECT_FALSE(radiation_failure_pending());
}

TEST_F(ThermalBalance, BranchesThatSkipTheIteration) {
  tables(1.0);
  field(1.0);
  const double a = radiation_constant();
  radtrans.ekcle(3, 1) = 2e-3;
  double kappa, emission, hisr, exchange;
  auto td = [&](double n, double tg, double trad) {
    const double rho = code_density(n);
    return dust_temperature(1, 0, a, std::pow(trad, 4) * a / rho, tg * radtrans.ekcle(3, 1),
                            radtrans.ekcle, rho, kappa, emission, hisr, exchange);
  };
  // Dense gas of at least 100 K drags the dust along.
  EXPECT_DOUBLE_EQ(td(2e12, 100.0, 0.0), 100.0);
  EXPECT_EQ(exchange, 0.0);
  EXPECT_NEAR(emission, kFourSigma * planck_mean_opacity(100.0) * 1e8, 1e-12 * emission);
  EXPECT_NE(td(2e12, 99.9, 0.0), 99.9);
  // Radiation and gas both above 1000 K: the dust takes the radiation temperature.
  EXPECT_NEAR(td(1.0, 1500.0, 1200.0), 1200.0, 1e-9);
  EXPECT_EQ(exchange, 0.0);
  // At exactly 1000 K the balance is iterated (its exchange with the gas is not zero).
  td(1.0, 1000.0, 1200.0);
  EXPECT_NE(exchange, 0.0);
  td(1.0, 1500.0, 1000.0);
  EXPECT_NE(exchange, 0.0);
}

TEST_F(ThermalBalance, PlanckMeanOpacityIndex) {
  tables(1.0);
  const struct {
    double t;
    int entry;
  } cases[] = {{0.0, 1}, {0.15, 1}, {0.2, 2}, {55.55, 555}, {2000.0, 20000}, {2000.09, 20000}, {2000.1, 19999}, {5e4, 19999}};
  for (const auto& c : cases) EXPECT_EQ(planck_mean_opacity(c.t), column.planckmeantbl(c.entry)) << c.t;
}

TEST_F(ThermalBalance, MolecularHydrogenRates) {
  extinc.heatingISR(4, 1) = 0.0f;
  chem.h2frac(1) = 0.1f;
  const double n = 100.0, t = 50.0;
  // Grains at 20 K or colder stick every atom; a fully molecular particle forms no more H2.
  const double at20 = h2_formation(1, t, 20.0, n);
  EXPECT_NEAR(at20, 3e-18 * std::sqrt(t) / (1 + 0.04 * std::sqrt(70.0) + 0.1 + 8e-6 * 2500) *
                        std::pow(2 * n * 0.8, 2),
              1e-7 * at20);
  EXPECT_LT(h2_formation(1, t, 21.0, n), at20);
  chem.h2frac(1) = 0.5f;
  EXPECT_EQ(h2_formation(1, t, 10.0, n), 0.0);
  // Without self-shielding and cosmic rays nothing is destroyed.
  EXPECT_EQ(h2_destruction(1, n, false), 0.0);
  EXPECT_DOUBLE_EQ(h2_destruction(1, n, true), 2 * n * 1.2e-17 * 0.5);
  extinc.heatingISR(4, 1) = 0.5f;
  EXPECT_DOUBLE_EQ(h2_destruction(1, n, false), 2 * n * 5.6e-11 * 0.5 * 0.5);
  rbnd.metallicity = 0.0;
  chem.h2frac(1) = 0.0f;
  EXPECT_EQ(h2_formation(1, t, 10.0, n), 0.0);
}

}  // namespace
}  // namespace nubis
