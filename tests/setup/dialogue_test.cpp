// The sections of the set-up dialogue, each driven by a small answer file: lattice counts and the
// change menu, the menus that ask again, point masses, masses and density, the thermal state,
// rotation and identifiers, velocities, and the answers that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "setup/placer.h"
#include "setup_fixture.h"

namespace nubis {
namespace {

using namespace setuptest;

// Pi cut after twelve decimals, about 2.5e-13 relative below the full value. The volumes, compared
// to 1e-12, would pass with either, but the EXPECT_DOUBLE_EQ on the total mass in
// MassFromTheMeanDensity needs exactly this value.
constexpr double kPi = 3.141592653589;

// Sets the bounds and the side lengths together because the set-up state holds the sides
// separately from rbnd. A test that changes s.dx afterwards leaves the bounds as they were.
void cube(SetupState& s, double lo, double hi) {
  rbnd.xmin = rbnd.ymin = rbnd.zmin = lo;
  rbnd.xmax = rbnd.ymax = rbnd.zmax = hi;
  s.igeom = s.igeom_entered = 1;
  s.dx = s.dy = s.dz = hi - lo;
}

// Gas particles in slots 1 .. n at the given positions, as a placer leaves them.
void gas(std::initializer_list<Pos> ps) {
  // Slots count from 1 and continue from the current npart, so fresh_blocks has to run first for
  // the particles to start at slot 1.
  for (const Pos& p : ps) {
    const long i = ++part.npart;
    part.xyzmh(1, i) = p.x;
    part.xyzmh(2, i) = p.y;
    part.xyzmh(3, i) = p.z;
    // The key acts as a relative mass: 1.0 gives a particle the base mass, and
    // MassFromTheMeanDensity sets 2.0 to double it.
    sort.sortkey(i) = 1.0;
  }
  // Counts all particles as object 1. Tests of a sphere in a box lower n1 afterwards.
  bodys.n1 = part.npart;
}

TEST(Dialogue, LatticeCountsAndTheChangeMenu) {
  struct Case {
    const char* what;
    const char* answers;
    // The expected return value of lattice_counts: false sends the caller back to an earlier
    // section, here to enter the bounds again.
    bool goes_on;
    int nx, ny, nz, npartset;
    double psep;
  };
  // The second row, traced: lattice 1, spacing 0.1, not confirmed, change code 4, new spacing 0.2,
  // confirmed. The side of 2 then holds 2/0.2 + 1 = 11 points along x, and 11 * 12 * 11 = 1452. In
  // the fifth row "x" is refused and the capital "S" is taken like "s".
  const Case cases[] = {
      {"spacing, confirmed", "1\ns\n0.1\ny\n", true, 21, 22, 21, 9702, 0.1},
      {"spacing changed", "1\ns\n0.1\nn\n4\n0.2\ny\n", true, 11, 12, 11, 1452, 0.2},
      {"change code 7 goes on", "1\ns\n0.1\nn\n7\n", true, 21, 22, 21, 9702, 0.1},
      {"box size goes back to the bounds", "1\ns\n0.1\nn\n2\n", false, 21, 22, 21, 9702, 0.1},
      {"a menu asks again", "1\nx\nS\n0.1\ny\n", true, 21, 22, 21, 9702, 0.1},
      {"close packed", "2\ns\n0.1\ny\n", true, 21, 25, 25, 13125, 0.1},
  };
  for (const Case& c : cases) {
    fresh_blocks();
    SetupState s;
    cube(s, -1, 1);
    answers(c.answers);
    EXPECT_EQ(lattice_counts(s), c.goes_on) << c.what;
    EXPECT_EQ(s.nx, c.nx) << c.what;
    EXPECT_EQ(s.ny, c.ny) << c.what;
    EXPECT_EQ(s.nz, c.nz) << c.what;
    EXPECT_EQ(new_.npartset, c.npartset) << c.what;
    EXPECT_EQ(s.psep, c.psep) << c.what;
  }
}

TEST(Dialogue, BodyCentredSpacingFromANumberFitsTheSmallestSide) {
  fresh_blocks();
  SetupState s;
  cube(s, 0, 1);
  // The sides become 2 x 1 x 1.5, a volume of 3. With two points to a body-centred cell, 1000
  // points make 500 cells of volume 0.006, or 0.182 on a side. The shortest side holds five whole
  // cells of that size, so the spacing is rounded up to 1/5.
  s.dx = 2;
  s.dz = 1.5;
  answers("4\nn\n1000\ny\n");
  ASSERT_TRUE(lattice_counts(s));
  EXPECT_DOUBLE_EQ(s.psep, 0.2);  // five whole cells across the side of 1
  EXPECT_EQ(s.fz, 0.5);
}

TEST(Dialogue, PeriodicCloseLatticeFillsACentredBox) {
  fresh_blocks();
  SetupState s;
  cube(s, 0, 2);
  typef.ibound = 11;
  answers("2\ns\n0.1\ny\ny\n");
  ASSERT_TRUE(lattice_counts(s));
  // Even counts in x and y and a multiple of three layers in z let the staggered rows and the
  // three-layer stacking join their own periodic images without a fault in the pattern.
  EXPECT_EQ(s.nx % 2, 0);
  EXPECT_EQ(s.ny % 2, 0);
  EXPECT_EQ(s.nz % 3, 0);
  EXPECT_EQ(new_.npartset, s.nx * s.ny * s.nz);
  EXPECT_EQ(rbnd.xmin, -rbnd.xmax);
  EXPECT_EQ(rbnd.ymin, -rbnd.ymax);
  EXPECT_EQ(rbnd.zmin, -rbnd.zmax);
  // The period is nz layer spacings, not nz - 1: the top layer lies one spacing below the image of
  // the bottom one.
  EXPECT_DOUBLE_EQ(rbnd.zmax - rbnd.zmin, s.nz * s.fz * 0.1);
}

TEST(Dialogue, GeometryAndBoundaryMenusAskAgain) {
  fresh_blocks();
  SetupState s;
  // One answer file feeds both sections in turn. The geometry menu refuses 11 and 0, then takes 3
  // with radius 1.5; the boundary menu refuses 12, -1 and 101, then takes 4. An answer too many or
  // too few in the first section would shift those of the second.
  answers("11\n0\n3\n1.5\n12\n-1\n101\n4\n");
  cloud_geometry(s);
  EXPECT_EQ(s.igeom, 3);
  EXPECT_EQ(rbnd.rmax, 1.5);
  EXPECT_EQ(rbnd.xmin, -1.5);
  // The sides of a sphere are its diameter, 2 * 1.5.
  EXPECT_EQ(s.dz, 3.0);
  boundary_type(s);
  EXPECT_EQ(typef.ibound, 4);
}

TEST(Dialogue, SphereInABoxIsAskedAsASphereThenItsBox) {
  fresh_blocks();
  SetupState s;
  answers("8\n0.5\n-1 1 -1 1 -1 1\n10\nY\n");
  cloud_geometry(s);
  // The two fields part here: igeom becomes that of a plain sphere, while igeom_entered keeps the
  // 8 that tells of the surrounding box.
  EXPECT_EQ(s.igeom, 3);
  EXPECT_EQ(s.igeom_entered, 8);
  EXPECT_EQ(s.box[1], 1.0);
  EXPECT_EQ(s.contrast, 10.0);
  // The letter is stored as typed, without folding its case.
  EXPECT_EQ(s.pressure_equilibrium, 'Y');
}

TEST(Dialogue, BinaryOnItsApastronOrbit) {
  fresh_blocks();
  SetupState s;
  // M = 1, q = 0.5, a = 2, e = 0.5; Roche-lobe radii at fraction 1; no sink creation.
  answers("y\n2\n3\ny\n1.0\n0.5\n2.0\n0.5\ny\nn\n1.0\nn\n");
  point_masses(s);
  ASSERT_EQ(part.npart, 2);
  EXPECT_EQ(ptmass.nptmass, 2);
  EXPECT_EQ(ptmass.nptmasstot, 2);
  EXPECT_EQ(s.npointmasses, 2);
  // The mass ratio 0.5 splits M = 1 into 1/(1 + q) = 2/3 and q/(1 + q) = 1/3.
  const double m1 = part.xyzmh(4, 1), m2 = part.xyzmh(4, 2);
  EXPECT_DOUBLE_EQ(m1, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(m2, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(part.xyzmh(1, 2) - part.xyzmh(1, 1), 3.0);  // (1 + e) a
  // The centre of mass rests at the origin, which puts the pair at x = -1 and x = 2. The next line
  // asks the same of the momentum along y.
  EXPECT_NEAR(m1 * part.xyzmh(1, 1) + m2 * part.xyzmh(1, 2), 0.0, 1e-15);
  EXPECT_NEAR(m1 * part.vxyzu(2, 1) + m2 * part.vxyzu(2, 2), 0.0, 1e-15);
  // Relative speed at apastron sqrt((1 - e^2) M a)/r_a.
  EXPECT_DOUBLE_EQ(part.vxyzu(2, 2) - part.vxyzu(2, 1), std::sqrt(0.75 * 2.0) / 3.0);
  EXPECT_EQ(phase.iphase(1), 3);
  EXPECT_EQ(ptmass.listpm(2), 2);
  EXPECT_EQ(ptmass.listrealpm(2), 2);
  // Each radius uses the mass ratio seen from its own star, q for the second and 1/q for the
  // first, which flips the sign of the logarithm. Times a = 2 this gives about 0.640 and 0.880,
  // and hacc ends as the second, smaller one.
  const double h2 = (0.38 + 0.2 * std::log10(0.5)) * 2.0;  // q = 0.5: the logarithmic form
  EXPECT_DOUBLE_EQ(part.xyzmh(5, 1), (0.38 - 0.2 * std::log10(0.5)) * 2.0);
  EXPECT_DOUBLE_EQ(part.xyzmh(5, 2), h2);
  EXPECT_EQ(ptmass.hacc, h2);
  EXPECT_FALSE(ptbin.accradmode == "v");
  EXPECT_EQ(setbin.setbinmass, 1.0);
  EXPECT_EQ(binary.specang, 1.0);
  EXPECT_EQ(ptmass.rhocrit, 0.0);
}

TEST(Dialogue, AccretionRadiiAreAskedUntilTheInnerIsNotLarger) {
  fresh_blocks();
  SetupState s;
  // One point mass; radii 0.1/0.2 refused, 0.2/0.2 taken; creation of type 2 with new radii.
  answers("y\n1\n1\nn\n0 0 0\n0 0 0\n2.0\n0.1\n0.2\n0.2\n0.2\ny\n2\n0.3\n0.1\n0.5\n-1e-13\n");
  // The answers give the outer radius before the inner one. The pair 0.1, 0.2 has the inner radius
  // larger and is asked again; equal radii of 0.2 pass.
  point_masses(s);
  EXPECT_EQ(part.xyzmh(5, 1), 0.2);  // the point mass keeps its radius
  EXPECT_EQ(ptmass.iptcreate, 2);
  // Sink creation overwrites the radii in the ptmass block, so the outer radius there becomes 0.3
  // while the existing point mass stays at 0.2.
  EXPECT_EQ(ptmass.hacc, 0.3);
  EXPECT_EQ(ptmass.haccin, 0.1);
  EXPECT_EQ(ptmass.radcrit, 0.5);
  // Stored still negative here; masses_and_density later turns it into a positive density in units
  // of rhozero.
  EXPECT_EQ(ptmass.rhocrit, -1e-13);
}

TEST(Dialogue, YesNoAnswersAreLowerCase) {
  fresh_blocks();
  SetupState s;
  // A capital "Y" counts as no in both questions. Were the first taken as yes, the section would
  // go on to ask for a number of point masses and run out of answers.
  answers("Y\nY\n");
  point_masses(s);
  EXPECT_EQ(part.npart, 0);
  EXPECT_EQ(ptmass.nptmasstot, 0);
  EXPECT_EQ(ptmass.iptcreate, 0);
}

// The volume of each cloud with the program's pi: a box 2 x 3 x 4, radii 2 (sphere), 3 (cylinder
// and disc), inner radius 1, accretion radius 0.5, a disc section of half-width 0.5 and H/R 0.1.
TEST(Dialogue, VolumeOfEachCloud) {
  // The factor 4.188790204785334 is 4/3 of the shortened pi. The hollow shapes subtract their
  // inner part: geometry 6 has 2^3 - 0.5^3 = 7.875, geometry 7 has 2^3 - 1^3 = 7, and geometries 4
  // and 10 have pi (3^2 - 1^2) times the height 4. Geometry 9 runs over radii 1 - 0.5 to 1 + 0.5.
  const struct {
    int igeom;
    double volume;
  } cases[] = {
      {1, 24.0},
      {2, kPi * 9 * 4},
      {3, 4 * kPi * 8 / 3},
      {4, 4 * kPi * 8},
      {5, 4.188790204785334 * (2 * 9 - 1)},
      {6, 4.188790204785334 * (8 - 0.125)},
      {7, 4.188790204785334 * 7},
      {9, 0.1 * 2 * kPi * (1.5 * 1.5 - 0.5 * 0.5)},
      {10, 4 * kPi * 8},
  };
  for (const auto& c : cases) {
    fresh_blocks();
    SetupState s;
    s.igeom = s.igeom_entered = c.igeom;
    s.dx = 2;
    s.dy = 3;
    s.dz = 4;
    rbnd.rmax = 2;
    rbnd.rcyl = 3;
    rbnd.zmax = 2;
    diskbd.rdiskin = 1;
    ptmass.hacc = 0.5;
    planet2.radvar = 0.5;
    planet2.HoverR = 0.1;
    EXPECT_NEAR(object_volume(s), c.volume, 1e-12 * c.volume) << "geometry " << c.igeom;
  }
}

// A uniform sphere of radius 1 entered by its density: the volume uses the program's pi.
TEST(Dialogue, MassFromTheMeanDensity) {
  fresh_blocks();
  SetupState s;
  s.igeom = s.igeom_entered = 3;
  rbnd.rmax = 1;
  s.volume = object_volume(s);
  gas({{0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}});
  // A key of 2 gives this particle twice the base mass. The base mass itself is the total divided
  // by the particle count 4, not by the sum of the keys, 5.
  sort.sortkey(4) = 2.0;
  s.ntotal = 4;
  // A negative value marks a critical density still in physical units. The section divides its
  // magnitude by udens and then by rhozero, so it needs the mean density first.
  ptmass.rhocrit = -1e-13;
  answers("3\n1.0\ny\n");
  ASSERT_EQ(masses_and_density(s), MassesNext::Go);
  EXPECT_DOUBLE_EQ(setbf.totalmass, 4 * kPi / 3);
  EXPECT_DOUBLE_EQ(polyk2.rhozero, 1.0);
  EXPECT_DOUBLE_EQ(part.xyzmh(4, 1), 4 * kPi / 3 / 4);
  EXPECT_DOUBLE_EQ(part.xyzmh(4, 4), 2 * part.xyzmh(4, 1));
  EXPECT_DOUBLE_EQ(ptmass.rhocrit, 1e-13 / units.udens / polyk2.rhozero);
  EXPECT_EQ(phase.iphase(1), 0);
}

TEST(Dialogue, MassMenuOutsideItsChoicesGoesBackToTheRotation) {
  fresh_blocks();
  SetupState s;
  cube(s, -1, 1);
  s.volume = object_volume(s);
  gas({{0, 0, 0}});
  s.ntotal = 1;
  answers("4\n");
  EXPECT_EQ(masses_and_density(s), MassesNext::Rotate);
  // Choice 2 takes the mass of one particle directly. The "n" declines the result, and the change
  // code 3 that follows is handed to the caller in s.change along with MassesNext::Change.
  answers("2\n0.5\nn\n3\n");
  EXPECT_EQ(masses_and_density(s), MassesNext::Change);
  EXPECT_EQ(s.change, 3);
  EXPECT_EQ(part.xyzmh(4, 1), 0.5);
}

TEST(Dialogue, RotationAboutYAndIdentifiersOnOneProcess) {
  fresh_blocks();
  SetupState s;
  gas({{1, 0, 0}, {0, 2, 0}, {0, 0, 3}});
  // A turn by 90 degrees about y carries +x to +z and +z to -x, so (1, 0, 0) goes to (0, 0, 1) and
  // (0, 0, 3) to (-3, 0, 0), while y stays untouched.
  answers("y\n90\n");
  rotate_and_number(s);
  EXPECT_NEAR(part.xyzmh(1, 1), 0.0, 1e-12);
  EXPECT_NEAR(part.xyzmh(3, 1), 1.0, 1e-12);
  EXPECT_NEAR(part.xyzmh(1, 3), -3.0, 1e-11);
  EXPECT_EQ(part.xyzmh(2, 2), 2.0);
  EXPECT_EQ(s.ntotal, 3);
  EXPECT_EQ(unique.iuniquemax, 3);
  for (long i = 1; i <= 3; ++i) EXPECT_EQ(unique.iunique(i), i);
}

// The thermal value entered, the equation of state chosen, and the energy every particle gets.
TEST(Dialogue, ThermalStateFromTheEntry) {
  struct Case {
    const char* answers;
    const char* encal;
    double gamma;
    double u;
  };
  // The blocks are reset here as well as in the loop because u10k reads units.uergg before the
  // first case runs.
  fresh_blocks();
  const double u10k = 10 * 1.2471e8 / 2.380952380952381 / units.uergg;
  // The second case gives 2^2 / (5/3 * 2/3) = 3.6. In the fourth, "q" is refused and the menu asks
  // again; the sound speed 2 then gives 1.5 * 4 = 6.
  const Case cases[] = {
      {"intener\nt\n10.0\ni\nn\n", "i", 1.0, u10k},
      {"i\ns\n2.0\na\nn\n", "a", 5.0 / 3.0, 4.0 / 1.1111111111111114},  // c_s^2/(gamma(gamma-1))
      {"intener\nu\n3.0\nx\n\nn\n", "x", 5.0 / 3.0, 3.0},
      {"intener\nq\ns\n2.0\nt\nn\n", "t", 1.0, 6.0},  // isothermal: u = 1.5 c_s^2
  };
  for (const Case& c : cases) {
    fresh_blocks();
    SetupState s;
    s.igeom = s.igeom_entered = 3;
    polyk2.rhozero = 1;
    gas({{0, 0, 0}, {0.5, 0, 0}});
    answers(c.answers);
    thermal_state(s);
    EXPECT_EQ(cgas.encal, c.encal) << c.answers;
    EXPECT_DOUBLE_EQ(cgas.gamma, c.gamma) << c.answers;
    EXPECT_DOUBLE_EQ(part.vxyzu(4, 2), c.u) << c.answers;
    // The short answer "i" is stored as the full word too.
    EXPECT_EQ(varet.statevar, "intener");
  }
  // The 10 K isothermal gas reports its temperature back.
  EXPECT_NEAR(2.0 / 3.0 * u10k * units.uergg / 3.49188e7, 10.0, 1e-3);
}

TEST(Dialogue, EntropyAsksOnlyForGamma) {
  fresh_blocks();
  SetupState s;
  s.igeom = s.igeom_entered = 3;
  gas({{0, 0, 0}});
  // No equation of state is asked for here: gamma follows the entropy value directly. The value
  // 3.0 goes unchanged into the slot that otherwise holds the energy.
  answers("e\n3.0\n1.4\nn\n");
  thermal_state(s);
  EXPECT_EQ(varet.statevar, "entropy");
  EXPECT_EQ(new_.newvalue, 3.0);
  EXPECT_EQ(cgas.gamma, 1.4);
  EXPECT_EQ(part.vxyzu(4, 1), 3.0);
}

TEST(Dialogue, SphereInABoxInPressureEquilibrium) {
  fresh_blocks();
  SetupState s;
  s.igeom = 3;
  s.igeom_entered = 8;
  s.contrast = s.contrast_placed = 10;
  s.pressure_equilibrium = 'y';
  polyk2.rhozero = 1;
  setbf.totalmass = 1;
  rbnd.rmax = 0.5;
  gas({{0, 0, 0}, {0.1, 0, 0}, {0.9, 0, 0}});
  // gas() counted all three particles as object 1; the third, at x = 0.9 outside the radius 0.5,
  // is moved to the box.
  bodys.n1 = 2;
  bodys.n2 = 1;
  for (long i = 1; i <= 3; ++i) sort.iorder(i) = static_cast<int>(i), unique.iunique(i) = i;
  answers("intener\nu\n1.5\ni\nn\n");
  thermal_state(s);
  EXPECT_EQ(part.vxyzu(4, 1), 1.5);
  // The box is ten times thinner than the sphere, so its energy is 10 * 1.5 = 15.
  EXPECT_EQ(part.vxyzu(4, 3), 15.0);
  EXPECT_EQ(polyk2.uzero_n2, 15.0);
  // The same pressure on both sides: rho/10 at ten times the energy.
  EXPECT_FLOAT_EQ(eosq.pr(1), eosq.pr(3));
}

TEST(Dialogue, ExternalPressureOfBoundarySevenTakenFromTheGas) {
  fresh_blocks();
  SetupState s;
  s.igeom = s.igeom_entered = 3;
  typef.ibound = 7;
  // The value -1 has the external pressure computed from the gas: 2/3 * 1.5 * 2 = 2.
  s.text = -1;
  polyk2.rhozero = 2;
  gas({{0, 0, 0}, {0.1, 0, 0}});
  answers("intener\nu\n1.5\ni\nn\n");
  thermal_state(s);
  EXPECT_DOUBLE_EQ(presb.pext, 2.0);  // 2/3 u rho
}

TEST(Dialogue, DiscLawsOfTheDiscBoundaries) {
  fresh_blocks();
  SetupState s;
  s.igeom = s.igeom_entered = 10;
  typef.ibound = 102;
  planet2.HoverR = 0.05;
  gas({{2, 0, 0}});
  // No thermal value is among the answers, since the disc boundary fixes the energy through H/R.
  answers("i\nn\n");
  thermal_state(s);
  EXPECT_DOUBLE_EQ(cgas.gamma, 5.0 / 3.0);
  // The energy is (H/R)^2 / ((gamma - 1) r), here 0.0025 / (2/3 * 2) = 0.001875 at radius 2.
  EXPECT_DOUBLE_EQ(part.vxyzu(4, 1), 0.0025 / ((2.0 / 3.0) * 2));
}

TEST(Dialogue, PerturbationsOfZeroAmplitudeAndTheCentreOfMass) {
  fresh_blocks();
  SetupState s;
  rbnd.xmin = rbnd.ymin = rbnd.zmin = -1;
  rbnd.xmax = rbnd.ymax = rbnd.zmax = 1;
  s.psep = 0.1;
  gas({{0.5, 0.5, 0.5}, {-0.1, 0.5, -0.3}, {0.9, -0.2, 0.1}});
  for (long i = 1; i <= 3; ++i) part.xyzmh(4, i) = static_cast<double>(i);
  bodys.n1 = 2;  // the third particle belongs to the box of a sphere in a box
  cgas.encal = "i";
  const std::string dir = test::fresh_dir("options");
  std::ofstream(dir + "/inspho") << "1\n1 1.0 2.0\n0 1.0 0 0.0\n0\n0\n0\n0.0\n0\n0\n1\n1\n0\n"
                                    "0.3 0.1 0.1\n0\n60\n1.0\n0.05\n0.01\n";
  const std::string here = std::filesystem::current_path();
  // The section finds inspho in the working directory, so the test moves there for the call and
  // moves back before checking, leaving later tests where they started.
  std::filesystem::current_path(dir);
  answers("y\n0.0\nY\ny\n");
  positions_and_options(s);
  std::filesystem::current_path(here);
  // Centre of mass of object 1 at ((0.5 - 0.2)/3, 1.5/3, (0.5 - 0.6)/3), moved to the origin.
  EXPECT_NEAR(part.xyzmh(1, 1), 0.5 - 0.1, 1e-15);
  EXPECT_NEAR(part.xyzmh(2, 2), 0.0, 1e-15);
  EXPECT_NEAR(part.xyzmh(3, 1) * 1 + part.xyzmh(3, 2) * 2, 0.0, 1e-15);
  // The shift to the centre of mass applies to object 1; the box particle keeps its place and its
  // mass of 3 stays out of m1total, which is 1 + 2.
  EXPECT_EQ(part.xyzmh(1, 3), 0.9);
  EXPECT_DOUBLE_EQ(s.m1total, 3.0);
  EXPECT_EQ(typef.igrav, 1);
  EXPECT_EQ(stepopt.dtmax, 0.05);
  EXPECT_EQ(latti.vollimits(1), 0.9);
}

TEST(Dialogue, RandomVelocitiesLieInTheUnitOctant) {
  fresh_blocks();
  SetupState s;
  gas({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  for (long i = 1; i <= 4; ++i) part.xyzmh(4, i) = 1.0, part.vxyzu(4, i) = 1.5;
  // velocity_field is called on its own here, so the test supplies the mass of object 1 that
  // positions_and_options would have left.
  s.m1total = 4;
  s.n1total = 4;
  cgas.gamma = 1;
  new_.newvalue = 1.5;
  answers("p\ny\n1.0\nn\ny\n");
  velocity_field(s);
  // The draws are random, so ranges are checked instead of values: no component is negative, and
  // the speed stays within the unit sphere, not merely within the unit cube.
  for (long i = 1; i <= 4; ++i) {
    double v2 = 0;
    for (int k = 1; k <= 3; ++k) {
      EXPECT_GE(part.vxyzu(k, i), 0.0);
      EXPECT_LT(part.vxyzu(k, i), 1.0);
      v2 += part.vxyzu(k, i) * part.vxyzu(k, i);
    }
    EXPECT_LE(v2, 1.0);
  }
}

TEST(Dialogue, SolidBodyRotation) {
  fresh_blocks();
  SetupState s;
  s.igeom = 3;
  // The second particle sits at z = 5 to show that height along the axis does not matter: its
  // speed depends on the distance 2 from the z axis alone.
  gas({{1, 0, 0}, {0, 2, 5}, {0, 0, 1}});
  answers("r\ns\n1.0\n0.0\n0.0\n");
  velocity_field(s);
  const double w = units.utime;  // 1 rad/s in code units
  EXPECT_DOUBLE_EQ(part.vxyzu(2, 1), w);
  EXPECT_DOUBLE_EQ(part.vxyzu(1, 2), -2 * w);
  EXPECT_EQ(part.vxyzu(1, 3), 0.0);  // on the axis
  EXPECT_EQ(xforce.xmass, 0.0);
}

// Answers that would put non-finite or meaningless values into the first dump are refused.
TEST(Dialogue, RefusedAnswers) {
  using Step = std::function<void(SetupState&)>;
  const Step sphere_with_one_particle = [](SetupState& s) {
    s.igeom = s.igeom_entered = 3;
    rbnd.rmax = 1;
    s.volume = object_volume(s);
    gas({{0, 0, 0}});
    s.ntotal = 1;
  };
  // Masses are the total divided by ntotal, so a count of 0 has to be refused before that
  // division.
  const Step empty_sphere = [](SetupState& s) {
    s.igeom = s.igeom_entered = 3;
    rbnd.rmax = 1;
    s.volume = object_volume(s);
    s.ntotal = 0;
  };
  const Step disc_section = [](SetupState& s) {
    s.igeom = s.igeom_entered = 9;
    gas({{1, 0, 0}});
  };
  const Step unit_cube = [](SetupState& s) { cube(s, -1, 1); };
  const Step nothing = [](SetupState&) {};
  const Step masses = [](SetupState& s) { masses_and_density(s); };
  const Step thermal = [](SetupState& s) { thermal_state(s); };
  const Step lattice = [](SetupState& s) { lattice_counts(s); };
  const Step point = [](SetupState& s) { point_masses(s); };
  struct Case {
    const char* what;
    // Both members refer to the named Step objects above, which outlive the table.
    const Step& prepare;  // the state the section starts from
    const Step& section;
    const char* answers;
    const char* message;
  };
  // A total mass of 0 yields a mean density of 0, hence the same message as the first row. The
  // isothermal choice sets gamma to 1, which makes gamma - 1 zero.
  const Case cases[] = {
      {"mean density 0", sphere_with_one_particle, masses, "3\n0.0\ny\n", "rhozero must be positive"},
      {"total mass 0", sphere_with_one_particle, masses, "1\n0.0\ny\n", "rhozero must be positive"},
      {"no gas placed", empty_sphere, masses, "1\n1.0\ny\n", "no gas particle was placed"},
      {"isothermal disc section", disc_section, thermal, "intener\nt\n10\ni\nn\n", "gamma - 1"},
      {"random lattice by spacing", unit_cube, lattice, "3\ns\n0.1\n",
       "random distribution places the number of particles given"},
      {"binary mass ratio 0.01", nothing, point, "y\n2\n1\ny\n1.0\n0.01\n1.0\n0.0\ny\nn\n1.0\n",
       "qratio < 0.05"},
      {"point-mass type 0", nothing, point, "y\n1\n0\n", "type of point mass must be 1 to 6"},
  };
  for (const Case& c : cases) {
    // Each case ends its own child process, so state set by one does not reach the next. A section
    // that accepted the answers would return and fail the case.
    EXPECT_EXIT(
        {
          screen_to_stderr();
          fresh_blocks();
          SetupState s;
          c.prepare(s);
          answers(c.answers);
          c.section(s);
        },
        ::testing::ExitedWithCode(65), c.message)
        << c.what;
  }
}

TEST(Dialogue, AnAnswerFileThatEndsEarlyNamesTheRecord) {
  fresh_blocks();
  SetupState s;
  answers("y\n");
  // The single "y" answers the first question, and the number of point masses is then looked for
  // in record 2. The error is caught by hand so that its text can be checked for that record.
  try {
    point_masses(s);
    FAIL() << "no error";
  } catch (const ListReadError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2: end of file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace nubis
