// The stand-in opacity tables: the analytic law they carry, the files read back by the run-start
// reader, the look-up on them, and the start of a radiative run that reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "control/physics_tables.h"
#include "control/run_preparation.h"
#include "control/units.h"
#include "sph/gas_table_pipes.h"
#include "sph/gas_tables.h"
#include "sph/opacity.h"
#include "sph/opacity_fits.h"
#include "sph/planck.h"
#include "sph/test_util.h"

namespace nubis {
namespace {

namespace fs = std::filesystem;

constexpr double kLightSpeed = 2.997924e10;

TEST(OpacityFits, BellLinLawInEachRegime) {
  // rho = 1e-9 g/cm^3: the regimes follow each other in temperature.
  struct Case {
    const char* regime;
    double t, kappa;
  };
  const Case cases[] = {
      {"ice grains: 2e-4 T^2", 100, 2.0},
      {"evaporating ice: 2e16 T^-7", 180, 3.26680},
      {"metal grains: 0.1 T^0.5", 500, 2.23607},
      {"evaporating metal grains: 2e81 rho T^-24", 1200, 0.0251582},
      {"molecules: 1e-8 rho^2/3 T^3", 2000, 8e-5},
      {"H-: 1e-36 rho^1/3 T^10", 5000, 9.765625e-3},
      {"bound-free and free-free: 1.5e20 rho T^-2.5", 2e4, 2.65165},
      {"electron scattering", 1e6, 0.348},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regime);
    EXPECT_NEAR(bell_lin_opacity(1e-9, c.t), c.kappa, 2e-5 * c.kappa);
  }
  // Thin gas is not floored at electron scattering while it is neutral: H- at 5000 K, 1e-14 g/cm^3.
  EXPECT_NEAR(bell_lin_opacity(1e-14, 5000), 1e-36 * std::cbrt(1e-14) * std::pow(5000.0, 10), 1e-18);
  // Grains and molecules follow the metallicity; H- does not.
  EXPECT_NEAR(bell_lin_opacity(1e-9, 500, 0.1), 0.223607, 2e-6);
  EXPECT_NEAR(bell_lin_opacity(1e-9, 2000, 0.1), 8e-6, 1e-11);
  EXPECT_NEAR(bell_lin_opacity(1e-9, 5000, 0.0), 9.765625e-3, 1e-9);

  // The evaporation band of the metal grains at 1e-9 g/cm^3: from 2286.77 rho^(2/49) = 981.5 K
  // to where the molecules take over, 2029.76 rho^(1/81) = 1571.6 K.
  const DustBand band = bell_lin_dust_band(1e-9);
  EXPECT_NEAR(std::pow(10.0, band.logt_lo), 981.50, 0.05);
  EXPECT_NEAR(std::pow(10.0, band.logt_hi), 1571.6, 0.1);
  EXPECT_NEAR(band.kappa, 1e-14 * std::pow(std::pow(10.0, band.logt_hi), 3), 1e-12 * band.kappa);
  // Dense gas: the molecules exceed the grains before these evaporate; the band closes.
  const DustBand closed = bell_lin_dust_band(1.0);
  EXPECT_EQ(closed.logt_hi, closed.logt_lo);
}

class StandInTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // Table paths are limited to 100 characters: a short directory of its own.
    char tmpl[] = "/tmp/nbopXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/tables/";
    test::small_blocks();
    write_opacity_tables(dir_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    release_blocks();
  }

  void read(int model, double metallicity) {
    optbl = Optbl{};
    opvals = Opvals{};
    optorus = Optorus{};
    dusttbl = Dusttbl{};
    rbnd.iopmodel = model;
    rbnd.metallicity = metallicity;
    rbnd.opdivisor = 1;
    read_opacity_tables(dir_);
  }

  // log10 of the look-up's opacity in cm^2/g at temperature t and log10 density lrho (cgs).
  static double logkappa(double t, double lrho) {
    const double cv = 1e7 / units.uergg;
    const float rho = static_cast<float>(std::pow(10.0, lrho) / (units.umass / std::pow(units.udist, 3)));
    return std::log10(getkappa(t * cv, cv, rho) / (units.umass / (units.udist * units.udist)));
  }

  std::string root_, dir_;
};

TEST_F(StandInTables, ReadBackAsTheirFits) {
  read(0, 1);
  // The grid of the low-temperature table.
  const std::pair<int, double> rows[] = {{2, std::log10(5.0)}, {3, 1.0}, {52, std::log10(500.0)}, {62, 3.0},
                                         {72, std::log10(1500.0)}, {82, std::log10(2500.0)}, {83, 3.4}, {95, 4.0}};
  for (const auto& [r, lt] : rows) EXPECT_NEAR(optbl.optab(r, 1), lt, 1e-14) << r;
  for (int k = 2; k <= 16; ++k) EXPECT_EQ(optbl.optab(1, k), k - 16.0);
  // Every entry, after the merge of the gas table into rows 62 .. 95, is the whole law.
  for (int r = 2; r <= 95; ++r)
    for (int k = 2; k <= 16; ++k) {
      const double want = bell_lin_opacity(std::pow(10.0, k - 16.0), std::pow(10.0, optbl.optab(r, 1)));
      ASSERT_NEAR(optbl.optab(r, k), want, 1e-14 * want) << r << " " << k;
    }
  for (int i = 1; i <= 1001; ++i) {
    const double lrho = -14 + 0.014 * (i - 1);
    const DustBand b = bell_lin_dust_band(std::pow(10.0, lrho));
    ASSERT_NEAR(dusttbl.dusttbl(i, 1), lrho, 1e-13) << i;
    ASSERT_NEAR(dusttbl.dusttbl(i, 2), b.logt_hi, 1e-13) << i;
    ASSERT_NEAR(dusttbl.dusttbl(i, 3), b.kappa, 1e-14 * b.kappa) << i;
    ASSERT_NEAR(dusttbl.dusttbl(i, 4), b.logt_lo, 1e-13) << i;
  }

  // The tabulated dust law gives the power laws' cross-sections at its wavelengths.
  read(2, 1);
  for (int m = 1; m <= 150; ++m) {
    const double nu = kLightSpeed / (std::pow(10.0, 0.02885581 * (m - 1) - 1) * 1e-4);
    double q2 = 0;
    rbnd.iopmodel = 0;
    const double power = qv(nu, q2);
    rbnd.iopmodel = 2;
    const double tabulated = qv(nu, q2);
    ASSERT_NEAR(tabulated, power, 1e-9 * power) << m;
    ASSERT_NEAR(q2, power, 1e-9 * power) << m;
  }

  read(10, 1);
  EXPECT_EQ(opvals.opgrid(1), 1.0);
  EXPECT_EQ(opvals.opgrid(2), -8.0);
  EXPECT_EQ(opvals.opgrid(3), 0.5);
  EXPECT_NEAR(opvals.opgrid(4), 4.5, 1e-14);
  EXPECT_NEAR(opvals.opgrid(5), 2.86, 1e-14);
  EXPECT_NEAR(opvals.opgrid(6), 0.01, 1e-14);
  for (int s = 1; s <= 16; ++s) {
    const double zrel = kOpacitySlabs[static_cast<std::size_t>(s - 1)].z / 0.02;
    for (int i = 2; i <= 86; ++i) {
      const double lt = optbl.optabfg(i, 1, s);
      ASSERT_NEAR(lt, i <= 66 ? 3.0 + 0.01 * (i - 16) : 3.5 + 0.05 * (i - 66), 1e-14) << i;
      for (int j = 2; j <= 20; ++j) {
        const double lrho = optbl.optabfg(1, j, s) + 3 * (lt - 6);
        const double want = std::log10(bell_lin_opacity(std::pow(10.0, lrho), std::pow(10.0, lt), zrel));
        ASSERT_NEAR(optbl.optabfg(i, j, s), want, 1e-12) << i << " " << j << " " << s;
      }
    }
  }
}

TEST_F(StandInTables, LookUpIsContinuousAcrossItsEdges) {
  const double eps = 1e-9;  // relative step across an edge
  struct Case {
    const char* what;
    int model;
    double t, lrho;
  };
  const Case cases[] = {
      {"10 K", 0, 10, -9},
      {"500 K", 0, 500, -9},
      {"1500 K", 0, 1500, -9},
      {"2500 K", 0, 2500, -9},
      {"10^4 K, thin gas below the Kramers cap", 0, 1e4, -13},
      {"from the table to the metallicity tables at 10^3.3979 K", 10, std::pow(10.0, 3.3979), -9},
      {"the same in denser gas", 10, std::pow(10.0, 3.3979), -7},
      {"the metallicity tables at 10^4 K", 10, 1e4, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    read(c.model, 1);
    EXPECT_NEAR(logkappa(c.t * (1 - eps), c.lrho), logkappa(c.t * (1 + eps), c.lrho), 1e-6);
  }
  // Across 10^-14 g/cm^3 in hot gas: the table's first column against the analytic law below it.
  read(0, 1);
  for (double logt : {3.5, 3.8, 3.95}) {
    SCOPED_TRACE(logt);
    const double t = std::pow(10.0, logt);
    EXPECT_NEAR(logkappa(t, -14 + eps), logkappa(t, -14 - eps), 1e-6);
  }
  // The look-up matches the law inside a regime, between grid points (molecules at 2800 K).
  EXPECT_NEAR(logkappa(2800, -9.3), std::log10(bell_lin_opacity(std::pow(10.0, -9.3), 2800)), 1e-6);
}

// Run preparation of a radiative run reads the stand-in tables (with the gas tables and the
// sightline directions beside them), and the look-up then answers for every state of gas from
// 1 K to 10^7 K and from 10^-25 to 10^2 g/cm^3, in every opacity model.
TEST_F(StandInTables, RadiativeRunStartsWithThem) {
  fs::create_symlink(fs::path(NUBIS_SOURCE_DIR) / "tables" / "healpixtbl_48", dir_ + "healpixtbl_48");
  setenv("SPH_HOME", (root_ + "/").c_str(), 1);
  mpiall.numproc = 1;
  mpiall.iproc = 0;
  logun.iprint = 6;
  part.npart = 1;
  phase.iphase(1) = 0;
  sort.iorder(1) = 1;
  part.xyzmh(4, 1) = 1;
  cgas.encal = "r";
  rbnd.iopmodel = 12;  // the low-temperature table, the dust law, the metallicity tables, the band
  rbnd.metallicity = 1;
  rbnd.opdivisor = 1;
  const std::string run = root_ + "/run";
  fs::create_directories(run);
  const auto here = fs::current_path();
  fs::current_path(run);
  // The gas tables pass through pipes: only their reading matters here.
  std::array<std::string, 3> pipe_errors;
  test::GasTablePipes pipes(dir_, false, [&](std::size_t n, const std::string& path) {
    pipe_errors[n] = test::kGasFiles[n].write(path);
  });
  testing::internal::CaptureStdout();
  preset(1);
  const std::string out = testing::internal::GetCapturedStdout();
  fs::current_path(here);
  unsetenv("SPH_HOME");
  pipes.finish();
  for (const std::string& e : pipe_errors) EXPECT_EQ(e, "");
  EXPECT_NE(out.find("Reading tables in preset"), std::string::npos) << out;
  EXPECT_EQ(opvals.iopz, 10);
  EXPECT_NEAR(optbl.optabfg(86, 20, 16), std::log10(bell_lin_opacity(std::pow(10.0, 1 + 3 * (4.5 - 6)), std::pow(10.0, 4.5), 5)),
              1e-12);

  struct Model {
    int iopmodel;
    double metallicity;
  };
  for (const Model m : {Model{12, 1}, Model{0, 1}, Model{0, 0.3}, Model{2, 3}, Model{10, 0.05}, Model{11, 3}}) {
    SCOPED_TRACE(m.iopmodel);
    SCOPED_TRACE(m.metallicity);
    if (m.iopmodel != 12) read(m.iopmodel, m.metallicity);
    // Every state answers with a finite positive opacity (a failed look-up stops the process).
    long bad = 0;
    for (double lt = 0; lt <= 7; lt += 0.01)
      for (double lr = -25; lr <= 2; lr += 0.05) bad += !std::isfinite(logkappa(std::pow(10.0, lt), lr));
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
}  // namespace nubis
