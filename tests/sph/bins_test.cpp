// The time-step bins: building them from the steps, the active list of a substep and re-binning,
// with the invariants between substeps and every consistency check's message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/particles.h"
#include "common/sph_state.h"
#include "sph/bins.h"
#include "sph/test_util.h"
#include "tree/ghost.h"

namespace nubis {

using namespace blocks;
namespace {

// Own particles with the given steps (all gas, live), a clock at the start of a full step.
void particles_with_steps(const std::vector<int>& steps) {
  test::small_blocks();
  ghost.nghost = 0;
  part.npart = static_cast<int>(steps.size());
  for (int i = 1; i <= part.npart; ++i) {
    timei.isteps(i) = steps[i - 1];
    phase.iphase(i) = kPhaseGas;
  }
}

std::vector<int> bin_list(int b) {
  std::vector<int> v;
  for (int k = 1; k <= timeextra.nlstbins(b); ++k) v.push_back(timeextra.listbins(k, b));
  return v;
}

std::vector<int> active_list() {
  std::vector<int> v;
  for (int k = 1; k <= curlist.ncurrent; ++k) v.push_back(curlist.listcurrent(k));
  return v;
}

TEST(Bins, BinOfStepIsLog2) {
  for (int b = 1; b <= 30; ++b) EXPECT_EQ(bin_of_step(1 << b), b);
}

TEST(Bins, BuildFilesLiveParticlesBySlotAndChecksTheSteps) {
  const int full = 1 << 29;
  particles_with_steps({full, 1 << 10, full, 1 << 10, 4});
  phase.iphase(3) = kPhaseRemoved;
  ASSERT_FALSE(build_all_bins(false));
  EXPECT_EQ(bin_list(29), std::vector<int>{1});
  EXPECT_EQ(bin_list(10), (std::vector<int>{2, 4}));
  EXPECT_EQ(bin_list(2), std::vector<int>{5});
  for (int b = 1; b <= 30; ++b) EXPECT_EQ(timeextra.it2bin(b), 1 << b);
  for (int i : {1, 2, 4, 5}) {
    EXPECT_EQ(timei.it0(i), 0);
    EXPECT_EQ(timeextra.it2(i), timei.isteps(i));
  }

  // Steps that have no bin on the clock, at start-up and at the end of a full step.
  struct Case {
    int steps;
    bool end;
    const char* message;
    bool on_report;
  };
  const Case cases[] = {
      {3, false, " ERROR - it2bin", true},
      {3, true, " ERROR - it2bin 5", false},
      {(1 << 10) + 1, false, " ERROR - it2bin", true},
      {1, false, " ERROR - isteps.LT.2.OR.isteps.GT.itfull 1 1", true},
      {0, true, " ERROR - isteps.LT.2.OR.isteps.GT.itfull 5 1 0", true},
      {1 << 30, false, " ERROR - isteps.LT.2.OR.isteps.GT.itfull 1 1073741824", true},
  };
  for (const Case& c : cases) {
    particles_with_steps({c.steps});
    const auto f = build_all_bins(c.end);
    ASSERT_TRUE(f) << c.steps;
    EXPECT_EQ(f->message(), c.message);
    bool reported = false;
    for (const auto& l : f->lines) reported |= !l.screen;
    EXPECT_EQ(reported, c.on_report) << c.message;
  }
}

TEST(Bins, ActiveListTakesTheDueBinsInOrder) {
  const int full = 1 << 29;
  particles_with_steps({1 << 4, full, 1 << 2, 1 << 4, 1 << 2});
  ghost.hasghost(4) = 1;
  ASSERT_FALSE(build_all_bins(false));
  // Bin 2 three steps on: its particles started at tick 12.
  timeextra.it2bin(2) = 16;
  for (int i : {3, 5}) timei.it0(i) = 12, timeextra.it2(i) = 16;

  // At tick 16 bins 2 and 4 are due: bin 2 first, each bin in its own order.
  ActiveList a = build_active_list(16);
  ASSERT_FALSE(a.fault);
  EXPECT_EQ(active_list(), (std::vector<int>{3, 5, 1, 4}));
  EXPECT_EQ(a.jmax, 4);
  EXPECT_EQ(timeextra.ibinmax, 11);
  EXPECT_TRUE(a.ghost);
  EXPECT_EQ(curlist.ncurrent2, curlist.ncurrent);

  // No bin due: an empty list and predictions up to bin 7.
  a = build_active_list(6);
  EXPECT_FALSE(a.fault);
  EXPECT_EQ(curlist.ncurrent, 0);
  EXPECT_EQ(a.jmax, 0);
  EXPECT_EQ(timeextra.ibinmax, 7);

  // The full step's end: every bin from 29 on.
  a = build_active_list(full);
  EXPECT_EQ(active_list(), std::vector<int>{2});
  EXPECT_EQ(timeextra.ibinmax, 30);
}

TEST(Bins, ActiveListSkipsRemovedAndStopsOnBrokenClock) {
  struct Case {
    const char* what;
    void (*spoil)();
    const char* message;
  };
  const Case cases[] = {
      {"removed particle", [] { phase.iphase(1) = kPhaseRemoved; }, nullptr},
      {"end of step", [] { timeextra.it2(1) = 8; }, " ERROR - it2(ipart).NE.itime 2"},
      {"start of step", [] { timei.it0(1) = 2; }, " ERROR - it0+istep.NE.itime 2"},
      {"slot 0", [] { timeextra.listbins(1, 2) = 0; }, " ERROR - ipart.LE.0 2"},
      {"slot beyond idim", [] { timeextra.listbins(1, 2) = static_cast<int>(idim) + 1; },
       " ERROR - ipart.GT.idim 2"},
  };
  for (const Case& c : cases) {
    particles_with_steps({4, 4});
    ASSERT_FALSE(build_all_bins(false));
    c.spoil();
    const ActiveList a = build_active_list(4);
    if (!c.message) {
      EXPECT_FALSE(a.fault) << c.what;
      EXPECT_EQ(active_list(), std::vector<int>{2}) << c.what;
    } else {
      ASSERT_TRUE(a.fault) << c.what;
      EXPECT_EQ(a.fault->message(), c.message) << c.what;
    }
  }
}

TEST(Bins, RebinningKeepsTheInvariants) {
  // Bin 2 is due at tick 4 and keeps its steps; at tick 8 bins 2 and 3 are due: particle 1
  // doubles its step (allowed: 8 is a multiple of the doubled step), particle 2 keeps it,
  // particle 3 has been removed and particle 4 stays in bin 3.
  particles_with_steps({4, 4, 4, 8});
  ASSERT_FALSE(build_all_bins(false));
  for (int itime : {4, 8}) {
    ASSERT_FALSE(build_active_list(itime).fault);
    for (int k = 1; k <= curlist.ncurrent; ++k) timei.it0(curlist.listcurrent(k)) = itime;
    if (itime == 8) {
      EXPECT_EQ(active_list(), (std::vector<int>{1, 2, 3, 4}));
      timei.isteps(1) = 8;
      phase.iphase(3) = kPhaseRemoved;
    }
    for (int i = 1; i <= 4; ++i) timeextra.it2(i) = timei.it0(i) + timei.isteps(i);
    ASSERT_FALSE(rebin_active(itime));
  }
  EXPECT_EQ(timeextra.it2bin(2), 12);
  EXPECT_EQ(timeextra.it2bin(3), 16);
  EXPECT_EQ(bin_list(2), std::vector<int>{2});
  EXPECT_EQ(bin_list(3), (std::vector<int>{1, 4}));
  for (int i : {1, 2, 4}) EXPECT_EQ(timeextra.it2(i), timeextra.it2bin(bin_of_step(timei.isteps(i))));
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(current.iscurrent(i));

  // An empty bin that fell behind is re-anchored silently; a non-empty one stops the run.
  particles_with_steps({16});
  ASSERT_FALSE(build_all_bins(false));
  curlist.ncurrent = 0;
  ASSERT_FALSE(rebin_active(12));
  EXPECT_EQ(timeextra.it2bin(1), 14);
  EXPECT_EQ(timeextra.it2bin(2), 16);
  EXPECT_EQ(timeextra.it2bin(3), 20);
  EXPECT_EQ(timeextra.it2bin(4), 16);
  particles_with_steps({4});
  ASSERT_FALSE(build_all_bins(false));
  curlist.ncurrent = 0;
  const auto f = rebin_active(6);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message(), " ERROR - nlstbins(i).NE.0");
}

TEST(Bins, RebinningStopsOnAStepOffTheClock) {
  struct Case {
    int slot, it0, steps;
    const char* message;
  };
  // At tick 4 the particle's new step must end where its bin's next step ends.
  const Case cases[] = {
      {1, 4, 4, nullptr},
      {1, 2, 4, " ERROR - it2bin 2 8 6 1 2 4 4"},
      {1, 4, 8, " ERROR - it2bin 2 8 12 1 4 4 8"},  // doubled off the clock's alignment
      {0, 4, 4, " ERROR - i.LE.0 4"},
      {static_cast<int>(1 << 20), 4, 4, " ERROR - i.GT.idim 4"},
      {1, 4, 1, " ERROR - isteps.LT.2 4 1 1"},
  };
  for (const Case& c : cases) {
    particles_with_steps({4});
    ASSERT_FALSE(build_all_bins(false));
    ASSERT_FALSE(build_active_list(4).fault);
    curlist.listcurrent(1) = c.slot;
    timei.it0(1) = c.it0;
    timei.isteps(1) = c.steps;
    timeextra.it2(1) = c.it0 + c.steps;
    const auto f = rebin_active(4);
    if (!c.message) {
      EXPECT_FALSE(f);
    } else {
      ASSERT_TRUE(f) << c.message;
      EXPECT_EQ(f->message(), c.message);
    }
  }
}

TEST(BinsDeath, AFaultPrintsItsLinesAndStops) {
  particles_with_steps({3});
  const auto f = build_all_bins(false);
  ASSERT_TRUE(f);
  EXPECT_DEATH(
      {
        test::screen_to_stderr();
        stop_on_clock_fault(*f);
      },
      "ERROR - it2bin");
}

}  // namespace
}  // namespace nubis
