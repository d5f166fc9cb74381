// The opacity look-up on small tables whose entries encode their own place: a low-temperature
// entry is 10^(0.01 row + 0.0001 column) and a metallicity-table entry 0.01 row + 0.0001 column +
// 0.1 slab (already a logarithm), so an interpolated logarithm tells which rows, columns and slabs
// were used and with which weights. Unit factors are 1 (code units are cgs) unless a test says so.
#include "sph/opacity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/exit.h"
#include "common/options.h"
#include "control/physics_tables.h"
#include "control/units.h"
#include "sph/opacity_fits.h"
#include "sph/test_util.h"

namespace nubis {
namespace {

double low_entry(int r, int k) { return std::pow(10.0, 0.01 * r + 0.0001 * k); }
double slab_entry(int i, int j, int s) { return 0.01 * i + 0.0001 * j + 0.1 * s; }
constexpr int kSlab = 4;       // iopz
constexpr double kSlabW = 0.25;  // weight of slab iopz + 1

class Opacity : public ::testing::Test {
 protected:
  void SetUp() override {
    test::small_blocks();
    units.umass = units.udist = units.uergg = 1;
    rbnd.iopmodel = 0;
    rbnd.opdivisor = 1;
    rbnd.metallicity = 1;
    optbl = Optbl{};
    opvals = Opvals{};
    dusttbl = Dusttbl{};
    for (int k = 2; k <= 16; ++k) optbl.optab(1, k) = k - 16.0;
    for (int r = 2; r <= 95; ++r) {
      optbl.optab(r, 1) = standin_low_temperature_logt(r);
      for (int k = 2; k <= 16; ++k) optbl.optab(r, k) = low_entry(r, k);
    }
    // Dust band: upper edge 3.3 + 1e-4 i, lower edge 3.1 + 1e-4 i, opacity 10^(0.5 + 1e-3 i).
    for (int i = 1; i <= 1001; ++i) {
      dusttbl.dusttbl(i, 1) = -14 + 0.014 * (i - 1);
      dusttbl.dusttbl(i, 2) = 3.3 + 1e-4 * i;
      dusttbl.dusttbl(i, 3) = std::pow(10.0, 0.5 + 1e-3 * i);
      dusttbl.dusttbl(i, 4) = 3.1 + 1e-4 * i;
    }
    for (int s = 1; s <= 16; ++s) {
      optbl.opzlist(s) = -3 + 0.1 * s;
      for (int j = 2; j <= 20; ++j) optbl.optabfg(1, j, s) = standin_high_temperature_logr(j);
      for (int i = 2; i <= 86; ++i) {
        optbl.optabfg(i, 1, s) = standin_high_temperature_logt(i);
        for (int j = 2; j <= 20; ++j) optbl.optabfg(i, j, s) = slab_entry(i, j, s);
      }
    }
    opvals.opgrid(1) = 1.0;
    opvals.opgrid(2) = -8.0;
    opvals.opgrid(3) = 0.5;
    opvals.opgrid(4) = 4.5;
    opvals.iopz = kSlab;
    opvals.opzlog = optbl.opzlist(kSlab) + kSlabW * 0.1;
  }
  void TearDown() override { release_blocks(); }

  // log10 opacity of gas at temperature t (K) and log density lrho (cgs).
  static double logkappa(double t, double lrho) {
    return std::log10(getkappa(t, 1.0, static_cast<float>(std::pow(10.0, lrho))));
  }
  // The log density the look-up sees for lrho (the density passes through single precision).
  static double seen(double lrho) { return std::log10(static_cast<double>(static_cast<float>(std::pow(10.0, lrho)))); }

  // Interpolated log opacity of the low-temperature table between rows r, r+1 and columns k, k+1.
  static double table_log(double t, double lrho, int r, int k) {
    const double o = (std::log10(t) - optbl.optab(r, 1)) / (optbl.optab(r + 1, 1) - optbl.optab(r, 1));
    const double tw = lrho - (k - 16);
    return 0.01 * (r + o) + 0.0001 * (k + tw);
  }
  // Log opacity of the metallicity tables at fractional row position i and column position j.
  static double slab_log(double i, double j) { return 0.01 * i + 0.0001 * j + 0.1 * (kSlab + kSlabW); }
};

TEST_F(Opacity, TemperatureRowsAndDensityColumns) {
  struct Case {
    const char* what;
    double t, lrho;
    int r, k;
    double lrho_used;  // after the clamp of cold gas below 10^-14 g/cm^3
  };
  const Case cases[] = {
      {"below 10 K", 7, -9.5, 2, 6, -9.5},
      {"10 K rows", 125, -3.25, 14, 12, -3.25},
      {"50 K rows", 1025, -13.5, 62, 2, -13.5},
      {"100 K rows", 2050, -0.5, 77, 15, -0.5},
      {"2500 K between rows 82 and 83", 2500, -7.5, 82, 8, -7.5},
      {"0.05 dex rows", std::pow(10.0, 3.725), -5.5, 89, 10, -5.5},
      {"denser than the last column", 300, 0.5, 32, 15, 0.5},
      {"cold gas below the first column", 125, -15.5, 14, 2, -14},
      {"cold gas far below the first column", 7, -30, 2, 2, -14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(logkappa(c.t, c.lrho), table_log(c.t, c.lrho_used == c.lrho ? seen(c.lrho) : c.lrho_used, c.r, c.k),
                1e-9);
  }
}

TEST_F(Opacity, ConvertsCodeUnits) {
  unit();
  const double cv = 1e7 / units.uergg;  // 10^7 erg/g/K
  const double rho_cgs = units.umass / std::pow(units.udist, 3);
  const float rho = static_cast<float>(std::pow(10.0, -3.25) / rho_cgs);
  const double lrho = std::log10(static_cast<double>(rho) * rho_cgs);
  const double kappa = getkappa(125 * cv, cv, rho);
  EXPECT_NEAR(std::log10(kappa / (units.umass / (units.udist * units.udist))), table_log(125, lrho, 14, 12), 1e-9);
}

TEST_F(Opacity, LowDensityHotGasFollowsTheAnalyticLaw) {
  // max(2/3 lrho - 8 + 3 lT, 1/3 lrho - 36 + 10 lT), never above electron scattering (0.4 cm^2/g)
  struct Case {
    double logt, lrho, want;
  };
  const Case cases[] = {
      {3.5, -15, -6.0},  // H- absorption
      {3.36, -20, -20.0 / 3 - 36 + 33.6},
      {3.9, -15, -2.0},
      {3.99, -14.5, -14.5 / 3 - 36 + 39.9},
      {4.2, -15, std::log10(0.4)},  // above 10^4 K below the table's densities: row 2, then the law
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logt);
    EXPECT_NEAR(logkappa(std::pow(10.0, c.logt), c.lrho), c.want, 1e-6);
  }
}

TEST_F(Opacity, AboveTenThousandKelvinExtrapolatesUnderTheKramersCap) {
  // Dense: the rows 94 and 95 extended linearly in log T (density weight 0.5 between columns 15
  // and 16); the Kramers law, 1.2512e22 rho T^-3.5 + 0.4 ~ 8e6, does not bind.
  const double a94 = 0.5 * (std::pow(10.0, 0.9415) + std::pow(10.0, 0.9416));
  const double a95 = 0.5 * (std::pow(10.0, 0.9515) + std::pow(10.0, 0.9516));
  const double dense = a95 + 0.2 * (a95 - a94) / 0.05;
  EXPECT_NEAR(getkappa(std::pow(10.0, 4.2), 1.0, static_cast<float>(std::pow(10.0, -0.5))), dense, 1e-6 * dense);
  // Thin: the cap binds.
  const float thin = static_cast<float>(std::pow(10.0, -10.5));
  const double t = std::pow(10.0, 4.5);
  const double cap = 1.2512e22 * thin * std::pow(t, -3.5) + 0.4;
  EXPECT_NEAR(getkappa(t, 1.0, thin), cap, 1e-12);
  // Neither scaled by metallicity nor by the dust band.
  rbnd.opdivisor = 1.25;
  EXPECT_NEAR(getkappa(t, 1.0, thin), cap, 1e-12);
  rbnd.iopmodel = 20;
  EXPECT_NEAR(getkappa(t, 1.0, thin), cap, 1e-12);
}

TEST_F(Opacity, MetallicityScalingAndDustBand) {
  rbnd.opdivisor = 1.25;  // f = opdivisor / metallicity
  // log rho = -14 + 0.014 * 99.25: band rows 100 and 101, weight 0.75 on row 100; upper edge
  // 3.310025, lower edge 3.110025, band opacity 10^0.60025 = 3.98.
  const double lrho = -14 + 0.014 * 99.25;
  const double band = 0.60025;
  const double scale = std::log10(1.25);
  struct Case {
    const char* what;
    int model;
    double logt;
    int r;
    bool scaled;
    bool band;
  };
  const Case cases[] = {
      {"above the band: unscaled", 0, 3.35, 79, false, false},
      {"in the band, scaled table above the band opacity", 0, 3.2, 72, true, false},
      {"in the band, band opacity above the scaled table", 0, 3.12, 68, true, true},
      {"below the band: scaled", 0, 3.0, 62, true, false},
      {"other models: scaled, no band", 20, 3.12, 68, true, false},
      {"other models above the band", 20, 3.35, 79, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rbnd.iopmodel = c.model;
    const double t = std::pow(10.0, c.logt);
    const double want = c.band ? band : table_log(t, seen(lrho), c.r, 3) - (c.scaled ? scale : 0.0);
    if (c.band) EXPECT_GT(band, table_log(t, seen(lrho), c.r, 3) - scale);
    EXPECT_NEAR(logkappa(t, lrho), want, 1e-7);
  }
  // f exactly 1: neither scaling nor band, whatever the metallicity.
  rbnd.iopmodel = 0;
  rbnd.opdivisor = rbnd.metallicity = 0.3;
  EXPECT_NEAR(logkappa(std::pow(10.0, 3.12), lrho), table_log(std::pow(10.0, 3.12), seen(lrho), 68, 3), 1e-9);
}

TEST_F(Opacity, ZeroTableEntries) {
  // T = 125 K, log rho = -3.25: rows 14, 15 and columns 12, 13. The corners in the order checked.
  const int corner[4][2] = {{14, 12}, {15, 12}, {15, 13}, {14, 13}};
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n + 1);
    const double saved = optbl.optab(corner[n][0], corner[n][1]);
    optbl.optab(corner[n][0], corner[n][1]) = 0;
    // The table with the dust band stops naming the corner.
    rbnd.iopmodel = 0;
    EXPECT_EXIT((test::screen_to_stderr(), logkappa(125, -3.25)), testing::ExitedWithCode(kAbortCode),
                "GETKAPPA: Warning, out of range values of\n temperature/density in Pollack and Alexander "
                "tables.\n Log gas temperature is +2\\.09691.*\n Log density is +-3\\.2[45].*\n Trying to interpolate in "
                "point +" + std::to_string(n + 1) + "\n");
    // The metallicity tables take any vanishing corner as no low-temperature opacity at all.
    rbnd.iopmodel = 10;
    EXPECT_NEAR(logkappa(125, -3.25), -20, 1e-12);
    // Other models interpolate with the corner at 10^-20.
    rbnd.iopmodel = 20;
    const double o = (std::log10(125.0) - optbl.optab(14, 1)) / (optbl.optab(15, 1) - optbl.optab(14, 1));
    const double tw = seen(-3.25) + 4;
    double a[2][2];
    for (int dr = 0; dr < 2; ++dr)
      for (int dk = 0; dk < 2; ++dk)
        a[dr][dk] = std::log10(std::max(optbl.optab(14 + dr, 12 + dk), 1e-20));
    const double want = ((1 - tw) * a[0][0] + tw * a[0][1]) * (1 - o) + ((1 - tw) * a[1][0] + tw * a[1][1]) * o;
    EXPECT_NEAR(logkappa(125, -3.25), want, 1e-9);
    optbl.optab(corner[n][0], corner[n][1]) = saved;
  }
}

TEST_F(Opacity, MetallicityTablesAboveAThousandKelvin) {
  rbnd.iopmodel = 10;
  // log R = log rho - 3 (log T - 6); columns at -8 + 0.5 (j - 2).
  struct Case {
    const char* what;
    double logt, lrho;
    double want;  // log10 opacity
  };
  const double lr = -5.75;  // column 6, weight 0.5
  const Case cases[] = {
      {"above 10^3.3979 K", 3.725, lr + 3 * (3.725 - 6), slab_log(70.5, 6.5)},
      {"log T exactly 3.5: row 66", 3.5, lr + 3 * (3.5 - 6), slab_log(66, 6.5)},
      {"above 10^4 K", 4.325, lr + 3 * (4.325 - 6), slab_log(82.5, 6.5)},
      {"hotter than the tables", 4.7, -3.0, slab_log(86, 19.8)},
      {"log R above the tables", 3.725, 0.0, slab_log(70.5, 20)},
      {"log R below the tables, rho below 10^-14", 3.725, -15.0, slab_log(70.5, 2)},
      {"1000 K to 10^3.3979 K: the low-temperature table stays", 3.2, -12.5, table_log(std::pow(10.0, 3.2), -12.5, 72, 3)},
      {"10^3 K and below: the low-temperature table", 2.954242509439325, -12.5, table_log(900, -12.5, 60, 3)},
  };
  ASSERT_EQ(std::log10(std::pow(10.0, 3.5)), 3.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(logkappa(std::pow(10.0, c.logt), c.lrho), c.want, 1e-7);
  }
  // Between 10^3 and 10^3.3979 K a low-temperature value of at most 1e-9 is replaced: here a
  // vanishing corner (row 73, 1600 K) makes it 10^-20. log T = 3.205: row 36 with weight 0.5;
  // log R = -4.115: column 9 with weight 0.77.
  optbl.optab(73, 3) = 0;
  EXPECT_NEAR(logkappa(std::pow(10.0, 3.205), -12.5), slab_log(36.5, 9.77), 1e-6);
  // ... and so is any value below 10^-14 g/cm^3 above 10^3.35 K (the analytic law would give
  // 10^-7.4 here).
  optbl.optab(73, 3) = low_entry(73, 3);
  EXPECT_NEAR(logkappa(std::pow(10.0, 3.36), -15), slab_log(16 + 36, 2 + (-15 - 3 * (3.36 - 6) + 8) / 0.5), 1e-6);
}

TEST_F(Opacity, TrilinearInterpolation) {
  // Extent (3, 3, 2): axis x in (2..3, 1), axis y in (1, 2..3), entries 2^(row + 2 col + 4 slab).
  double table[3 * 3 * 2] = {};
  const auto at = [&](int i, int j, int k) -> double& { return table[(i - 1) + 3 * ((j - 1) + 3 * (k - 1))]; };
  for (int k = 1; k <= 2; ++k) {
    at(2, 1, k) = 10;
    at(3, 1, k) = 20;
    at(1, 2, k) = -1;
    at(1, 3, k) = 1;
    for (int i = 2; i <= 3; ++i)
      for (int j = 2; j <= 3; ++j) at(i, j, k) = std::pow(2.0, i + 2 * j + 4 * k);
  }
  // x = 12.5: a = 0.25; y = 0: b = 0.5; w = 0.75.
  const double linear = 0.25 * (0.75 * (0.5 * at(2, 2, 1) + 0.5 * at(2, 3, 1)) + 0.25 * (0.5 * at(3, 2, 1) + 0.5 * at(3, 3, 1))) +
                        0.75 * (0.75 * (0.5 * at(2, 2, 2) + 0.5 * at(2, 3, 2)) + 0.25 * (0.5 * at(3, 2, 2) + 0.5 * at(3, 3, 2)));
  EXPECT_DOUBLE_EQ(trilinear(0, 12.5, 0.0, 0.75, 2, 2, 1, table, 3, 3, 2), linear);
  // In the logarithms: log2 of the result is 2 + 0.25 + 2 (2 + 0.5) + 4 (1 + 0.75).
  EXPECT_NEAR(std::log2(trilinear(1, 12.5, 0.0, 0.75, 2, 2, 1, table, 3, 3, 2)), 2.25 + 5 + 7, 1e-12);
  EXPECT_EXIT((test::screen_to_stderr(), trilinear(2, 12.5, 0.0, 0.75, 2, 2, 1, table, 3, 3, 2)),
              testing::ExitedWithCode(kAbortCode), "ERROR - trilinear interpolation +2\n");
}

TEST_F(Opacity, FailedLookUpsStopTheRun) {
  struct Case {
    const char* what;
    double u, cv;
    float rho;
    const char* message;
  };
  const Case cases[] = {
      {"zero energy", 0, 1, 1e-10f, "GETKAPPA: Warning!\n One or more of the parameters sent to GETKAPPA\n are zero!\n"},
      {"zero heat capacity", 100, 0, 1e-10f, "GETKAPPA: Warning!\n"},
      {"zero density", 100, 1, 0, "GETKAPPA: Warning!\n"},
      {"negative energy", -100, 1, 1e-10f,
       "GETKAPPA: Error. Estimated array locations\n outside bounds. Ending.\n Log gas temperature is +NaN"},
      {"negative density", 100, 1, -1e-10f, "GETKAPPA: Error. Estimated array locations\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT((test::screen_to_stderr(), getkappa(c.u, c.cv, c.rho)), testing::ExitedWithCode(kAbortCode),
                c.message);
  }
  // A vanishing extrapolation above 10^4 K (rows 94 and 95 empty) would give zero opacity.
  for (int k = 2; k <= 16; ++k) optbl.optab(94, k) = optbl.optab(95, k) = 0;
  EXPECT_EXIT((test::screen_to_stderr(), logkappa(std::pow(10.0, 4.2), -0.5)), testing::ExitedWithCode(kAbortCode),
              "Info: .*\n.*\n GETKAPPA: Attention. Opacity returned would have \n been zero. This will cause problems "
              "in the future.\n \\(c.f. divide by zero\\). Aborting.\n Abnormal program termination done.\n Log gas "
              "temperature is +4\\.(2|19).*\n Log density is +-0\\.(5|49)");
  // So would a falling extrapolation that crosses zero: negative opacities stop the same way.
  for (int k = 2; k <= 16; ++k) {
    optbl.optab(94, k) = 2;
    optbl.optab(95, k) = 1;
  }
  EXPECT_EXIT((test::screen_to_stderr(), logkappa(std::pow(10.0, 4.2), -0.5)), testing::ExitedWithCode(kAbortCode),
              "GETKAPPA: Attention. Opacity returned would have");
}

TEST_F(Opacity, ReportsOfEveryCode) {
  const std::pair<int, const char*> cases[] = {
      {0, " GETKAPPA: Error. Estimated array locations\n outside bounds. Ending.\n Log gas temperature is +3.5.*\n "
          "Log density is +-7.25"},
      {3, "Trying to interpolate in point +3\n"},
      {6, " GETKAPPA: Warning, out of range values of\n.*Trying to interpolate in point +6\n"},
      {5, " GETKAPPA: Attention.*\n.*\n.*\n Abnormal program termination done.\n Log gas temperature"},
      {7, " GETKAPPA: Warning!\n One or more of the parameters sent to GETKAPPA\n are zero!\n"},
      {9, " GETKAPPA: Warning!\n One or more"},
  };
  for (const auto& [code, message] : cases)
    EXPECT_EXIT((test::screen_to_stderr(), failed(code, 3.5, -7.25)), testing::ExitedWithCode(kAbortCode), message)
        << code;
}

}  // namespace
}  // namespace nubis
