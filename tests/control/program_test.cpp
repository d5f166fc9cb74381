// The program run as a user runs it: command words, exit status and report channels.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/process.h"
#include "control/clock.h"
#include "control/program.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(CommandWords, AreMatchedOnTheirLeadingCharacters) {
  struct Case {
    const char* word;
    const char* command;  // nullptr: unknown
  };
  // Characters after a command's name are ignored, but case counts. "planet " includes a blank as
  // its seventh character, so the padded word "planet" matches and "planets" does not.
  const Case cases[] = {
      {"initial", "initial"},     {"initialise", "initial"},  {"evolution", "evolution"},
      {"evolutionary", "evolution"}, {"Evolution", nullptr},  {"planet", "planet "},
      {"planets", nullptr},       {"reduce", "reduce"},       {"extract", "extract"},
      {"makedust", "makedust"},   {"makeplot", "makeplot"},   {"makeplots", "makeplot"},
      {"make", nullptr},          {"", nullptr},
  };
  for (const Case& c : cases) {
    // The result is null for an unknown word, so the name is read below only after a test.
    const CommandChoice* got = choose_command(FText<11>(c.word));
    if (!c.command)
      EXPECT_EQ(got, nullptr) << c.word;
    else
      EXPECT_STREQ(got ? got->name : "(none)", c.command) << c.word;
  }
}

TEST(Program, UnknownCommandIsRefusedWithAFailureStatus) {
  const std::string dir = test::fresh_dir("unknown_cmd");
  // The word is padded to 11 characters in the report: "planets" and four blanks, then the
  // argument.
  auto r = test::run_nubis({"planets", "x"}, dir);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find(" Job: planets    x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n Unknown command\n"), std::string::npos) << r.out;

  // The same refusal must hold with two ranks, where the exit status comes from a parallel run.
  r = test::run_nubis({"Evolution", "x"}, dir, 2);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find(" Unknown command"), std::string::npos) << r.out;
}

TEST(Program, LongerWordsAreDispatchedToTheCommandTheyBeginWith) {
  // No parameter file x is provided, so both commands stop early, and the file named in the error
  // tells which command was chosen.
  const std::string dir = test::fresh_dir("long_words");
  auto r = test::run_nubis({"evolutionary", "x"}, dir);
  EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cannot open parameter file x"), std::string::npos) << r.out;
  r = test::run_nubis({"initialise", "x"}, dir);
  EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("setup.txt"), std::string::npos) << r.out;
}

TEST(Program, EachRankReportsOnItsOwnChannel) {
  const std::string dir = test::fresh_dir("rank_channels");
  const auto r = test::run_nubis({"planet", "x"}, dir, 3);
  EXPECT_NE(r.exit_code, 0);
  const std::string line = " The command \"planet\" is not built yet in this version.\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  // The rank files are compared whole, so any further output there fails the test, while the
  // shared output is only searched for the line. Rank 0 reports to that output and must not create
  // a file.
  for (const char* f : {"/rank001.out", "/rank002.out"}) EXPECT_EQ(test::read_file(dir + f), line) << f;
  EXPECT_FALSE(std::filesystem::exists(dir + "/rank000.out"));
}

TEST(Clock, WallClockIsMonotonicAndTheCalendarIsPlausible) {
  int d, m, y;
  getdat(d, m, y);
  EXPECT_GE(y, 2024);
  EXPECT_TRUE(m >= 1 && m <= 12);
  EXPECT_TRUE(d >= 1 && d <= 31);
  EXPECT_EQ(ibmcom.iyear0 > 0, true);
  const double t1 = getused();
  const double t2 = getused();
  EXPECT_GE(t1, 0.0);
  // Equality is allowed because two calls may fall within one clock tick.
  EXPECT_GE(t2, t1);
  int ih, im, is;
  double hours;
  getime(ih, im, is, hours);
  // The time as a decimal number of hours: 13:30:00 gives 13.5.
  EXPECT_NEAR(hours, ih + im / 60.0 + is / 3600.0, 1e-12);
  // Starts nonzero so that the check proves statfile() has set it.
  int istat = 5;
  statfile("anything", istat);
  EXPECT_EQ(istat, 0);
}

}  // namespace
}  // namespace nubis
