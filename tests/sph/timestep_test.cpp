// Choice of the new steps: the power-of-two rule and each criterion.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>

#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "sph/test_util.h"
#include "sph/timestep.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr int kFull = 1 << 29;

TEST(Timestep, PowerOfTwoRule) {
  struct Case {
    double m;
    int isteps, imax, crit;
    int steps;  // -1: the run stops
    bool diagnostic;
  };
  const Case cases[] = {
      {0.97, 1 << 10, kFull, 5, 1 << 10, false},              // kept
      {1.999, 1 << 10, kFull, 5, 1 << 10, false},             // kept
      {2.0, 1 << 10, kFull, 5, 1 << 11, false},               // doubled on the alignment
      {2.0, 1 << 10, kFull - (1 << 10), 5, 1 << 10, false},   // not aligned: kept
      {1e30, kFull, kFull, 1, kFull, false},                  // never above a full step
      {0.5, 1 << 10, kFull, 5, 1 << 9, false},                // exactly half: one bin down
      {0.96, 1 << 10, kFull, 5, 1 << 9, false},
      {0.26, 1 << 10, kFull, 5, 1 << 8, false},               // below 1/4: two bins down
      {1.0 / (1 << 28), kFull, kFull, 5, 2, false},           // bin 28
      {0.0, 1 << 10, kFull, 5, -1, true},                     // no finite bin: stop
      {1e-12, 4, kFull, 5, -1, true},                         // beyond bin 30: stop
      {1e-12, 4, kFull, kCritEnergy, 0, true},                // energy criterion: bin 30
  };
  for (const Case& c : cases) {
    const StepChoice s = choose_step(c.m, c.isteps, c.imax, 1.0, kFull, c.crit);
    EXPECT_EQ(s.diagnostic, c.diagnostic) << c.m;
    if (c.steps < 0) {
      EXPECT_TRUE(s.stop) << c.m;
    } else {
      EXPECT_FALSE(s.stop) << c.m;
      EXPECT_EQ(s.steps, c.steps) << c.m;
    }
  }
  // A candidate of exactly dtmax/2^k gives bin k and the candidate itself.
  for (int k = 1; k <= 28; ++k) {
    const StepChoice s = choose_step(1.0 / (1 << k), kFull, kFull, 1.0, kFull, 5);
    EXPECT_EQ(s.bin, k);
    EXPECT_EQ(s.steps, kFull >> k);
  }
}

TEST(Timestep, SmallestCriterionIsTheLowestSlotOfTheMinimum) {
  CriterionTable t;
  t.fill(kNoLimit);
  EXPECT_EQ(smallest_criterion(t), 1);
  t[9] = 0.5;
  t[6] = 0.5;
  EXPECT_EQ(smallest_criterion(t), 6);
  t[1] = std::nan("");
  EXPECT_EQ(smallest_criterion(t), 1);
}

// One particle of type iphase at unit distance, step isteps, in a run of full step 1.
void one_particle(int iphase, int isteps) {
  omp_set_num_threads(1);
  test::small_blocks();
  typef = Typef{};
  cgas.encal = "i";
  numpa.alphavisc = 1.0;
  numpa.betavisc = 2.0;
  ptsoft = Ptsoft{};
  ptmass.nptmass = 0;
  part.npart = 1;
  phase.iphase(1) = static_cast<std::int8_t>(iphase);
  part.xyzmh(1, 1) = 1.0;
  part.xyzmh(4, 1) = 1.0;
  part.xyzmh(5, 1) = 0.01;
  part.vxyzu(4, 1) = 1.0;
  timei.isteps(1) = isteps;
  curlist.listcurrent(1) = 1;
  curlist.ncurrent = 1;
  densi.rho(1) = 1.0f;
}

void choose() { timestep(1.0, kFull, 1, curlist.listcurrent, f1.dvxyzu); }

TEST(Timestep, CriteriaSetTheStepAndAreRecorded) {
  // Each row leaves one criterion the smallest; the new step is the power of two at or below it.
  struct Case {
    const char* what;
    int iphase;
    void (*set)();
    double expected_dt;  // the candidate step
    int crit;
  };
  const Case cases[] = {
      {"force on gas", 0, [] { f1.dvxyzu(1, 1) = 100.0; }, 0.3 * std::sqrt(0.01 / 100.0), 5},
      {"force on a sink, tenfold", 1, [] { f1.dvxyzu(1, 1) = 100.0; },
       0.03 * std::sqrt(0.01 / 100.0), 5},
      {"force on a planetesimal", 11, [] { f1.dvxyzu(2, 1) = -100.0; },
       0.09 * std::sqrt(0.01 / 100.0), 5},
      {"sink softening", 1,
       [] {
         f1.dvxyzu(1, 1) = 100.0;
         ptsoft.iptsoft = 1;
         ptsoft.hsoftpt = 0.04;
       },
       0.03 * std::sqrt(0.04 / 100.0), 5},
      {"sound speed", 0, [] { eosq.vsound(1) = 10.0f; }, 0.3 * 0.01 / (10.0 + 1.2 * 10.0), 6},
      {"compression", 0,
       [] {
         eosq.vsound(1) = 10.0f;
         divve.divv(1) = -1000.0f;  // -1000 per unit density: |D| h = 10
       },
       0.3 * 0.01 / (10.0 + 1.2 * (10.0 + 2.0 * 10.0) + 10.0), 6},
      {"expansion", 0,
       [] {
         eosq.vsound(1) = 10.0f;
         divve.divv(1) = 1000.0f;
       },
       0.3 * 0.01 / (10.0 + 1.2 * 10.0 + 10.0), 6},
      {"no density: no divergence", 0,
       [] {
         eosq.vsound(1) = 10.0f;
         divve.divv(1) = -1000.0f;
         densi.rho(1) = 0.0f;
       },
       0.3 * 0.01 / (10.0 + 1.2 * 10.0), 6},
      {"own alpha, beta = 2 alpha", 0,
       [] {
         typef.ivisc = 6;
         numpa.alpha(1) = 0.5f;
         eosq.vsound(1) = 10.0f;
         divve.divv(1) = -1000.0f;
       },
       0.3 * 0.01 / (10.0 + 1.2 * (5.0 + 1.0 * 10.0) + 10.0), 6},
      {"radiative heating", 0,
       [] {
         cgas.encal = "r";
         f1.dvxyzu(4, 1) = 1000.0;
       },
       0.1 * 1.0 / 1000.0, 9},
      {"drag on a planetesimal", 11,
       [] {
         planetesimal_l.lexpdrag = true;
         planetesimalr4.dragsum1(1) = 1e-3f;
       },
       0.1 * static_cast<double>(1e-3f), 8},
  };
  for (const Case& c : cases) {
    one_particle(c.iphase, kFull);
    planetesimal_l.lexpdrag = false;
    c.set();
    choose();
    EXPECT_EQ(timecrit.itimecrit(1), c.crit) << c.what;
    const int bin = static_cast<int>(std::log10(1.0 / c.expected_dt) / 0.30103) + 1;
    EXPECT_EQ(timei.isteps(1), kFull >> bin) << c.what;
    EXPECT_EQ(init.istepmin, timei.isteps(1));
    EXPECT_EQ(init.istepmax, timei.isteps(1));
  }
}

TEST(Timestep, UnlimitedParticleDoublesWhenAlignedAndCooling) {
  // Nothing limits the step: every slot stays 1e30, the criterion reads "RK-x" and the step
  // doubles. Cooling (du/dt < 0) does not limit a radiative particle either, nor does a
  // planetesimal without gas partners.
  for (int iphase : {0, 11}) {
    one_particle(iphase, 1 << 20);
    cgas.encal = "r";
    f1.dvxyzu(4, 1) = -1e10;
    planetesimal_l.lexpdrag = true;
    choose();
    EXPECT_EQ(timecrit.itimecrit(1), 1);
    EXPECT_EQ(timei.isteps(1), 1 << 21);
    if (iphase == 0) EXPECT_EQ(init.istepmingas, 1 << 21);
  }
}

TEST(Timestep, SinkBelowTwoTicksGetsTwo) {
  one_particle(1, kFull);
  f1.dvxyzu(1, 1) = 5e12;  // 0.03 sqrt(0.01/5e12) = 1.3e-9 of a full step: bin 30, 0 ticks
  choose();
  EXPECT_EQ(timei.isteps(1), 2);
}

TEST(TimestepDeath, ParticleBelowTwoTicksStopsTheRun) {
  one_particle(0, kFull);
  f1.dvxyzu(1, 1) = 1e18;  // 0.3 sqrt(0.01/1e18) = 3e-11: bin 35
  EXPECT_DEATH(
      {
        test::screen_to_stderr();
        choose();
      },
      "ERROR - ibin.LT.0 .OR. ibin.GT.30 ");
  f1.dvxyzu(1, 1) = 5e16;  // 1.3e-10: bin 33 for gas
  cgas.encal = "r";
  f1.dvxyzu(4, 1) = 1e12;  // heating, 1e-13: bin 44 but criterion 9 takes bin 30
  choose();
  EXPECT_EQ(timei.isteps(1), 2);
  EXPECT_EQ(timecrit.itimecrit(1), 9);
}

}  // namespace
}  // namespace nubis
