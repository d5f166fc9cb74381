#include "sph/eos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kRgas = 8.314e7;

class Eos : public ::testing::Test {
 protected:
  void SetUp() override {
    test::small_blocks();
    cgas.gamma = 5.0 / 3.0;
    varet.statevar = "intener";
    polyk2.rhozero = 2.0;
    polyk2.RK2 = 0.3;
    polyk2.uzero_n2 = 0.05;
    bodys.n1 = 10;
    bodys.n2 = 5;
    // particle 1 has identifier 3 (object 1), particle 2 identifier 12 (object 2)
    sort.iorder(1) = 1;
    sort.iorder(2) = 2;
    unique.iunique(1) = 3;
    unique.iunique(2) = 12;
  }
  void TearDown() override { release_blocks(); }

  struct Result {
    float pr, vsound;
    double u;
  };
  static Result run(char letter, int ipart, double rho, double u) {
    cgas.encal = std::string(1, letter);
    part.vxyzu(4, ipart) = u;
    densi.rho(ipart) = static_cast<float>(rho);
    double dust = 0;
    eospg(ipart, part.vxyzu, densi.rho, eosq.pr, eosq.vsound, radtrans.ekcle, dust);
    return {eosq.pr(ipart), eosq.vsound(ipart), part.vxyzu(4, ipart)};
  }
  // The sound speed is sqrt(g P/rho) from the stored single-precision pressure.
  static void expect_sound(const Result& r, double g, double rho) {
    EXPECT_EQ(r.vsound, static_cast<float>(std::sqrt(g * static_cast<double>(r.pr) / static_cast<double>(static_cast<float>(rho)))));
  }
};

TEST_F(Eos, SimpleFormsTable) {
  const double g = cgas.gamma;
  const double rho = 0.75, u = 1.3;
  struct Case {
    char letter;
    int ipart;
    double p, uout, gsound;
  };
  const double rho4 = static_cast<float>(rho);
  const double up = polyk2.RK2 * std::pow(rho4, g - 1);
  const Case cases[] = {
      {'a', 1, (g - 1) * u * rho4, u, g},
      {'c', 1, (g - 1) * u * rho4, u, g},
      {'i', 1, 2.0 / 3.0 * u * rho4, u, 1.0},
      {'t', 1, 2.0 / 3.0 * u * rho4, u, 1.0},
      {'p', 1, 2.0 / 3.0 * up * rho4, up, g},  // 2/3 u rho, not (gamma-1) u rho
      {'r', 2, 2.0 / 3.0 * polyk2.uzero_n2 * rho4, polyk2.uzero_n2, 1.0},  // object 2: isothermal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    const Result r = run(c.letter, c.ipart, rho, u);
    EXPECT_FLOAT_EQ(r.pr, static_cast<float>(c.p));
    EXPECT_DOUBLE_EQ(r.u, c.uout);
    expect_sound(r, c.gsound, rho);
  }
  // isothermal: c^2 = 2u/3 whatever gamma
  cgas.gamma = 1.4;
  EXPECT_NEAR(run('i', 1, rho, u).vsound, std::sqrt(2 * u / 3), 1e-6);
  // entropy variable with a letter outside the nine: P = u rho^gamma
  varet.statevar = "entropy";
  const Result r = run('z', 1, rho, u);
  EXPECT_FLOAT_EQ(r.pr, static_cast<float>(u * std::pow(rho4, 1.4)));
  expect_sound(r, 1.4, rho);
  // a known letter ignores the entropy setting
  EXPECT_FLOAT_EQ(run('i', 1, rho, u).pr, static_cast<float>(2.0 / 3.0 * u * rho4));
}

// Piecewise polytrope: isothermal at K0 below rhocrit1, then three indices; u is continuous at
// every critical density and the segment starts at the critical density itself.
TEST_F(Eos, PiecewisePolytropeIsContinuous) {
  vargam.gamvar = {1.4, 1.1, 5.0 / 3.0};
  polyk2.rhocrit1 = 1.0;
  polyk2.rhocrit2 = 64.0;
  polyk2.rhocrit3 = 4096.0;
  const double k0 = polyk2.RK2 * std::pow(polyk2.rhozero, cgas.gamma - 1);
  EXPECT_DOUBLE_EQ(run('v', 1, 0.5, 1.0).u, k0);
  expect_sound(run('v', 1, 0.5, 1.0), 1.0, 0.5);
  expect_sound(run('v', 1, 1.0, 1.0), 1.4, 1.0);  // at rhocrit1: first polytropic segment
  EXPECT_NEAR(run('v', 1, 1.0, 1.0).u, k0, 1e-12);
  const double crit[] = {1.0, 64.0, 4096.0};
  for (double rc : crit) {
    SCOPED_TRACE(rc);
    const double below = run('v', 1, rc * (1 - 1e-6), 1.0).u, above = run('v', 1, rc * (1 + 1e-6), 1.0).u;
    EXPECT_NEAR(above / below, 1.0, 1e-6);
    const Result r = run('v', 1, rc * 1.5, 1.0);
    EXPECT_FLOAT_EQ(r.pr, static_cast<float>(2.0 / 3.0 * r.u * static_cast<float>(rc * 1.5)));
  }
  // u grows as rho^(g-1) inside a segment
  EXPECT_NEAR(run('v', 1, 8.0, 1.0).u / run('v', 1, 2.0, 1.0).u, std::pow(4.0, 0.4), 1e-6);
  // object 2 takes uzero_n2 as K0
  EXPECT_DOUBLE_EQ(run('v', 2, 0.5, 1.0).u, polyk2.uzero_n2);
}

// Physical barotrope with reference densities chosen so that the law is continuous at its two
// transition densities.
TEST_F(Eos, PhysicalBarotropeIsContinuous) {
  auto& gp = physeos.gamphys;
  auto& rp = physeos.rhophys;
  gp = {1.4, 1.1, 5.0 / 3.0};
  rp[0] = 1.0;
  rp[3] = 30.0;                                                    // first transition
  rp[1] = rp[3] / std::pow(rp[3] / rp[0], (gp[0] - 1) / (gp[1] - 1));
  rp[4] = 3000.0;                                                  // second transition
  rp[2] = rp[4] / std::pow(rp[4] / rp[1], (gp[1] - 1) / (gp[2] - 1));
  const double k0 = polyk2.RK2 * std::pow(polyk2.rhozero, cgas.gamma - 1);
  EXPECT_NEAR(run('x', 1, 1e-8, 1.0).u, k0, 1e-3 * k0);  // isothermal at low density
  for (double rc : {rp[3], rp[4]}) {
    SCOPED_TRACE(rc);
    const double below = run('x', 1, rc * (1 - 1e-6), 1.0).u, above = run('x', 1, rc * (1 + 1e-6), 1.0).u;
    EXPECT_NEAR(above / below, 1.0, 1e-5);
  }
  const Result lo = run('x', 1, 10.0, 1.0), mid = run('x', 1, 300.0, 1.0), hi = run('x', 1, 1e5, 1.0);
  EXPECT_NEAR(lo.u, k0 * (1 + std::pow(10.0 / rp[0], gp[0] - 1)), 1e-6 * lo.u);
  expect_sound(lo, gp[0], 10.0);
  expect_sound(mid, gp[1], 300.0);
  expect_sound(hi, gp[2], 1e5);
  EXPECT_FLOAT_EQ(hi.pr, static_cast<float>(2.0 / 3.0 * hi.u * 1e5));
}

// Tabulated forms over an ideal-gas table with cv = 1.5 R/mu: P = R rho T/mu = 2/3 rho u.
TEST_F(Eos, TabulatedFormsUseTheGasTables) {
  const double invmu = 1.0 / 2.38;
  test::fill_ideal_gas_tables(2100, 2250, 1.5 * kRgas * invmu, invmu);  // log rho(cgs) about -19
  const double rho = 1.0, u = 2.0;
  for (char letter : {'m', 'r'}) {
    SCOPED_TRACE(std::string(1, letter));
    const Result r = run(letter, 1, rho, u);
    EXPECT_NEAR(r.pr, 2.0 / 3.0 * rho * u, 1e-6);
    EXPECT_EQ(r.u, u);
    expect_sound(r, cgas.gamma, rho);
  }
}

TEST_F(Eos, NonPositiveEnergyStopsEveryForm) {
  for (char letter : {'p', 'v', 'a'}) {
    SCOPED_TRACE(std::string(1, letter));
    EXPECT_EXIT((test::screen_to_stderr(), run(letter, 1, 1.0, 0.0)), testing::ExitedWithCode(kAbortCode),
                "ERROR - vxyzu\\(4,ipart\\)\\.LE\\.0 ");
  }
}

TEST_F(Eos, UnknownLetterEndsTheRun) {
  EXPECT_EXIT((test::screen_to_stderr(), run('q', 1, 1.0, 1.0)), testing::ExitedWithCode(kAbortCode),
              "encal = q\n.*ERROR DETECTED IN ROUTINE : eospg.*\n.* equation of state not defined");
}

}  // namespace
}  // namespace nubis
