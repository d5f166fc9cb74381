// The staging of the implicit radiation solve: a run with the radiative energy equation stops
// with a clear message while the implicit solver is not part of the program.
#include <gtest/gtest.h>

#include "common/exit.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "sph/force_loop.h"
#include "sph/radiation_staging.h"
#include "test_util.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(RadiationStaging, StopsUntilTheImplicitSolverExists) {
  EXPECT_EXIT(
      {
        test::screen_to_stderr();
        test::small_blocks();
        curlist.listcurrent(1) = 1;
        ass(1, 1, curlist.listcurrent, 1.0, 0, 1, 1, dum.dumxyzmh, dum.dumvxyzu, dum.dumekcle,
            dumderivi.dumrho, radgrad.dedxyz, dum.dumalpha);
      },
      ::testing::ExitedWithCode(kAbortCode),
      "ERROR - the implicit radiative transfer of the energy equation r is not part of this "
      "program yet");
}

}  // namespace
}  // namespace nubis
