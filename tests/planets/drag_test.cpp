// Gas drag on solids: in every regime of the three drag laws the stopping time 3/(rho K) equals
// the textbook stopping time of a sphere (Epstein, Stokes, intermediate, quadratic, supersonic).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>

#include "common/exit.h"
#include "common/options.h"
#include "common/process.h"
#include "common/storage.h"
#include "control/units.h"
#include "planets/drag.h"
#include "sph/gas_tables.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kPi = 3.141592653589793;

void drag_setup() {
  unit();
  cgas.encal = "a";
  cgas.gamma = 5.0 / 3.0;
}

// A body of species 1 with radius r and material density rhop, in gas of density rho and sound
// speed cs, moving at dv; t_s the expected stopping time (v = dv + 0.01 cs is the speed of the
// laws).
struct Regime {
  const char* name;
  int scheme;
  double rho, dv, cs, r, rhop;
  std::function<double(double rho, double dv, double v, double cs, double r, double rhop)> t_s;
  double tolerance;  // relative
};

// Stopping time of a drag force C pi r^2 rho v dv / 2 on a sphere of radius r and density rhop.
double t_coefficient(double c, double rho, double dv, double r, double rhop) {
  return 8 * r * rhop / (3 * c * rho * dv);
}
// Mean thermal speed of gas of sound speed cs and adiabatic index 5/3.
double v_thermal(double cs) { return std::sqrt(8 / (kPi * 5.0 / 3.0)) * cs; }
// Dynamic viscosity of the stopping-time law.
double eta_lp(double cs) { return 3.35818117e-16 * std::sqrt(kPi / (5.0 / 3.0)) * cs; }

class DragRegime : public ::testing::TestWithParam<Regime> {};

TEST_P(DragRegime, StoppingTimeIsThreeOverRhoK) {
  drag_setup();
  const Regime& g = GetParam();
  planetesimal.radplan(1) = g.r;
  planetesimal.rhoplan(1) = g.rhop;
  const double k = getcd(g.rho, g.dv, g.cs, 1.0, g.scheme, 1);
  const double v = g.dv + 0.01 * g.cs;
  const double expected = g.t_s(g.rho, g.dv, v, g.cs, g.r, g.rhop);
  EXPECT_NEAR(3 / (g.rho * k), expected, g.tolerance * expected);
}

INSTANTIATE_TEST_SUITE_P(
    Laws, DragRegime,
    ::testing::Values(
        // The continuous law: Stokes for small Reynolds numbers (kinematic viscosity
        // v_th lambda / 2 with lambda = 6e-15/rho), quadratic (C = 0.47) for large ones.
        Regime{"continuous_stokes", 0, 1e-10, 1.0, 1.0, 1e-12, 3.0,
               [](double rho, double dv, double v, double cs, double r, double rhop) {
                 const double nu = 0.5 * std::sqrt(8 / kPi) * cs * 6e-15 / rho;
                 return 2 * r * r * rhop / (9 * rho * nu) * v / dv;
               },
               1e-5},
        Regime{"continuous_quadratic", 0, 1e-10, 1.0, 1.0, 1e6, 3.0,
               [](double rho, double dv, double, double, double r, double rhop) {
                 return t_coefficient(0.47, rho, dv, r, rhop);
               },
               1e-3},
        // The hybrid law: Epstein for a slow body in thin gas; supersonic (C = 2); quadratic with
        // the compressibility term; Stokes at small Reynolds and Mach numbers.
        Regime{"hybrid_epstein", 1, 1e-20, 1e-4, 1.0, 1e-6, 3.0,
               [](double rho, double dv, double v, double cs, double r, double rhop) {
                 return r * rhop / (rho * v_thermal(cs)) * v / dv;
               },
               1e-3},
        Regime{"hybrid_supersonic", 1, 1e-5, 2.0, 1.0, 1.0, 3.0,
               [](double rho, double dv, double, double, double r, double rhop) {
                 return t_coefficient(2.0, rho, dv, r, rhop);
               },
               1e-12},
        Regime{"hybrid_quadratic", 1, 1e-3, 0.5, 1.0, 1.0, 3.0,
               [](double rho, double dv, double v, double cs, double r, double rhop) {
                 const double m = v / cs;
                 return t_coefficient(0.44 + 1.56 * m * m, rho, dv, r, rhop);
               },
               1e-12},
        Regime{"hybrid_stokes", 1, 1e-8, 1e-4, 1.0, 1e-6, 3.0,
               [](double rho, double dv, double v, double cs, double r, double rhop) {
                 // Re = 2 r rho v / eta with the law's viscosity.
                 const double eta = 2 * 1.67e-9 * units.udist * units.udist * cs / (4.85 * units.umass);
                 return 2 * r * r * rhop / (9 * eta) * v / dv;
               },
               1e-3},
        // The stopping-time law: Epstein with its supersonic correction, Stokes (Re <= 1),
        // intermediate (C = 24 Re^-0.6) and quadratic (C = 0.44).
        Regime{"stopping_epstein", 2, 1e-20, 2.0, 1.0, 1e-6, 3.0,
               [](double rho, double, double v, double cs, double r, double rhop) {
                 return r * rhop / (rho * v_thermal(cs)) /
                        std::sqrt(1 + 9 * kPi / 128 * v * v / (cs * cs));
               },
               1e-10},
        Regime{"stopping_stokes", 2, 1e-10, 0.01, 1.0, 5e-5, 3.0,
               [](double, double, double, double cs, double r, double rhop) {
                 return 2 * r * r * rhop / (9 * eta_lp(cs));
               },
               1e-10},
        Regime{"stopping_intermediate", 2, 1e-10, 1.0, 1.0, 1e-3, 3.0,
               [](double rho, double, double v, double cs, double r, double rhop) {
                 const double re = 2 * r * rho * v / eta_lp(cs);
                 return t_coefficient(24 * std::pow(re, -0.6), rho, v, r, rhop);
               },
               1e-10},
        Regime{"stopping_quadratic", 2, 1e-10, 10.0, 1.0, 1e-3, 3.0,
               [](double rho, double, double v, double, double r, double rhop) {
                 return t_coefficient(0.44, rho, v, r, rhop);
               },
               1e-10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Drag, EachSolidSpeciesUsesItsOwnRadiusAndDensity) {
  drag_setup();
  planetesimal.radplan(1) = 1e-6;
  planetesimal.rhoplan(1) = 3.0;
  planetesimal.radplan(2) = 4e-6;
  planetesimal.rhoplan(2) = 1.5;
  // Epstein: t_s is proportional to r rhop.
  const double k1 = getcd(1e-20, 1.0, 1.0, 1.0, 2, 1), k2 = getcd(1e-20, 1.0, 1.0, 1.0, 2, 2);
  EXPECT_NEAR(k1 / k2, 2.0, 1e-12);
}

TEST(Drag, RadiativeGasTakesItsAdiabaticIndexFromTheGasTables) {
  drag_setup();
  release_blocks();
  set_particle_capacity(8);
  allocate_blocks();
  unit();
  planetesimal.radplan(1) = 1e-6;
  planetesimal.rhoplan(1) = 3.0;
  // An ideal monatomic gas in the tables around the density used: gamma = 1 + R/(mu cv) = 5/3.
  const double invmu = 0.5, cv = 1.5 * 8.314e7 * invmu;
  const float rho = 1e6f;  // 7e-14 g cm^-3
  const double lrho = std::log10(rho * units.umass / std::pow(units.udist, 3));
  const long col = static_cast<long>(lrho / 0.005) + 6000;

  for (long i = col - 2; i <= col + 2; ++i) {
    for (long j = 1; j <= kTgRows; ++j) tgtbl.tgtab(j, i) = gas_table_logu(j) - std::log10(cv);
    for (long j = 1; j <= kMuRows; ++j) mutbl.mutab(j, i) = std::log10(invmu);
  }
  const double u = 1e10 / units.uergg;  // inside the energy range of the tables
  const double adiabatic = getcd(rho, 1.0, 1.0, u, 2, 1);
  cgas.encal = "r";
  cgas.gamma = 1.4;  // not used by the radiative gas
  EXPECT_NEAR(drag_adiabatic_index(rho, u), 5.0 / 3.0, 1e-9);
  EXPECT_NEAR(getcd(rho, 1.0, 1.0, u, 2, 1), adiabatic, 1e-9 * adiabatic);
}

TEST(Drag, AnUnknownSchemeStopsTheRun) {
  drag_setup();
  planetesimal.radplan(1) = 1e-6;
  planetesimal.rhoplan(1) = 3.0;
  EXPECT_EXIT(
      {
        logun.iprint = 6;
        std::fflush(stdout);
        dup2(2, 1);
        getcd(1.0, 1.0, 1.0, 1.0, 3, 1);
      },
      ::testing::ExitedWithCode(kAbortCode), "Invalid idragscheme selected");
}

}  // namespace
}  // namespace nubis
