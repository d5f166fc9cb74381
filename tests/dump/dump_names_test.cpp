// Dump names: the numbering rule, and the opening of each new dump by `file`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/process.h"
#include "dump/dump.h"
#include "dump_fixture.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(DumpNames, NumberingRule) {
  struct Case {
    const char* name;
    const char* next;  // nullptr: no successor
    const char* why;
  };
  const Case cases[] = {
      {"abc0041", "abc0042", ""},
      {"abc0099", "abc0100", ""},
      {"runa001", "runa002", ""},                 // a letter fourth, a digit fifth: 4 + 3
      {"plain", "plain01", ""},                   // no digits: the blank field reads as 0
      {"ab1", "ab1  01", ""},                     // 5 + 2, the prefix keeps its blanks
      {"abc12", "abc0013", ""},                   // blanks in the number field are ignored
      {"abc0001.dat", "abc0002", ""},             // characters 8 to 11 become blank
      {"abc9999", nullptr, "10000 does not fit in its 4 digits"},
      {"runa999", nullptr, "1000 does not fit in its 3 digits"},
      {"plain99", nullptr, "100 does not fit in its 2 digits"},
      {"abc12x4", nullptr, "holds a character other than a digit or a blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FText<11> name = c.name, next = "unchanged";
    std::string why;
    EXPECT_EQ(next_dump_name(name, next, &why), c.next != nullptr);
    FText<11> in_place = c.name;
    EXPECT_EQ(increment_dump_filename(in_place), c.next != nullptr);
    if (c.next) {
      EXPECT_EQ(next.view(), FText<11>(c.next).view());
      EXPECT_EQ(in_place.view(), next.view());
    } else {
      EXPECT_EQ(next.view(), FText<11>("unchanged").view());
      EXPECT_EQ(in_place.view(), FText<11>(c.name).view());
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

class DumpFile : public ::testing::Test {
 protected:
  void SetUp() override {
    release_blocks();
    set_particle_capacity(64);
    allocate_blocks();
    mpiall = Mpiall{};
    logun.iprint = kScreen;
    // One directory per test (CTest runs tests side by side), not wiped: the children of the
    // death tests run this set-up again while the test that started them still works in it.
    dir_ = std::string(NUBIS_TEST_WORKDIR) + "/dump_names_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    close_channel(11);
    ASSERT_EQ(chdir(NUBIS_TEST_WORKDIR), 0);
  }
  std::string dir_;
};

TEST_F(DumpFile, AdvancesTheNameOpensTheDumpAndPrintsTheBanner) {
  files.dumpfiles(1) = "run0041";
  actio.what = "evolution";
  testing::internal::CaptureStdout();
  file();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(files.dumpfiles(1).view(), FText<11>("run0042").view());
  EXPECT_TRUE(channel_open(11));
  EXPECT_TRUE(std::filesystem::exists("run0042"));
  const std::string minus = " " + std::string(48, '-');
  EXPECT_EQ(out, "\n\n" + minus + "\n ------------ file run0042 created --------------\n" + minus +
                     "\n\n\n");

  // A new run writes its first dump under the name it was given; other ranks append silently.
  close_channel(11);
  actio.what = "initial";
  mpiall.iproc = 1;
  { std::ofstream("run0042") << "rank 0 wrote this"; }
  testing::internal::CaptureStdout();
  file();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(files.dumpfiles(1).view(), FText<11>("run0042").view());
  records_out(11).record(std::int32_t{7});
  close_channel(11);
  EXPECT_EQ(test::read_file("run0042").substr(0, 17), "rank 0 wrote this");
}

TEST_F(DumpFile, RefusesNamesWithoutSuccessorOrThatWouldOverwriteTheDumpRead) {
  actio.what = "evolution";
  files.dumpfiles(1) = "abc9999";
  EXPECT_EXIT({ dup2(2, 1); file(); }, ::testing::ExitedWithCode(65),
              "ERROR - dump file abc9999 has no successor: the number 10000 does not fit");
  files.dumpfiles(1) = "ab/0001";
  EXPECT_EXIT({ dup2(2, 1); file(); }, ::testing::ExitedWithCode(65),
              "is not a file name of the working directory");

  // Write a dump, read it back, then try to write the next dump under the same name.
  test::fill_fixture(0, 1);
  files.dumpfiles(1) = "abc0007";
  actio.what = "initial";
  file();
  wdump_wrapper(11);
  int ierr = 0;
  open_records_in(11, "abc0007");
  rdump(11, ierr, 0);
  close_channel(11);
  EXPECT_EXIT({ dup2(2, 1); file(); }, ::testing::ExitedWithCode(65),
              "ERROR - dump file abc0007 is the dump this run read; it is not overwritten");
}

}  // namespace
}  // namespace nubis
