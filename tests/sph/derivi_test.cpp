// The derivative pass end to end: a periodic lattice at rest feels nothing, an isolated cloud
// keeps its momentum through one evaluation on one and on eight threads, the locally isothermal
// disc energies, the planet radius factors, and the refusal of orbital cooling without a sink.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/exit.h"
#include "density_fixture.h"
#include "force_fixture.h"
#include "sph/derivi.h"
#include "test_util.h"

namespace nubis {

using namespace blocks;
namespace {

// Each test starts at time 0 without planet options and leaves the report on the screen.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gtime.gt = 0;
    initpt.initialptm = 0;
    planet2 = Planet2{};
    planetl = Planetl{};
    planetesimal_l.lexpdrag = false;
  }
  void TearDown() override { logun.iprint = kScreen; }
};

// Options of an adiabatic gas with PdV work, shock heating and constant viscosity.
void adiabatic_gas() {
  cgas.encal = "a";
  cgas.gamma = 5.0 / 3.0;
  varet.statevar = "intener";
  typef.ipres = 1;
  typef.ipdv = 1;
  typef.ishock = 1;
  typef.ivisc = 1;
  numpa.alphavisc = 1.0;
  numpa.betavisc = 2.0;
  nlim.nlimmin = 30;
  nlim.nlimmax = 70;
}

void run_derivi(int npart, int ntot, int threads = 1) {
  omp_set_num_threads(threads);
  derivi(1.0, 0, dum.dumxyzmh, dum.dumvxyzu, f2.dvxyzunew, f2.dhanew, npart, ntot, dum.dumalpha,
         radtrans.ekcle);
  omp_set_num_threads(1);
}

// Slots 1 .. n active at the start of their step.
void start_of_step(int n) {
  curlist.ncurrent = 0;
  for (int i = 1; i <= n; ++i) {
    timei.it0(i) = 0;
    timei.it1(i) = 0;
    timei.isteps(i) = timei.itfull;
    current.iscurrent(i) = 1;
    curlist.listcurrent(++curlist.ncurrent) = i;
  }
}

TEST_F(PassTest, PeriodicLatticeAtRestFeelsNothing) {
  denstest::fresh_storage(12000);
  denstest::quiet_report("derivi_lattice");
  adiabatic_gas();
  const denstest::Scene s = denstest::close_packed(10, 1.05);
  for (int i = 1; i <= s.npart; ++i) dum.dumvxyzu(4, i) = 1.5;
  for (int g = s.npart + 1; g <= s.ntot; ++g) dum.dumvxyzu(4, g) = 1.5;
  run_derivi(s.npart, s.ntot);
  const double scale = eosq.pr(1) / dumderivi.dumrho(1) / dum.dumxyzmh(5, 1);
  for (int i = 1; i <= s.npart; ++i) {
    for (int c = 1; c <= 4; ++c) EXPECT_NEAR(f2.dvxyzunew(c, i), 0.0, 1e-6 * scale) << i;
    EXPECT_EQ(f2.dhanew(1, i), 0.0f);
  }
}

// A concentrated cloud with a converging, shearing flow, every particle active, far gravity by
// direct summation so that all gravity is pairwise.
int isolated_cloud() {
  denstest::fresh_storage(3000);
  denstest::quiet_report("derivi_cloud");
  adiabatic_gas();
  typef.igrav = 1;
  btree.tolbtree = 0.0;
  rbnd.rmax = 2.0;
  const int n = forcetest::cloud(600, 3, 0.6);
  forcetest::set_flow(n, [](const double* r) {
    return std::array<double, 3>{-0.3 * r[0] + 0.2 * r[1], -0.3 * r[1] - 0.2 * r[0], -0.5 * r[2]};
  }, 1.0);
  part.npart = n;
  start_of_step(n);
  mtree(n, n, dum.dumxyzmh);
  return n;
}

TEST_F(PassTest, IsolatedCloudKeepsItsMomentumOnOneAndEightThreads) {
  std::vector<double> first;
  for (int threads : {1, 8}) {
    const int n = isolated_cloud();
    run_derivi(n, n, threads);
    // Pairs in which one kernel reaches the other particle and not the reverse.
    int asymmetric = 0;
    for (int k = 1; k <= compact.ncompact; ++k) {
      const int i = compact.icompactentry(3, k);
      for (int l = 1; l <= compact.icompactentry(1, k); ++l) {
        const int j = compact.listcompactneigh(compact.icompactentry(2, k) + l);
        double d2 = 0;
        for (int c = 1; c <= 3; ++c) d2 += std::pow(dum.dumxyzmh(c, i) - dum.dumxyzmh(c, j), 2);
        if (std::sqrt(d2) > 2 * dum.dumxyzmh(5, j)) ++asymmetric;
      }
    }
    EXPECT_GT(asymmetric, 50);
    double p[3] = {0, 0, 0}, scale = 0;
    for (int i = 1; i <= n; ++i) {
      const double m = dum.dumxyzmh(4, i);
      double a2 = 0;
      for (int c = 0; c < 3; ++c) {
        p[c] += m * f2.dvxyzunew(c + 1, i);
        a2 += f2.dvxyzunew(c + 1, i) * f2.dvxyzunew(c + 1, i);
      }
      scale += m * std::sqrt(a2);
    }
    for (int c = 0; c < 3; ++c) EXPECT_LT(std::fabs(p[c]), 1e-12 * scale) << threads << " threads";
    // The same accelerations whatever the number of threads (to rounding).
    for (int i = 1; i <= n; ++i)
      for (int c = 1; c <= 4; ++c) {
        const double v = f2.dvxyzunew(c, i);
        // du/dt carries the single-precision heating sum.
        const double tol = c == 4 ? 1e-6 : 1e-9;
        if (threads == 1) first.push_back(v);
        else EXPECT_NEAR(v, first[static_cast<std::size_t>(4 * (i - 1) + c - 1)], tol * (std::fabs(v) + 1));
      }
  }
}

// ---- energy updates and radius factors -----------------------------------------------------------

// A small cubic block of gas around (1.5, 0, 0), every particle active.
int disc_block() {
  denstest::fresh_storage(1000);
  denstest::quiet_report("derivi_disc");
  adiabatic_gas();
  rbnd.rmax = 5.0;
  int n = 0;
  for (int ix = 0; ix < 6; ++ix)
    for (int iy = 0; iy < 6; ++iy)
      for (int iz = 0; iz < 6; ++iz) {
        denstest::put(++n, 1.5 + 0.05 * ix, 0.05 * iy, 0.05 * iz, 1e-6, 0.06);
        phase.iphase(n) = 0;
        dum.dumvxyzu(4, n) = 1.0;
      }
  part.npart = n;
  start_of_step(n);
  mtree(n, n, dum.dumxyzmh);
  return n;
}

struct DiscCase {
  const char* name;
  int ibound;
  bool ltprof;
  std::function<double(double r)> u;  // expected thermal energy at radius r (nothing: unchanged)
};

class IsothermalDisc : public PassTest, public ::testing::WithParamInterface<DiscCase> {};

TEST_P(IsothermalDisc, ThermalEnergyFollowsTheDiscTemperatureLaw) {
  const int n = disc_block();
  cgas.encal = "i";
  cgas.gamma = 1.4;
  typef.ipdv = 0;
  typef.ishock = 0;
  typef.ibound = GetParam().ibound;
  planetl.ltprof = GetParam().ltprof;
  planet2.centralmass = 2.0;
  planet2.HoverR = 0.05;
  planet2.tprof = -0.5;
  planet2.rplanet = 0.0;
  run_derivi(n, n);
  for (int i = 1; i <= n; ++i) {
    const double r = std::sqrt(std::pow(dum.dumxyzmh(1, i), 2) + std::pow(dum.dumxyzmh(2, i), 2) +
                               std::pow(dum.dumxyzmh(3, i), 2));
    const double u = GetParam().u ? GetParam().u(r) : 1.0;
    EXPECT_NEAR(dum.dumvxyzu(4, i), u, 1e-12 * u) << i;
    // The pressure is that of the new energy.
    EXPECT_NEAR(eosq.pr(i), 2.0 / 3.0 * u * dumderivi.dumrho(i), 1e-6 * eosq.pr(i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, IsothermalDisc,
    ::testing::Values(
        DiscCase{"section", 100, true, [](double r) { return 0.0025 * 2.0 / (r * 0.4); }},
        DiscCase{"whole_disc_profile", 102, true,
                 [](double r) { return 2.0 * 0.0025 * std::pow(r, -0.5) / 0.4; }},
        DiscCase{"whole_disc_without_profile", 103, false,
                 [](double r) { return 0.0025 * 2.0 / (r * 0.4); }},
        DiscCase{"other_boundary", 101, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct RadiusCase {
  const char* name;
  double rplanet;
  int initialptm;
  double expected;  // radfacpm(1) at time 0, where the surface lies 0.01 outside
};

class PlanetRadius : public PassTest, public ::testing::WithParamInterface<RadiusCase> {};

TEST_P(PlanetRadius, FactorOfTheShrinkingSurface) {
  const int n = disc_block();
  typef.ibound = 102;
  planet2.rplanet = GetParam().rplanet;
  initpt.initialptm = GetParam().initialptm;
  planet2.radfacpm.fill(7.0);
  // A planet sink of smoothing length 0.02 outside the block.
  phase.iphase(n) = 5;
  dum.dumxyzmh(1, n) = 3.0;
  dum.dumxyzmh(5, n) = 0.02;
  dum.dumxyzmh(4, n) = 1e-3;
  ptmass.nptmass = ptmass.nptmasslocal = ptmass.nptmasstot = 1;
  ptmass.listpm(1) = n;
  ptmass.listrealpm(n) = 1;
  mtree(n, n, dum.dumxyzmh);
  run_derivi(n, n);
  EXPECT_DOUBLE_EQ(planet2.radfacpm(1), GetParam().expected);
  if (GetParam().expected == 0.0) EXPECT_EQ(planet2.radfacpm(200), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Planets, PlanetRadius,
    ::testing::Values(RadiusCase{"planet_radius", 0.5, 0, (0.5 + 0.01) / 0.5},
                      RadiusCase{"large_radius_rounds_to_one", 20.0, 0, 1.0},
                      RadiusCase{"sink_surface", 1e-10, 5, (0.02 + 0.01) / 0.02},
                      RadiusCase{"no_surface", 0.0, 0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassTest, EveryEvaluationLooksAfreshForThePlanetesimalsNearestGas) {
  const int n = disc_block();
  planetesimal_l.lexpdrag = true;
  typef.idragscheme = 2;
  typef.iplanetesimals = 1;
  planetesimal.radplan(1) = 1e-3;
  planetesimal.rhoplan(1) = 3.0;
  // The upper half of the block is planetesimals (enough of their own kind for their density),
  // each with a distance to gas left from an earlier evaluation.
  for (int i = 1; i <= n; ++i)
    if (dum.dumxyzmh(3, i) > 0.12) {
      phase.iphase(i) = 11;
      planetesimal.dgasplan(i) = 1e-9;
    }
  mtree(n, n, dum.dumxyzmh);
  run_derivi(n, n);
  int checked = 0;
  for (int i = 1; i <= n; ++i)
    if (std::fabs(dum.dumxyzmh(3, i) - 0.15) < 1e-9) {  // the layer next to the gas
      EXPECT_NEAR(planetesimal.dgasplan(i), 0.05, 1e-9) << i;
      EXPECT_EQ(phase.iphase(planetesimal_i.igasplan(i)), 0);
      ++checked;
    }
  EXPECT_EQ(checked, 36);
}

TEST(DerivativePassDeathTest, OrbitalCoolingWithoutASinkIsRefused) {
  EXPECT_EXIT(
      {
        test::screen_to_stderr();
        const int n = disc_block();
        cgas.encal = "c";
        run_derivi(n, n);
      },
      ::testing::ExitedWithCode(kAbortCode),
      "ERROR - energy equation c cools on the orbital time about the first sink, and there is no "
      "sink");
}

}  // namespace
}  // namespace nubis
