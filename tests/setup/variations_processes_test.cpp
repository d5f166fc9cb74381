// Set-up variations run as a user runs them on several processes: region velocities in units of
// the sound speed of all the gas, and the disc placer refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dump/dump_parse.h"
#include "support/run_program.h"

namespace nubis {
namespace {

using domaintest::parse_dump;
using domaintest::value_as;

std::string run_folder(const std::string& name, const std::string& answers) {
  const std::string dir = test::fresh_dir(name);
  std::ofstream(dir + "/setup.txt") << answers;
  std::ofstream(dir + "/inspho") << test::read_file(std::string(NUBIS_SOURCE_DIR) + "/examples/cloud/inspho");
  setenv("SPH_HOME", (std::string(NUBIS_SOURCE_DIR) + "/").c_str(), 1);
  return dir;
}

// A 10 K cube of 1000 particles whose half z < 0 (the gas of the second process) has a quarter of the pressure of the other half,
// and one global region moving along x at the mean sound speed.
const char* kPressureHalvesAndGlobalVelocity =
    "box\ns\nbx00000\nn\nn\n1\n-0.1 0.1 -0.1 0.1 -0.1 0.1\n0\n1\nn\n1000\ny\nu\nn\nn\n1\n1.0\ny\n"
    "intener\nt\n10.0\ni\n"
    "y\n1\n2\n-0.1\n0.1\n-0.1\n0.1\n-0.1\n0\n0.25\ny\n-0.1\n0.1\n-0.1\n0.1\n0\n0.1\n1\ny\n"
    "n\ny\ny\nv\n1\n1\ny\nc\n1\n0\n0\ny\nn\nn\n";

TEST(VariationsOnProcesses, RegionVelocitiesUseTheSoundSpeedOfAllTheGas) {
  for (int np : {1, 2}) {
    const std::string dir = run_folder("velocity" + std::to_string(np), kPressureHalvesAndGlobalVelocity);
    const test::ProgramResult r = test::run_nubis({"initial", "params"}, dir, np);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto parsed = parse_dump(dir + "/bx00000");
    ASSERT_EQ(parsed.nblocks, np);
    double sum = 0;
    long n = 0;
    std::vector<double> block_mean;
    for (const auto& b : parsed.blocks) {
      double bsum = 0;
      for (const std::string& u : b.particles.at("u")) bsum += std::sqrt(2.0 / 3.0 * value_as<double>(u));
      sum += bsum;
      n += static_cast<long>(b.particles.at("u").size());
      block_mean.push_back(bsum / static_cast<double>(b.particles.at("u").size()));
    }
    ASSERT_EQ(n, 1000);
    const double cs = sum / static_cast<double>(n);
    // The processes hold gas of different sound speeds, so a mean of each process's own gas
    // would give different velocities.
    if (np == 2) EXPECT_GT(std::fabs(block_mean[0] / block_mean[1] - 1), 0.05);
    double umin = 1e300, umax = 0;
    for (const auto& b : parsed.blocks)
      for (std::size_t i = 0; i < b.particles.at("vx").size(); ++i) {
        EXPECT_NEAR(value_as<double>(b.particles.at("vx")[i]), cs, 1e-12 * cs) << np << " processes";
        EXPECT_EQ(value_as<double>(b.particles.at("vy")[i]), 0.0);
        const double u = value_as<double>(b.particles.at("u")[i]);
        umin = std::min(umin, u), umax = std::max(umax, u);
      }
    EXPECT_NEAR(umax / umin, 4.0, 1e-9);  // the pressure halves are there
  }
}

TEST(VariationsOnProcesses, DiscPlacerIsRefusedOnMoreThanOneProcess) {
  const std::string disc =
      "disc\ns\ndd00000\nn\nn\n10\n2 0.5 0.05\n-1\nu\n0\n0\n3\nn\n2000\ny\nd\n2\nn\n";
  const std::string dir = run_folder("disc2", disc);
  const test::ProgramResult r = test::run_nubis({"initial", "params"}, dir, 2);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE((r.out + r.err).find("the disc placer puts the whole disc on every process"), std::string::npos)
      << r.out << r.err;
}

}  // namespace
}  // namespace nubis
