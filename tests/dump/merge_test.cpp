// "initial" from existing files: two dumps merged into the first dump of a new run, and the
// modification of the particles inside a radius.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sph_state.h"
#include "control/parameter_file.h"
#include "control/reports.h"
#include "dump/merge.h"
#include "tool_fixture.h"

namespace nubis {
namespace {

using test::contains;
using test::Held;
using test::ReadBack;

constexpr double kHalfPi = 1.5707963267948966;

// The answer file's head, then the merge's answers on standard input: self-gravity, the offsets
// of both bodies, body 2 turned by pi/2, the thermal variable, no gamma law.
const char* kMergeAnswers = "y\n-0.5 0 0 0 0.1 0\n0.5 0.25 0 0 -0.1 0.05\ny\n1.5707963267948966\nintener\nn\n";

void write_head(const std::string& dir, const std::string& first, const std::string& result) {
  std::ofstream(dir + "/setup.txt") << "mrg1\nexist\n" << first << "\nsph0000\n" << result << "\n";
}

TEST(Merge, TwoSpheresMergeIntoOneDumpAndEvolutionRestarts) {
  setenv("SPH_HOME", NUBIS_SOURCE_DIR "/", 1);
  setenv("OMP_NUM_THREADS", "2", 1);
  const std::string dir = test::sphere_run("merge_spheres", 8);
  write_head(dir, "sph0000", "mrg0000");
  const test::ProgramResult r = test::run_nubis({"initial"}, dir, 0, kMergeAnswers);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const ReadBack one = test::read_back(dir + "/sph0000");
  const int n = one.npart;
  EXPECT_TRUE(contains(r.out, " total number of particles used :" + std::string(6 - std::to_string(2 * n).size(), ' ') +
                                  std::to_string(2 * n) + "   0"))
      << r.out;

  const ReadBack merged = test::read_back(dir + "/mrg0000");
  ASSERT_EQ(merged.npart, 2 * n);
  EXPECT_EQ(merged.n1, n);
  EXPECT_EQ(merged.n2, n);
  // Body 1 first, shifted; body 2 after it with identifiers after body 1's, turned about z by
  // pi/2 ((x, y) -> (y, -x)), velocities with it, then shifted.
  for (const auto& [id, q] : one.by_id) {
    const Held& p1 = merged.by_id.at(id);
    EXPECT_EQ(p1.slot, q.slot);
    EXPECT_EQ(p1.x[0], q.x[0] - 0.5);
    EXPECT_EQ(p1.v[1], q.v[1] + 0.1);
    const Held& p2 = merged.by_id.at(id + one.iuniquemax);
    EXPECT_EQ(p2.slot, q.slot + n);
    const double c = std::cos(kHalfPi), s = std::sin(kHalfPi);
    EXPECT_EQ(p2.x[0], c * q.x[0] + s * q.x[1] + 0.5);
    EXPECT_EQ(p2.x[1], -s * q.x[0] + c * q.x[1] + 0.25);
    EXPECT_EQ(p2.x[2], q.x[2]);
    EXPECT_EQ(p2.v[0], c * q.v[0] + s * q.v[1]);
    EXPECT_EQ(p2.v[2], q.v[2] + 0.05);
    EXPECT_EQ(p2.m, q.m);
  }

  // The run's parameter file, pointed at the merged dump, restarts evolution from it.
  read_parameter_file(dir + "/SPH");
  files.dumpfiles(1) = "mrg0000";
  write_parameter_file(dir + "/MRG");
  const test::ProgramResult run = test::run_nubis({"evolution", "MRG"}, dir);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const ReadBack later = test::read_back(dir + "/mrg0001");
  EXPECT_EQ(later.npart, 2 * n);
  EXPECT_GT(later.gt, 0.0);
}

TEST(Merge, RefusesWhatWouldLoseDataAndSaysWhy) {
  const std::string dir = test::sphere_run("merge_refusals", 6);
  const std::string whole = test::read_file(dir + "/sph0000");
  std::ofstream(dir + "/cut0000", std::ios::binary) << whole.substr(0, whole.size() - 100);
  struct Case {
    const char* what;
    std::string first, result, answers;
    int np;
    const char* message;
  };
  const Case cases[] = {
      {"result over an input", "sph0000", "sph0000", kMergeAnswers, 0, "is also an input"},
      {"short first dump", "cut0000", "mrg0000", kMergeAnswers, 0, "REACHED IN RDUMP"},
      {"end of input", "sph0000", "mrg0000", "y\n0 0 0 0 0 0\n", 0,
       "standard input ended (answer to \"give the position and the velocity of the cm of body 2\")"},
      {"two processes", "sph0000", "mrg0000", kMergeAnswers, 2, "runs on one process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_head(dir, c.first, c.result);
    const test::ProgramResult r = test::run_nubis({"initial"}, dir, c.np, c.answers);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(contains(r.out, " END SET UP")) << r.out;
  }
  // The input dump is untouched.
  EXPECT_EQ(test::read_file(dir + "/sph0000"), whole);
}

// Particles on the x axis at 0.01, 0.02, .., 0.1, each of mass 1.
void axis_particles() {
  release_blocks();
  set_particle_capacity(64);
  allocate_blocks();
  part.npart = 10;
  for (int i = 1; i <= 10; ++i) {
    part.xyzmh(1, i) = 0.01 * i;
    part.xyzmh(4, i) = 1.0;
    part.vxyzu(4, i) = 1.0;
  }
}

TEST(Modif, RadiusEnclosesTheFractionAndTheSearchEnds) {
  axis_particles();
  // n particles lie strictly inside the radius found, n + 1 do not.
  for (long n : {1L, 4L, 10L}) {
    const double r = enclosing_radius(n);
    EXPECT_GT(r, 0.01 * n) << n;
    EXPECT_LE(r, 0.01 * (n + 1) + 1e-4) << n;
  }
  // More particles than there are: the search stops beyond the farthest one.
  EXPECT_GT(enclosing_radius(11), 0.1);

  // Mode 1 with fracmod = 1: every particle gets dumod, the search ends.
  trans.fracmod = 1.0;
  trans.dumod = 0.5;
  trans.imodif = 1;
  modif();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(part.vxyzu(4, i), 1.5) << i;

  // Mode 2: the inner fraction and the velocity field of every particle.
  axis_particles();
  trans.fracmod = 0.25;  // n = int(10 * 0.25 + 1) = 3
  trans.imodif = 2;
  trans.valmod = 2.0;
  expan.vexpan = 4.0;
  rotat.omega = 3.0;
  modif();
  for (int i = 1; i <= 10; ++i) {
    const double x = 0.01 * i, q = x * x;
    const double b = -(13 * std::pow(q, 5) + 7 * q * q * std::sqrt(q)) * 4.0 / 20;
    EXPECT_EQ(part.vxyzu(4, i), i <= 3 ? 1.5 : 1.0) << i;
    EXPECT_DOUBLE_EQ(part.vxyzu(1, i), b / 2.0 * x);
    EXPECT_DOUBLE_EQ(part.vxyzu(2, i), 3.0 * x);
  }
}

}  // namespace
}  // namespace nubis
