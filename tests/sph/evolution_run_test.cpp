// "nubis evolution" on a self-gravitating isothermal sphere, as a user runs it: the run must
// integrate full steps with individual steps, print its progress lines and write a dump every
// second full step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace nubis {
namespace {

TEST(EvolutionRun, IsothermalSphereIntegratesWithIndividualSteps) {
  setenv("SPH_HOME", NUBIS_SOURCE_DIR "/", 1);  // the sightline table of the source tree
  setenv("OMP_NUM_THREADS", "1", 1);
  const std::string dir = test::fresh_dir("sphere");
  const test::ProgramResult start = test::run_program({SPHERE_START, dir, "10"}, dir);
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;

  const test::ProgramResult run = test::run_nubis({"evolution", "SPH"}, dir);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(" 0 : ENTERED STEP  552 552 0"), std::string::npos);
  EXPECT_NE(run.out.find(" 0 : END OF STEP  0"), std::string::npos);
  // Column densities are renewed when due, never found overdue.
  EXPECT_EQ(run.out.find("itime.GT.icol"), std::string::npos);

  const std::string report = test::read_file(dir + "/sph1");
  EXPECT_NE(report.find("Integrator: Leap-Frog\n\n"), std::string::npos);
  // Progress lines at most every eighth of a full step; in later full steps only some of the 552
  // particles move in a substep.
  const std::regex progress(
      R"(Dynamic time = ( \d\.\d{10}E[-+]\d\d) Step time = ( \d\.\d{5}E[-+]\d\d) Moved +(\d+)\n)");
  int lines = 0, partial = 0;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), progress);
       it != std::sregex_iterator(); ++it) {
    ++lines;
    if (std::stoi((*it)[3]) < 552) ++partial;
  }
  EXPECT_GE(lines, 4);
  EXPECT_GT(partial, 0);

  // Four full steps, a dump after the second and the fourth.
  for (const char* name : {"sph0001", "sph0002"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
  EXPECT_FALSE(std::filesystem::exists(dir + "/sph0003"));
}

}  // namespace
}  // namespace nubis
