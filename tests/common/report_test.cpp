/*
 * Checks how messages are printed and how a run ends, whether through a direct fatal call, a
 * collective stop, a failure held over a parallel region or a catalogue entry. Calls that end the
 * run are passed as lambdas to expect_failure_printed, which returns the report and screen text
 * separately. Calls that must return are made directly in the test.
 */
#include "common/report.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/channels.h"
#include "common/process.h"
#include "control/error_catalogue.h"
#include "support/expect_failure.h"

namespace nubis {
namespace {

using test::contains;
using test::expect_failure_printed;

TEST(Report, FatalPrintsOnTheReportChannelOrTheNamedOneAndEndsWithTheFailureStatus) {
  test::Printed p = expect_failure_printed("fatal_report", [] { fatal({"ERROR - first", "second"}); });
  EXPECT_EQ(p.report, "ERROR - first\nsecond\n");
  EXPECT_EQ(p.screen, "");

  p = expect_failure_printed("fatal_screen", [] { fatal_on(kScreen, "ERROR - on the screen"); });
  EXPECT_EQ(p.report, "");
  EXPECT_EQ(p.screen, "ERROR - on the screen\n");
}

TEST(Report, WarningPrintsAndReturns) {
  const std::string dir = test::fresh_dir("warning");
  open_text_out(78, dir + "/report");
  // The report channel is global, so it is pointed at the test's file and put back for later
  // tests.
  const int saved = blocks::logun.iprint;
  blocks::logun.iprint = 78;
  warning("WARNING: first");
  warning_on(78, "WARNING: second");
  blocks::logun.iprint = saved;
  // Closed before the file is read, so that both lines have been written out.
  close_channel(78);
  EXPECT_EQ(test::read_file(dir + "/report"), "WARNING: first\nWARNING: second\n");
}

TEST(Report, CollectiveStopReturnsWhenNobodyFailedAndStopsWithTheMessageOtherwise) {
  // With no failure both calls must come back.
  stop_if_any(std::optional<Failure>{});
  run_together([] {});

  test::Printed p = expect_failure_printed("together", [] {
    // The failure carries its own channel, so the message comes out on the screen and not in the
    // report.
    run_together([] { throw_failure("ERROR - found in a phase", kScreen); });
  });
  EXPECT_EQ(p.screen, "ERROR - found in a phase\n");
}

// A failure found by worker threads of a parallel region is held until the region has ended,
// and only the first one is kept.
TEST(Report, FailureInAParallelRegionStopsOnTheMasterThreadAfterTheRegion) {
  DeferredFailure none;
#pragma omp parallel num_threads(4)
  { (void)omp_get_thread_num(); }
  none.stop_if_failed();
  none.stop_if_any_failed();

  test::Printed p = expect_failure_printed("deferred", [] {
    DeferredFailure f;
    int done = 0;
#pragma omp parallel for num_threads(8) schedule(static) reduction(+ : done)
    for (int i = 0; i < 64; ++i) {
      // Nine iterations fail: 3, 10, 17 and so on up to 59. With eight threads each gets eight
      // consecutive indices, and each such block holds at least one of them, so the threads
      // compete to be first.
      if (i % 7 == 3) f.record("ERROR - overflow at " + std::to_string(i));
      ++done;
    }
    // Leaves at once without printing, so the message check below fails if an iteration was lost.
    if (done != 64) std::_Exit(4);  // the region runs to its end before anything stops
    f.stop_if_failed();
  });
  // Which index is kept depends on thread timing, so only the fixed part is compared; the single
  // line end shows that one message was printed.
  EXPECT_TRUE(contains(p.report, "ERROR - overflow at ")) << p.report;
  EXPECT_EQ(std::count(p.report.begin(), p.report.end(), '\n'), 1) << p.report;
}

TEST(Report, CatalogueEntriesEndTheRunThroughACallThatNeverReturns) {
  // An entry that would only warn through `error` still ends the run through `fatal_error`.
  test::Printed p = expect_failure_printed("fatal_error_warning", [] { fatal_error("integ", 4); });
  // The routine name is padded to seven columns: two blanks after integ, one after nosuch.
  EXPECT_EQ(p.report, " ERROR DETECTED IN ROUTINE : integ  \n"
                      " tolerance was increased temporarily, too many rejections were counted\n");
  p = expect_failure_printed("fatal_error_unknown", [] { fatal_error("nosuch", 1); });
  EXPECT_EQ(p.report, " ERROR DETECTED IN ROUTINE : nosuch \n ERROR: Unknown error.\n");
}

}  // namespace
}  // namespace nubis
