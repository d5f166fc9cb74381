// Soft walls, periodic wrapping, the wall-crossing time limit and periodic separations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/random.h"
#include "support/run_program.h"
#include "tree/boundaries.h"

namespace nubis {

using namespace blocks;
namespace {

struct Boundaries : ::testing::Test {
  void SetUp() override {
    release_blocks();
    set_particle_capacity(256);
    allocate_blocks();
    mpiall.numproc = 1;
    mpiall.iproc = 0;
    logun.iprint = 6;
    typef = Typef{};
    rbnd = Rbnd{};
    diskbd = Diskbd{};
    part.npart = 0;
    curlist.ncurrent = 0;
    ran1(-777);
  }

  int add(double x, double y, double z, double vx, double vy, double vz, int type = 0,
          double h = 0.1) {
    const int i = ++part.npart;
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
    part.xyzmh(5, i) = h;
    part.vxyzu(1, i) = vx;
    part.vxyzu(2, i) = vy;
    part.vxyzu(3, i) = vz;
    phase.iphase(i) = static_cast<std::int8_t>(type);
    curlist.listcurrent(++curlist.ncurrent) = i;
    return i;
  }

  // The next set-back distances the generator will give for smoothing length h, without
  // consuming them.
  static std::vector<double> next_setbacks(int n, double h) {
    const Savernd saved = savernd;
    std::vector<double> d;
    for (int k = 0; k < n; ++k) d.push_back((1.3 - ran1(1)) * 0.5 * h);
    savernd = saved;
    return d;
  }

  int apply() {
    int moved = -1;
    boundry(part.npart, curlist.listcurrent, curlist.ncurrent, part.xyzmh, part.vxyzu, moved);
    return moved;
  }

  static double x(int i, int k) { return part.xyzmh(k, i); }
  static double v(int i, int k) { return part.vxyzu(k, i); }
};

TEST_F(Boundaries, BoxSetsCrossersBackAndEveryGasParticleDraws) {
  typef.ibound = 1;
  rbnd.xmin = rbnd.ymin = rbnd.zmin = 0;
  rbnd.xmax = rbnd.ymax = rbnd.zmax = 1;
  const int inside = add(0.5, 0.5, 0.5, 1, 1, 1);
  const int atmin = add(0.0, 0.5, 0.5, -2, 3, 4);  // on the wall counts as outside
  const int atmax = add(0.5, 1.0, 1.2, 1, 2, 3);
  const int sink = add(-5, 0.5, 0.5, 1, 1, 1, 1);  // point masses are left alone, no draw
  const std::vector<double> d = next_setbacks(3, 0.1);
  const Savernd before = savernd;
  for (int k = 0; k < 3; ++k) ran1(1);
  const std::int32_t after_three = savernd.idum;
  savernd = before;
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(savernd.idum, after_three);  // the three gas particles drew once each, the sink not
  EXPECT_EQ(x(inside, 1), 0.5);
  EXPECT_EQ(v(inside, 1), 1);
  EXPECT_DOUBLE_EQ(x(atmin, 1), d[1]);
  EXPECT_EQ(v(atmin, 1), 0);
  EXPECT_EQ(v(atmin, 2), 3);
  EXPECT_DOUBLE_EQ(x(atmax, 2), 1 - d[2]);
  EXPECT_DOUBLE_EQ(x(atmax, 3), 1 - d[2]);
  EXPECT_EQ(v(atmax, 1), 1);
  EXPECT_EQ(v(atmax, 2), 0);
  EXPECT_EQ(v(atmax, 3), 0);
  EXPECT_EQ(x(sink, 1), -5);
  for (double di : d) EXPECT_TRUE(di >= 0.015 && di <= 0.065) << di;
}

TEST_F(Boundaries, PeriodicBoxWrapsIntoTheHalfOpenBox) {
  typef.ibound = 11;
  rbnd.xmin = -1, rbnd.xmax = 1, rbnd.ymin = 0, rbnd.ymax = 3, rbnd.zmin = 0, rbnd.zmax = 1;
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double in, lo, hi, out;
  };
  const Case cases[] = {
      {1.0, -1, 1, -1.0},  // at the upper wall: wrapped to the lower one
      {-1.0, -1, 1, -1.0},  // at the lower wall: not moved
      {1.25, -1, 1, -0.75}, {-1.5, -1, 1, 0.5},
      {7.5, -1, 1, -0.5},   // more than a box length out
      {-tiny, 0, 3, 0.0},   // one shift would land on the upper wall by rounding
  };
  for (const Case& c : cases) EXPECT_EQ(periodic_coordinate(c.in, c.lo, c.hi), c.out) << c.in;

  const int a = add(1.0, -tiny, 0.5, 1, 2, 3);
  const int b = add(0.0, 1.0, 0.5, 1, 2, 3);
  const int dead = add(5.0, 1.0, 0.5, 0, 0, 0, -1);
  const int sink = add(5.0, 1.0, 0.5, 0, 0, 0, 2);
  const Savernd saved = savernd;
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(savernd.idum, saved.idum);  // no random number
  EXPECT_EQ(x(a, 1), -1.0);
  EXPECT_GE(x(a, 2), 0.0);
  EXPECT_LT(x(a, 2), 3.0);
  EXPECT_EQ(v(a, 1), 1);
  EXPECT_EQ(x(b, 1), 0.0);
  EXPECT_EQ(x(dead, 1), 5.0);
  EXPECT_EQ(x(sink, 1), -1.0);  // every live particle is wrapped

  curlist.ncurrent = 0;
  add(0.0, 1.0, 0.5, 0, 0, 0);
  EXPECT_EQ(apply(), 0);
}

TEST_F(Boundaries, SphereRemovesOnlyOutwardMotionAndKeepsTheRay) {
  typef.ibound = 3;
  rbnd.rmax = 1.0;
  const int in = add(0.0, 0.0, 2.0, 0.1, 0.2, -0.5);   // outside, moving inward
  const int out = add(0.0, 1.5, 0.0, 0.3, 0.5, 0.0);   // outside, moving outward
  const int inside = add(0.0, 0.5, 0.0, 1, 1, 1);      // no draw
  const std::vector<double> d = next_setbacks(2, 0.1);
  EXPECT_EQ(apply(), 1);
  EXPECT_DOUBLE_EQ(x(in, 3), 1 - d[0]);
  EXPECT_EQ(x(in, 1), 0.0);
  EXPECT_EQ(v(in, 3), -0.5);
  EXPECT_EQ(v(in, 1), 0.1);
  EXPECT_DOUBLE_EQ(x(out, 2), 1 - d[1]);
  EXPECT_EQ(v(out, 2), 0.0);
  EXPECT_EQ(v(out, 1), 0.3);
  EXPECT_EQ(x(inside, 2), 0.5);

  // In a frame rotating about z the velocities in the plane scale with the radius.
  typef.ifcor = 1;
  curlist.ncurrent = 0;
  const int rot = add(2.0, 0.0, 0.0, 0.0, 1.0, 0.25);
  const double d2 = next_setbacks(1, 0.1)[0];
  apply();
  EXPECT_DOUBLE_EQ(v(rot, 2), 2.0 / (1 - d2));
  EXPECT_EQ(v(rot, 3), 0.25);
}

TEST_F(Boundaries, CylinderInnerWallAloneDoesNotCountAsMoved) {
  typef.ibound = 2;
  rbnd.rcyl = 2.0;
  diskbd.rdiskin = 1.0;
  rbnd.zmin = -1, rbnd.zmax = 1;
  const int i = add(0.5, 0.0, 0.0, -1.0, 0.5, 0.0);
  const std::vector<double> d = next_setbacks(1, 0.1);
  const std::string dir = test::fresh_dir("cylinder_inner");
  const std::string path = dir + "/report";
  open_text_out(41, path);
  logun.iprint = 41;
  EXPECT_EQ(apply(), 0);
  close_channel(41);
  EXPECT_DOUBLE_EQ(x(i, 1), 1 + d[0]);
  EXPECT_EQ(v(i, 1), 0.0);  // the inward radial velocity removed
  EXPECT_EQ(v(i, 2), 0.5);
  EXPECT_EQ(test::read_file(path), " number of corrections inner boundary:     1\n");

  // The outer wall with an outward velocity, then a particle on the axis inside the inner wall
  // (no radial direction: it is left where it is, with a warning) that crosses the top.
  curlist.ncurrent = 0;
  const int o = add(0.0, 3.0, 0.0, 0.2, 1.0, 0.0);
  const int axis = add(0.0, 0.0, 1.5, 0.0, 0.0, 1.0);
  const std::vector<double> d2 = next_setbacks(2, 0.1);
  open_text_out(41, path);
  EXPECT_EQ(apply(), 1);
  close_channel(41);
  EXPECT_DOUBLE_EQ(x(o, 2), 2 - d2[0]);
  EXPECT_EQ(v(o, 2), 0.0);
  EXPECT_EQ(v(o, 1), 0.2);
  EXPECT_EQ(x(axis, 1), 0.0);
  EXPECT_DOUBLE_EQ(x(axis, 3), 1 - d2[1]);
  EXPECT_EQ(v(axis, 3), 0.0);
  const std::string report = test::read_file(path);
  EXPECT_NE(report.find("lies on the axis"), std::string::npos) << report;
  EXPECT_NE(report.find(" number of corrections outer boundary:     2"), std::string::npos) << report;
  EXPECT_EQ(report.find("inner boundary"), std::string::npos) << report;
}

TEST_F(Boundaries, OtherTypesChangeNothing) {
  for (int ibound : {0, 4, 5, 7, 100}) {
    typef.ibound = ibound;
    curlist.ncurrent = 0;
    const int i = add(50, 50, 50, 1, 1, 1);
    EXPECT_EQ(apply(), 0);
    EXPECT_EQ(x(i, 1), 50);
  }
}

TEST_F(Boundaries, WallCrossingTime) {
  rbnd.rcyl = 2.0;
  struct Case {
    int iexf;
    double x, y, z, vx, vy, vz, ax, ay, az, dt, want;
  };
  const Case cases[] = {
      {5, 1.9, 0, 0, 10, 0, 0, 10, 0, 0, 1.0, 1.0},   // no wall of its own
      {10, 1.0, 0, 0, -1, 0, 0, -1, 0, 0, 1.0, 1.0},  // moving and pulled away from the wall
      {10, 1.0, 0, 0, 0.5, 0, 0, 0, 0, 0, 10.0, 1.0},  // coasting: half of 1/0.5
      {10, 0, 1.5, 0, 0, 0, 0, 0, 1.0, 0, 10.0, 0.5},  // from rest, a = 1 over 0.5: t = 1, half
      {10, 0, 1.5, 0, 0, 1, 0, 0, 0, 0, 0.1, 0.25},    // the result is returned above dt too
      {9, 1.1, 0, 0, 0, 0, 0, 1.0, 0, 0, 10.0, 0.5 * std::sqrt(0.2)},  // torus, outward pull
      {10, 2.5, 0, 0, 0, 0, 0, 1.0, 0, 0, 10.0, 0.0},  // beyond the wall: no square root of < 0
  };
  for (const Case& c : cases) {
    typef.iexf = c.iexf;
    EXPECT_NEAR(dtcrossbound(c.x, c.y, c.z, c.vx, c.vy, c.vz, c.ax, c.ay, c.az, c.dt), c.want, 1e-12)
        << c.iexf << " " << c.x;
  }
}

TEST_F(Boundaries, NearestPeriodicImage) {
  mdbound.dxbound = 2.0;
  mdbound.dybound = 4.0;
  mdbound.dzbound = 1.0;
  double dx = 1.0, dy = 2.5, dz = -0.75;  // exactly half a box stays
  modbound(dx, dy, dz);
  EXPECT_EQ(dx, 1.0);
  EXPECT_EQ(dy, -1.5);
  EXPECT_EQ(dz, 0.25);

  // With a field along z the Euler potentials follow the x and y shifts.
  presb.Bextx = presb.Bexty = 0;
  presb.Bextz = 3.0;
  dx = -1.5, dy = 2.5, dz = 0.1;
  double alpha = 10, beta = 20;
  modboundeulr(dx, dy, dz, alpha, beta);
  EXPECT_EQ(dx, 0.5);
  EXPECT_EQ(dy, -1.5);
  EXPECT_EQ(beta, 22.0);           // + sx = +2
  EXPECT_EQ(alpha, 10 + 4.0 * 3);  // - sy * Bz with sy = -4
  presb.Bextz = 0;
  presb.Bexty = 2.0;
  dx = 1.5, dy = 0, dz = 0.6;
  alpha = 0, beta = 0;
  modboundeulr(dx, dy, dz, alpha, beta);
  EXPECT_EQ(beta, -1.0);        // + sz
  EXPECT_EQ(alpha, 2.0 * 2.0);  // - sx * By with sx = -2
  presb.Bexty = 0;
}

}  // namespace
}  // namespace nubis
