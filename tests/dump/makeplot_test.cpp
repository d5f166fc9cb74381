// The "makeplot" command, run as the program with its answers on standard input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sph_state.h"
#include "control/parameter_file.h"
#include "control/units.h"
#include "support/domain_helpers.h"
#include "dump_parse.h"
#include "dump/dump.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

using domaintest::contains;
using domaintest::fresh_blocks;

// The particles of the input dumps (velocities scaled by the dump number).
struct P {
  double x, y, z, vx, vy, vz, m, h;
  float rho;
  int type;
};
const P kP[] = {
    {0.6, 0.8, 0.1, 0.3, -0.4, 0.05, 0.01, 0.1, 2.0f, 0},    // gas at R = 1
    {0.0, -1.0, -0.05, 0.5, 0.1, 0.2, 0.01, 0.1, 4.0f, 0},   // gas at R = 1
    {3.0, 4.0, 0.0, 0.1, 0.2, 0.7, 0.01, 0.1, 8.0f, 0},      // gas at R = 5
    {1.0, 0.0, 0.0, 0.0, 0.6, 0.1, 0.002, 0.2, 1.0f, 11},    // solid at R = 1, two gas neighbours
    {0.0, 0.0, 0.3, 0.1, 0.1, 0.1, 0.003, 0.2, 1.0f, 12},    // solid on the axis
    {10.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.004, 0.2, 1.0f, 11},   // solid with no gas near
};
constexpr int kN = 6;
constexpr double kDtmax = 0.5;

void run_options() {
  unit();
  actio.namenext = "plotrun1";
  files.dumpfiles(1) = "dsk0001";
  varet.statevar = "intener";
  cgas.encal = "a";
  mpichar.mpitype = "d";
  ptbin.accradmode = "f";
  typef = Typef{};
  rotat = Rotat{};
  expan = Expan{};
  typef.ipres = 1;
  typef.igrav = 1;
  typef.ipdv = 1;
  typef.ishock = 1;
  typef.ibound = 0;
  tming.nstep = 1;
  tming.nfullevery = 1;
  integ.tolgas = 0.3;
  integ.tolptm = 0.25;
  integ.tolh = 1.0e-3;
  tming.tmaxwall = 100.0;
  tming.tstop = 10.0;
  stepopt.dtmax = kDtmax;
  init.dtini = 1.0e-5;
  rbnd.rmax = 20.0;
  ptmass.hacc = 0.01;
  timei.itmax = 1 << 30;
  timei.itfull = 1 << 29;
  recor.nsmalldump = 0;
}

// A parameter file and two dumps (times 1 and 2) in a fresh directory.
std::string prepare(const std::string& name) {
  const std::string dir = test::fresh_dir("makeplot_" + name);
  fresh_blocks(64);
  run_options();
  write_parameter_file(dir + "/params");
  for (int d = 1; d <= 2; ++d) {
    part.npart = kN;
    gtime.gt = d;
    for (int i = 1; i <= kN; ++i) {
      const P& p = kP[i - 1];
      const double xyzmh[5] = {p.x, p.y, p.z, p.m, p.h};
      const double v[4] = {d * p.vx, d * p.vy, d * p.vz, 1.5};
      for (int k = 1; k <= 5; ++k) part.xyzmh(k, i) = xyzmh[k - 1];
      for (int k = 1; k <= 4; ++k) part.vxyzu(k, i) = v[k - 1];
      densi.rho(i) = p.rho;
      phase.iphase(i) = static_cast<std::int8_t>(p.type);
      unique.iunique(i) = 10 + i;
      timei.isteps(i) = 1 << 20;
      sort.iorder(i) = sort.isort(i) = i;
    }
    unique.iuniquemax = 10 + kN;
    ptmass.nptmass = 0;
    inactive.nlistinactive = 0;
    open_records_out(11, dir + "/dsk000" + std::to_string(d));
    wdump_wrapper(11);
  }
  return dir;
}

// The default-real arrays of a one-block dump, by tag, and its header reals.
struct Dump {
  std::map<std::string, std::vector<double>> arrays;
  std::map<std::string, double> header;
};

Dump read_dump(const std::string& path) {
  const domaintest::ParsedDump p = domaintest::parse_dump(path);
  Dump d;
  d.header = p.header_reals;
  const domaintest::ParsedBlock& b = p.blocks.at(0);
  for (const auto& [tag, values] : b.particles)
    if (b.value_class.at(tag) == 6) d.arrays[tag] = domaintest::reals(b, tag);
  return d;
}

test::ProgramResult makeplot(const std::string& dir, const std::string& answers) {
  return test::run_nubis({"makeplot", "params"}, dir, 0, answers);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(Makeplot, AzimuthalAveragingOfASeries) {
  const std::string dir = prepare("average");
  const test::ProgramResult r = makeplot(dir, "2\n0.5\ndsk0001\ndsk0002\nplot010\na\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "ioffset  10")) << r.out;
  EXPECT_TRUE(contains(r.out, "has been created")) << r.out;
  EXPECT_TRUE(contains(r.out, "WARNING: particle 15 lies on the axis")) << r.out;
  for (int d = 1; d <= 2; ++d) {
    SCOPED_TRACE(d);
    const Dump out = read_dump(dir + "/plot01" + std::to_string(d - 1));
    EXPECT_EQ(out.header.at("gt"), d - 0.5);
    for (int j = 1; j <= kN; ++j) {
      const P& p = kP[j - 1];
      const auto at = [&](const char* tag) { return out.arrays.at(tag).at(static_cast<std::size_t>(j - 1)); };
      const double R = std::hypot(p.x, p.y);
      EXPECT_EQ(at("gas"), p.type == 0 ? 1.0 : 0.0);
      EXPECT_EQ(at("dust"), p.type == 0 ? 0.0 : 1.0);
      EXPECT_EQ(at("z"), p.z);
      EXPECT_EQ(at("vz"), d * p.vz);
      EXPECT_EQ(at("h"), p.h);
      if (R == 0) {  // left as it was
        EXPECT_EQ(at("x"), p.x);
        EXPECT_EQ(at("m"), p.m);
        EXPECT_EQ(at("vx"), d * p.vx);
        continue;
      }
      EXPECT_DOUBLE_EQ(at("x"), R);
      EXPECT_EQ(at("y"), 0.0);
      // Mass per unit length of the ring, as a surface density over the smoothing length.
      EXPECT_DOUBLE_EQ(at("m"), p.m / (6.2831853 * R) * 1.4 * p.h);
      EXPECT_DOUBLE_EQ(at("vx"), d * (p.vx * p.x + p.vy * p.y) / R);  // radial velocity
      EXPECT_EQ(at("vy"), 0.0);
    }
  }
  // The inputs are untouched.
  const Dump in = read_dump(dir + "/dsk0002");
  EXPECT_EQ(in.arrays.at("y").at(0), kP[0].y);
}

TEST(Makeplot, DustToGasRatioDoubleHAndVelocityDispersion) {
  const std::string dir = prepare("modes");
  // r: each solid's averaged mass over the mean gas density (cgs) within h in the (R, z) plane.
  test::ProgramResult r = makeplot(dir, "1\n0.0\ndsk0001\nrat001\nr\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Dump out = read_dump(dir + "/rat0001");
  unit();
  const double udens = units.umass / (units.udist * units.udist * units.udist);
  const auto averaged = [](const P& p) { return p.m / (6.2831853 * std::hypot(p.x, p.y)) * 1.4 * p.h; };
  const double mean_rho = 0.5 * (2.0 * udens + 4.0 * udens);
  const std::vector<double>& m = out.arrays.at("m");
  EXPECT_DOUBLE_EQ(m[3], averaged(kP[3]) / mean_rho);
  EXPECT_EQ(m[4], kP[4].m);                       // on the axis: left out
  EXPECT_DOUBLE_EQ(m[5], averaged(kP[5]));        // no gas within h: keeps the averaged mass
  EXPECT_DOUBLE_EQ(m[0], averaged(kP[0]));        // gas: averaged only

  // h: every smoothing length doubles, nothing else moves.
  r = makeplot(dir, "1\n0.0\ndsk0002\nhhh0005\nh\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  out = read_dump(dir + "/hhh0005");
  for (int j = 0; j < kN; ++j) {
    EXPECT_EQ(out.arrays.at("h")[static_cast<std::size_t>(j)], 2 * kP[j].h);
    EXPECT_EQ(out.arrays.at("x")[static_cast<std::size_t>(j)], kP[j].x);
  }

  // v: the vertical velocity dispersion of the particles at 0.99 < R < 1.01; no dump.
  r = makeplot(dir, "1\n0.0\ndsk0001\nvel0001\nv\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const double disp = std::sqrt((0.05 * 0.05 + 0.2 * 0.2 + 0.1 * 0.1) / 3);
  EXPECT_TRUE(contains(r.out, "Veldisp =  " + shortest_real(disp) + " 3")) << r.out;
  EXPECT_FALSE(exists(dir + "/vel0001"));
}

TEST(Makeplot, RefusesOutputsThatWouldOverwriteAnotherFile) {
  struct Case {
    const char* name;
    const char* answers;
    const char* message;
  };
  const Case cases[] = {
      {"past999", "2\n0.0\ndsk0001\ndsk0002\nplot999\na\n", "go past 999"},
      {"overwrites_input", "2\n0.0\ndsk0001\ndsk0002\ndsk0001\nh\n", "would overwrite the input dump"},
      {"not_a_number", "1\n0.0\ndsk0001\nplotab1\na\n", "are not a number"},
      {"missing_answers", "2\n0.0\ndsk0001\n", "standard input ended"},
      {"missing_input", "1\n0.0\nnone001\nplot001\na\n", "cannot open dump file"},
      {"negative_count", "-1\n0.0\ndsk0001\nplot001\na\n", "the number of dumps -1 is negative"},
      {"nan_offset", "1\nnan\ndsk0001\nplot001\na\n", "is not finite"},
      {"inf_offset", "1\n-inf\ndsk0001\nplot001\na\n", "is not finite"},
      {"blank_output", "1\n0.0\ndsk0001\n   \na\n", "the output name is blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = prepare(c.name);
    const auto before = std::filesystem::file_size(dir + "/dsk0001");
    const test::ProgramResult r = makeplot(dir, c.answers);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_EQ(std::filesystem::file_size(dir + "/dsk0001"), before);
    EXPECT_FALSE(exists(dir + "/plot999"));
  }
  // No file at all: the dialogue ends after the offset line.
  const std::string dir = prepare("nofiles");
  const test::ProgramResult r = makeplot(dir, "0\n0.0\nplot001\na\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "ioffset  1")) << r.out;
  EXPECT_FALSE(contains(r.out, "ifilenum")) << r.out;
}

// Every process refuses, and the refusal reaches the screen before any of them ends.
TEST(Makeplot, RefusesSeveralProcessesWithItsMessageEveryTime) {
  const std::string dir = prepare("two_processes");
  for (int attempt = 0; attempt < 5; ++attempt) {
    const test::ProgramResult r =
        test::run_nubis({"makeplot", "params"}, dir, 2, "1\n0.0\ndsk0001\nplot001\na\n");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "ERROR - makeplot runs on one process; numproc = 2")) << r.out << r.err;
  }
}

}  // namespace
}  // namespace nubis
