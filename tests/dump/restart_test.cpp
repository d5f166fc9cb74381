// Restart preparation: the restart sort, the unit and step checks, the frame, and the rescaling of
// the integer steps when the synchronisation step changes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/units.h"
#include "support/domain_helpers.h"
#include "dump/dump.h"
#include "dump/restart.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

using domaintest::contains;
using domaintest::expect_failure;
using domaintest::fresh_blocks;

constexpr int kFull = 1 << 29;

// ---------------------------------------------------------------------------------------------
// Step rescaling: dtmax of the run against dtmax of the dump.

struct RescaleCase {
  const char* what;
  double ratio;                 // run dtmax / dump dtmax
  std::vector<int> in, out;     // steps of the live particles before and after
};

void set_steps(const std::vector<int>& steps) {
  const int n = static_cast<int>(steps.size());
  part.npart = n + 1;
  for (int i = 1; i <= n; ++i) {
    timei.isteps(i) = steps[static_cast<std::size_t>(i - 1)];
    phase.iphase(i) = static_cast<std::int8_t>(i == 1 ? 1 : 0);  // a sink rescales too
  }
  timei.isteps(n + 1) = 3;  // a dead slot keeps whatever it holds
  phase.iphase(n + 1) = -1;
}

TEST(Restart, StepRescalingTable) {
  fresh_blocks(64);
  timei.itfull = kFull;
  const RescaleCase cases[] = {
      {"halved: steps double, capped at a full step", 0.5, {2, 1024, kFull / 2, kFull}, {4, 2048, kFull, kFull}},
      {"doubled: steps halve", 2.0, {4, 2048, kFull}, {2, 1024, kFull / 2}},
      {"factor 1.5: nothing changes", 1.5, {4, 2048, kFull}, {4, 2048, kFull}},
      {"factor 1/1.5: nothing changes", 1 / 1.5, {4, 2048, kFull}, {4, 2048, kFull}},
      {"factor 3: the truncated exponent is 1", 3.0, {4, 2048, kFull}, {2, 1024, kFull / 2}},
      {"factor 1/3: steps double", 1 / 3.0, {4, 2048, kFull}, {8, 4096, kFull}},
      {"factor 8", 8.0, {16, 1 << 20}, {2, 1 << 17}},
      {"2^-29: every step becomes one full step", std::ldexp(1.0, -29), {2, 64, kFull}, {kFull, kFull, kFull}},
  };
  for (const RescaleCase& c : cases) {
    SCOPED_TRACE(c.what);
    set_steps(c.in);
    const double dtmaxin = 0.01;
    rescale_steps(dtmaxin * c.ratio, dtmaxin);
    for (std::size_t k = 0; k < c.out.size(); ++k) EXPECT_EQ(timei.isteps(static_cast<long>(k + 1)), c.out[k]);
    EXPECT_EQ(timei.isteps(static_cast<long>(c.in.size() + 1)), 3);
  }
}

TEST(Restart, StepRescalingRefusesWhatTheClockCannotHold) {
  fresh_blocks(64);
  struct Case {
    const char* name;
    double dtmax, dtmaxin;
    std::vector<int> steps;
    const char* message;
  };
  const Case cases[] = {
      {"rescale_2e30", std::ldexp(0.01, 30), 0.01, {kFull}, "differ by a factor the integer clock cannot hold"},
      {"rescale_2em30", std::ldexp(0.01, -30), 0.01, {kFull}, "differ by a factor the integer clock cannot hold"},
      {"rescale_2e40", std::ldexp(0.01, 40), 0.01, {kFull}, "differ by a factor the integer clock cannot hold"},
      {"rescale_zero", 0.01, 0.0, {kFull}, "differ by a factor the integer clock cannot hold"},
      {"rescale_below_two", 0.02, 0.01, {8, 2}, "falls below 2 ticks"},
  };
  for (const Case& c : cases) {
    const std::string out = expect_failure(c.name, [&] {
      timei.itfull = kFull;
      set_steps(c.steps);
      rescale_steps(c.dtmax, c.dtmaxin);
    });
    EXPECT_TRUE(contains(out, c.message)) << c.name << ": " << out;
  }
}

TEST(Restart, SortKey) {
  // Dead slots all follow the live ones; the x term lies in [0, 1]; one x for all gives 0.
  EXPECT_EQ(restart_sort_key(5.0, 0.0, 10.0, 8, true, 1.0, 1 << 30), 30.0);
  EXPECT_EQ(restart_sort_key(5.0, 0.0, 10.0, 8, false, 0.0, 1 << 30), 0.5);
  EXPECT_EQ(restart_sort_key(5.0, 0.0, 10.0, 8, false, 1.0, 1 << 30), 3.5);
  EXPECT_EQ(restart_sort_key(5.0, 0.0, 10.0, 0, false, 1.0, 1 << 30), 0.5);
  EXPECT_EQ(restart_sort_key(5.0, 5.0, 0.0, 8, false, 1.0, 1 << 30), 3.0);
  EXPECT_EQ(restart_sort_key(5.0, 5.0, 0.0, 8, false, 0.0, 1 << 30), 0.0);
}

// ---------------------------------------------------------------------------------------------
// A restart of a small dump written by this process.

struct Fixture {
  double x;
  int step;
  int type;
};
// Expected order at a later time: by bin, then x (positions 5, 7, 2, 3, 6, 1, then the dead 4, 8).
const Fixture kParticles[] = {{0.5, 1 << 20, 0},  {-1.0, 1 << 18, 0}, {2.0, 1 << 18, 0}, {0.0, 1 << 20, -1},
                              {1.0, 1 << 16, 1},  {-0.5, 1 << 20, 0}, {1.5, 1 << 16, 0}, {-2.0, 1 << 22, -1}};
constexpr int kN = 8;
constexpr double kHacc = 0.05;

void run_options(double gt) {
  unit();
  mpichar.mpitype = "d";
  stepopt.dtmax = 0.25;
  tming.nfullevery = 1;
  recor.nsmalldump = 0;
  typef = Typef{};
  rotat.omega = 0;
  expan.vexpan = 0;
  planet2.gapfac = 2.0;  // carried in the dump header
  ptmass.hacc = kHacc;
  cgas.encal = "a";
  timei.itmax = 1 << 30;
  timei.itfull = kFull;
  gtime.gt = gt;
}

std::string write_fixture(const std::string& name, double gt) {
  fresh_blocks(256);
  run_options(gt);
  part.npart = kN;
  inactive.nlistinactive = 0;
  for (int i = 1; i <= kN; ++i) {
    const Fixture& f = kParticles[i - 1];
    part.xyzmh(1, i) = f.x;
    part.xyzmh(2, i) = 0.1 * i;
    part.xyzmh(3, i) = -0.2 * i;
    part.xyzmh(4, i) = 0.01 * i;
    part.xyzmh(5, i) = 0.3;
    for (int k = 1; k <= 4; ++k) part.vxyzu(k, i) = k + 0.5 * i;
    timei.isteps(i) = f.step;
    phase.iphase(i) = static_cast<std::int8_t>(f.type);
    unique.iunique(i) = 1000 + i;
    densi.rho(i) = static_cast<float>(2.0 + i);
    gradhterms.gradhs(1, i) = static_cast<float>(10 + i);
    radtrans.ekcle(2, i) = 20.0 + i;
    chem.chem(1, i) = static_cast<float>(30 + i);
    sort.iorder(i) = sort.isort(i) = i;
    if (f.type == -1) inactive.listinactive(++inactive.nlistinactive) = i;
  }
  unique.iuniquemax = 1000 + kN;
  ptmass.nptmass = 1;
  ptmass.listpm(1) = 5;
  ptmass.spinx(1) = 4.5;
  const std::string path = test::fresh_dir("restart_" + name) + "/dump0001";
  open_records_out(11, path);
  wdump_wrapper(11);
  return path;
}

void read_back(const std::string& path, double dtmax, int ifcor = 0, int iexpan = 0, int ibound = 0) {
  fresh_blocks(256);
  run_options(0);
  stepopt.dtmax = dtmax;
  typef.ifcor = ifcor;
  typef.iexpan = iexpan;
  typef.ibound = ibound;
  open_records_in(11, path);
  int ierr = -1;
  rdump_wrapper(11, ierr, 0);
  close_channel(11);
  ASSERT_EQ(ierr, 0);
}

TEST(Restart, SortsByBinAndXAndKeepsTheDumpOrderForTheWriter) {
  const std::string path = write_fixture("sort", 3.0);
  read_back(path, 0.25);
  ASSERT_EQ(part.npart, kN);
  const int expected[] = {5, 7, 2, 3, 6, 1};
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(sort.iorder(j), expected[j - 1]) << "slot " << j;
  for (int j = 1; j <= kN; ++j) {
    const int pos = sort.iorder(j);
    EXPECT_EQ(sort.isort(pos), j);
    // Every value of the particle now in slot j is the one stored at its dump position.
    EXPECT_EQ(part.xyzmh(1, j), kParticles[pos - 1].x);
    EXPECT_EQ(phase.iphase(j), kParticles[pos - 1].type);
    EXPECT_EQ(densi.rho(j), static_cast<float>(2.0 + pos));
    EXPECT_EQ(gradhterms.gradhs(1, j), static_cast<float>(10 + pos));
    EXPECT_EQ(radtrans.ekcle(2, j), 20.0 + pos);
    EXPECT_EQ(chem.chem(1, j), static_cast<float>(30 + pos));
    // Identifiers stay in dump order.
    EXPECT_EQ(unique.iunique(pos), 1000 + pos);
  }
  EXPECT_EQ(sort.iorder(7) + sort.iorder(8), 4 + 8);  // the dead ones last
  // The sink keeps the smallest live step, its accretion radius as h and its list entry.
  EXPECT_EQ(ptmass.listpm(1), 1);
  EXPECT_EQ(part.xyzmh(5, 1), kHacc);
  EXPECT_EQ(part.xyzmh(5, 2), 0.3);
  EXPECT_EQ(ptmass.spinx(1), 4.5);
  ASSERT_EQ(inactive.nlistinactive, 2);
  for (int k = 1; k <= 2; ++k) EXPECT_EQ(phase.iphase(inactive.listinactive(k)), -1);
  EXPECT_EQ(gtdble.gtd, 3.0);
}

TEST(Restart, AtTimeZeroTheKeyIsXAloneAndStepsAreNotRescaled) {
  const std::string path = write_fixture("time0", 0.0);
  read_back(path, 0.5);  // twice the dump's dtmax: ignored at time 0
  const int expected[] = {2, 6, 1, 5, 7, 3};
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(sort.iorder(j), expected[j - 1]) << "slot " << j;
  for (int j = 1; j <= kN; ++j) EXPECT_EQ(timei.isteps(j), kParticles[sort.iorder(j) - 1].step);

  const std::string later = write_fixture("time3", 3.0);
  read_back(later, 0.5);  // at a later time the steps halve
  for (int j = 1; j <= kN; ++j) {
    const Fixture& f = kParticles[sort.iorder(j) - 1];
    EXPECT_EQ(timei.isteps(j), f.type == -1 ? f.step : f.step / 2);
  }
  read_back(later, 0.25 * (1 + 5e-5));  // within the tolerance: unchanged
  for (int j = 1; j <= kN; ++j) EXPECT_EQ(timei.isteps(j), kParticles[sort.iorder(j) - 1].step);
}

TEST(Restart, FrameOfTheDumpAndOfTheRun) {
  struct Case {
    const char* what;
    double gt;
    int ifcor, iexpan, ibound;
    int ifcor_after;
    bool converted;
  };
  const Case cases[] = {
      {"ifcor 3: already rotating about z", 3.0, 3, 0, 0, 1, false},
      {"ifcor 4: already rotating about x", 3.0, 4, 0, 0, 2, false},
      {"ifcor 1: into the rotating frame", 3.0, 1, 0, 0, 1, true},
      {"disc section at time 0 stays", 0.0, 1, 0, 100, 1, false},
      {"expanding, not rotating: nothing to convert", 3.0, 0, 1, 0, 0, false},
      {"expanding and rotating", 3.0, 1, 1, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write_fixture("frame", c.gt);
    rotat.omega = 0.5;
    expan.vexpan = c.iexpan ? 0.2 : 0.0;
    const double omega = 0.5, vexpan = expan.vexpan;
    fresh_blocks(256);
    run_options(0);
    rotat.omega = omega;
    expan.vexpan = vexpan;
    typef.ifcor = c.ifcor;
    typef.iexpan = c.iexpan;
    typef.ibound = c.ibound;
    open_records_in(11, path);
    int ierr = 0;
    rdump_wrapper(11, ierr, 0);
    close_channel(11);
    EXPECT_EQ(typef.ifcor, c.ifcor_after);
    const int j = 3;  // any slot
    const int pos = sort.iorder(j);
    const double x = kParticles[pos - 1].x, y = 0.1 * pos, vx = 1 + 0.5 * pos;
    const double a = 1 + c.gt * vexpan;
    if (c.converted) {
      EXPECT_DOUBLE_EQ(part.xyzmh(1, j), x / a);
      EXPECT_DOUBLE_EQ(part.vxyzu(1, j), vx / a - (vexpan / (a * a)) * x + (omega / a) * y);
    } else {
      EXPECT_EQ(part.xyzmh(1, j), x);
      EXPECT_EQ(part.vxyzu(1, j), vx);
    }
    // A disc section starting at time 0 takes the gap factor out of every mass.
    EXPECT_DOUBLE_EQ(part.xyzmh(4, j), 0.01 * pos / (c.ibound == 100 ? 2.0 : 1.0));
  }
  // A disc-section dump without a gap factor cannot start: its masses would be infinite.
  const std::string out = expect_failure("death_gapfac0", [&] {
    const std::string path = write_fixture("gapfac0", 0.0);
    planet2.gapfac = 0;
    open_records_out(11, path);
    wdump_wrapper(11);
    read_back(path, 0.25, 1, 0, 100);
  });
  EXPECT_TRUE(contains(out, "gap factor gapfac is 0")) << out;
}

TEST(Restart, UnitsOfTheDumpMustBeTheRunsUnits) {
  // The distance unit is checked first (its own line, then catalogue error 1); the mass unit
  // only when the distance unit agrees (catalogue error 2, which names it).
  struct Case {
    const char* name;
    double dist_factor, mass_factor;
    std::vector<const char*> present, absent;
  };
  const Case cases[] = {
      {"units_distance", 1 + 2e-5, 1.0, {"ERROR - dump file distance units:", "Units: udist"}, {"Units: umass"}},
      {"units_both", 1 - 2e-5, 2.0, {"ERROR - dump file distance units:", "Units: udist"}, {"Units: umass"}},
      {"units_mass", 1.0, 1 + 2e-5, {"Units: umass"}, {"distance units", "Units: udist"}},
  };
  for (const Case& c : cases) {
    const std::string out = expect_failure(c.name, [&] {
      const std::string path = write_fixture(c.name, 1.0);
      // The same dump written with units that differ from the run's.
      units.udist *= c.dist_factor;
      units.umass *= c.mass_factor;
      open_records_out(11, path);
      wdump_wrapper(11);
      read_back(path, 0.25);
    });
    EXPECT_TRUE(contains(out, "ERROR DETECTED IN ROUTINE")) << out;
    for (const char* text : c.present) EXPECT_TRUE(contains(out, text)) << c.name << ": " << out;
    for (const char* text : c.absent) EXPECT_FALSE(contains(out, text)) << c.name << ": " << out;
  }
  // Within 1e-5 the dump is accepted.
  const std::string path = write_fixture("units_close", 1.0);
  units.udist *= 1 + 5e-6;
  open_records_out(11, path);
  wdump_wrapper(11);
  read_back(path, 0.25);
  EXPECT_EQ(part.npart, kN);
}

}  // namespace
}  // namespace nubis
