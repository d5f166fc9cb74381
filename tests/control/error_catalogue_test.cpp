/*
 * Calls error() for each entry of a table of routine tags and numbers, and checks the report text,
 * the way the call ends and what catalogue_action() answers for the same pair. call_catalogue()
 * sends the report to a file, which the test reads back and compares line by line. Entries that
 * abort or end the run take their process down, so they run in a death test's child, and the file
 * carries their report back to the parent. Tag and number together name both directory and test,
 * so a pair may appear only once.
 */
#include "control/error_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

struct Case {
  const char* tag;
  int number;
  std::vector<std::string> lines;  // after the heading
  CatalogueAction action;
};

// Expected for the tag nosuch and for numbers a known tag has no message for, such as integ 6 or
// step 4. These entries all expect Abort, even where the tag's other numbers end the run.
const std::string kUnknown = " ERROR: Unknown error.";

// The action belongs to the pair, not to the tag: rdump_w ends the run for 3 but aborts for 1, 4
// and 5. Numbers in the dimensions message are right-aligned, so 5 and 9000000 pin both the
// padding and the full width of seven digits. naybor 3 has no lines, so its report must be the
// heading alone.
const Case kCases[] = {
    {"place", 3, {" EOF on disk, check record number !"}, CatalogueAction::Abort},
    {"wdump", 7, {" error number :    7"}, CatalogueAction::Abort},
    {"integ", 1, {" time step is smaller than 1e-10, check data!"}, CatalogueAction::Abort},
    {"integ", 4, {" tolerance was increased temporarily, too many rejections were counted"},
     CatalogueAction::Return},
    {"integ", 5, {" tolerance was increased temporarily, integration was no longer converging"},
     CatalogueAction::Return},
    {"integ", 6, {kUnknown}, CatalogueAction::Abort},
    {"trans", 0, {" not so many dumps on input file !"}, CatalogueAction::Abort},
    {"addump", 2, {" smoothing length of both object not equal !"}, CatalogueAction::Abort},
    {"mtree", 7, {" maximum number of nodes overflow ! 7"}, CatalogueAction::Abort},
    {"naybor", 2, {" map tables too short !"}, CatalogueAction::Abort},
    {"naybor", 3, {}, CatalogueAction::Abort},
    {"indexx", 1, {" nstack must be made larger !"}, CatalogueAction::Abort},
    {"prout", 1, {" error in writing dump on output file !"}, CatalogueAction::EndRun},
    {"chekopt", 4,
     {" incompatible options defined in input !", " adiabatic eos must have shock and work contributions"},
     CatalogueAction::Abort},
    {"chekopt", 7,
     {" incompatible options defined in input !", " using real resistivity from function (iresist=2)",
      " but multiplying factor etamhd is <= 0, usually should be 1.0",
      " (to use etamhd = 0.0, select iresist=1) "},
     CatalogueAction::Abort},
    {"chekopt", 9, {" incompatible options defined in input !"}, CatalogueAction::Abort},
    {"density", 12, {" dimension for neighbor list too short, iover=      12"}, CatalogueAction::EndRun},
    {"ghostp2", 9000000,
     {" number of particles+ghosts exceeds dimensions!", " dimensions needed at least : 9000000"},
     CatalogueAction::EndRun},
    {"ghos100", 5,
     {" number of particles+ghosts exceeds dimensions!", " dimensions needed at least :       5"},
     CatalogueAction::EndRun},
    {"rdump_w", 3,
     {" number of particles+ghosts exceeds dimensions!", " dimensions needed at least :       3"},
     CatalogueAction::EndRun},
    {"rdump_w", 1, {" incompatible units between code and binary file", "    Units: udist"},
     CatalogueAction::Abort},
    {"rdump_w", 4, {" incompatible units between code and binary file", "    Units: umagfd"},
     CatalogueAction::Abort},
    {"rdump_w", 5, {" incompatible units between code and binary file"}, CatalogueAction::Abort},
    {"treef", 1, {" Called treef non-existant particle!!"}, CatalogueAction::EndRun},
    {"treef", 2, {" Called treef for point mass!!"}, CatalogueAction::EndRun},
    {"treef", 9, {" number of neighbours exceeds dimensions"}, CatalogueAction::EndRun},
    {"insul", 1, {" number of neighbours exceeds dimensions"}, CatalogueAction::EndRun},
    {"insul", 2, {" Code compiled with insulate_TREE rather than insulate_GRAPE"}, CatalogueAction::Abort},
    {"insul", 3, {" Code compiled with insulate_GRAPE rather than insulate_TREE"}, CatalogueAction::Abort},
    {"insul", 4, {kUnknown}, CatalogueAction::Abort},
    {"accrete", 1, {" accretion error"}, CatalogueAction::EndRun},
    {"accrete", 2, {" number of point mass neighbours exceeds dimensions"}, CatalogueAction::EndRun},
    {"accrete", 3, {" Number of point masses exceeds dimensions"}, CatalogueAction::EndRun},
    {"accrete", 4, {kUnknown}, CatalogueAction::Abort},
    {"gforspt", 0, {" number of point mass neighbours exceeds dimensions"}, CatalogueAction::EndRun},
    {"step", 1, {" insufficient gas particles remaining    0"}, CatalogueAction::EndRun},
    {"step", 2, {" Infinite loop to set h for reassigned particle"}, CatalogueAction::EndRun},
    {"step", 3, {" Total number of particles > idim"}, CatalogueAction::EndRun},
    {"step", 4, {kUnknown}, CatalogueAction::Abort},
    {"eospg", 1, {" equation of state not defined"}, CatalogueAction::EndRun},
    {"header", 1, {"Outer Accretion radius not defined"}, CatalogueAction::EndRun},
    {"header", 2, {"Inner Accretion radius not defined"}, CatalogueAction::EndRun},
    {"preset", 2, {" Point Masses without initialptm set"}, CatalogueAction::EndRun},
    {"preset", 5001, {kUnknown}, CatalogueAction::Abort},
    {"mesop", 1, {" Attempt to increase synchron time beyond range  1"}, CatalogueAction::Return},
    {"mesop", 2, {" Attempt to increase synchron time beyond range  2"}, CatalogueAction::EndRun},
    {"derivi", 1, {" GRAPE flag igrape not defined"}, CatalogueAction::Abort},
    {"nosuch", 1, {kUnknown}, CatalogueAction::Abort},
};

// Blank lines are kept, because the banner check looks for one. A final newline adds no empty
// entry: "a\n\nb\n" gives a, an empty line and b. Text without a final newline still yields its
// last piece.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t end = s.find('\n', start);
    out.push_back(s.substr(start, end - start));
    // Without this break, npos + 1 would wrap to 0 and the loop would start over for ever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Runs error(tag, number) with the report channel on a file; returns the file's lines.
void call_catalogue(const Case& c, const std::string& path) {
  open_text_out(77, path);
  logun.iprint = 77;
  // For Abort and EndRun entries this call does not return, so the closing and the reset to 6
  // below are reached only by Return entries, which share their process with later tests.
  error(c.tag, c.number);
  close_channel(77);
  logun.iprint = 6;
}

// One test per entry, so that each death test re-runs nothing but its own case.
class ErrorCatalogue : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorCatalogue, PrintsItsLinesAndTakesItsAction) {
  const Case& c = GetParam();
  EXPECT_EQ(catalogue_action(c.tag, c.number), c.action);
  const std::string path =
      test::fresh_dir(std::string("catalogue_") + c.tag + "_" + std::to_string(c.number)) + "/out";
  if (c.action == CatalogueAction::Return) {
    call_catalogue(c, path);
  } else {
    // Every failure, also an orderly end of the run, leaves with a failure status.
    EXPECT_EXIT(call_catalogue(c, path), ::testing::ExitedWithCode(kAbortCode), "");
  }
  const std::vector<std::string> got = split_lines(test::read_file(path));
  // Stops the test on a short report, since the comparisons below index up to the entry's last
  // line.
  ASSERT_GE(got.size(), 1u + c.lines.size());
  // The heading shows the tag in a field of seven: step is filled up with three blanks, while
  // chekopt already fills it.
  const std::string tag7 = std::string(c.tag) + "       ";
  EXPECT_EQ(got[0], " ERROR DETECTED IN ROUTINE : " + tag7.substr(0, 7));
  for (std::size_t k = 0; k < c.lines.size(); ++k) EXPECT_EQ(got[1 + k], c.lines[k]);
  // An orderly end prints the end banner after the entry's lines; nothing else does.
  const bool banner = got.size() > 1 + c.lines.size();
  // step 1 has one line, so its report must run past two lines; integ 1 also has one, but must
  // stop at exactly two.
  EXPECT_EQ(banner, c.action == CatalogueAction::EndRun);
  if (banner) {
    EXPECT_EQ(got[1 + c.lines.size()], "");
    EXPECT_NE(got.back().find(" cpu time used for this run :"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, ErrorCatalogue, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // which limits the tags the table can hold.
                           return std::string(info.param.tag) + "_" + std::to_string(info.param.number);
                         });

}  // namespace
}  // namespace nubis
