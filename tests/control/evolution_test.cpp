// The "evolution" time loop as a user runs it, with a stand-in for the integrator: dumps and their
// cadence, the parameter file, the stop tests, the control files and the report text on one and
// on four processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "dump/dump_parse.h"
#include "support/run_program.h"

namespace nubis {
namespace {

namespace fs = std::filesystem;

// A fresh directory holding the start dump "run0000" and the parameter file "RUN" of the stand-in
// (run name run1, dumps every 2 full steps, every 2nd dump full, dtmax 0.1, tstop 0.55).
std::string start_run(const std::string& name) {
  setenv("SPH_HOME", NUBIS_SOURCE_DIR "/", 1);  // the sightline table of the source tree
  const std::string dir = test::fresh_dir(name);
  const auto r = test::run_program({EVOLUTION_DOUBLE, "start", dir}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return dir;
}

test::ProgramResult evolve(const std::string& dir, int np) {
  return test::run_program({NUBIS_MPIEXEC, "--oversubscribe", "-np", std::to_string(np), EVOLUTION_DOUBLE,
                            "evolution", "RUN"},
                           dir);
}

// Replaces the value of the parameter-file record with the given label.
void set_parameter(const std::string& dir, const std::string& label, const std::string& value) {
  std::istringstream in(test::read_file(dir + "/RUN"));
  std::string text, l;
  int found = 0;
  while (std::getline(in, l)) {
    const auto at = l.find(label);
    if (at != std::string::npos) {
      l = value + "  " + label;
      ++found;
    }
    text += l + "\n";
  }
  EXPECT_EQ(found, 1) << label;
  std::ofstream(dir + "/RUN") << text;
}

// "FT" for a full dump, "ST" for a small one.
std::string dump_kind(const std::string& path) {
  RecordReader in(path);
  in.skip();
  in.next();
  return in.get_text(2);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// The report without what depends on the clock, the build and the number of processes and
// threads: dates and wall times, the counts of processes and threads, the per-process columns of
// the step distribution, the load balance's moves and the slot count (removed slots included,
// which the moves leave behind).
std::string comparable(const std::string& report) {
  static const std::regex dated("(Current version|Built  |Started on|ended on|cpu time used|Running with|^ MOVE)");
  static const std::regex slots("^Timestep distribution +[0-9]+");
  static const std::regex timing("^( [ A-Za-z0-9-]+ +time: |  TRE [ a-z0-9-]+ time: | time used  : ).*");
  static const std::regex row("^([ 0-9]{2} +\\d\\.\\d{4}E[-+]\\d\\d [ 0-9]{10}) [ 0-9]{10} [ 0-9]{10}( [ 0-9]{10})$");
  std::string out;
  for (const std::string& l : lines_of(report)) {
    if (std::regex_search(l, dated)) continue;
    std::string m = std::regex_replace(l, timing, "$1");
    m = std::regex_replace(m, row, "$1 local local$2");
    m = std::regex_replace(m, slots, "Timestep distribution slots");
    out += m + "\n";
  }
  return out;
}

// The rows of the step distributions of a report: bin -> {all, local gas, local non-gas, column}.
std::vector<std::vector<int>> distribution_rows(const std::string& report) {
  static const std::regex row("^([ 0-9]{2}) +\\d\\.\\d{4}E[-+]\\d\\d ([ 0-9]{10}) ([ 0-9]{10}) ([ 0-9]{10}) ([ 0-9]{10})$");
  std::vector<std::vector<int>> rows;
  std::smatch m;
  for (const std::string& l : lines_of(report))
    if (std::regex_match(l, m, row)) rows.push_back({std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])});
  return rows;
}

// The run of the start files to its end: six full steps of 0.1, the first time past tstop = 0.55
// being 0.6; dumps of np blocks with the 64 particles after full steps 2, 4 and 6, small, full,
// small, and none after the stop; the parameter file last rewritten after the full dump, with the
// next run's name and that dump; " stopped" in "notify".
void expect_run_to_its_end(const std::string& dir, int np) {
  const char* kinds[] = {"ST", "FT", "ST"};
  for (int k = 1; k <= 3; ++k) {
    const std::string name = dir + "/run000" + std::to_string(k);
    ASSERT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(dump_kind(name), kinds[k - 1]) << name;
    const domaintest::ParsedDump d = domaintest::parse_dump(name);
    EXPECT_EQ(d.nblocks, np);
    EXPECT_NEAR(d.header_reals.at("gt"), 0.2 * k, 1e-12);
    int live = 0;
    for (const auto& b : d.blocks)
      for (const std::string& v : b.particles.at("iphase")) live += v[0] >= 0;
    EXPECT_EQ(live, 64);
  }
  EXPECT_FALSE(fs::exists(dir + "/run0004"));
  const auto param = lines_of(test::read_file(dir + "/RUN"));
  ASSERT_GT(param.size(), 2u);
  EXPECT_EQ(param[0], "run2                ");
  EXPECT_EQ(param[1], "run0002");
  EXPECT_EQ(test::read_file(dir + "/notify"), " stopped\n");
  const std::string report = test::read_file(dir + "/run1");
  EXPECT_NE(report.find(" SPH run run1                 ended on : "), std::string::npos);
  EXPECT_NE(report.find(" ------> C Y C L E   N O  :    3/ 1  W R I T T E N   O N   D I S K <------"),
            std::string::npos);
  EXPECT_NE(report.find(" ------> C Y C L E   N O  :    2/ 2 <------"), std::string::npos);
}

TEST(Evolution, RunsToTheStopTimeWithDumpsAndTheParameterFileOnOneAndFourProcesses) {
  std::string report1;
  for (int np : {1, 4}) {
    SCOPED_TRACE("processes: " + std::to_string(np));
    const std::string dir = start_run("np" + std::to_string(np));
    const auto r = evolve(dir, np);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_run_to_its_end(dir, np);
    const std::string report = test::read_file(dir + "/run1");

    // The per-process columns: every live particle of every process counted once.
    auto rows = distribution_rows(report);
    ASSERT_EQ(rows.size(), 6u * 30u);
    for (int p = 1; p < np; ++p) {
      const auto own = lines_of(test::read_file(dir + "/rank00" + std::to_string(p) + ".out"));
      static const std::regex short_row("^([ 0-9]{2}) +\\d\\.\\d{4}E[-+]\\d\\d([ 0-9]{10})$");
      std::smatch m;
      int k = 0;
      for (const std::string& l : own)
        if (std::regex_match(l, m, short_row)) rows[k++][1] += std::stoi(m[2]);
      EXPECT_EQ(k, 6 * 30);
    }
    for (const auto& row : rows) EXPECT_EQ(row[0], row[1] + row[2]);

    if (np == 1)
      report1 = comparable(report);
    else
      EXPECT_EQ(comparable(report), report1);
  }
  std::ifstream golden(std::string(NUBIS_SOURCE_DIR) + "/tests/control/golden/evolution_report.txt");
  std::stringstream g;
  g << golden.rdbuf();
  EXPECT_EQ(report1, g.str());
}

TEST(Evolution, AWallTimeBudgetShorterThanAFullStepEndsTheRunAfterTheFirst) {
  const std::string dir = start_run("wall");
  // 0.6 seconds: less than the one second the test keeps in hand for the next full step.
  set_parameter(dir, "Max Time (min) (Status Written)", "   1.00000E-02");
  const auto r = evolve(dir, 2);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string report = test::read_file(dir + "/run1");
  EXPECT_NE(report.find("TIME  :    1.00000E-01"), std::string::npos) << report;
  EXPECT_EQ(report.find("TIME  :    2.00000E-01"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/run0001"));  // a stop between two dump steps writes no dump
  EXPECT_EQ(test::read_file(dir + "/notify"), " stopped\n");
}

TEST(Evolution, ARestartFromTheLastFullDumpContinuesItsTimeWithoutANewSeed) {
  const std::string dir = start_run("restart");
  ASSERT_EQ(evolve(dir, 1).exit_code, 0);
  // The rewritten parameter file names run2 and the full dump at time 0.4.
  const auto r = evolve(dir, 1);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string report = test::read_file(dir + "/run2");
  EXPECT_NE(report.find(" Name of input file : run0002"), std::string::npos) << report;
  EXPECT_EQ(report.find("Random seed"), std::string::npos);
  EXPECT_NE(report.find("TIME  :    5.00000E-01"), std::string::npos);
  EXPECT_NE(report.find("TIME  :    6.00000E-01"), std::string::npos);
  EXPECT_EQ(report.find("TIME  :    1.00000E-01"), std::string::npos);
  EXPECT_NE(report.find(" SPH run run2                 ended on : "), std::string::npos);
}

TEST(Evolution, TheProgramIntegratesTheSameRunToItsEnd) {
  // The program itself, with the step driver and the derivative pass, on the same start.
  const std::string dir = start_run("integrated");
  const auto r = test::run_nubis({"evolution", "RUN"}, dir, 1);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_run_to_its_end(dir, 1);
  const std::string report = test::read_file(dir + "/run1");
  EXPECT_NE(report.find("Integrator: Leap-Frog"), std::string::npos);
  EXPECT_NE(report.find("Dynamic time =  6.0000000000E-01"), std::string::npos) << report;
}

TEST(Evolution, AStopMessageEndsTheRunAfterTheNextFullStepWithoutAnExtraDump) {
  const std::string dir = start_run("stop");
  std::ofstream(dir + "/message") << "at 0.15\nstop\n";
  const auto r = evolve(dir, 2);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Waiting at time 0.1; at 0.2 the stop is read and the file deleted.
  EXPECT_NE(r.out.find(" message  1 read. waiting to process."), std::string::npos);
  EXPECT_NE(r.out.find(" message  2 read. please wait for stop."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/message"));
  EXPECT_TRUE(fs::exists(dir + "/run0001"));  // the regular dump after full step 2
  EXPECT_FALSE(fs::exists(dir + "/run0002"));
  EXPECT_EQ(test::read_file(dir + "/notify"), " stopped\n");
  EXPECT_NE(test::read_file(dir + "/run1").find("TIME  :    2.00000E-01"), std::string::npos);
}

TEST(Evolution, ASynctMessageHalvesTheSynchronisationStep) {
  const std::string dir = start_run("synct");
  set_parameter(dir, "Binary Dump Every N Max Time Steps", "   1");
  set_parameter(dir, "Full Binary Dump Every N Binary Dumps", "   1");
  set_parameter(dir, "Max Dynamic Time", "   1.75000E-01");
  std::ofstream(dir + "/message") << "synct -1\n";
  const auto r = evolve(dir, 1);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" message  1 read. synct changed by :  -1"), std::string::npos) << r.out;
  // Full steps of 0.1, then 0.05: times 0.1, 0.15, 0.2.
  const double times[] = {0.1, 0.15, 0.2};
  for (int k = 1; k <= 3; ++k) {
    const auto d = domaintest::parse_dump(dir + "/run000" + std::to_string(k));
    EXPECT_NEAR(d.header_reals.at("gt"), times[k - 1], 1e-15);
    EXPECT_DOUBLE_EQ(d.header_reals.at("dtmax"), 0.05);
  }
  EXPECT_FALSE(fs::exists(dir + "/run0004"));
  EXPECT_TRUE(has_line(test::read_file(dir + "/RUN"), "   5.0000000E-02  Max Timestep"));
}

}  // namespace
}  // namespace nubis
