// Run preparation: per-rank names, the set-up form, the run state it resets and the runs it
// refuses.
#include "control/run_preparation.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/particle_arrays.h"
#include "control/physics_tables.h"
#include "common/run_settings.h"
#include "common/sink_state.h"
#include "control/evolution.h"
#include "driver_fixture.h"

namespace nubis {
namespace {

namespace fs = std::filesystem;

TEST(RunPreparation, RankSuffixedNames) {
  struct Case {
    const char* name;
    int n, rank;
    const char* expect;
  };
  // n is the number of characters kept, at most 7. Shorter stems are filled with blanks up to
  // column 7, so the dot is always in column 8; 0 and negative n leave the stem blank.
  const Case cases[] = {
      {"abcdefghij", 10, 3, "abcdefg.003"},
      {"abcdefghij", 3, 12, "abc    .012"},
      {"abcdefghij", 0, 999, "       .999"},
      {"abcdefghij", -4, 0, "       .000"},
  };
  for (const Case& c : cases) {
    FText<25> name(c.name);
    appendiproc(c.n, name, c.rank);
    EXPECT_EQ(name, c.expect) << c.name << " " << c.n;
  }
  // Rank 1000 does not fit the three digits of the suffix, so it ends the run instead of being
  // cut.
  const std::string out = test::expect_failure("appendiproc", [] {
    FText<25> name("run");
    appendiproc(3, name, 1000);
  });
  EXPECT_EQ(out, " ERROR: string  1000\n");
}

// Gas of masses 0.5, 0.25, 2 and a removed slot of mass 0.001; identifiers 1 .. 4, object 1
// holding 1 and 2.
void small_run() {
  test::fresh_blocks();
  test::add_particle(kPhaseGas, 0, 0.5);
  test::add_particle(kPhaseGas, 0, 0.25);
  test::add_particle(kPhaseGas, 0, 2.0);
  test::add_particle(kPhaseRemoved, 0, 0.001);
  bodys.n1 = 2;
  typef.ivisc = 6;
  numpa.alphavisc = 0.1;
  numpa.betavisc = 1.5;
  numpa.alpha(1) = 0.7f;
  // A zero stands for a parameter that was never set; on a restart it is filled with alphavisc,
  // 0.1, while the 0.7 of particle 1 is kept.
  numpa.alpha(2) = 0.0f;
  polyk2.rhozero = 2.0;
  ptmass.rhocrit = 50;
  ptmass.nptmass = 0;
  initpt.initialptm = 0;
  cgas.encal = "i";
  typef.ibound = 0;
  typef.irotpot = 0;
  typef.iplanheat = 0;
  typef.iresist = 0;
  // This and istop start with values that preset has to replace, by 0.5 and 0, so the checks
  // cannot pass on leftovers.
  btree.tolbtree = 0;
  stop.istop = 1;
}

TEST(RunPreparation, SetUpFormResetsTheRunStateAndOpensNothing) {
  small_run();
  gtime.gt = 0.5;  // a restart: the dumped viscosity parameters are kept, zeros filled
  typef.irotpot = 1;  // the planet of the rotating potential is placed for the time of the start
  xforce.xmass = 1.0;
  pxpy.rorbit_orig = 2.0;
  pxpy.imigrate = 0;
  const std::string dir = test::fresh_dir("setup_form");
  std::string out;
  // Run inside an empty directory, so that a file created by the set-up form would be found by the
  // is_empty check.
  test::in_directory(dir, [&] {
    testing::internal::CaptureStdout();
    preset(1);
    out = testing::internal::GetCapturedStdout();
  });
  EXPECT_FALSE(test::contains(out, "About to open")) << out;
  const char* steps[] = {" 0 : Preset B\n", " 0 : Preset C\n", " 0 : Preset D  0 0\n", " 0 : Preset Da \n",
                         " 0 : Preset Db \n", " 0 : Preset E\n", " Reading tables in preset\n", " 0 : Preset F\n"};
  // Each search starts where the previous text was found, so the messages must appear in this
  // order.
  std::size_t at = 0;
  for (const char* s : steps) {
    const std::size_t p = out.find(s, at);
    EXPECT_NE(p, std::string::npos) << s << out;
    if (p != std::string::npos) at = p;
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(test::contains(out, " PX PY PZ\n")) << out;
  EXPECT_NEAR(std::hypot(pxpy.px, pxpy.py), 2.0, 1e-12);
  // The angular speed is sqrt(xmass / r^3) = sqrt(1/8) = 0.3536, which over the time 0.5 turns the
  // planet by 0.1768 radians.
  EXPECT_NEAR(std::atan2(pxpy.py, pxpy.px), 0.5 * std::sqrt(1.0 / 8.0), 1e-12);
  typef.irotpot = 0;

  EXPECT_FLOAT_EQ(numpa.alpha(1), 0.7f);
  EXPECT_FLOAT_EQ(numpa.alpha(2), 0.1f);
  EXPECT_DOUBLE_EQ(numpa.alphamax, 1.5);
  EXPECT_DOUBLE_EQ(btree.tolbtree, 0.5);
  EXPECT_EQ(stop.istop, 0);
  EXPECT_EQ(nlim.nlimmin, 30);
  EXPECT_EQ(nlim.nlimmax, 70);
  // A hundredth of the smallest gas mass, 0.25.
  EXPECT_DOUBLE_EQ(nextmpt.pmassmin, 0.0025);  // the removed slot does not count
  EXPECT_DOUBLE_EQ(bodys.objmass1, 0.75);
  EXPECT_DOUBLE_EQ(bodys.objmass2, 2.0);
  // rhocrit is given in units of rhozero: 50 * 2 = 100.
  EXPECT_DOUBLE_EQ(nextmpt.rhocreate, 100.0);
  // The softening length is converted from centimetres to code units.
  EXPECT_DOUBLE_EQ(ptsoft.hsoftpt, 2.992e11 / units.udist);
  EXPECT_EQ(ptsoft.iptsoft, 1);
  EXPECT_DOUBLE_EQ(useles.hmin, 0);

  // A run that starts at time 0 with per-particle viscosity starts every particle at alphamin.
  gtime.gt = 0;
  test::in_directory(dir, [&] {
    testing::internal::CaptureStdout();
    preset(1);
    testing::internal::GetCapturedStdout();
  });
  EXPECT_FLOAT_EQ(numpa.alpha(1), 0.1f);
}

// Pages of an array that are in memory.
template <class A>
long resident_pages(const A& a) {
  // mincore needs a start address on a page boundary, so the arrays passed here must begin on one.
  // The page count is rounded up to cover a partly used last page.
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t bytes = a.bytes();
  std::vector<unsigned char> in((bytes + page - 1) / page);
  mincore(const_cast<void*>(static_cast<const void*>(a.data())), bytes, in.data());
  long n = 0;
  // Only the lowest bit of each entry says whether the page is resident; the others are reserved.
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(RunPreparation, ClearedPerParticleArraysReadZeroAndHoldNoMemory) {
  small_run();
  // Clearing must not bring the pages of every slot into memory.
  delay.notacc(2) = 1;
  updated.iupdated(3) = 1;
  vorlan.heatpl(1) = 5.0;
  // The last slot. The four writes give each array a page in memory and a value other than zero;
  // without them the checks below could hold with no clearing done.
  radtran3.uimpact(idim) = 2.0;
  test::in_directory(test::fresh_dir("cleared_arrays"), [&] {
    testing::internal::CaptureStdout();
    preset(1);
    testing::internal::GetCapturedStdout();
  });
  // The page counts have to come before the value checks, since a read would bring a page back.
  EXPECT_EQ(resident_pages(delay.notacc), 0);
  EXPECT_EQ(resident_pages(updated.iupdated), 0);
  EXPECT_EQ(resident_pages(vorlan.heatpl), 0);
  EXPECT_EQ(resident_pages(radtran3.uimpact), 0);
  // (Reading maps the pages again.)
  EXPECT_EQ(delay.notacc(2), 0);
  EXPECT_EQ(updated.iupdated(3), 0);
  EXPECT_EQ(vorlan.heatpl(1), 0.0);
  EXPECT_EQ(radtran3.uimpact(idim), 0.0);
}

TEST(RunPreparation, PointMassesNeedTheirInitialType) {
  const std::string out = test::expect_failure("initialptm", [] {
    small_run();
    ptmass.nptmass = 1;
    ptmass.listpm(1) = 2;
    preset(1);
  });
  EXPECT_TRUE(test::contains(out, " 0 : Preset Ds  1 1\n 0 : Preset Ds  2\n ERROR DETECTED IN ROUTINE : preset \n"
                                  " Point Masses without initialptm set\n"))
      << out;

  small_run();
  ptmass.nptmass = 1;
  ptmass.listpm(1) = 2;
  initpt.initialptm = 3;
  testing::internal::CaptureStdout();
  preset(1);
  testing::internal::GetCapturedStdout();
  // The particle named in listpm takes initialptm as its phase; it was added as gas.
  EXPECT_EQ(phase.iphase(2), 3);
}

TEST(RunPreparation, EvolutionRefusesWhatItCannotRunOrRead) {
  struct Case {
    const char* name;
    void (*set)();
    const char* message;
  };
  const Case cases[] = {
      {"ipdv4", [] { typef.ipdv = 4; }, "interstellar cooling and chemistry"},
      {"zeus", [] { typef.ibound = 100; typef.iexf = 7; }, "injection tables"},
      {"nodump", [] { files.dumpfiles(1) = "nothere"; }, " 0 : ERROR - cannot open the start dump: nothere"},
  };
  for (const Case& c : cases) {
    const std::string dir = test::fresh_dir(c.name);
    const std::string out = test::expect_failure(c.name, [&] {
      // The common state is set first and c.set() then changes it for one refusal. The start dump
      // is missing in all three cases, so the first two messages show that those refusals come
      // before the dump is opened.
      small_run();
      typef.ipdv = 0;
      typef.iexf = 0;
      files.dumpfiles(1) = "nothere";
      c.set();
      fs::current_path(dir);
      preset(0);
    });
    EXPECT_TRUE(test::contains(out, c.message)) << out;
    // A refused run must stop before it creates the notify file.
    EXPECT_FALSE(fs::exists(dir + "/notify"));
  }
}

}  // namespace
}  // namespace nubis
