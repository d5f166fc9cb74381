// The thermal work of the density pass for a converged gas particle: the interstellar field
// averaged over its sightlines from the gas and H2 columns, and the start of a radiative run's
// particles in thermal equilibrium with that field.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "radiation/isr_tables.h"
#include "radiation/sightlines.h"
#include "radiation/thermal_balance.h"
#include "sph/density_fixture.h"
#include "sph/gas_tables.h"
#include "sph/opacity.h"
#include "sph/planck.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

using denstest::fresh_storage;

// Fresh storage for a few particles with the interstellar-field and Planck-mean tables of
// solar metallicity and no boundary column.
void thermal_scene() {
  fresh_storage(16);
  rbnd.metallicity = 1.0;
  rbnd.iopmodel = 0;
  rbnd.bounddens = 0;
  build_interstellar_radiation_table();
  build_photoelectric_table();
  build_planck_mean_table();
}

// Four sightlines; the gas and H2 columns of particle 1 in code mass per code area.
void set_columns(const double gas[4], const double h2[4]) {
  sightlines.nsightlines = 4;
  for (int k = 1; k <= 4; ++k) {
    colstore.columnsight(k, 1, 1) = static_cast<float>(gas[k - 1]);
    colstore.columnsight(k, 2, 1) = static_cast<float>(h2[k - 1]);
  }
}

TEST(ThermalWork, InterstellarFieldIsTheMeanOverTheSightlines) {
  thermal_scene();
  cgas.encal = "i";
  densi.rho(1) = 1.0f;
  dum.dumvxyzu(4, 1) = 1.0;
  sightlines.nsightlines = 4;
  const gradh::ThermalConstants c = gradh::thermal_constants(64);
  // The gas column of optical depth 1 at 0.55 micron, and an H2 column of 3 shielding columns.
  const double tau1 = 1.0 / (c.sigma_v * c.column_to_number);
  const double shield3 = 3 * 5e14 / c.column_to_number;
  const double open_shielding = 0.965 + 0.035 * std::exp(-0.00085);
  const double h0 = get_heatingisr(0), g0 = get_gphotoelectric(0);
  const struct {
    const char* name;
    double gas[4], h2[4];
    double heating, photoelectric, attenuation, shielding;
  } cases[] = {
      {"open sky", {0, 0, 0, 0}, {0, 0, 0, 0}, h0, g0, 1.0, open_shielding},
      {"optical depth 1 everywhere", {tau1, tau1, tau1, tau1}, {0, 0, 0, 0},
       get_heatingisr(1.086), get_gphotoelectric(1.086), std::exp(-1.0),
       std::pow(std::exp(-1.0), 3.74) * open_shielding},
      // Opaque half: no field, no photons, and H2 fully shielded there.
      {"half the sky opaque", {0, 0, 1e6 * tau1, 1e6 * tau1}, {0, 0, 0, 0},
       0.5 * (h0 + get_heatingisr(1.086e6)), 0.5 * (g0 + get_gphotoelectric(1.086e6)), 0.5,
       0.5 * open_shielding},
      // H2 shields itself from the photons that dissociate it, not the dust from its heating.
      {"molecular column", {0, 0, 0, 0}, {shield3, shield3, shield3, shield3}, h0, g0, 1.0,
       0.965 / 16 + 0.035 * std::exp(-0.00085 * 2) / 2},
      {"one shielded sightline", {0, 0, 0, 0}, {shield3, 0, 0, 0}, h0, g0, 1.0,
       0.25 * (0.965 / 16 + 0.035 * std::exp(-0.00085 * 2) / 2) + 0.75 * open_shielding},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    set_columns(k.gas, k.h2);
    extinc2.icolumnnext(1) = 64;
    ASSERT_TRUE(gradh::thermal_work(1, c, dum.dumvxyzu, radtrans.ekcle));
    const double want[4] = {k.heating, k.photoelectric, k.attenuation, k.shielding};
    for (int q = 0; q < 4; ++q)
      EXPECT_NEAR(extinc.heatingISR(q + 1, 1), want[q], 1e-6 * std::fabs(want[q]) + 1e-30)
          << "heatingISR(" << q + 1 << ")";
  }
  // Not yet due: the field of the last update stands.
  const float before = extinc.heatingISR(3, 1);
  const double open[4] = {0, 0, 0, 0};
  set_columns(open, open);
  extinc2.icolumnnext(1) = 128;
  ASSERT_TRUE(gradh::thermal_work(1, c, dum.dumvxyzu, radtrans.ekcle));
  EXPECT_EQ(extinc.heatingISR(3, 1), before);
  sightlines.nsightlines = 0;
}

// Ideal molecular gas tables around the code density 1, a constant opacity, the unattenuated
// interstellar field, and particle 1 at code density 1 (about 1.7e4 particles per cm^3) and 100 K.
double radiative_scene(char letter, int icall, double radiation_energy) {
  thermal_scene();
  const double cv_cgs = 2.5 * 8.314e7 / 2.38;
  const long column = static_cast<long>(std::floor(std::log10(units.udens) / 0.005)) + 6001;
  test::fill_ideal_gas_tables(column - 2, column + 2, cv_cgs, 1 / 2.38);
  test::fill_constant_opacity_table(1.0);
  cgas.encal = std::string(1, letter);
  cgas.gamma = 5.0 / 3.0;
  call.icall = icall;
  sightlines.nsightlines = 0;
  extinc.heatingISR(1, 1) = static_cast<float>(get_heatingisr(0));
  extinc.heatingISR(2, 1) = static_cast<float>(get_gphotoelectric(0));
  extinc.heatingISR(3, 1) = 1.0f;
  extinc.heatingISR(4, 1) = 1.0f;
  chem.h2frac(1) = 0.5f;
  densi.rho(1) = 1.0f;
  const double cv = cv_cgs / units.uergg;
  dum.dumvxyzu(4, 1) = 100 * cv;
  radtrans.ekcle(1, 1) = radiation_energy;
  radtrans.ekcle(3, 1) = cv;
  return cv;
}

TEST(ThermalWork, RadiativeRunStartsInThermalEquilibriumOnce) {
  const double a = 7.5646e-15 / 1.0;  // erg cm^-3 K^-4, in code units below
  const struct {
    const char* name;
    char letter;
    int icall;
    bool radiation_present;
    bool equilibrium;
  } cases[] = {
      {"radiative start", 'r', 1, false, true},
      {"radiation already present", 'r', 1, true, false},
      {"substep evaluation", 'r', 3, false, false},
      {"adiabatic start", 'a', 1, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const double ac = a / units.uergcc;
    const double e0 = k.radiation_present ? 5 * ac : 0.0;
    const double cv = radiative_scene(k.letter, k.icall, e0);
    const gradh::ThermalConstants c = gradh::thermal_constants(0);
    ASSERT_TRUE(gradh::thermal_work(1, c, dum.dumvxyzu, radtrans.ekcle));
    const double u = dum.dumvxyzu(4, 1);
    if (!k.equilibrium) {
      EXPECT_EQ(radtrans.ekcle(1, 1), e0);
      EXPECT_EQ(raddust.dust(1, 1), 0.0);
      if (k.letter == 'r') EXPECT_EQ(u, 100 * cv);
      continue;
    }
    // The radiation of a 1 K field.
    EXPECT_NEAR(radtrans.ekcle(1, 1) * densi.rho(1), ac, 1e-12 * ac);
    // The gas sits where its heating and cooling balance beside the dust it lives with, the dust
    // where the field, the radiation and the gas heat it as much as it radiates.
    const double tg = u / radtrans.ekcle(3, 1);
    const double td = raddust.dust(1, 1);
    EXPECT_GT(td, 3.0);
    EXPECT_LT(td, 100.0);
    EXPECT_NE(tg, 100.0);
    double pe, line, exch, cosmic, net, dnet;
    EXPECT_NEAR(gas_temperature_equilibrium(1, td, 1.0, pe, line, exch, cosmic, net, dnet), tg,
                0.02 * tg);
    double kappa, emission, hisr, exchange;
    EXPECT_NEAR(dust_temperature(1, 0, ac, radtrans.ekcle(1, 1), u, radtrans.ekcle, 1.0, kappa,
                                 emission, hisr, exchange),
                td, 1e-5 * td);
    EXPECT_EQ(raddust.dust(2, 1), kappa);
    // The heat capacity and opacity of the new state.
    EXPECT_NEAR(radtrans.ekcle(3, 1), cv, 1e-6 * cv);
    EXPECT_EQ(radtrans.ekcle(2, 1), getkappa(c.opacity, u, radtrans.ekcle(3, 1), 1.0f));
    // Once only: the next start-up evaluation finds radiation and changes nothing.
    const double e1 = radtrans.ekcle(1, 1);
    ASSERT_TRUE(gradh::thermal_work(1, c, dum.dumvxyzu, radtrans.ekcle));
    EXPECT_EQ(dum.dumvxyzu(4, 1), u);
    EXPECT_EQ(radtrans.ekcle(1, 1), e1);
    EXPECT_EQ(raddust.dust(1, 1), td);
  }
}

}  // namespace
}  // namespace nubis
