/*
 * Exercises the option checks and the short option file through the global option blocks, which
 * serve as both input and output. The first two tests set the blocks by hand and look at the
 * verdict, once as a code and once as the end of the run. The other two write small files with
 * subset() or literal text, read them, and compare the blocks or the error message. Runs that must
 * abort happen in the child process of a death test, so their changes to the blocks do not reach
 * the parent.
 */
#include "control/option_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/exit.h"
#include "common/options.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(Chekopt, EnergyOptionsAgainstTheEquationOfState) {
  struct Case {
    const char* encal;
    int ipdv, ishock;
    double damp;
    int failure;  // 0: the options agree
  };
  // Columns are encal, ipdv, ishock, damp and the expected code. A damp of 1e-20 is enough for
  // code 2 when ipdv and ishock are 1, while 0.5 passes with ipdv 2, so the size of damp does not
  // decide the outcome here.
  const std::vector<Case> cases = {
      {"a", 1, 1, 0.0, 0},   {"a", 1, 0, 0.0, 4},     {"c", 0, 1, 0.0, 4},  {"r", 2, 1, 0.0, 0},
      {"i", 2, 0, 0.0, 0},   {"i", 0, 1, 0.0, 3},     {"i", 1, 0, 0.0, 3},  {"p", 0, 0, 0.0, 0},
      {"v", 0, 1, 0.0, 5},   {"x", 1, 0, 0.0, 5},     {"t", 1, 1, 0.0, 0},  {"m", 0, 0, 0.0, 0},
      {"a", 1, 1, 1e-20, 2}, {"i", 1, 1, 1e-20, 2},   {"a", 2, 1, 0.5, 0},
  };
  for (const Case& c : cases) {
    cgas.encal = c.encal;
    typef.ipdv = c.ipdv;
    typef.ishock = c.ishock;
    dissi.damp = c.damp;
    EXPECT_EQ(chekopt_failure(), c.failure) << c.encal << " ipdv " << c.ipdv << " ishock " << c.ishock
                                            << " damp " << c.damp;
  }
}

TEST(Chekopt, ConflictEndsTheRunThroughTheCatalogue) {
  auto conflict = [] {
    std::fflush(stdout);
    // EXPECT_EXIT matches standard error, so standard output is sent there; the flush before it
    // keeps text already buffered from landing in the matched output.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    cgas.encal = "a";
    typef.ipdv = 1;
    typef.ishock = 0;
    dissi.damp = 0;
    chekopt();
  };
  EXPECT_EXIT(conflict(), ::testing::ExitedWithCode(kAbortCode),
              "ERROR DETECTED IN ROUTINE : chekopt\n incompatible options defined in input !\n"
              " adiabatic eos must have shock and work contributions");
  cgas.encal = "a";
  typef.ipdv = typef.ishock = 1;
  dissi.damp = 0;
  chekopt();  // returns
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

const char* const kSubset =
    "1  pressure\n"
    "6, 0.1, 2.0  viscosity\n"
    "2 1.5 -1 0.25  magnetic\n"
    "%d  coriolis\n"
    "1  shock\n"
    "1  pdv\n"
    "0.0  damping\n"
    "5  external force\n"
    "%d  expansion\n"
    "0  nstep\n"
    "-2  nfullevery\n"
    "3  nptdump\n"
    "0.3 0.25 1.0d-3  tolerances\n"
    "17  dump counter\n"
    "600.0  wall minutes\n"
    "12.5  tstop\n"
    "0.0125  dtmax\n"
    "1e-5  dtini\n";

// Fills the two switches, records 4 and 9 of the 18 fixed ones. The tail must supply the speeds as
// records 19 and 20 when the switches are on; subset(1, 0) without a tail leaves record 19
// unfilled.
std::string subset(int ifcor, int iexpan, const std::string& tail = "") {
  char buf[1024];
  std::snprintf(buf, sizeof buf, kSubset, ifcor, iexpan);
  return buf + tail;
}

TEST(OptionSubset, ValuesInCodeUnitsAsRead) {
  const std::string dir = test::fresh_dir("inspho");
  write_text(dir + "/inspho", subset(1, 1, "0.75  omega\n0.04  vexpan\n"));
  // A marker value: the file gives 0.1 and 2.0 for the viscosity, and these two must still be -7
  // afterwards.
  numpa.alphamin = numpa.alphamax = -7.0;
  typef.igrav = 1;
  typef.ibound = 8;
  read_option_subset(dir + "/inspho");
  EXPECT_EQ(typef.ipres, 1);
  EXPECT_EQ(typef.ivisc, 6);
  EXPECT_EQ(numpa.alphavisc, 0.1);
  EXPECT_EQ(numpa.betavisc, 2.0);
  EXPECT_EQ(divbcontrol.ndivbsub, 2);
  EXPECT_EQ(divbcontrol.divbover, 1.5);
  EXPECT_EQ(typef.iresist, -1);
  EXPECT_EQ(dissi.etamhd, 0.25);
  EXPECT_EQ(typef.iexf, 5);
  // Nothing is adjusted or converted.
  EXPECT_EQ(tming.nstep, 0);
  EXPECT_EQ(tming.nfullevery, -2);
  EXPECT_EQ(ptdump.nptdump, 3);
  EXPECT_EQ(integ.tolh, 1.0e-3);
  EXPECT_EQ(recor.nbindump, 17);
  EXPECT_EQ(tming.tmaxwall, 600.0);
  EXPECT_EQ(stepopt.dtmax, 0.0125);
  EXPECT_EQ(init.dtini, 1e-5);
  EXPECT_EQ(rotat.omega, 0.75);
  EXPECT_EQ(expan.vexpan, 0.04);
  EXPECT_EQ(numpa.alphamin, -7.0);
  EXPECT_EQ(numpa.alphamax, -7.0);
  // Not in the file.
  EXPECT_EQ(typef.igrav, 1);
  EXPECT_EQ(typef.ibound, 8);

  // With both switches off the file ends after record 18 and the two speeds are 0.
  write_text(dir + "/inspho", subset(0, 0));
  // The blocks still hold 0.75 and 0.04 from the first read, so zeros now show a reset.
  read_option_subset(dir + "/inspho");
  EXPECT_EQ(rotat.omega, 0.0);
  EXPECT_EQ(expan.vexpan, 0.0);
}

TEST(OptionSubset, BadInputNamesTheRecord) {
  const std::string dir = test::fresh_dir("inspho_bad");
  auto read = [&](const std::string& text) {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    write_text(dir + "/inspho", text);
    read_option_subset(dir + "/inspho");
  };
  EXPECT_EXIT(read(subset(1, 0)), ::testing::ExitedWithCode(kAbortCode),
              "ERROR - option file .*/inspho, record 19 \\(omega\\): the file ends before this record");
  EXPECT_EXIT(read("1\n6 0.1\n"), ::testing::ExitedWithCode(kAbortCode),
              "record 2 \\(ivisc, alphavisc, betavisc\\): line 2 \"6 0.1\" holds too few values");
  EXPECT_EXIT(read("yes  pressure\n"), ::testing::ExitedWithCode(kAbortCode),
              "record 1 \\(ipres\\): line 1 \"yes  pressure\"");
  EXPECT_EXIT(read_option_subset(dir + "/none"), ::testing::ExitedWithCode(kAbortCode), "");
}

}  // namespace
}  // namespace nubis
