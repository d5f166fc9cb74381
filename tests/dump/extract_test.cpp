// The "extract" command, run as the program with its answers on standard input, on the start dump
// of a self-gravitating sphere.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/parameter_file.h"
#include "dump/extract.h"
#include "tool_fixture.h"

namespace nubis {
namespace {

using test::contains;
using test::Held;
using test::ReadBack;

// The answers of one extraction: input, output, parameter file, dump number, time reset,
// centre, then the edits.
std::string answers(const std::string& out, const std::string& centre, const std::string& edits) {
  return "sph0000\n" + out + "\nSPH\n1\ny\n" + centre + "\n" + edits;
}

test::ProgramResult extract(const std::string& dir, const std::string& input) {
  return test::run_nubis({"extract"}, dir, 0, input);
}

TEST(Extract, ThinsRecentresAddsAClusterAndEvolutionRestarts) {
  const std::string dir = test::sphere_run("extract_thin");
  const ReadBack before = test::read_back(dir + "/sph0000");
  ASSERT_EQ(before.npart, 552);
  // Two point masses, the second's eight numbers over two lines.
  std::ofstream(dir + "/externcluster") << "2\n0.5 0 0 0.1 0 0.2 0 0.01\n-0.5 0 0\n0.1 0 -0.2 0 0.02\n";

  // Half the gas, recentred on the centre of mass, with the cluster; written twice.
  const std::string edits = "y\n0.5\ny\ny\nn\nn\n";
  for (const char* out : {"ext0000", "twi0000"}) {
    const test::ProgramResult r = extract(dir, answers(out, "m", edits));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string("file ") + out + "   has been created and contains   1 images"))
        << r.out;
  }
  // The generator is always seeded alike: the same thinned set.
  EXPECT_EQ(test::read_file(dir + "/ext0000"), test::read_file(dir + "/twi0000"));

  const ReadBack after = test::read_back(dir + "/ext0000");
  const int kept = after.npart - 2;
  EXPECT_GT(kept, 552 * 0.4);
  EXPECT_LT(kept, 552 * 0.6);
  EXPECT_EQ(after.n1, kept);
  EXPECT_EQ(after.n2, 2);
  EXPECT_EQ(after.gt, 0.0);

  // Every kept particle carries its own identifier: twice the mass, h times 2^(1/3), and the
  // position and velocity it had less those of the centre of mass of the kept gas.
  double com[3] = {0, 0, 0}, vcom[3] = {0, 0, 0}, mass = 0;
  for (const auto& [id, p] : after.by_id) {
    if (p.type != 0) continue;
    ASSERT_TRUE(before.by_id.count(id)) << id;
    const Held& q = before.by_id.at(id);
    EXPECT_DOUBLE_EQ(p.m, 2 * q.m);
    EXPECT_NEAR(p.h, q.h * std::cbrt(2.0), 1e-14);
    for (int c = 0; c < 3; ++c) {
      com[c] += p.m * p.x[c];
      vcom[c] += p.m * p.v[c];
    }
    mass += p.m;
  }
  EXPECT_NEAR(mass, 1.0, 0.15);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(com[c] / mass, 0.0, 1e-15);
    EXPECT_NEAR(vcom[c] / mass, 0.0, 1e-15);
  }
  const Held& a = after.by_id.begin()->second;
  const Held& b = before.by_id.at(after.by_id.begin()->first);
  const double shift = b.x[0] - a.x[0];
  EXPECT_NE(shift, 0.0);  // the thinned gas had its centre of mass off the origin

  // The point masses: sinks of type 1 with new identifiers, in slot order after the gas.
  ASSERT_EQ(after.nptmass, 2);
  ASSERT_EQ(after.sink_ids.size(), 2u);
  EXPECT_EQ(after.sink_ids[0], before.iuniquemax + 1);
  EXPECT_EQ(after.sink_ids[1], before.iuniquemax + 2);
  const Held& s1 = after.by_id.at(after.sink_ids[0]);
  const Held& s2 = after.by_id.at(after.sink_ids[1]);
  EXPECT_EQ(s1.type, 1);
  EXPECT_EQ(s1.slot, kept + 1);
  EXPECT_EQ(s1.x[0], 0.5);
  EXPECT_EQ(s1.m, 0.1);
  EXPECT_EQ(s1.v[1], 0.2);
  EXPECT_EQ(s1.u, 1e-20);
  EXPECT_EQ(s2.x[0], -0.5);
  EXPECT_EQ(s2.v[1], -0.2);
  EXPECT_EQ(s2.h, 0.02);

  // The rewritten parameter file names the new dump (of the second extraction) and the
  // accretion radii of the last point mass.
  read_parameter_file(dir + "/SPH");
  EXPECT_EQ(files.dumpfiles(1).trim(), "twi0000");
  EXPECT_EQ(ptmass.hacc, 0.02);
  EXPECT_DOUBLE_EQ(ptmass.haccin, 0.004);
}

TEST(Extract, ThinnedRecentredDumpRestartsEvolution) {
  setenv("SPH_HOME", NUBIS_SOURCE_DIR "/", 1);
  setenv("OMP_NUM_THREADS", "2", 1);
  const std::string dir = test::sphere_run("extract_evolve");
  const test::ProgramResult r = extract(dir, answers("ext0000", "m", "y\n0.5\nn\nn\nn\n"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const test::ProgramResult run = test::run_nubis({"evolution", "SPH"}, dir);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir + "/ext0001"));
  const ReadBack later = test::read_back(dir + "/ext0001");
  EXPECT_GT(later.gt, 0.0);
  EXPECT_EQ(later.npart, test::read_back(dir + "/ext0000").npart);
}

TEST(Extract, TypedPointMassCutAndTurnedGasScaledMasses) {
  const std::string dir = test::sphere_run("extract_edits");
  const ReadBack before = test::read_back(dir + "/sph0000");
  // No thinning, no recentring; one typed point mass (the inner radius first too large), gas
  // within 0.05 of the origin cut and the rest turned, gas masses doubled.
  const std::string edits =
      "n\ny\nn\nn\n1\n2\n0.01 0.02 0.03\n1 2 3\n0.5\n0.01\n0.02\n0.01\n0.005\n"
      "y\n0.05\ny\ny\n2\n";
  const test::ProgramResult r = extract(dir, answers("ext0000", "x", edits));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Inner <= Outer Radius")) << r.out;
  EXPECT_TRUE(contains(r.out, "h = ")) << r.out;

  const ReadBack after = test::read_back(dir + "/ext0000");
  ASSERT_EQ(after.npart, before.npart + 1);
  ASSERT_EQ(after.nptmass, 1);
  const Held& sink = after.by_id.at(after.sink_ids[0]);
  EXPECT_EQ(sink.type, 2);
  EXPECT_EQ(sink.m, 0.5);
  EXPECT_EQ(sink.h, 0.01);
  EXPECT_EQ(sink.x[2], 0.03);
  EXPECT_EQ(sink.v[1], 2.0);

  int dead = 0;
  for (const auto& [id, p] : after.by_id) {
    if (p.type == 1 || p.type == 2) continue;
    const Held& q = before.by_id.at(id);
    const double r0 = std::sqrt(q.x[0] * q.x[0] + q.x[1] * q.x[1] + q.x[2] * q.x[2]);
    if (r0 < 0.05) {  // cut before the masses were scaled
      EXPECT_EQ(p.type, -1);
      EXPECT_EQ(p.m, q.m);
      EXPECT_EQ(p.x[0], q.x[0]);
      ++dead;
      continue;
    }
    EXPECT_EQ(p.m, 2 * q.m);
    double x = q.x[0], y = q.x[1], z = q.x[2];
    turn_gas_vector(x, y, z);
    EXPECT_EQ(p.x[0], x);
    EXPECT_EQ(p.x[2], z);
    double vx = q.v[0], vy = q.v[1], vz = q.v[2];
    turn_gas_vector(vx, vy, vz);
    EXPECT_EQ(p.v[1], -vy);
  }
  EXPECT_GT(dead, 0);
  EXPECT_EQ(after.nlistinactive, dead);
}

TEST(Extract, GasTurnIsARotationTimesAReflection) {
  // A point on the z axis goes to (-s4 s38, -c4 s38, c38); lengths and the handedness flip.
  double x = 0, y = 0, z = 1;
  turn_gas_vector(x, y, z);
  EXPECT_DOUBLE_EQ(x, -0.069756473744899 * 0.6156614753261515);
  EXPECT_DOUBLE_EQ(y, -0.9975640502597701 * 0.6156614753261515);
  EXPECT_DOUBLE_EQ(z, 0.7880107536063367);
  double e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (auto& v : e) turn_gas_vector(v[0], v[1], v[2]);
  const double det = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                     e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                     e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
  EXPECT_NEAR(det, -1.0, 1e-12);
  for (auto& v : e) EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0, 1e-12);
}

TEST(Extract, RefusesWhatWouldGiveAWrongDumpAndSaysWhy) {
  const std::string dir = test::sphere_run("extract_refusals", 6);
  std::ofstream(dir + "/externcluster") << "201\n";
  {
    const std::string whole = test::read_file(dir + "/sph0000");
    std::ofstream(dir + "/cut0000", std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  struct Case {
    const char* what;
    std::string answers;
    const char* message;
  };
  const Case cases[] = {
      {"output over input", "sph0000\nsph0000\n", "is also an input"},
      {"fraction 0", answers("ext0000", "x", "y\n0\n"), "must lie in (0, 1]"},
      {"fraction above 1", answers("ext0000", "x", "y\n1.5\n"), "must lie in (0, 1]"},
      {"no sink to centre on", answers("ext0000", "s", "n\n"), "there is no sink to centre on"},
      {"more sinks than the build holds", answers("ext0000", "x", "n\ny\ny\n"), "nptmass+n.GT.iptdim"},
      {"point mass type", answers("ext0000", "x", "n\ny\nn\nn\n1\n7\n"), "type entered is 7"},
      {"negative mass factor", answers("ext0000", "x", "n\nn\nn\ny\n-1\n"), "must be positive"},
      {"end of input in the radii", answers("ext0000", "x", "n\ny\nn\nn\n1\n1\n0 0 0\n0 0 0\n1\n0.1\n0.2\n"),
       "standard input ended (answer to \"Enter Outer Accretion radius\")"},
      {"short dump", "cut0000\next0000\nSPH\n1\nn\nx\n", "END OF FILE REACHED IN RDUMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ProgramResult r = extract(dir, c.answers);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(contains(r.out, "has been created")) << r.out;
  }
}

}  // namespace
}  // namespace nubis

namespace nubis {
namespace {

// A planet with a surface in a disc section (boundary 102): the gas near it is pushed away along
// z, and gas in the planet's plane, which no push along z can move, stops the tool.
TEST(Extract, PlanetSurfacePushesGasAlongZAndStopsWhereItCannot) {
  const std::string dir = test::sphere_run("extract_planet", 7);  // a layer of particles at z = 0
  read_parameter_file(dir + "/SPH");
  typef.ibound = 102;
  write_parameter_file(dir + "/SPH");
  const ReadBack before = test::read_back(dir + "/sph0000");
  auto planet = [&](const std::string& out, const std::string& where, const std::string& radius) {
    return extract(dir, answers(out, "x", "n\ny\nn\nn\n1\n5\n" + where + "\n0 0 0\n0.001\n" + radius +
                                              "\n0.5\nn\nn\n"));
  };
  // Above the plane: every particle ends outside 2.1 (rplanet + 0.01) of the planet.
  test::ProgramResult r = planet("pla0000", "0 0 0.05", "0.001");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const ReadBack after = test::read_back(dir + "/pla0000");
  const double reach = 2.1 * (0.001 + 0.01);
  int pushed = 0;
  for (const auto& [id, q] : before.by_id) {
    const Held& p = after.by_id.at(id);
    EXPECT_EQ(p.x[0], q.x[0]);
    const double dz = p.x[2] - 0.05;
    EXPECT_GE(std::sqrt(p.x[0] * p.x[0] + p.x[1] * p.x[1] + dz * dz), reach) << id;
    if (p.x[2] != q.x[2]) {
      ++pushed;
      EXPECT_GT(std::abs(p.x[2]), std::abs(q.x[2]));
    }
  }
  EXPECT_GT(pushed, 0);
  EXPECT_EQ(after.by_id.at(after.sink_ids[0]).h, 1e-8);

  // At the centre of the sphere: a particle of the plane z = 0 lies within reach.
  r = planet("plb0000", "0 0 0", "0.01");
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "pushes along z (it lies in the planet's plane)")) << r.out;
  EXPECT_FALSE(contains(r.out, "has been created")) << r.out;
}

}  // namespace
}  // namespace nubis
