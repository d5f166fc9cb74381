// The run-time control files: changes of the synchronisation step, the bins, the "message" and
// "synctcontrol" files.
#include "control/control_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/evolution.h"
#include "driver_fixture.h"
#include "sph/step.h"

namespace nubis {
namespace {

namespace fs = std::filesystem;

// Three gas particles with steps itfull, itfull/2 and itfull/8, a sink with itfull/8 and a removed
// slot; dtmax 0.4, time 1.0.
void four_particles() {
  test::fresh_blocks();
  test::add_particle(kPhaseGas, 0);
  test::add_particle(kPhaseGas, 1);
  test::add_particle(kPhaseGas, 3);
  test::add_particle(2, 3);
  test::add_particle(kPhaseRemoved, 5);
  stepopt.dtmax = 0.4;
  gtime.gt = 1.0;
  init.istepmin = timei.itfull >> 3;
  init.istepmax = timei.itfull;
  stop.istop = 0;
  tming.tstepwall = 0;
  rebuild_bins();
}

TEST(SynchronisationStep, ShorterStepMultipliesEveryIntegerStepUpToAFullStep) {
  four_particles();
  const int itfull = timei.itfull;
  ASSERT_TRUE(rescale_synchronisation_step(-2));
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.1);
  const int expect[4] = {itfull, itfull, itfull / 2, itfull / 2};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(timei.isteps(i), expect[i - 1]) << i;
    EXPECT_EQ(timeextra.it2(i), expect[i - 1]) << i;
    EXPECT_EQ(timei.it1(i), expect[i - 1] / 2) << i;
  }
  EXPECT_EQ(extinc2.icolumninterval(3), itfull / 2);
  EXPECT_EQ(extinc2.icolumnnext(3), itfull / 2);
  EXPECT_EQ(extinc2.icolumninterval(4), itfull >> 3);  // a sink keeps its schedule
  EXPECT_EQ(timei.isteps(5), itfull >> 5);             // removed slots are left alone
  EXPECT_EQ(init.istepmin, itfull / 2);
  EXPECT_EQ(init.istepmax, itfull);
  rebuild_bins();
  EXPECT_EQ(timeextra.nlstbins(29), 2);
  EXPECT_EQ(timeextra.nlstbins(28), 2);
}

TEST(SynchronisationStep, LongerStepDividesTheStepsOrIsRefusedAtTheEndOfTheClock) {
  four_particles();
  const int itfull = timei.itfull;
  ASSERT_TRUE(rescale_synchronisation_step(1));
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.8);
  EXPECT_EQ(timei.isteps(1), itfull / 2);
  EXPECT_EQ(timei.isteps(3), itfull / 16);
  EXPECT_EQ(init.istepmin, itfull / 16);
  EXPECT_EQ(stop.istop, 0);

  init.istepmin = 2;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(rescale_synchronisation_step(1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " ERROR DETECTED IN ROUTINE : mesop  \n Attempt to increase synchron time beyond range  1\n");
  EXPECT_EQ(stop.istop, 1);
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.8);
  EXPECT_EQ(timei.isteps(1), itfull / 2);
}

TEST(SynchronisationStep, BinsOfImpossibleStepsStopTheRun) {
  struct Case {
    int ticks, it2;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, "ERROR - isteps.LT.2 mes"},
      {2000000000, 2000000000, "ERROR - ibin.GT.nbinmax mes"},
      {1 << 5, 1 << 4, "ERROR - it2bin mes"},
  };
  for (const Case& c : cases) {
    const std::string out = test::expect_failure("bins", [&] {
      four_particles();
      timei.isteps(2) = c.ticks;
      timeextra.it2(2) = c.it2;
      rebuild_bins();
    });
    EXPECT_TRUE(test::contains(out, c.message)) << out;
  }
}

TEST(SynchronisationStep, LogarithmicScheduleGivesTheNextDumpAndThePower) {
  LogSchedule s;
  // Ten intervals over four decades from 0.01: dumps at 10^(0.4 n - 2); at time 50 the next is 100.
  ASSERT_TRUE(log_schedule(10, 50.0, 0.01, 100.0, 0.01, s));
  EXPECT_NEAR(s.dtlog, 0.4, 1e-15);
  EXPECT_NEAR(s.ti, 100.0, 1e-10);
  EXPECT_NEAR(s.dti, std::pow(10.0, 2.4) - 100, 1e-10);
  EXPECT_EQ(s.k, 13);  // 2^13 dtmax = 81.92 is the largest power of two below dti = 151.2
  EXPECT_FALSE(log_schedule(10, 0.0, 0.01, 100.0, 0.01, s));  // log of time 0
  EXPECT_FALSE(log_schedule(0, 50.0, 0.01, 100.0, 0.01, s));
  EXPECT_FALSE(log_schedule(10, 50.0, 0.0, 100.0, 0.01, s));
}

// Runs mesop in `dir`; returns the screen.
std::string mesop_in(const std::string& dir) {
  std::string out;
  test::in_directory(dir, [&] {
    testing::internal::CaptureStdout();
    mesop();
    out = testing::internal::GetCapturedStdout();
  });
  return out;
}

// Runs mesop in a fresh directory holding the given control files; returns the screen.
std::string control(const std::string& name, const std::string& message, const std::string& synct = "") {
  const std::string dir = test::fresh_dir(name);
  if (!message.empty()) std::ofstream(dir + "/message") << message;
  if (!synct.empty()) std::ofstream(dir + "/synctcontrol") << synct;
  return mesop_in(dir);
}

TEST(MessageFile, CommandsAreReadByTheirLeadingWords) {
  four_particles();
  tming.nstep = 5;
  std::string out = control("nstep", "nstep 100\nnonsense line that is long\n");
  EXPECT_EQ(tming.nstep, 10);  // columns 7 and 8 only
  EXPECT_TRUE(test::contains(out, " message  1 read. nstep set to : 10\n")) << out;
  EXPECT_TRUE(test::contains(out, " unexpected message received : \n nonsense line that i\n")) << out;

  // Only the first ten lines are read.
  std::string many;
  for (int n = 1; n <= 11; ++n) many += "nstep " + std::to_string(10 + n) + "\n";
  control("eleven", many);
  EXPECT_EQ(tming.nstep, 20);

  out = control("synct", "synct -1\n");
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.2);
  EXPECT_EQ(timei.isteps(3), timei.itfull >> 2);
  EXPECT_TRUE(test::contains(out, " message  1 read. synct changed by :  -1\n")) << out;

  // Beyond the integer clock: left alone with a warning.
  out = control("synct_far", "synct -30\n");
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.2);
  EXPECT_TRUE(test::contains(out, "WARNING: ")) << out;
}

TEST(MessageFile, WaitsForItsTimeAndIsDeletedOnceDone) {
  four_particles();
  const std::string dir = test::fresh_dir("at");
  std::ofstream(dir + "/message") << "at 1.5\nstop\n";
  auto run = [&] { return mesop_in(dir); };
  std::string out = run();
  EXPECT_EQ(out, " message  1 read. waiting to process.\n");
  EXPECT_EQ(stop.istop, 0);
  EXPECT_TRUE(fs::exists(dir + "/message"));

  gtime.gt = 1.4;
  run();
  EXPECT_EQ(stop.istop, 0);
  gtime.gt = 1.5;  // the time has come
  out = run();
  EXPECT_EQ(out, " message  2 read. please wait for stop.\n");
  EXPECT_EQ(stop.istop, 1);
  EXPECT_FALSE(fs::exists(dir + "/message"));
}

TEST(MessageFile, LogarithmicScheduleKeepsTheFile) {
  four_particles();
  init.dtini = 0.01;
  tming.tstop = 100;
  stepopt.dtmax = 0.01;
  gtime.gt = 50;
  init.istepmin = 1 << 20;
  const std::string dir = test::fresh_dir("logdt");
  std::ofstream(dir + "/message") << "logdt 10\n";
  std::string out = mesop_in(dir);
  EXPECT_TRUE(test::contains(out, " message  1 read. synct changed by :  10\n time is  50.0  should be  100.0\n"))
      << out;
  EXPECT_TRUE(test::contains(out, " ipower =  13\n")) << out;
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 81.92);
  EXPECT_TRUE(fs::exists(dir + "/message"));

  // At time 0 the schedule has no answer: nothing changes.
  gtime.gt = 0;
  out = mesop_in(dir);
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 81.92);
  EXPECT_TRUE(test::contains(out, "WARNING: ")) << out;
}

TEST(SynctControl, DensityRuleFollowsTheGrowthOfThePeakDensity) {
  four_particles();
  for (int i = 1; i <= 5; ++i) densi.rho(i) = 1.0f;
  densi.rho(2) = 100.0f;
  densi.rho(4) = 1e6f;  // a sink: not gas
  sync.rhomaxsync = 1.0f;
  std::string out = control("dens", "", "dens 10 1.0\n");
  EXPECT_TRUE(test::contains(out, " Dtmaxsync :  1.00000E+00 contrast  1.00000E+01 ratio  1.00000E+02 ipower -2\n"))
      << out;
  EXPECT_TRUE(test::contains(out, "  Synct autochange : -2\n")) << out;
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.1);
  EXPECT_EQ(sync.rhomaxsync, 100.0f);

  // No growth: a longer step is tried, and refused by the largest step allowed.
  out = control("dens_same", "", "dens 10 0.1 0.01\n");
  EXPECT_TRUE(test::contains(out, " max & min Dtmaxsync :  1.00000E-01  1.00000E-02 contrast  1.00000E+01 ratio  "
                                  "1.00000E+00 ipower    1\n"))
      << out;
  EXPECT_TRUE(test::contains(out, "  Synct autochange attempt, but dtmaxsync reached\n")) << out;
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.1);

  // No density recorded before: no ratio, no change.
  sync.rhomaxsync = 0;
  out = control("dens_zero", "", "dens 10 1.0\n");
  EXPECT_TRUE(test::contains(out, "WARNING: ")) << out;
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.1);
  EXPECT_EQ(sync.rhomaxsync, 100.0f);
}

TEST(SynctControl, AutoRuleKeepsTheStepWithinAFractionOfTheFreeFallTime) {
  four_particles();
  for (int i = 1; i <= 5; ++i) densi.rho(i) = 1.0f;
  stepopt.dtmax = 0.01;
  std::string out = control("auto_small", "", "auto 0.5\n");
  EXPECT_EQ(out, " Synctcontrol :  5.00000E-01\n");
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.01);

  // tff = sqrt(3 pi / 32) = 0.5427 at unit density: 1.0 is 3.7 times half of it, so the step is
  // shortened by 4.
  stepopt.dtmax = 1.0;
  out = control("auto_big", "", "auto 0.5\n");
  EXPECT_TRUE(test::contains(out, " Synct autochange : -2 fffac  5.00000E-01 free-fall  5.42701E-01 rhomax  1.00000E+00\n"))
      << out;
  EXPECT_DOUBLE_EQ(stepopt.dtmax, 0.25);
}

}  // namespace
}  // namespace nubis
