// The parameter report, the dump-cycle statistics and the result report on one process.
#include "control/reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/run_settings.h"
#include "common/sink_state.h"
#include "control/energies.h"
#include "control/newrun.h"
#include "radiation/thermal_balance.h"
#include "setup/setup_blocks.h"
#include "driver_fixture.h"

namespace nubis {
namespace {

// Four gas particles of object 1 about (1, 0, 0) and one of object 2; u = 1, rho = 1 .. 5.
void two_objects() {
  // The blocks are globals shared by all tests of the process, so each test that calls this starts
  // by setting them again. The typef, integ and ptsoft resets drop the switches that the parameter
  // report test leaves behind.
  test::fresh_blocks();
  typef = Typef{};
  integ = Integ{};
  ptsoft = Ptsoft{};
  for (int i = 1; i <= 5; ++i) {
    test::add_particle(kPhaseGas, 0, 0.25);
    // Particles 1 to 4 lie at x = 0.25, 0.75, 1.25 and 1.75, so with equal masses their centre is
    // at exactly 1; particle 5 lies at -3.
    part.xyzmh(1, i) = i <= 4 ? 1.0 + 0.5 * (i - 2.5) : -3.0;
    part.vxyzu(2, i) = 0.5;
    part.vxyzu(4, i) = 1.0;
    densi.rho(i) = static_cast<float>(i);
    numpa.alpha(i) = 0.1f * i;
  }
  // The split into objects: particles 1 to 4 form object 1 and particle 5 object 2. The density 5
  // therefore must not show up in object 1's maximum, which stays 4.
  bodys.n1 = 4;
  bodys.n2 = 1;
  cgas.encal = "a";
  cgas.gamma = 5.0 / 3.0;
  varet.statevar = "intener";
  ptmass.nptmass = 0;
  ptmass.iptcreate = 0;
  pxpy.imigrate = 0;
  mpireal.centrempi.fill(0.0);
  polyk2.rhozero = 1.0;
  // With nstep 1 and nstepcount 0 the cycle line reads " 7/ 1", the 7 coming from nbindump; the
  // result report test sets 3 and 1 and expects " 7/ 2".
  tming.nstep = 1;
  tming.nstepcount = 0;
  recor.nbindump = 7;
  gtime.gt = 0.25;
  accstat = Accstat{};
}

// The where text names the calling place and selects the form of a report: header prints its
// option list for "evol" but not for "newrun", and prout prints nothing for a name it does not
// know.
std::string capture(void (*fn)(std::string_view), const char* where) {
  testing::internal::CaptureStdout();
  fn(where);
  return testing::internal::GetCapturedStdout();
}

TEST(Reports, GasTemperatureFollowsTheEnergyEquation) {
  test::fresh_blocks();
  cgas.encal = "a";
  cgas.gamma = 5.0 / 3.0;
  EXPECT_NEAR(gas_temperature(1, 1.0f, 1.0), 8.2183, 5e-5);
  cgas.gamma = 1.0;  // isothermal: the monatomic 2/3
  EXPECT_NEAR(gas_temperature(1, 1.0f, 1.0), 8.2183, 5e-5);
  cgas.encal = "r";
  // With "r" the result fits dividing the energy by the particle's ekcle(3) entry: 1 / 0.25 = 4.
  // The gamma of 1 set above plays no part.
  radtrans.ekcle(3, 1) = 0.25;
  EXPECT_DOUBLE_EQ(gas_temperature(1, 1.0f, 1.0), 4.0);
}

TEST(Reports, DumpCycleStatisticsOfTheTwoObjects) {
  two_objects();
  const std::string out = capture(inform, "newrun");
  // Object 1: centre of mass at x = 1, gas at 0.25, 0.75, 1.25, 1.75 from the centre, densities
  // 1 to 4; the nearest gas particle (x = 0.25) has density 1.
  EXPECT_EQ(out1.obnpart, 4);
  EXPECT_DOUBLE_EQ(out1.obcm[0], 1.0);
  EXPECT_DOUBLE_EQ(out1.obvcm[1], 0.5);
  EXPECT_DOUBLE_EQ(out1.obrhomean, 2.5);
  EXPECT_FLOAT_EQ(out1.obrhomax, 4.0f);
  // The radii here equal the x coordinates, so they are distances from the origin: 1.75 for
  // particle 4. Measured from the centre of mass at x = 1 the largest would be 0.75.
  EXPECT_DOUBLE_EQ(out1.obrmax, 1.75);
  EXPECT_DOUBLE_EQ(out1.obrmin, 0.25);
  EXPECT_DOUBLE_EQ(out1.obrhocen, 1.0);
  // The same value as gas_temperature gives for u = 1 and gamma 5/3, since every particle has u =
  // 1.
  EXPECT_NEAR(out1.obtcen, 8.2183, 5e-5);
  EXPECT_FLOAT_EQ(out1.obalphamin, 0.1f);
  EXPECT_FLOAT_EQ(out1.obalphamax, 0.4f);
  EXPECT_DOUBLE_EQ(bodys.objmass1, 1.0);
  // Object 2: the particle at x = -3.
  EXPECT_EQ(out2.obnpart, 1);
  EXPECT_DOUBLE_EQ(out2.obcm[0], -3.0);
  EXPECT_DOUBLE_EQ(out2.obrhocen, 5.0);
  // Object 2 gets a central density, but its central temperature stays 0.
  EXPECT_DOUBLE_EQ(out2.obtcen, 0.0);
  // A set-up reports without writing a dump.
  EXPECT_EQ(recor.nwdump, 0);
  EXPECT_TRUE(test::contains(out, " ------> C Y C L E   N O  :    7/ 1  W R I T T E N   O N   D I S K <------\n"));
  EXPECT_TRUE(test::contains(out, " Object number 2 (         1 particles ) : \n")) << out;
  EXPECT_TRUE(test::contains(out, " alpha                  : ")) << out;
  EXPECT_TRUE(test::contains(out, " density      mean :   2.50000E+00 max:   4.00000E+00 cen:   1.00000E+00\n")) << out;

  // An empty process: no extent, no centre.
  part.npart = 0;
  // The second call must replace the values of the first, 0.25 and 1. With no particle to lower
  // it, the minimum radius keeps its large starting value of 1e15.
  capture(inform, "newrun");
  EXPECT_DOUBLE_EQ(out1.obrmin, 1e15);
  EXPECT_DOUBLE_EQ(out1.obrhocen, 0);
}

TEST(Reports, DeadParticleBoundariesKeepObjectOneAtTheOrigin) {
  for (int ibound : {91, 89}) {
    // Set up again for each value, because the pass with 91 moves the particles and changes their
    // velocities.
    two_objects();
    typef.ibound = ibound;
    const std::string out = capture(inform, "newrun");
    const bool recentred = ibound == 91;
    EXPECT_EQ(test::contains(out, " ZERO CENTRE OF MASS\n"), recentred) << ibound;
    // The shift removes the centre of object 1 alone: 0.25 - 1 = -0.75. The centre of all five
    // particles is at (1.0 - 0.75) / 1.25 = 0.2 and would give 0.05 instead.
    EXPECT_DOUBLE_EQ(part.xyzmh(1, 1), recentred ? -0.75 : 0.25) << ibound;
    // Particle 5 belongs to object 2, yet it loses object 1's mean velocity too: 0.5 - 0.5 = 0.
    EXPECT_DOUBLE_EQ(part.vxyzu(2, 5), recentred ? 0.0 : 0.5) << ibound;
    EXPECT_DOUBLE_EQ(out1.obcm[0], 1.0) << ibound;  // the statistics are those from before the shift
  }
}

TEST(Reports, ResultReportLines) {
  two_objects();
  bodys.n2 = 0;
  tming.nstep = 3;
  tming.nstepcount = 1;
  // prout prints what inform has left in the shared blocks, so inform has to run first; its own
  // text is dropped here.
  capture(inform, "newrun");  // statistics and energies
  // Set after inform, so that the energies computed there cannot replace it. With no gravitational
  // energy to divide by, the four ratios must print as 0 and not as inf or nan.
  ener2.tgrav = 0;
  accstat.npassh = 2;
  std::string out = capture(prout, "inform");
  EXPECT_TRUE(test::contains(out, " ------> C Y C L E   N O  :    7/ 2 <------\n")) << out;
  EXPECT_TRUE(test::contains(out, " TIME  :    2.50000E-01   Free Fall Time  :   4.6065886596E-01\n")) << out;
  EXPECT_TRUE(test::contains(out, "                        alpha  :    0.00000E+00\n"
                                  "       (z)       beta parallel :    0.00000E+00\n"
                                  "       (x)       beta perpend  :    0.00000E+00\n"
                                  "                 Jeans number  :    0.00000E+00\n"))
      << out;
  EXPECT_TRUE(test::contains(out, " number of active particles    : ")) << out;
  EXPECT_FALSE(test::contains(out, "Object number 2")) << out;
  EXPECT_FALSE(test::contains(out, "E_kinetic")) << out;
  EXPECT_TRUE(test::contains(out, " ptmass - created    :          0 merged  :          0\n"
                                  " passed - h          :          2 and dt  :          0\n"))
      << out;
  // Printing the counters also clears them, so each report covers only the events since the one
  // before. The second report below depends on this.
  EXPECT_EQ(accstat.npassh, 0);
  // Counters all 0: no creation block, but the separator.
  out = capture(prout, "inform");
  EXPECT_FALSE(test::contains(out, "ptmass - created")) << out;
  EXPECT_TRUE(test::contains(out, "\n\n ------------------------------------------------\n\n")) << out;
  EXPECT_EQ(capture(prout, "other"), "");
}

TEST(Reports, NewRunDescribesItsInitialConditions) {
  two_objects();
  cgas.encal = "i";
  task.inittype = "scratch";
  new_.idistrib = 2;
  new_.newvalue = 1.5;
  // The limits become 0.5, -1, 1.5, -2, 2.5, -3: odd entries are the maxima and even ones the
  // minima. All six differ, so a swapped pair would show in the text.
  for (int k = 1; k <= 6; ++k) latti.vollimits(k) = k % 2 == 1 ? 0.5 * k : -0.5 * k;
  EXPECT_EQ(capture(prout, "newrun"),
            " New initial conditions defined from scratch\n"
            " Particles distributed according to distribution no :  2\n"
            " Value of specific internal energy :    1.50000E+00\n"
            " Isothermal equation of state\n"
            " Particles are in volume given by :\n"
            " xmax :    5.00000E-01\n xmin :   -1.00000E+00\n ymax :    1.50000E+00\n"
            " ymin :   -2.00000E+00\n zmax :    2.50000E+00\n zmin :   -3.00000E+00\n");

  // Entropy, a polytrope, no volume for distribution 0.
  task.inittype = "s";
  // newvalue is still 1.5; the state variable changes only the label in front of it.
  varet.statevar = "entropy";
  cgas.encal = "p";
  new_.idistrib = 0;
  std::string out = capture(prout, "newrun");
  EXPECT_TRUE(test::contains(out, " Value of         specific entropy :    1.50000E+00\n"
                                  " Polytropic equation of state gamma is    1.66667E+00\n"))
      << out;
  EXPECT_FALSE(test::contains(out, "volume")) << out;

  // Two dumps merged.
  task.inittype = "exist";
  files.dumpfiles(1) = "cloudaa";
  files.dumpfiles(2) = "cloudbb";
  for (int k = 1; k <= 6; ++k) {
    // Entries 1 to 3 are the position offsets and 4 to 6 the velocity offsets. The particle counts
    // 4 and 1 in the expected text are n1 and n2 from two_objects.
    new_.offset1(k) = k;
    new_.offset2(k) = -k;
  }
  angm.totang(4) = 0.125;
  EXPECT_EQ(capture(prout, "newrun"),
            " new initial conditions made from file cloudaa and cloudbb\n"
            " first   object is made of          4 particles with offsets : \n"
            "  x :    1.00000E+00   y :    2.00000E+00   z :   3.00000E+00\n"
            " vx :    4.00000E+00  vy :    5.00000E+00  vz :   6.00000E+00\n"
            " second  object is made of          1 particles with offsets : \n"
            "  x :   -1.00000E+00   y :   -2.00000E+00   z :  -3.00000E+00\n"
            " vx :   -4.00000E+00  vy :   -5.00000E+00  vz :  -6.00000E+00\n"
            " total angular momentum of the system :    1.25000E-01\n");
}

TEST(Reports, ParameterReportForms) {
  two_objects();
  // Eleven characters, of which the report shows the first seven, "abcdefg".
  files.dumpfiles(1) = "abcdefghijk";
  std::string out = capture(header, "newrun");
  EXPECT_TRUE(test::contains(out, " The free fall time is  : ")) << out;
  EXPECT_FALSE(test::contains(out, "The following options were set")) << out;
  EXPECT_TRUE(test::contains(out, " Name of input file : abcdefg\n")) << out;

  // 95 is reported as a dead particle boundary, while the 5 set further down prints no boundary
  // line at all.
  typef.ibound = 95;
  out = capture(header, "evol");
  EXPECT_TRUE(test::contains(out, " energy calculation     :        a\n")) << out;
  EXPECT_TRUE(test::contains(out, " Boundary type: dead particle\n")) << out;
  EXPECT_TRUE(test::contains(out, "               - smoothing length :  0.000E+00\n\n Point mass creation NOT ALLOWED\n"))
      << out;
  EXPECT_FALSE(test::contains(out, "Point masses done in")) << out;
  typef.ibound = 5;
  typef.ipdv = 4;
  // A parsec is about 3.086e18 cm, so this distance must be reported as 100 pc.
  h2.h2disthi = 3.086e20;
  out = capture(header, "evol");
  EXPECT_FALSE(test::contains(out, "Boundary type")) << out;
  EXPECT_TRUE(test::contains(out, "Heating/cooling and H2 formation is ON\n")) << out;
  EXPECT_TRUE(test::contains(out, " dist. for HI col. density (pc)      :   1.0000E+02\n")) << out;
  // Switched off again so that the reports below come without the cooling and chemistry lines.
  typef.ipdv = 0;

  ptmass.iptcreate = 1;
  ptmass.hacc = 0.1;
  ptmass.haccin = 0.05;
  ptbin.accradmode = "f";
  ptsoft.iptsoft = 1;
  out = capture(header, "evol");
  EXPECT_TRUE(test::contains(out, " Point mass creation ALLOWED, type  1\n")) << out;
  EXPECT_TRUE(test::contains(out, " Point masses done in GFORSPT/TREE\n Number of point masses         :            0\n"
                                  "  Accretion radii: FIXED \n  Outer accretion radius        :   1.0000E-01\n"))
      << out;
  EXPECT_TRUE(test::contains(out, "  Gravity ptmass softening      :            1\n")) << out;

  // An outer accretion radius of 0 counts as not defined and ends the run. The expected text also
  // fixes the place: the error follows directly on the line with the accretion mode.
  const std::string failed = test::expect_failure("hacc", [] {
    ptmass.hacc = 0;
    header("evol");
  });
  EXPECT_TRUE(test::contains(failed, "  Accretion radii: FIXED \n ERROR DETECTED IN ROUTINE : header \nOuter Accretion radius not defined\n"))
      << failed;
}

}  // namespace
}  // namespace nubis
