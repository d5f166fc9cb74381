// Bonnor-Ebert and polytrope tables against the physics: the isothermal sphere against an
// independent fourth-order Runge-Kutta solution, the polytropes against their known surfaces and
// masses; the side files and the requests that are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "setup/profile_tables.h"
#include "setup_fixture.h"

namespace nubis {
namespace {

using namespace setuptest;

constexpr double kFourPi = 12.566370614356;

// The isothermal Lane-Emden equation psi'' + (2/x) psi' = -exp(psi) with the enclosed mass
// M' = 4 pi x^2 exp(psi), by RK4 from a series start near the centre. Returns (psi, M) at each
// of the radii (increasing).
struct IsoPoint {
  double psi, mass;
};
std::vector<IsoPoint> isothermal_rk4(const std::vector<double>& radii) {
  auto deriv = [](double x, const double y[3], double d[3]) {
    d[0] = y[1];
    d[1] = -std::exp(y[0]) - 2 * y[1] / x;
    d[2] = kFourPi * x * x * std::exp(y[0]);
  };
  double x = 1e-3;
  // psi = -x^2/6 + x^4/120, M = 4 pi (x^3/3 - x^5/30).
  double y[3] = {-x * x / 6 + x * x * x * x / 120, -x / 3 + x * x * x / 30,
                 kFourPi * (x * x * x / 3 - x * x * x * x * x / 30)};
  std::vector<IsoPoint> out;
  const double h = 1e-4;
  for (double target : radii) {
    while (x < target) {
      const double step = std::min(h, target - x);
      double k1[3], k2[3], k3[3], k4[3], t[3];
      deriv(x, y, k1);
      for (int c = 0; c < 3; ++c) t[c] = y[c] + 0.5 * step * k1[c];
      deriv(x + 0.5 * step, t, k2);
      for (int c = 0; c < 3; ++c) t[c] = y[c] + 0.5 * step * k2[c];
      deriv(x + 0.5 * step, t, k3);
      for (int c = 0; c < 3; ++c) t[c] = y[c] + step * k3[c];
      deriv(x + step, t, k4);
      for (int c = 0; c < 3; ++c) y[c] += step / 6 * (k1[c] + 2 * k2[c] + 2 * k3[c] + k4[c]);
      x += step;
    }
    out.push_back({y[0], y[2]});
  }
  return out;
}

// The number after `label` in the captured screen text.
double printed_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  EXPECT_NE(at, std::string::npos) << label;
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(at + label.size()));
}

// The side files are written to the working directory, which the tests of other processes share:
// a test that reads one back works in a directory of its own.
void work_in_own_directory() {
  const auto dir = std::filesystem::temp_directory_path() / ("nubis_profile_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
}

std::vector<std::vector<double>> side_file(const std::string& name) {
  std::ifstream in(name);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<double> row;
    for (std::size_t p = 0; p + 12 <= line.size(); p += 13) row.push_back(std::stod(line.substr(p, 12)));
    rows.push_back(row);
  }
  return rows;
}

TEST(ProfileTables, BonnorEbertSphereMatchesTheIsothermalEquation) {
  work_in_own_directory();
  fresh_blocks();
  rbnd.rmax = 1.0;
  ::testing::internal::CaptureStdout();
  bonnorebert(6.45);
  const std::string screen = ::testing::internal::GetCapturedStdout();

  const double contrast = printed_after(screen, "Ratio rho_central/rho_out (critical value 14.1)");
  EXPECT_NEAR(contrast, 14.04, 0.01);
  const int n = bonnortbl.nbonnor;
  EXPECT_NEAR(n, 639000, 2000);
  EXPECT_NEAR(bespheres.rhoedge / bespheres.rhocentre, 1 / contrast, 1e-9);
  EXPECT_EQ(bonnortbl.bonnorprof(1, 1), 0.0f);
  EXPECT_EQ(bonnortbl.bonnorprof(2, 1), 0.0f);
  EXPECT_EQ(bonnortbl.bonnorprof(1, n), 1.0f);
  EXPECT_EQ(bonnortbl.bonnorprof(2, n), 1.0f);

  // The radius and mass of the last entry from the exit point, then the table against RK4 in
  // units of the last entry.
  const double xi_n = printed_after(screen, "Sphere extends to xi = ");
  std::vector<long> picks;
  std::vector<double> radii;
  for (long k = 2000; k < n; k += n / 40) {
    picks.push_back(k);
    radii.push_back(bonnortbl.bonnorprof(1, k) * xi_n);
  }
  radii.push_back(xi_n);
  const std::vector<IsoPoint> exact = isothermal_rk4(radii);
  const double mass_n = exact.back().mass;
  EXPECT_NEAR(mass_n, 197.3, 0.2);
  const auto rows = side_file("BonnorEbert.txt");
  ASSERT_EQ(static_cast<long>(rows.size()), n);
  EXPECT_EQ(rows.front(), (std::vector<double>{0, 0, 1}));
  for (std::size_t p = 0; p < picks.size(); ++p) {
    const long k = picks[p];
    EXPECT_NEAR(bonnortbl.bonnorprof(2, k), exact[p].mass / mass_n, 1e-4) << "entry " << k;
    EXPECT_NEAR(rows[static_cast<std::size_t>(k - 1)][2], std::exp(exact[p].psi), 1e-4) << "entry " << k;
  }
}

TEST(ProfileTables, SmallBonnorEbertSphereHasALowContrast) {
  fresh_blocks();
  rbnd.rmax = 1.0;
  ::testing::internal::CaptureStdout();
  bonnorebert(0.5);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NEAR(printed_after(screen, "Ratio rho_central/rho_out (critical value 14.1)"), 1.042, 0.001);
}

// Surfaces xi_1 and masses -xi^2 theta'(xi_1) of the Lane-Emden solutions.
struct PolytropeCase {
  double n, xi1, mass;
};

TEST(ProfileTables, PolytropesEndAtTheirSurfacesWithTheirMasses) {
  const PolytropeCase cases[] = {{1.0, 3.141592653589, 3.141592653589}, {1.5, 3.65375, 2.71406},
                                 {3.0, 6.89685, 2.01824}};
  for (const PolytropeCase& c : cases) {
    fresh_blocks();
    const double xi = c.xi1 - 2e-3;
    ::testing::internal::CaptureStdout();
    polytrope(c.n, xi);
    const std::string screen = ::testing::internal::GetCapturedStdout();
    // rhocentre = xi/(-4 pi theta'), so -xi^2 theta' = xi^3/(4 pi rhocentre).
    EXPECT_NEAR(xi * xi * xi / (kFourPi * bespheres.rhocentre), c.mass, 2e-3) << "n = " << c.n;
    EXPECT_NEAR(printed_after(screen, "Value of central density (code units) = "), bespheres.rhocentre,
                1e-6 * bespheres.rhocentre);
    const double k = polytropes.poly_const;
    EXPECT_NEAR(k, kFourPi / (c.n + 1) / (xi * xi) * std::pow(bespheres.rhocentre, 1 - 1 / c.n), 1e-12 * k);
    EXPECT_EQ(bonnortbl.bonnorprof(1, bonnortbl.nbonnor), 1.0f);
    EXPECT_EQ(bonnortbl.bonnorprof(2, bonnortbl.nbonnor), 1.0f);
    // Just beyond the surface theta has no power: refused.
    EXPECT_EXIT(
        {
          screen_to_stderr();
          polytrope(c.n, c.xi1 + 2e-3);
        },
        ::testing::ExitedWithCode(65), "ends \\(theta = 0\\)");
  }
}

TEST(ProfileTables, PolytropeTableLengthsAndSideFile) {
  work_in_own_directory();
  fresh_blocks();
  ::testing::internal::CaptureStdout();
  polytrope(3.0, 6.8);
  EXPECT_NEAR(bonnortbl.nbonnor, 25400, 100);
  const auto rows = side_file("Polytrope.txt");
  ASSERT_EQ(static_cast<long>(rows.size()), bonnortbl.nbonnor);
  ASSERT_EQ(rows[1].size(), 5u);
  for (std::size_t k = 1; k < rows.size(); ++k) {
    ASSERT_LT(rows[k][3], 0) << k;
    ASSERT_LT(rows[k][4], 0) << k;
  }
  polytrope(1.5, 3.6);
  ::testing::internal::GetCapturedStdout();
  EXPECT_NEAR(bonnortbl.nbonnor, 34100, 100);
}

TEST(ProfileTables, RequestsWithoutATableAreRefused) {
  EXPECT_EXIT(
      {
        screen_to_stderr();
        fresh_blocks();
        bonnorebert(0.005);
      },
      ::testing::ExitedWithCode(65), "lies inside the first entry");
  EXPECT_EXIT(
      {
        screen_to_stderr();
        fresh_blocks();
        polytrope(1.5, 0.01);
      },
      ::testing::ExitedWithCode(65), "lies inside the first entry");
  EXPECT_EXIT(
      {
        screen_to_stderr();
        fresh_blocks();
        polytrope(0.0, 2.0);
      },
      ::testing::ExitedWithCode(65), "n = 0");
}

}  // namespace
}  // namespace nubis
