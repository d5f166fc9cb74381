// One start dump of a gas sphere evolved five full steps by "nubis evolution" on 1, 2 and 4 MPI
// processes: the particles, matched by identifier, must end where the one-process run puts them.
//
// Without self-gravity every process sees the same neighbours and forces, and only the order of
// the partial sums differs (densities and their h-derivatives come back from other processes in
// single precision), so the runs agree to the rounding of float storage. With self-gravity each
// process walks its own tree: the multipole acceptance of a node (opening tolerance 0.5) depends
// on which particles that process holds, so the gravity of a particle differs between layouts by
// the accuracy of the tree approximation, and the runs agree only to that; a smoothing length
// converged from slightly different densities may then stop anywhere within the iteration's
// tolerance of 1e-3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/run_program.h"
#include "verification/problem_run.h"

namespace nubis::verify {
namespace {

namespace fs = std::filesystem;

constexpr int kFullSteps = 5;

// The start: "nubis initial" on the answer and option files in the folder evolution_layouts beside
// this file.
std::string make_start() {
  const std::string dir = test::fresh_dir("start");
  const fs::path source = fs::path(NUBIS_SOURCE_DIR) / "tests" / "sph" / "evolution_layouts";
  for (const char* f : {"setup.txt", "inspho"}) fs::copy_file(source / f, fs::path(dir) / f);
  setenv("SPH_HOME", NUBIS_SOURCE_DIR "/", 1);
  setenv("OMP_NUM_THREADS", "1", 1);
  const test::ProgramResult r = test::run_nubis({"initial", "params"}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return dir;
}

struct Evolved {
  std::vector<Snapshot> dumps;  // the start and one per full step
  int substeps = 0;             // lines "Dynamic time =" of the report
};

// Evolves a copy of the start on `np` processes of one thread, with self-gravity on or off.
Evolved evolve(const std::string& start, int np, bool gravity) {
  const std::string dir = test::fresh_dir("np" + std::to_string(np));
  for (const char* f : {"ball000", "params", "inspho"})
    fs::copy_file(fs::path(start) / f, fs::path(dir) / f);
  if (!gravity) {
    std::ifstream in(dir + "/params");
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    const std::string off =
        std::regex_replace(text.str(), std::regex(" 1(  Self-gravity)"), " 0$1");
    EXPECT_NE(off, text.str()) << "no self-gravity record in the parameter file";
    std::ofstream(dir + "/params") << off;
  }
  setenv("OMP_NUM_THREADS", "1", 1);
  const test::ProgramResult r = test::run_nubis({"evolution", "params"}, dir, np);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Evolved run;
  for (int k = 0; k <= kFullSteps; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "ball%03d", k);
    if (!fs::exists(fs::path(dir) / name)) break;
    run.dumps.push_back(read_snapshot(dir + "/" + name));
  }
  std::istringstream report(test::read_file(dir + "/ball"));
  for (std::string line; std::getline(report, line);)
    if (line.rfind("Dynamic time =", 0) == 0) ++run.substeps;
  return run;
}

struct Case {
  const char* name;
  bool gravity;
  Differences bound;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Layouts : public ::testing::TestWithParam<Case> {};

TEST_P(Layouts, SameParticlesAfterFiveFullStepsOnTwoAndFourProcesses) {
  const Case& c = GetParam();
  const std::string start = make_start();
  const Evolved ref = evolve(start, 1, c.gravity);
  ASSERT_EQ(ref.dumps.size(), kFullSteps + 1u) << "the start dump and one per full step";
  ASSERT_GE(ref.substeps, kFullSteps);
  const Snapshot& first = ref.dumps.front();
  const Snapshot& last = ref.dumps.back();
  ASSERT_GT(first.size(), 2000u);
  // The sphere has moved: a comparison of unmoved particles would prove nothing.
  ASSERT_GT(differences(first, last).position, 1e-3);

  for (int np : {2, 4}) {
    const Evolved run = evolve(start, np, c.gravity);
    ASSERT_EQ(run.dumps.size(), ref.dumps.size()) << np << " processes";
    EXPECT_EQ(run.substeps, ref.substeps) << np << " processes";
    const Snapshot& end = run.dumps.back();
    ASSERT_EQ(end.size(), last.size()) << np << " processes";
    EXPECT_EQ(end.time, last.time) << np << " processes";
    const Differences d = differences(last, end);
    std::printf("%s, %d processes: position %.2e velocity %.2e energy %.2e h %.2e\n", c.name, np,
                d.position, d.velocity, d.energy, d.h);
    EXPECT_LT(d.position, c.bound.position) << np << " processes";
    EXPECT_LT(d.velocity, c.bound.velocity) << np << " processes";
    EXPECT_LT(d.energy, c.bound.energy) << np << " processes";
    EXPECT_LT(d.h, c.bound.h) << np << " processes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sphere, Layouts,
    ::testing::Values(Case{"pressure only", false, {1e-6, 1e-6, 1e-6, 1e-6}},
                      Case{"self-gravitating", true, {1e-4, 1e-2, 1e-3, 3e-3}}),
    [](const auto& info) { return info.param.gravity ? "SelfGravity" : "PressureOnly"; });

}  // namespace
}  // namespace nubis::verify
