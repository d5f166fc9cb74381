/*
 * Checks how a run signs off and how it introduces itself. Ending a run terminates the process, so
 * those tests run it in a child through EXPECT_EXIT, then read back the file the child wrote and
 * compare it with one shared pattern. The opening banner returns normally, so its test runs in
 * place and has to put the log unit back itself. In both cases logun.iprint selects the numbered
 * channel that receives the text, and that channel must be open beforehand.
 */
#include "control/run_end.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

// Call this only inside EXPECT_EXIT: endrun does not return, and the changed log unit and run name
// vanish with the child.
void end_on_file(const std::string& path, EndStatus status) {
  open_text_out(78, path);
  logun.iprint = 78;
  actio.namerun = "run1";
  endrun(status);
}

// Used with regex_match, so the file must hold this banner and nothing else. Date and time fields
// may be padded with blanks, and the cpu time must stay below 0.1 minutes.
const std::regex kEndBanner(
    "\n\n\n\n\n SPH run run1                 ended on : [ 0-3][0-9]/[ 1][0-9]/[0-9]{4}  at [ 0-9]{2} h\\. "
    "[ 0-9]{2} min\\. [ 0-9]{2} sec\\.\n cpu time used for this run :     0\\.0[0-9]{2} min\\.\n");

TEST(EndRun, NormalEndPrintsTheBannerAndExitsWithZero) {
  const std::string path = test::fresh_dir("endrun_normal") + "/out";
  EXPECT_EXIT(end_on_file(path, EndStatus::Normal), ::testing::ExitedWithCode(0), "");
  const std::string text = test::read_file(path);
  EXPECT_TRUE(std::regex_match(text, kEndBanner)) << text;
}

TEST(EndRun, FailedEndPrintsTheBannerAndExitsWithFailure) {
  const std::string path = test::fresh_dir("endrun_failed") + "/out";
  EXPECT_EXIT(end_on_file(path, EndStatus::Failure), ::testing::ExitedWithCode(kAbortCode), "");
  const std::string text = test::read_file(path);
  EXPECT_TRUE(std::regex_match(text, kEndBanner)) << text;
}

TEST(EndRun, EvolutionRunWritesStoppedToNotify) {
  const std::string dir = test::fresh_dir("endrun_notify");
  // Only this end test sets the option to "evolution" and opens channel 18, where the word for the
  // notify file goes.
  auto run = [&] {
    actio.what = "evolution";
    open_text_out(18, dir + "/notify");
    end_on_file(dir + "/out", EndStatus::Normal);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(test::read_file(dir + "/notify"), " stopped\n");
}

TEST(Banner, ShowsTheBuildAndTheProcessCounts) {
  const std::string dir = test::fresh_dir("banner");
  open_text_out(79, dir + "/out");
  logun.iprint = 79;
  actio.namerun = "run7";
  actio.what = "evolution";
  testing::internal::CaptureStdout();
  labrun();
  const std::string screen = testing::internal::GetCapturedStdout();
  // Closed before the file is read, so that buffered text has reached it.
  close_channel(79);
  logun.iprint = 6;
  const std::string text = test::read_file(dir + "/out");
  // Position 0: nothing may come before the banner.
  EXPECT_EQ(text.find(" **********************************************\n"
                      " *                                            *\n"
                      " *            Nubis - 3 D - RT - MHD          *\n"
                      " *              WITH POINT MASSES             *\n"
                      " *                                            *\n"
                      " **********************************************\n\n Current version : "),
            0u)
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\n Built           :  [A-Z][a-z]{2} [0-9]{2} [0-9]{4}    [0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
      << text;
  EXPECT_NE(text.find("\n                   RUNNING WITH BINARY TREE\n Compiled using MPI\n Running with     1 MPI processes\n"
                      " Compiled using openMP\n Running with "),
            std::string::npos)
      << text;
  // This line must go to the log file and to the screen.
  const std::string run_line = " SPH run run7                 is running option : evolution  \n";
  EXPECT_NE(text.find(run_line), std::string::npos) << text;
  EXPECT_NE(screen.find(run_line), std::string::npos) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex(" Started on : [ 0-9]{2}/[ 0-9]{2}/[0-9]{4} at ")));
}

}  // namespace
}  // namespace nubis
