// The "initial" command run as a user runs it: the shipped answer file of a uniform 10 K sphere
// gives the same first dump every time, with smoothing lengths consistent with the densities;
// on two processes every particle gets one identifier and the point mass exists once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "dump/dump_parse.h"
#include "support/run_program.h"

namespace nubis {
namespace {

using domaintest::parse_dump;
using domaintest::value_as;

const std::string kExample = std::string(NUBIS_SOURCE_DIR) + "/examples/cloud";

// A run folder holding the shipped answer and option files, the answer file edited by `edit`.
std::string run_folder(const std::string& name, void (*edit)(std::string&) = nullptr) {
  const std::string dir = test::fresh_dir(name);
  std::string answers = test::read_file(kExample + "/setup.txt");
  if (edit) edit(answers);
  std::ofstream(dir + "/setup.txt") << answers;
  std::filesystem::copy_file(kExample + "/inspho", dir + "/inspho");
  setenv("SPH_HOME", (std::string(NUBIS_SOURCE_DIR) + "/").c_str(), 1);
  return dir;
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The two runs use one and four threads: the threads add pair halves to a particle in whatever
// order they get its lock, and that order must not show in the dump.
TEST(InitialRun, ShippedCloudGivesTheSameConsistentFirstDumpEveryTime) {
  const std::string a = run_folder("a"), b = run_folder("b");
  setenv("OMP_NUM_THREADS", "1", 1);
  const test::ProgramResult ra = test::run_nubis({"initial", "params"}, a);
  setenv("OMP_NUM_THREADS", "4", 1);
  ASSERT_EQ(ra.exit_code, 0) << ra.out << ra.err;
  EXPECT_TRUE(contains(ra.out, "\n The random seed is -6485\n")) << ra.out;
  EXPECT_TRUE(contains(ra.out, "  min h = ")) << ra.out;
  EXPECT_TRUE(contains(ra.out, "\n END OF SETUP\n")) << ra.out;
  EXPECT_TRUE(contains(test::read_file(a + "/params"), "cld0000"));
  const test::ProgramResult rb = test::run_nubis({"initial", "params"}, b);
  unsetenv("OMP_NUM_THREADS");
  ASSERT_EQ(rb.exit_code, 0) << rb.out << rb.err;
  const std::string dump = test::read_file(a + "/cld0000");
  ASSERT_FALSE(dump.empty());
  EXPECT_TRUE(dump == test::read_file(b + "/cld0000"));
  EXPECT_EQ(test::read_file(a + "/params"), test::read_file(b + "/params"));

  // Every smoothing length matches its density, rho h^3 = m hfact^3; inside the sphere of radius
  // 0.2 the density is that of the close-packed lattice of spacing s = (0.4^3/13500)^(1/3) (13500
  // sites asked of the sphere's box), one particle per sqrt(1/2) s^3.
  const auto parsed = parse_dump(a + "/cld0000");
  ASSERT_EQ(parsed.nblocks, 1);
  const auto& p = parsed.blocks[0].particles;
  const std::size_t n = p.at("h").size();
  ASSERT_GT(n, 9000u);
  ASSERT_LT(n, 11000u);
  const double radius = 0.2, s = std::cbrt(0.064 / 13500), mass = 1.0 / static_cast<double>(n);
  const double rho_lattice = mass / (std::sqrt(0.5) * s * s * s);
  int interior = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double h = value_as<double>(p.at("h")[i]), rho = value_as<float>(p.at("rho")[i]);
    const double m = value_as<double>(p.at("m")[i]);
    EXPECT_NEAR(m, mass, 1e-15);
    EXPECT_NEAR(rho * h * h * h / (m * 1.2 * 1.2 * 1.2), 1.0, 5e-3) << "particle " << i;
    EXPECT_EQ(value_as<double>(p.at("u")[i]), value_as<double>(p.at("u")[0]));
    const double x = value_as<double>(p.at("x")[i]), y = value_as<double>(p.at("y")[i]),
                 z = value_as<double>(p.at("z")[i]);
    if (std::sqrt(x * x + y * y + z * z) < radius - 2.5 * h) {
      ++interior;
      EXPECT_NEAR(rho / rho_lattice, 1.0, 0.02) << "particle " << i;
    }
  }
  EXPECT_GT(interior, 4000);
}

// Two processes; a point mass of mass 0.5 at (0.1, 0, 0) before the gas; no smoothing-length
// pass.
void point_mass_without_smoothing(std::string& t) {
  const std::string scratch = "cloud\ns\ncld0000\n";
  ASSERT_EQ(t.rfind(scratch + "n\n", 0), 0u);
  t = scratch + "y\n1\n1\nn\n0.1 0.0 0.0\n0 0 0\n0.5\n0.01\n0.01\n" + t.substr(scratch.size() + 2);
  ASSERT_EQ(t.substr(t.size() - 2), "y\n");
  t.replace(t.size() - 2, 2, "n\n");
}

TEST(InitialRun, TwoProcessesNumberEveryParticleOnceAndHoldThePointMassOnce) {
  const std::string dir = run_folder("np2", point_mass_without_smoothing);
  const test::ProgramResult r = test::run_nubis({"initial", "params"}, dir, 2);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto parsed = parse_dump(dir + "/cld0000");
  ASSERT_EQ(parsed.nblocks, 2);
  std::set<long long> ids;
  std::size_t n = 0;
  int sinks = 0;
  double gas_mass = 0;
  for (const auto& block : parsed.blocks) {
    const auto& p = block.particles;
    ASSERT_GT(p.at("iunique").size(), 0u);
    for (std::size_t i = 0; i < p.at("iunique").size(); ++i) {
      ids.insert(value_as<long long>(p.at("iunique")[i]));
      ++n;
      const int type = value_as<signed char>(p.at("iphase")[i]);
      if (type > 0)
        ++sinks;
      else
        gas_mass += value_as<double>(p.at("m")[i]);
    }
  }
  EXPECT_EQ(sinks, 1);
  EXPECT_EQ(ids.size(), n);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), static_cast<long long>(n));
  EXPECT_NEAR(gas_mass, 1.0, 1e-12);  // the gas mass is shared by the gas particles alone
  EXPECT_TRUE(contains(r.out, "MPI Set particles npart:  " + std::to_string(n) + " ")) << r.out;
}

// The first dump of a set-up starts an evolution: a smaller cloud, one full step.
void smaller_cloud(std::string& t) {
  const auto at = t.find("\n13500\n");
  ASSERT_NE(at, std::string::npos);
  t.replace(at, 7, "\n2000\n");
}

TEST(InitialRun, TheFirstDumpStartsTheEvolution) {
  const std::string dir = run_folder("evolve", smaller_cloud);
  std::string options = test::read_file(dir + "/inspho");
  const auto at = options.find("0.005             tstop");
  ASSERT_NE(at, std::string::npos);
  options.replace(at, 5, "0.001");
  std::ofstream(dir + "/inspho") << options;
  const test::ProgramResult ri = test::run_nubis({"initial", "params"}, dir);
  ASSERT_EQ(ri.exit_code, 0) << ri.out << ri.err;
  const test::ProgramResult re = test::run_nubis({"evolution", "params"}, dir);
  ASSERT_EQ(re.exit_code, 0) << re.out << re.err;
  const auto first = parse_dump(dir + "/cld0000"), next = parse_dump(dir + "/cld0001");
  ASSERT_EQ(next.nblocks, 1);
  EXPECT_EQ(next.header_reals.at("gt"), 0.002);
  const auto& p0 = first.blocks[0].particles;
  const auto& p1 = next.blocks[0].particles;
  ASSERT_EQ(p1.at("iunique").size(), p0.at("iunique").size());
  std::set<long long> ids0, ids1;
  for (std::size_t i = 0; i < p0.at("iunique").size(); ++i) {
    ids0.insert(value_as<long long>(p0.at("iunique")[i]));
    ids1.insert(value_as<long long>(p1.at("iunique")[i]));
    EXPECT_TRUE(std::isfinite(value_as<double>(p1.at("x")[i])));
    EXPECT_TRUE(std::isfinite(value_as<double>(p1.at("vz")[i])));
  }
  EXPECT_EQ(ids0, ids1);
}

// The entropy as the evolved variable: the set-up asks gamma instead of an energy letter, and the
// run evolves from the parameter file it writes.
void entropy_cloud(std::string& t) {
  smaller_cloud(t);
  const std::string energy = "intener\nt\n10.0\ni\n";
  const auto at = t.find(energy);
  ASSERT_NE(at, std::string::npos);
  t.replace(at, energy.size(), "entropy\n0.5\n1.4\n");
}

TEST(InitialRun, AnEntropySetUpEvolves) {
  const std::string dir = run_folder("entropy", entropy_cloud);
  std::string options = test::read_file(dir + "/inspho");
  for (const char* o : {"0                 ishock", "0                 ipdv"}) {
    const auto at = options.find(o);
    ASSERT_NE(at, std::string::npos);
    options[at] = '1';
  }
  options.replace(options.find("0.005             tstop"), 5, "0.001");
  std::ofstream(dir + "/inspho") << options;
  const test::ProgramResult ri = test::run_nubis({"initial", "params"}, dir);
  ASSERT_EQ(ri.exit_code, 0) << ri.out << ri.err;
  const test::ProgramResult re = test::run_nubis({"evolution", "params"}, dir);
  ASSERT_EQ(re.exit_code, 0) << re.out << re.err << test::read_file(dir + "/cloud");
  const auto first = parse_dump(dir + "/cld0000"), next = parse_dump(dir + "/cld0001");
  EXPECT_EQ(first.header_reals.at("gamma"), 1.4);
  const auto& p0 = first.blocks[0].particles;
  EXPECT_EQ(value_as<double>(p0.at("u")[0]), 0.5);  // the entropy A of p = A rho^gamma
  for (const auto& u : next.blocks[0].particles.at("u")) {
    EXPECT_TRUE(std::isfinite(value_as<double>(u)));
    EXPECT_GT(value_as<double>(u), 0.0);
  }
}

TEST(InitialRun, MissingAnswerFileStopsWithAMessage) {
  const std::string dir = test::fresh_dir("empty");
  const test::ProgramResult r = test::run_nubis({"initial", "params"}, dir);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out, "setup.txt")) << r.out;
}

}  // namespace
}  // namespace nubis
