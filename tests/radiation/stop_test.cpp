// Stops of the per-particle routines: at once outside a parallel region, after it inside one.
#include "radiation/stop.h"

#include <gtest/gtest.h>
#include <omp.h>

#include "common/channels.h"
#include "common/exit.h"
#include "radiation/radiation_fixture.h"

namespace nubis {
namespace {

// One thread of the team calls radiation_fatal, which must return there and leave the failure
// pending. stop_if_radiation_failed, called after the region, then ends the process with
// kAbortCode. An exit inside the region would lose "loop finished", and exit code 3 would mean
// that no stop came.
TEST(RadiationStopDeath, InsideAParallelLoopTheStopWaitsForTheMasterThread) {
  EXPECT_EXIT(
      {
        radtest::screen_to_stderr();
        omp_set_num_threads(4);
        bool returned = false;
#pragma omp parallel num_threads(4)
        {
#pragma omp single
          {
            radiation_fatal("ERROR - failed in a loop", 1);
            returned = true;
          }
        }
        if (returned && radiation_failure_pending()) {
          put_line(kScreen, "loop finished");
          stop_if_radiation_failed();
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(kAbortCode), "ERROR - failed in a loop\n(.|\n)*loop finished");
}

TEST(RadiationStopDeath, OutsideAParallelRegionItStopsAtOnce) {
  EXPECT_EXIT(
      {
        radtest::screen_to_stderr();
        radiation_fatal("ERROR - failed alone", 0);
        std::exit(3);
      },
      ::testing::ExitedWithCode(kAbortCode), "ERROR - failed alone");
  // The statement above ran in a child process, so its failure leaves nothing pending in this one.
  EXPECT_FALSE(radiation_failure_pending());
  stop_if_radiation_failed();  // nothing pending: returns
}

}  // namespace
}  // namespace nubis
