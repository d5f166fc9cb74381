// Dumps on several MPI processes, through the round-trip program under mpirun: damaged or
// unsuitable dumps stop every process with one message, the bisection layout joins two blocks per
// process at time 0, and small dumps leave the masses out only when all processes agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "dump_builder.h"
#include "support/run_program.h"

namespace nubis {
namespace {

test::ProgramResult run(int np, const std::vector<std::string>& words) {
  std::vector<std::string> args = {NUBIS_MPIEXEC, "--oversubscribe", "-np", std::to_string(np),
                                   DUMP_ROUNDTRIP};
  args.insert(args.end(), words.begin(), words.end());
  return test::run_program(args, NUBIS_TEST_WORKDIR);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Lines of standard output that report a failure.
int failure_lines(const std::string& out) {
  int n = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.find("ERROR") != std::string::npos || line.find("END OF FILE") != std::string::npos ||
        line.find("different number of MPI") != std::string::npos ||
        line.find("be careful") != std::string::npos)
      ++n;
    start = end + 1;
  }
  return n;
}

class DumpMpi : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_dir(std::string("dump_mpi_") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Writes the fixture as dump `name` from np processes.
  void write(int np, const std::string& name, const std::string& variant = "") {
    std::vector<std::string> words = {"write", dir_, name};
    if (!variant.empty()) words.push_back(variant);
    const test::ProgramResult r = run(np, words);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  std::string dir_;
};

TEST_F(DumpMpi, DamagedOrUnsuitableDumpsStopEveryProcessWithOneMessage) {
  write(4, "full0001");
  write(4, "smal0001", "small");
  write(3, "thre0001");
  const std::string full = test::read_file(dir_ + "/full0001");
  ASSERT_GT(full.size(), 10000u);
  {
    // Cut inside the last block: only the last process reads that far.
    std::ofstream(dir_ + "/trun0001", std::ios::binary) << full.substr(0, full.size() - 1000);
    // One tag changed in the last block.
    std::string t = full;
    const std::size_t at = t.rfind("vz              ");
    t.replace(at, 16, "vy              ");
    std::ofstream(dir_ + "/tagc0001", std::ios::binary) << t;
  }
  struct Case {
    int np;
    std::string name, mode, message;
    int lines;
  };
  const Case cases[] = {
      {4, "trun0001", "", "END OF FILE REACHED IN RDUMP: trun0001: file ends inside record", 1},
      {4, "tagc0001", "", "ERROR in rdump: read tag \"vy\" but expected \"vz\"", 1},
      {4, "smal0001", "", "smal0001 is a small dump (identifier \"ST\"); a restart or a dump tool "
                          "needs a full dump", 1},
      {2, "thre0001", "", "Cannot start up job with different number of MPI processes", 2},
      {2, "full0001", "b", "You are not allowed to restart a job with a different number of MPI "
                           "processes.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"read", dir_, c.name};
    if (!c.mode.empty()) words.push_back(c.mode);
    const test::ProgramResult r = run(c.np, words);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(count(r.out, c.message), 1) << r.out;
    EXPECT_EQ(failure_lines(r.out), c.lines) << r.out;
    EXPECT_EQ(count(r.out, "OK read"), 0);
    EXPECT_EQ(count(r.out, "FINISHED READ"), 0) << "a process went on with a half-read state";
  }
}

// Only channel 11 names its file to the other processes: a dump on another channel from several
// processes would scatter its blocks over two files, so it stops before writing any block.
TEST_F(DumpMpi, ADumpOnAnotherChannelIsRefusedOnSeveralProcesses) {
  const test::ProgramResult r = run(2, {"write7", dir_, "chan0001"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(count(r.out, "is written by one process only"), 1) << r.out;
  EXPECT_EQ(count(r.out, "OK write7"), 0);
}

// Four blocks at time 0 read by two processes of the bisection layout: each takes its own block
// and the one two further on, with the sink and dead-slot entries of the second shifted.
TEST_F(DumpMpi, BisectionLayoutJoinsTwoBlocksAtTimeZero) {
  write(4, "tzer0001", "t0");
  const test::ProgramResult r = run(2, {"read", dir_, "tzer0001", "b"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(count(r.out, "OK read"), 1);
  EXPECT_EQ(count(r.out, "MISMATCH"), 0) << r.out;
}

// The group-1 counts of each block of a small dump and its "pmassinitial".
void small_dump_masses(const std::string& path, std::vector<int>& C, double& pmassinitial) {
  const test::RecordFile f = test::read_record_file(path);
  pmassinitial = test::value_at<double>(f.records[13], 22);
  const int nblocks = test::value_at<std::int32_t>(f.records[18], 0) / 3;
  std::size_t r = 19;
  C.clear();
  for (int b = 0; b < nblocks; ++b) {
    int narrays = 0;
    for (int g = 0; g < 3; ++g) {
      const std::string counts = f.records[r + g].substr(8);
      if (g == 0) C.push_back(test::value_at<std::int32_t>(counts, 5));
      for (int c = 0; c < 8; ++c) narrays += test::value_at<std::int32_t>(counts, c);
    }
    r += 3 + 2 * narrays;
  }
  EXPECT_EQ(r, f.records.size());
}

// Masses are left out of a small dump only when every process's gas shares one and the same
// mass; a process whose gas has its own single mass keeps them in. The header carries the
// shared mass even when rank 0 holds no gas.
TEST_F(DumpMpi, SmallDumpMassesAreLeftOutOnlyWhenAllProcessesAgree) {
  struct Case {
    const char* variant;
    int C;
    double pmassinitial;
  };
  for (const Case& c : {Case{"small-uniform", 3, 0.5}, Case{"small-rankmass", 4, 0.0},
                        Case{"small", 4, 0.0}, Case{"small-gasless0", 3, 0.5}}) {
    SCOPED_TRACE(c.variant);
    write(4, "mass0001", c.variant);
    std::vector<int> C;
    double pm = -1;
    small_dump_masses(dir_ + "/mass0001", C, pm);
    EXPECT_EQ(C, std::vector<int>(4, c.C));
    EXPECT_EQ(pm, c.pmassinitial);
  }
}

}  // namespace
}  // namespace nubis
