// The energy equation: each energy source and thermal variable on a particle with known pair
// sums, the one-particle terms kept off imported copies, and the cooling law's equilibrium.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/units.h"
#include "radiation/cooling_curve.h"
#include "sph/energy_equation.h"
#include "test_util.h"

namespace nubis {

using namespace blocks;
namespace {

// Particle 1 (own) and particle 5 (an imported copy; ntot = 4) with density rho, pressure p,
// thermal variable u, pair sum s and heating sum d.
struct Particle {
  float rho = 0.5f, p = 0.8f;
  double u = 1.2, s = 3.0, d = 0.4;
};

double rate_of(int i, const Particle& q, double t = 0.0) {
  dum.dumxyzmh(1, i) = 3.0;
  dum.dumxyzmh(2, i) = 4.0;  // 5 from the origin
  dumderivi.dumrho(i) = q.rho;
  eosq.pr(i) = q.p;
  ener1.dqvisc(i) = static_cast<float>(q.d);
  dum.dumvxyzu(4, i) = q.u;
  f1.dvxyzu(4, i) = q.s;
  energ(energy_params(t, dum.dumxyzmh), i, 4, dum.dumvxyzu, f1.dvxyzu, dum.dumxyzmh, dumderivi.dumrho);
  return f1.dvxyzu(4, i);
}

void reset_options() {
  test::small_blocks();
  typef = Typef{};
  cgas = Cgas{};
  cgas.gamma = 5.0 / 3.0;
  cgas.encal = "a";
  varet.statevar = "intener";
  expan.vexpan = 0;
  ptmass.nptmasstot = 0;
}

struct Case {
  const char* name;
  std::function<void()> options;
  Particle q;
  double own, imported;  // expected rates of the own particle and of the copy
};

class EnergySource : public ::testing::TestWithParam<Case> {};

TEST_P(EnergySource, RateOfOwnParticleAndImportedCopy) {
  reset_options();
  GetParam().options();
  const Particle q = GetParam().q;
  EXPECT_NEAR(rate_of(1, q), GetParam().own, 1e-12 * (std::fabs(GetParam().own) + 1));
  EXPECT_NEAR(rate_of(5, q), GetParam().imported, 1e-12 * (std::fabs(GetParam().imported) + 1));
}

const Particle kQ{};
// P S / rho^2 with rho^2 formed in single precision.
const double kPdV = 0.8f * 3.0 / static_cast<double>(0.5f * 0.5f);

const Case kCases[] = {
        Case{"no_source", [] { typef.ipdv = 0; typef.ishock = 1; }, kQ, 0.0, 0.0},
        Case{"pdv", [] { typef.ipdv = 1; }, kQ, kPdV, kPdV},
        Case{"pdv_and_shock_heating", [] { typef.ipdv = 1; typef.ishock = 1; }, kQ,
             kPdV + 0.5 * 0.4f, kPdV + 0.5 * 0.4f},
        // Expanding frame: -u (4 - 3 gamma) vexpan/a with a = 1 at t = 0; owner only.
        Case{"expanding_frame", [] { typef.ipdv = 1; typef.iexpan = 1; expan.vexpan = 0.3; }, kQ,
             kPdV - 1.2 * (4 - 5.0) * 0.3, kPdV},
        // Orbital cooling about the sink in slot 2 (mass 125): Omega = sqrt(125/5^3) = 1.
        Case{"orbital_cooling",
             [] {
               typef.ipdv = 1;
               cgas.encal = "c";
               cgas.coolrate = 4.0;
               ptmass.nptmasstot = 1;
               ptmass.listpm(1) = 2;
               dum.dumxyzmh(4, 2) = 125.0;
             },
             kQ, kPdV - 1.2 * 1.0 / 4.0, kPdV},
        // The prescribed rate 15 (1 - rho/0.003), heating only below u = 0.15 and cooling only
        // above u = 1.5; copies get none.
        Case{"prescribed_rate", [] { typef.ipdv = 2; typef.ishock = 1; },
             Particle{0.001f, 0.8f, 1.0, 3.0, 0.4}, 15 * (1 - static_cast<double>(0.001f) / 0.003),
             0.0},
        Case{"prescribed_rate_hot", [] { typef.ipdv = 2; }, Particle{0.001f, 0.8f, 2.0, 3.0, 0.4},
             0.0, 0.0},
        Case{"prescribed_rate_cold", [] { typef.ipdv = 2; }, Particle{0.006f, 0.8f, 0.1, 3.0, 0.4},
             0.0, 0.0},
        // Entropy A: only shock heating (gamma - 1) A D rho / (2 P) and the expansion term.
        Case{"entropy_without_shocks",
             [] { varet.statevar = "entropy"; typef.ipdv = 1; }, kQ, 0.0, 0.0},
        Case{"entropy_with_shocks",
             [] { varet.statevar = "entropy"; typef.ipdv = 1; typef.ishock = 1; typef.iexpan = 1;
                  expan.vexpan = 0.3; },
             kQ, (2.0 / 3) * 1.2 * 0.4f * 0.5 / (2 * 0.8f) - 0.8f * (4 - 5.0) * 0.3,
             (2.0 / 3) * 1.2 * 0.4f * 0.5 / (2 * 0.8f)}};

INSTANTIATE_TEST_SUITE_P(Sources, EnergySource, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cooling law heats gas below the equilibrium temperature of its density, cools it above,
// and balances at that temperature (n Lambda(T) = 1).
TEST(CoolingLaw, BalancesAtTheEquilibriumTemperatureOfItsDensity) {
  reset_options();
  typef.ipdv = 3;
  thermeq();
  const float rho = 2.5e-4f;  // about 10 hydrogen atoms per cm^3: equilibrium near 200 K
  const double n = rho * units.udens / tcooling.tcoolmh;
  double lo = 10, hi = 3e4;  // n Lambda(T) - 1 rises with T
  for (int k = 0; k < 200; ++k) {
    const double mid = std::sqrt(lo * hi);
    (n * cooling_function(mid) > 1 ? hi : lo) = mid;
  }
  const double teq = std::sqrt(lo * hi);
  const EnergyParams p = energy_params(0.0, dum.dumxyzmh);
  auto u_of = [](double t) { return 1.5 * t * 3.49188e7 / units.uergg; };
  const double heating = tcooling.tcoolnorm * std::pow(units.utime, 3) / std::pow(units.udist, 2);
  EXPECT_NEAR(cooling_law(p, u_of(teq), rho), 0.0, 1e-9 * heating);
  EXPECT_GT(cooling_law(p, u_of(0.5 * teq), rho), 0.0);
  EXPECT_LT(cooling_law(p, u_of(2 * teq), rho), 0.0);
  // In the energy equation it adds to the PdV work of the owner only.
  const Particle q{rho, 0.8f, u_of(2 * teq), 3.0, 0.0};
  const double pdv = 0.8f * 3.0 / static_cast<double>(rho * rho);
  EXPECT_NEAR(rate_of(1, q), pdv + cooling_law(p, q.u, rho), 1e-12 * std::fabs(pdv));
  EXPECT_NEAR(rate_of(5, q), pdv, 1e-12 * std::fabs(pdv));
}

}  // namespace
}  // namespace nubis
