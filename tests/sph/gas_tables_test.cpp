#include "sph/gas_tables.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/ionisation.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kRgas = 8.314e7;

double cgs_density_factor() { return units.umass / (units.udist * units.udist * units.udist); }
float code_density(double logrho_cgs) { return static_cast<float>(std::pow(10.0, logrho_cgs) / cgs_density_factor()); }
double log_density_of(float rho) { return std::log10(static_cast<double>(rho) * cgs_density_factor()); }

class GasTables : public ::testing::Test {
 protected:
  void SetUp() override {
    test::small_blocks();
  }
  void TearDown() override { release_blocks(); }
};

// The builder's tables hold the gas model itself at every grid point: tgtab inverts u(T), mutab
// is the weight of that same state, utab is u(T).
TEST_F(GasTables, GeneratedColumnsReproduceTheModel) {
  const long columns[][2] = {{1, 2}, {2999, 3000}, {6000, 6001}, {6599, 6601}};
  for (const auto& c : columns) ASSERT_TRUE(generate_gas_table_columns(c[0], c[1]));
  for (const auto& c : columns) {
    for (long i = c[0]; i <= c[1]; ++i) {
      const double rho = std::pow(10.0, gas_table_logrho(i));
      for (long j = 1; j <= kTgRows; j += 7) {
        SCOPED_TRACE(testing::Message() << "column " << i << " row " << j);
        double u = 0, cv = 0, mu = 0;
        generateu(rho, std::pow(10.0, tgtbl.tgtab(j, i)), u, cv, mu);
        // the model's rotational energy comes from a central difference, which leaves rounding
        // noise of some 1e-11 in u: the inversion is exact to that level
        ASSERT_NEAR(std::log10(u), gas_table_logu(j), 1e-10);
        if (i <= kMuCols && j <= kMuRows) ASSERT_NEAR(mutbl.mutab(j, i), std::log10(1 / mu), 1e-12);
      }
      for (long j = 1; j <= kURows; j += 13) {
        double u = 0, cv = 0, mu = 0;
        generateu(rho, std::pow(10.0, gas_table_logt(j)), u, cv, mu);
        ASSERT_NEAR(utbl.utab(j, i), std::log10(u), 1e-13) << i << " " << j;
      }
    }
  }
}

// getu and getcv invert each other, and the interpolated tables agree with the model between the
// grid points; the mean molecular weight reaches the molecular and ionised limits.
TEST_F(GasTables, LookUpsOnGeneratedTables) {
  ASSERT_TRUE(generate_gas_table_columns(3000, 3001));
  const float rho = code_density(-15.0025);  // inside the cell of columns 3000, 3001
  const double rho_cgs = static_cast<double>(rho) * cgs_density_factor();
  for (double t : {3.0, 20.0, 300.0, 2500.0, 8000.0, 2e4, 1e5, 1e6, 1e8}) {
    SCOPED_TRACE(t);
    const double u = getu(rho, t);
    EXPECT_NEAR(u / getcv(rho, u), t, 1e-6 * t);
    double um = 0, c = 0, mu = 0;
    generateu(rho_cgs, t, um, c, mu);
    EXPECT_NEAR(u * units.uergg / um, 1.0, 3e-3);
    EXPECT_NEAR(get1overmu(rho, u) * mu, 1.0, 3e-3);
  }
  EXPECT_NEAR(1 / get1overmu(rho, getu(rho, 20.0)), 2.38, 0.01);
  EXPECT_NEAR(1 / get1overmu(rho, getu(rho, 1e7)), 0.62, 0.01);
  // above the tables: the fully ionised constants
  const double uhot = std::pow(10.0, 16.716) / units.uergg;
  EXPECT_EQ(getcv(rho, uhot), 198561558.8045447 / units.uergg);
  EXPECT_EQ(get1overmu(rho, std::pow(10.0, 16.711) / units.uergg), 1.61);
  EXPECT_EQ(getcv(rho, 0.0), 198561558.8045447 / units.uergg);
  EXPECT_EQ(get1overmu(rho, -1.0), 1.61);
}

// A table whose values encode their own grid position, v = 1e-3 * column + 1e-7 * row, is
// linear, so bilinear interpolation and extrapolation give the exact fractional position: a
// transposed, shifted or clamped look-up shows at once.
TEST_F(GasTables, GridPositionsOfTheLookUps) {
  const auto encode = [](long j, long i) { return 1e-3 * static_cast<double>(i) + 1e-7 * static_cast<double>(j); };
  const auto fill_columns = [&](long i) {
    for (long c = std::max(1L, i - 1); c <= std::min(kTgCols, i + 2); ++c) {
      for (long j = 1; j <= kTgRows; ++j) tgtbl.tgtab(j, c) = encode(j, c);
      if (c <= kMuCols)
        for (long j = 1; j <= kMuRows; ++j) mutbl.mutab(j, c) = encode(j, c);
    }
  };
  struct Case {
    double logrho;  // cgs
    double logu;    // erg/g
  };
  const Case cases[] = {
      {-10.0012, 12.3456},  // negative log density: the column below
      {-0.0049, 9.0},       // just below zero
      {1.2345, 16.0},       // positive
      {3.5, 10.0},          // above the cap: read at log rho = 3
      {-31.0, 8.0},         // below the table: extrapolated from the first column
      {-5.0, 7.5},          // energy below the table: extrapolated from the first row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.logrho << " " << c.logu);
    const float rho = code_density(c.logrho);
    const double lr = std::min(3.0, log_density_of(rho));
    const long col = std::clamp(static_cast<long>(std::floor(lr / 0.005)) + 6001, 1L, kTgCols - 1);
    fill_columns(col);
    const double colpos = lr / 0.005 + 6001, rowpos = c.logu / 0.005 - 1545;
    const double u = std::pow(10.0, c.logu) / units.uergg;
    const double logt = std::log10(u * units.uergg / (getcv(rho, u) * units.uergg));
    EXPECT_NEAR(logt, 1e-3 * colpos + 1e-7 * rowpos, 1e-9);
    EXPECT_NEAR(std::log10(get1overmu(rho, u)), 1e-3 * colpos + 1e-7 * rowpos, 1e-9);
  }
}

// Every gas particle gets the energy of the disc law T = 2.380952380952381 M (H/R)^2 r^tprof /
// (gamma R_gas) at its three-dimensional distance; sinks and solids are left alone.
TEST_F(GasTables, UsetFollowsTheDiscTemperatureLaw) {
  const double invmu = 1 / 2.38, cv = 1.5 * kRgas * invmu;
  test::fill_ideal_gas_tables(1500, 1600, cv, invmu);  // rho = 1e-3: log rho(cgs) about -22.2
  planet2.centralmass = 1.0;
  planet2.HoverR = 0.05;
  planet2.tprof = -0.5;
  cgas.gamma = 1.4;
  part.npart = 4;
  const double pos[4][3] = {{1, 0, 0}, {0.6, 0.8, 0.0}, {1.0, 1.0, 1.0}, {2, 0, 0}};
  const int phases[4] = {1, 0, 0, 11};
  for (int i = 1; i <= 4; ++i) {
    for (int k = 1; k <= 3; ++k) part.xyzmh(k, i) = pos[i - 1][k - 1];
    phase.iphase(i) = static_cast<std::int8_t>(phases[i - 1]);
    part.vxyzu(4, i) = -7.0;
    densi.rho(i) = 1e-3f;
  }
  uset();
  EXPECT_EQ(part.vxyzu(4, 1), -7.0);
  EXPECT_EQ(part.vxyzu(4, 4), -7.0);
  for (int i : {2, 3}) {
    const double r = std::sqrt(pos[i - 1][0] * pos[i - 1][0] + pos[i - 1][1] * pos[i - 1][1] + pos[i - 1][2] * pos[i - 1][2]);
    const double t = 2.380952380952381 * 0.05 * 0.05 * std::pow(r, -0.5) / (1.4 * kRgas / units.uergg);
    EXPECT_NEAR(part.vxyzu(4, i) * units.uergg / cv, t, 1e-6 * t) << i;
    EXPECT_NEAR(radtrans.ekcle(3, i), cv / units.uergg, 1e-9 * cv / units.uergg);
  }
  EXPECT_NE(part.vxyzu(4, 2), part.vxyzu(4, 3));  // r = 1 and r = sqrt(3)
}

// Look-ups that cannot give an answer stop every process: a table temperature that overflows
// (cv = 0), a molecular weight that underflows, and a temperature table that does not depend on
// the energy, which getu cannot invert.
TEST_F(GasTables, FailedLookUpsStopEveryProcess) {
  const float rho = code_density(-12.0);
  const double u = 1e12 / units.uergg;
  for (long i = 1; i <= kMuCols; ++i)
    for (long j = 850; j <= 860; ++j) {  // log u = 12 lies in row 855
      tgtbl.tgtab(j, i) = 400.0;   // T = 10^400 overflows: cv = 0
      mutbl.mutab(j, i) = -400.0;  // 1/mu = 10^-400 underflows to 0
    }
  EXPECT_EXIT((test::screen_to_stderr(), getcv(rho, u)), testing::ExitedWithCode(kAbortCode),
              "GETCV: Specific heat capacity returned is zero!\n Log gas temperature is .*\n Log density is ");
  EXPECT_EXIT((test::screen_to_stderr(), get1overmu(rho, u)), testing::ExitedWithCode(kAbortCode),
              "GET1OVERMU: Molecular mass returned is zero!");

  for (long i = 3500; i <= 3700; ++i) {  // log rho = -12 lies in column 3600
    for (long j = 1; j <= kTgRows; ++j) tgtbl.tgtab(j, i) = 2.0;  // 100 K at every energy
    for (long j = 1; j <= kURows; ++j) utbl.utab(j, i) = 10.0;
  }
  EXPECT_EXIT((test::screen_to_stderr(), getu(rho, 1000.0)), testing::ExitedWithCode(kAbortCode),
              "ERROR - getu failed ");
}

}  // namespace
}  // namespace nubis
