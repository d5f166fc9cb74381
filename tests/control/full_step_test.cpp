// The report of one full step: step and column-update bins, the criteria table and the timing
// table.
#include "control/full_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.h"
#include "tree/tree.h"

namespace nubis {
namespace {

// Bin 1 holds the full itfull ticks and each halving adds one: itfull >> 28 is 2 ticks, 28
// halvings, bin 29. Of these cases only 2 * itfull parts the two functions: a step stays in bin 1,
// a column interval goes to bin 30.
TEST(FullStepReport, BinsCountHalvingsOfTheSynchronisationStep) {
  const int itfull = 1 << 29;
  struct Case {
    int ticks, step_bin, column_bin;
  };
  const Case cases[] = {
      {itfull, 1, 1},           {itfull / 2, 2, 2},        {itfull / 4, 3, 3},
      {itfull >> 28, 29, 29},   {1, 30, 30},  // one tick: the last bin
      {2 * itfull, 1, 30},      {0, 30, 30},  // longer than dtmax; no interval at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_bin(c.ticks, 0.125, itfull), c.step_bin) << c.ticks;
    EXPECT_EQ(column_bin(c.ticks, 0.125, itfull), c.column_bin) << c.ticks;
  }
}

// A row is 80 wide: a label of three, fifteen fields of five and two blanks. A field holds the
// base-10 logarithm of its count to one decimal, so 31 gives 1.5; a zero count has no logarithm
// and shows a dash.
TEST(FullStepReport, CriteriaRowsShowLogCountsInFiveColumnFields) {
  int counts[15] = {};
  counts[0] = 1;
  counts[2] = 1000000;
  counts[14] = 31;
  const std::string row = criteria_row(7, counts);
  ASSERT_EQ(row.size(), 80u);
  EXPECT_EQ(row.substr(0, 3), " 7 ");
  EXPECT_EQ(row.substr(3, 5), "  0.0");
  EXPECT_EQ(row.substr(8, 5), "   - ");
  EXPECT_EQ(row.substr(13, 5), "  6.0");
  EXPECT_EQ(row.substr(3 + 5 * 14, 5), "  1.5");
  EXPECT_EQ(row.substr(78), "  ");
}

TEST(FullStepReport, DistributionCountsLiveParticlesAndRepairsBadCriteria) {
  test::fresh_blocks();
  test::add_particle(kPhaseGas, 0);
  timecrit.itimecrit(1) = 0;  // no criterion: not counted in the table
  test::add_particle(3, 1);   // a sink
  timecrit.itimecrit(2) = 16;
  test::add_particle(kPhaseRemoved, 2);
  timecrit.itimecrit(3) = 4;
  test::add_particle(kPhaseGas, 1);
  timecrit.itimecrit(4) = 2;
  extinc2.icolumninterval(4) = 2 * timei.itfull;  // longer than dtmax: the last column bin
  updated.iupdated(4) = 1;
  stepopt.dtmax = 0.5;

  testing::internal::CaptureStdout();
  const StepDistribution d = count_distribution();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(test::contains(out, " ERROR - iupdated true on full step  4\n")) << out;
  EXPECT_TRUE(test::contains(out, " ERROR - numtimestepcrit too small\n")) << out;
  // The 16 is lowered to 15 in the particle array itself, and the table then counts it under 15.
  EXPECT_EQ(timecrit.itimecrit(2), 15);
  // Index 0 is bin 1. The sink and particle 4 both take half the full step, so all[1] is 2, while
  // removed particle 3 leaves index 2 empty. The sink's column interval is half a step too, yet
  // column[1] stays 0, as the sink is left out there.
  const int all[3] = {1, 2, 0}, gas[3] = {1, 1, 0}, nongas[3] = {0, 1, 0}, column[3] = {1, 0, 0};
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(d.all[b], all[b]) << b;
    EXPECT_EQ(d.gas[b], gas[b]) << b;
    EXPECT_EQ(d.nongas[b], nongas[b]) << b;
    EXPECT_EQ(d.column[b], column[b]) << b;
  }
  EXPECT_EQ(d.column[29], 1);
  int crit_total = 0;
  for (const auto& row : d.crit)
    for (int c : row) crit_total += c;
  // Particle 1 has no criterion and particle 3 is removed, which leaves two. The first index of
  // crit is the step bin, the second the criterion less one.
  EXPECT_EQ(crit_total, 2);
  EXPECT_EQ(d.crit[1][14], 1);
  EXPECT_EQ(d.crit[1][1], 1);
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// rfind from position 0 can match only at the start of the line. This serves rows whose presence
// matters but not their figures.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(FullStepReport, TimingTableGivesMinutesAndSharesOfTheirReference) {
  test::fresh_blocks();
  cgas.encal = "i";
  clear_timers();
  perform.timers(kTimerForcei.acc) = 30;
  perform.timers(step_phase_timer(13).acc) = 6;
  treetimes.mtree = 12;  // with no insulate time, the seconds stand in the share field
  auto lines = timing_table(120, 60, 7);
  EXPECT_EQ(lines[0], " time used  :    2.000 min. , ghosts :          7");
  EXPECT_EQ(lines[1], " TREE Timing:");
  EXPECT_EQ(lines[2], " step only    time:    1.000 min.  50.00 %");
  // The share is of the first argument: 30 of 120 seconds.
  EXPECT_TRUE(has(lines, " forcei       time:    0.500 min.  25.00 %"));
  EXPECT_TRUE(has(lines, " step-13      time:    0.100 min.   5.00 %"));
  EXPECT_TRUE(has(lines, "  TRE mtree   time:    0.200 min.  12.00 %"));
  EXPECT_TRUE(has(lines, " sort         time:    0.000 min. "));
  EXPECT_FALSE(has_prefix(lines, " ass rad tran time: "));
  EXPECT_FALSE(has_prefix(lines, "  TRE    rt-1"));
  EXPECT_FALSE(has_prefix(lines, " sort - mtree"));
  // The lookups above would miss an unexpected extra row; the exact count does not.
  EXPECT_EQ(lines.size(), 27u);

  // The radiative letters time the radiation staging; a revision shows its stages, the last three
  // only when stage 2 took time; a sort shows its tree build.
  cgas.encal = "r";
  // mtree still holds its 12 seconds, as nothing cleared the timers in between, and now has a
  // reference: 12 of 24 is 50 %. Likewise rt-1 is 3 of the 6 seconds of revtree.
  treetimes.insulate = 24;
  treetimes.revtree = 6;
  treetimes.rt1 = 3;
  perform.timers(kTimerSort.acc) = 1;
  lines = timing_table(120, 60, 0);
  EXPECT_TRUE(has_prefix(lines, " ass rad tran time: "));
  EXPECT_TRUE(has(lines, "  TRE mtree   time:    0.200 min.  50.00 %"));
  EXPECT_TRUE(has(lines, "  TRE    rt-1 time:    0.050 min.  50.00 %"));
  EXPECT_TRUE(has(lines, "  TRE    rt-2 time:    0.000 min.   0.00 %"));
  EXPECT_FALSE(has_prefix(lines, "  TRE    rt-3"));
  EXPECT_TRUE(has_prefix(lines, " sort - mtree time: "));
  perform.timers(kTimerRevtree2.acc) = 2;
  lines = timing_table(120, 60, 0);
  EXPECT_TRUE(has(lines, "  TRE    rt-3 time:    0.000 min.   0.00 %"));

  clear_timers();
  EXPECT_EQ(perform.timers(kTimerForcei.acc), 0);
  EXPECT_EQ(treetimes.mtree, 0);
}

}  // namespace
}  // namespace nubis
