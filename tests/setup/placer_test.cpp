// The lattice and random placer: lattice counts and sites, the geometry and ownership test,
// random placement, rings, the growth of the layer count and a full particle array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "setup/placer.h"
#include "setup_fixture.h"

namespace nubis {
namespace {

using namespace setuptest;

void box(double lo, double hi) {
  rbnd.xmin = rbnd.ymin = rbnd.zmin = lo;
  rbnd.xmax = rbnd.ymax = rbnd.zmax = hi;
}

// The worked example: a cube of side 2 at spacing 0.1 on the cubic lattice needs 21 x 22 x 21 =
// 9702 sites; the lattice is centred on the box with half-step margins, so 20^3 lie inside.
TEST(Placer, CubeOfSideTwoAtSpacingOneTenth) {
  fresh_blocks();
  box(-1, 1);
  SetupState s;
  s.igeom = 1;
  s.dx = s.dy = s.dz = 2;
  answers("1\ns\n0.1\ny\n");
  ASSERT_TRUE(lattice_counts(s));
  EXPECT_EQ(s.nx, 21);
  EXPECT_EQ(s.ny, 22);
  EXPECT_EQ(s.nz, 21);
  EXPECT_EQ(new_.npartset, 9702);

  unifdis(1, 1, new_.npartset, s.psep, s.fx, s.fy, s.fz, s.rowshift, s.layershift, s.nx, s.ny,
          s.nz, 0);
  ASSERT_EQ(part.npart, 8000);
  EXPECT_EQ(flag.flag, 0);
  EXPECT_EQ(mpichar.mpitype, "d");
  for (long i = 1; i <= part.npart; ++i) {
    const Pos p = pos(i);
    for (double c : {p.x, p.y, p.z}) {
      EXPECT_LE(std::fabs(c), 0.95 + 1e-12);
      // cell centres: odd multiples of 0.05
      EXPECT_NEAR(std::remainder(c - 0.05, 0.1), 0.0, 1e-9);
    }
    EXPECT_EQ(part.xyzmh(5, i), 0.1);
    EXPECT_EQ(sort.sortkey(i), 1.0);
  }
}

TEST(Placer, GeometryTestOfEachCloud) {
  fresh_blocks();
  struct Case {
    int igeom, ibound;
    double x, y, z;
    int excluded;
  };
  // Bounds: box and sphere of radius 1 (0.5 for the sphere in a box), cylinder radius 1,
  // zmax 0.5, inner radius 0.5; a point mass of mass 1 turning at angular velocity 1 at r = 1.
  const Case cases[] = {
      {1, 0, 1.0, 0, 0, 0},      {1, 0, 1.00005, 0, 0, 0}, {1, 0, 1.0002, 0, 0, 1},
      {1, 0, -5.0, 0, 0, 0},     {3, 0, 0.9, 0.1, 0, 0},   {3, 0, 1.0, 0.1, 0, 1},
      {2, 0, 0.9, 0.4, 7, 0},    {2, 0, 0.9, 0.5, 0, 1},   {4, 0, 0.4, 0, 0, 1},
      {4, 0, 0.7, 0, 5, 0},      {5, 0, 0.9, 0, 0, 0},     {5, 0, 0, 0, 0.45, 0},
      {5, 0, 0.2, 0, 0, 1},      {5, 0, 0.9, 0, 0.4, 1},   {7, 0, 0.3, 0, 0, 1},
      {7, 0, 0.7, 0, 0, 0},      {8, 0, 0.4, 0, 0, 1},     {8, 0, 0.5, 0, 0, 1},
      {8, 0, 0.6, 0, 0, 0},      {8, 0, 1.1, 0, 0, 1},     {6, 90, 0.5, 0, 0, 1},
      {6, 0, 0.5, 0, 0, 0},      {9, 0, 100, 0, 0, 0},     {10, 0, 100, 0, 0, 0},
  };
  setbin.setbinmass = 1;
  setbin.setbinomega = 1;
  for (const Case& c : cases) {
    const double rmax = c.igeom == 8 ? 0.5 : 1.0;
    const double rin = c.igeom == 6 ? 0.0 : 0.5;
    const double zmax = c.igeom == 5 ? 0.5 : 1.0;
    const double rxy2 = c.x * c.x + c.y * c.y, r2 = rxy2 + c.z * c.z;
    EXPECT_EQ(iexcludepart(c.igeom, c.ibound, c.x, c.y, c.z, rxy2, r2, 1, 1, zmax, 1, rmax * rmax,
                           zmax * zmax, rin * rin),
              c.excluded)
        << "geometry " << c.igeom << " at " << c.x << " " << c.y << " " << c.z;
  }
}

TEST(Placer, RandomCubeKeepsEveryCandidateAndTheHoleStaysEmpty) {
  fresh_blocks();
  box(-1, 1);
  int nz = 0;
  unifdis(1, 3, 500, 0.05, 1, 1, 1, 0, 0, 0, 0, nz, 0);
  ASSERT_EQ(part.npart, 500);
  for (long i = 1; i <= 500; ++i)
    for (double c : {pos(i).x, pos(i).y, pos(i).z}) {
      EXPECT_GE(c, -1.0);
      EXPECT_LT(c, 1.0);
    }

  // A cylinder with an empty centre of radius 0.5.
  fresh_blocks();
  box(-1, 1);
  rbnd.rcyl = 1;
  answers("y\n0.5\n");
  unifdis(2, 3, 500, 0.05, 1, 1, 1, 0, 0, 0, 0, nz, 0);
  ASSERT_EQ(part.npart, 500);
  for (long i = 1; i <= 500; ++i) {
    const double rxy2 = pos(i).x * pos(i).x + pos(i).y * pos(i).y;
    EXPECT_GE(rxy2, 0.25);
    EXPECT_LE(rxy2, 1.0);
  }
}

TEST(Placer, RandomPlacementStartsAfterThePointMasses) {
  fresh_blocks();
  box(-1, 1);
  ptmass.nptmass = 2;
  int nz = 0;
  unifdis(1, 3, 10, 0.05, 1, 1, 1, 0, 0, 0, 0, nz, 0);
  EXPECT_EQ(part.npart, 12);
  EXPECT_EQ(part.xyzmh(5, 2), 0.0);
  EXPECT_EQ(part.xyzmh(5, 3), 0.05);
}

TEST(Placer, RingsWiderThanTheCloudPlaceNothing) {
  fresh_blocks();
  box(-1, 1);
  rbnd.rmax = 1;
  int nz = 99;
  unifdis(3, 6, 0, 1.5, 1, 1, 1, 0, 0, 0, 0, nz, 0);
  EXPECT_EQ(part.npart, 0);
  EXPECT_EQ(nz, 1);  // int(2 rmax / psep)
}

// Lattice sites beyond an upper bound by less than the tolerance are kept on the bound; farther
// ones are left out. The walk raises nz when it runs past the layers it was given.
TEST(Placer, UpperBoundsToleranceAndExtraLayers) {
  fresh_blocks();
  rbnd.xmin = rbnd.ymin = rbnd.zmin = 0;
  rbnd.xmax = 0.94996;  // the body-centred site at 0.95 lies 4e-5 beyond it
  rbnd.ymax = rbnd.zmax = 10;
  int nz = 1;
  // 11 sites along x (0.05 .. 1.05), one row, three layers asked for one given.
  unifdis(1, 4, 33, 0.1, 1, 1, 1, 0, 0, 11, 1, nz, 0);
  EXPECT_EQ(nz, 3);
  ASSERT_EQ(part.npart, 30);  // the site at 1.05 of each layer is left out
  double xmax = 0;
  for (long i = 1; i <= part.npart; ++i) xmax = std::max(xmax, pos(i).x);
  EXPECT_EQ(xmax, rbnd.xmax);
}

TEST(Placer, FullParticleArraysAskWhatToDo) {
  fresh_blocks(40);
  box(-1, 1);
  answers("2\n");
  int nz = 21;
  unifdis(1, 1, 9702, 0.1, 1, 1, 1, 0, 0, 21, 22, nz, 0);
  EXPECT_EQ(part.npart, 40);
  EXPECT_EQ(flag.flag, 1);
  EXPECT_EQ(sort.sortkey(40), 1.0);

  EXPECT_EXIT(
      {
        screen_to_stderr();
        fresh_blocks(40);
        box(-1, 1);
        answers("1\n");
        int n = 21;
        unifdis(1, 1, 9702, 0.1, 1, 1, 1, 0, 0, 21, 22, n, 0);
      },
      ::testing::ExitedWithCode(65), "dimensions too small");
}

TEST(Placer, UnknownDistributionStopsAtTheFirstSite) {
  fresh_blocks();
  box(-1, 1);
  int nz = 1;
  unifdis(1, 9, 0, 0.1, 1, 1, 1, 0, 0, 1, 1, nz, 0);  // no site: nothing to place
  EXPECT_EQ(part.npart, 0);
  EXPECT_EXIT(
      {
        screen_to_stderr();
        int n = 1;
        unifdis(1, 9, 1, 0.1, 1, 1, 1, 0, 0, 1, 1, n, 0);
      },
      ::testing::ExitedWithCode(65), "weird choice of idist in unifdis");
}

}  // namespace
}  // namespace nubis
