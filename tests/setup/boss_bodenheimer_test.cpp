// The m = 2 perturbed rotating sphere of the shipped answer file, built as a user builds it:
// one solar mass in a sphere of 5e16 cm, solid-body rotation at 7.2e-13 rad/s and the mass
// perturbation 1 + 0.1 cos(2 phi), measured from the particles of the first dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dump/dump_parse.h"
#include "support/run_program.h"

namespace nubis {
namespace {

using domaintest::parse_dump;
using domaintest::value_as;

TEST(BossBodenheimer, ShippedAnswerFileBuildsTheRotatingPerturbedSphere) {
  const std::string example = std::string(NUBIS_SOURCE_DIR) + "/examples/boss-bodenheimer";
  const std::string dir = test::fresh_dir("boss-bodenheimer");
  for (const char* f : {"setup.txt", "inspho"}) std::filesystem::copy_file(example + "/" + f, dir + "/" + f);
  setenv("SPH_HOME", (std::string(NUBIS_SOURCE_DIR) + "/").c_str(), 1);
  const test::ProgramResult r = test::run_nubis({"initial", "params"}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto parsed = parse_dump(dir + "/bb00000");
  ASSERT_EQ(parsed.nblocks, 1);
  const auto& p = parsed.blocks[0].particles;
  const std::size_t n = p.at("m").size();
  ASSERT_GT(n, 9000u);
  // Code units: 1 solar mass, 0.1 pc, G = 1.
  const double udist = 3.086e17, umass = 1.991e33;
  const double utime = std::sqrt(udist * udist * udist / (6.672041e-8 * umass));
  const double radius = 5e16 / udist, omega = 7.2e-13 * utime;

  double mass = 0, mcos = 0, msin = 0, rho_mean = 0, rho_cos = 0;
  int interior = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = value_as<double>(p.at("x")[i]), y = value_as<double>(p.at("y")[i]);
    const double z = value_as<double>(p.at("z")[i]), m = value_as<double>(p.at("m")[i]);
    const double r = std::sqrt(x * x + y * y + z * z), phi = std::atan2(y, x);
    ASSERT_LE(r, radius * 1.001);
    mass += m;
    mcos += m * std::cos(2 * phi);
    msin += m * std::sin(2 * phi);
    // Solid-body rotation about z about the centre of mass (within the lattice's offset).
    EXPECT_NEAR(value_as<double>(p.at("vx")[i]), -omega * y, 1e-3 * omega * radius);
    EXPECT_NEAR(value_as<double>(p.at("vy")[i]), omega * x, 1e-3 * omega * radius);
    const double h = value_as<double>(p.at("h")[i]);
    if (r < radius - 2.5 * h && std::hypot(x, y) > 2 * h) {
      const double rho = value_as<float>(p.at("rho")[i]);
      ++interior;
      rho_mean += rho;
      rho_cos += rho * std::cos(2 * phi);
    }
  }
  EXPECT_NEAR(mass, 1.0, 1e-12);
  // Masses on a uniform lattice: sum m cos(2 phi) / sum m = A <cos^2(2 phi)> = A/2.
  EXPECT_NEAR(2 * mcos / mass, 0.1, 0.005);
  EXPECT_NEAR(2 * msin / mass, 0.0, 0.005);
  // The SPH density of the interior carries the same perturbation.
  ASSERT_GT(interior, 2000);
  EXPECT_NEAR(2 * rho_cos / rho_mean, 0.1, 0.01);
}

}  // namespace
}  // namespace nubis
