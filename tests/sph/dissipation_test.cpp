// The dissipation switch and the chemistry sources: dalpha/dt relaxes alpha towards alphamin and
// grows in compression only, dh/dt is zero, the H2 fraction changes at the rates of formation and
// destruction per hydrogen nucleus, and only gas gets either.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/units.h"
#include "radiation/thermal_balance.h"
#include "sph/dissipation.h"
#include "test_util.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kMeanParticleMass = 3.984047619047619e-24;

// Slot i as a gas particle of density rho, sound speed c, smoothing length h, alpha a and
// density-weighted divergence divv, listed as entry i; the process owns four slots.
void particle(int i, float rho, float c, double h, float a, float divv) {
  phase.iphase(i) = kPhaseGas;
  dumderivi.dumrho(i) = rho;
  eosq.vsound(i) = c;
  dum.dumxyzmh(5, i) = h;
  dum.dumalpha(i) = a;
  divve.divv(i) = divv;
  dum.dumvxyzu(4, i) = 1e-3;
  dum.dumekcle(3, i) = 1e-5;  // u/cv = 100 K
  raddust.dust(1, i) = 20.0;
  compact.icompactentry(3, i) = i;
}

void run(int first, int last) {
  dissipative_source(first, last, 4, dum.dumxyzmh, dum.dumvxyzu, f2.dhanew, dumderivi.dumrho,
                     eosq.vsound, dum.dumalpha, dum.dumekcle);
}

void setup() {
  test::small_blocks();
  numpa.alphamin = 0.125;
  typef.ivisc = 7;
  call.icall = 3;
  rbnd.metallicity = 1.0;
}

TEST(ViscositySwitch, RelaxesTowardsAlphaminAndGrowsInCompressionOnly) {
  setup();
  particle(1, 2.0f, 3.0f, 0.5, 0.125f, 4.0f);   // expanding at alphamin: no change
  particle(2, 2.0f, 3.0f, 0.5, 0.125f, -4.0f);  // compressing at alphamin: -div v
  particle(3, 2.0f, -3.0f, 0.5, 0.7f, 4.0f);   // expanding above alphamin: decays on h/(0.2|c|)
  particle(4, 2.0f, 3.0f, 0.5, 0.7f, -4.0f);
  for (int i = 1; i <= 4; ++i) f2.dhanew(1, i) = 9.0f;
  run(1, 4);
  EXPECT_EQ(f2.dhanew(2, 1), 0.0f);
  EXPECT_FLOAT_EQ(f2.dhanew(2, 2), 2.0f);
  EXPECT_FLOAT_EQ(f2.dhanew(2, 3), static_cast<float>((0.125 - 0.7f) * 0.2 * 3.0 / 0.5));
  EXPECT_FLOAT_EQ(f2.dhanew(2, 4), static_cast<float>((0.125 - 0.7f) * 0.2 * 3.0 / 0.5 + 2.0));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(f2.dhanew(1, i), 0.0f);
  // Without the evolved switch alpha stays.
  typef.ivisc = 1;
  run(1, 4);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(f2.dhanew(2, i), 0.0f);
}

TEST(HydrogenSource, RateOfTheFractionIsTheNetRatePerHydrogenNucleus) {
  setup();
  particle(1, 1e3f, 1.0f, 0.5, 0.1f, 0.0f);
  particle(2, 1e3f, 1.0f, 0.5, 0.1f, 0.0f);
  chem.h2frac(2) = 0.3f;
  extinc.heatingISR(4, 2) = 0.5f;
  for (int icall : {1, 3}) {
    call.icall = icall;
    chem.dh2dt(1, 1) = chem.dh2dt(2, 1) = chem.dh2dt(1, 2) = chem.dh2dt(2, 2) = 0;
    run(1, 2);
    const int c = icall == 1 ? 1 : 2;
    EXPECT_EQ(chem.dh2dt(3 - c, 1), 0.0f) << "the other component stays";
    for (int i = 1; i <= 2; ++i) {
      const double n = 1e3 * units.udens / kMeanParticleMass;
      const double r = static_cast<float>(h2_formation(i, 100.0, 20.0, n) - h2_destruction(i, n, true));
      EXPECT_NE(r, 0.0);
      // d(fraction)/dt in code time = net rate per unit volume / (2 n) hydrogen nuclei.
      EXPECT_NEAR(chem.dh2dt(c, i), r / (2 * n) * units.utime, 1e-6 * std::fabs(r / (2 * n) * units.utime));
    }
  }
  // Formation only in atomic gas, destruction wins in molecular gas under the field.
  EXPECT_GT(chem.dh2dt(2, 1), 0.0f);
}

TEST(HydrogenSource, NoHeatCapacityMeansNoRateAndNonGasGetsNothing) {
  setup();
  particle(1, 1e3f, 1.0f, 0.5, 0.125f, -4.0f);
  dum.dumekcle(3, 1) = 0.0;
  particle(2, 1e3f, 1.0f, 0.5, 0.5f, -4.0f);
  phase.iphase(2) = 3;  // a sink
  particle(3, 1e3f, 1.0f, 0.5, 0.5f, -4.0f);
  phase.iphase(3) = 11;  // a planetesimal
  for (int i = 1; i <= 3; ++i) {
    chem.dh2dt(2, i) = 7.0f;
    f2.dhanew(2, i) = 7.0f;
  }
  run(1, 3);
  EXPECT_EQ(chem.dh2dt(2, 1), 0.0f);
  EXPECT_FLOAT_EQ(f2.dhanew(2, 1), 4e-3f);  // the switch still works
  for (int i = 2; i <= 3; ++i) {
    EXPECT_EQ(chem.dh2dt(2, i), 7.0f);
    EXPECT_EQ(f2.dhanew(1, i), 0.0f);
    EXPECT_EQ(f2.dhanew(2, i), 0.0f);
  }
}

struct BadEntry {
  const char* name;
  int slot;    // particle of entry 2
  int iphase;  // its type
  const char* message;
};
class DissipationFailure : public ::testing::TestWithParam<BadEntry> {};

TEST_P(DissipationFailure, StopsWithItsMessage) {
  EXPECT_EXIT(
      {
        test::screen_to_stderr();
        setup();
        particle(1, 1.0f, 1.0f, 0.5, 0.1f, 0.0f);
        particle(2, 1.0f, 1.0f, 0.5, 0.1f, 0.0f);
        compact.icompactentry(3, 2) = GetParam().slot;
        phase.iphase(2) = static_cast<std::int8_t>(GetParam().iphase);
        run(1, 2);
      },
      ::testing::ExitedWithCode(kAbortCode), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DissipationFailure,
    ::testing::Values(BadEntry{"empty_entry", 0, 0, " ERROR : ipart= +0 +n = +2 +1"},
                      BadEntry{"imported_particle", 6, 0,
                               "Error: dissipative_source called +for non-local particle +6 +4"},
                      BadEntry{"removed_particle", 2, -1, "Error: Force for non-existant particle"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nubis
