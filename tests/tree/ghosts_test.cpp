// Ghost particles of every boundary type: which particles get ghosts, where they stand and how
// they move, the periodic neighbour sets against a brute-force minimum-image search, and the
// overflow stop.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/kernel.h"
#include "sph/test_util.h"
#include "support/run_program.h"
#include "tree/ghost.h"
#include "tree/ghosts.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;
namespace {

struct Ghosts : ::testing::Test {
  void SetUp() override { start(4096); }

  // Fresh storage for `capacity` slots and the settings every case starts from.
  void start(long capacity) {
    omp_set_num_threads(1);
    release_blocks();
    set_particle_capacity(capacity);
    allocate_blocks();
    mpiall.numproc = 1;
    mpiall.iproc = 0;
    logun.iprint = 6;
    kerne.radkern = 2.0;
    cgas.encal = "i";
    typef = Typef{};
    typef.ifcor = 0;
    rbnd = Rbnd{};
    diskbd = Diskbd{};
    planet2 = Planet2{};
    xforce = Xforce{};
    ghost.nghost = 0;
    part.npart = 0;
  }

  // A gas particle in the next slot.
  int add(double x, double y, double z, double h, double vx = 0, double vy = 0, double vz = 0,
          int type = 0) {
    const int i = ++part.npart;
    const double r[5] = {x, y, z, 1e-3, h};
    for (int k = 1; k <= 5; ++k) part.xyzmh(k, i) = r[k - 1];
    part.vxyzu(1, i) = vx;
    part.vxyzu(2, i) = vy;
    part.vxyzu(3, i) = vz;
    part.vxyzu(4, i) = 1.5;
    densi.rho(i) = 2.0f;
    eosq.pr(i) = 3.0f;
    eosq.vsound(i) = 4.0f;
    phase.iphase(i) = static_cast<std::int8_t>(type);
    return i;
  }

  int build() {
    int ntot = 0;
    ghostp(ntot, part.npart, part.xyzmh, part.vxyzu, radtrans.ekcle);
    EXPECT_EQ(ntot, part.npart + ghost.nghost);
    return ntot;
  }

  // The ghosts of real particle i, in the order made.
  std::vector<long> ghosts_of(int i) const {
    std::vector<long> out;
    for (long g = part.npart + 1; g <= part.npart + ghost.nghost; ++g)
      if (ghost.ireal(g) == i) out.push_back(g);
    return out;
  }

  static std::vector<double> pos(long g) {
    return {part.xyzmh(1, g), part.xyzmh(2, g), part.xyzmh(3, g)};
  }
  static std::vector<double> vel(long g) {
    return {part.vxyzu(1, g), part.vxyzu(2, g), part.vxyzu(3, g)};
  }

  void unit_box() {
    rbnd.xmin = rbnd.ymin = rbnd.zmin = 0;
    rbnd.xmax = rbnd.ymax = rbnd.zmax = 1;
  }
};

void expect_near3(const std::vector<double>& a, const std::vector<double>& b, double tol = 1e-14) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tol) << "component " << k;
}

TEST_F(Ghosts, BoxCornerGivesFacesEdgesAndCornerMirrored) {
  typef.ibound = 1;
  unit_box();
  const int i = add(0.05, 0.06, 0.93, 0.1, 1, 2, 3);
  add(0.5, 0.5, 0.5, 0.1);  // far from every wall
  const int sink = add(0.01, 0.5, 0.5, 0.1, 0, 0, 0, 1);
  build();
  const std::vector<long> g = ghosts_of(i);
  ASSERT_EQ(g.size(), 7u);
  EXPECT_EQ(ghost.nghost, 7);
  EXPECT_TRUE(ghost.hasghost(i));
  EXPECT_FALSE(ghost.hasghost(2));
  EXPECT_FALSE(ghost.hasghost(sink));
  // Faces x-low, y-low, z-high; edges xy, xz, yz; the corner.
  const double mx = -0.05, my = -0.06, mz = 1.07;
  const std::vector<std::vector<double>> want = {
      {mx, 0.06, 0.93}, {0.05, my, 0.93}, {0.05, 0.06, mz}, {mx, my, 0.93},
      {mx, 0.06, mz},   {0.05, my, mz},   {mx, my, mz}};
  for (std::size_t k = 0; k < 7; ++k) {
    expect_near3(pos(g[k]), want[k]);
    // The velocity components normal to the crossed walls are reversed, the others kept.
    for (int a = 0; a < 3; ++a) {
      const bool mirrored = std::fabs(pos(g[k])[static_cast<std::size_t>(a)] -
                                      part.xyzmh(a + 1, i)) > 1e-12;
      EXPECT_EQ(vel(g[k])[static_cast<std::size_t>(a)], (mirrored ? -1 : 1) * part.vxyzu(a + 1, i));
    }
    EXPECT_EQ(phase.iphase(g[k]), 0);
    EXPECT_EQ(densi.rho(g[k]), 2.0f);
    EXPECT_EQ(eosq.vsound(g[k]), 4.0f);
    EXPECT_EQ(part.xyzmh(5, g[k]), 0.1);
  }
}

TEST_F(Ghosts, BoxWallCountsOnlyBeyondATenthOfH) {
  typef.ibound = 1;
  unit_box();
  // x-low ratio 0.05/0.1 = 0.5 > 0.1 h = 0.01; at x = 0.0005 the ratio 0.005 does not exceed it,
  // so no ghost across x-low nor any edge or corner with it, but the y-low face remains.
  const int near = add(0.0005, 0.05, 0.5, 0.1);
  build();
  const std::vector<long> g = ghosts_of(near);
  ASSERT_EQ(g.size(), 1u);
  expect_near3(pos(g[0]), {0.0005, -0.05, 0.5});
}

TEST_F(Ghosts, RadiativeBoxGhostsTakeTheFixedTemperature) {
  typef.ibound = 1;
  unit_box();
  cgas.encal = "r";
  units.uergcc = 2.0;
  const int i = add(0.05, 0.5, 0.5, 0.1);
  for (int k = 1; k <= 5; ++k) radtrans.ekcle(k, i) = 10.0 * k;
  build();
  const std::vector<long> g = ghosts_of(i);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(part.vxyzu(4, g[0]), 0.704097133431896);
  const double t = 0.704097133431896 / 30.0;
  EXPECT_DOUBLE_EQ(radtrans.ekcle(1, g[0]), 7.5646e-15 / 2.0 * std::pow(t, 4) / 50.226017);
  EXPECT_EQ(radtrans.ekcle(2, g[0]), 20.0);
  EXPECT_EQ(radtrans.ekcle(5, g[0]), 50.0);
}

TEST_F(Ghosts, PeriodicBoxShiftsImagesByOneBoxLength) {
  typef.ibound = 11;
  rbnd.xmin = -1, rbnd.xmax = 1, rbnd.ymin = 0, rbnd.ymax = 2, rbnd.zmin = 0, rbnd.zmax = 4;
  // H = 2.1 * 0.1, zone = 2 H = 0.42.
  const int corner = add(-0.9, 1.8, 0.2, 0.1, 1, 2, 3);
  const int face = add(0.0, 0.1, 2.0, 0.05, -1, 0, 0, 11);  // a solid near y-low only
  const int edge = add(0.9, 1.0, 3.7, 0.1);
  const int sink = add(-0.95, 1.0, 2.0, 0.1, 0, 0, 0, 3);
  const int onwall = add(-1.0, 0.1, 2.0, 0.1);  // ratio 0 at x-low: no image across it
  build();
  const std::vector<long> gc = ghosts_of(corner);
  ASSERT_EQ(gc.size(), 7u);  // a corner particle of a periodic box
  const std::vector<std::vector<double>> want = {
      {1.1, 1.8, 0.2}, {-0.9, -0.2, 0.2}, {-0.9, 1.8, 4.2}, {1.1, -0.2, 0.2},
      {1.1, 1.8, 4.2}, {-0.9, -0.2, 4.2}, {1.1, -0.2, 4.2}};
  for (std::size_t k = 0; k < 7; ++k) {
    expect_near3(pos(gc[k]), want[k]);
    expect_near3(vel(gc[k]), {1, 2, 3}, 0);
  }
  const std::vector<long> gf = ghosts_of(face);
  ASSERT_EQ(gf.size(), 1u);
  expect_near3(pos(gf[0]), {0.0, 2.1, 2.0});
  EXPECT_EQ(phase.iphase(gf[0]), 11);  // a periodic image keeps its type
  const std::vector<long> ge = ghosts_of(edge);
  ASSERT_EQ(ge.size(), 3u);  // x-high, z-high and their edge
  expect_near3(pos(ge[2]), {-1.1, 1.0, -0.3});
  EXPECT_TRUE(ghosts_of(sink).empty());
  const std::vector<long> gw = ghosts_of(onwall);
  ASSERT_EQ(gw.size(), 1u);  // y-low only
  expect_near3(pos(gw[0]), {-1.0, 2.1, 2.0});
  EXPECT_TRUE(ghost.hasghost(corner) && !ghost.hasghost(sink));
}

// Builds the tree over the real particles 1 .. n and their periodic ghosts (slots up to ntot) and
// checks every real particle's neighbours, ghosts taken as the particles they copy, against a
// brute-force minimum-image search in the box.
void expect_periodic_neighbours(int n, int ntot) {
  for (long j = 1; j <= ntot; ++j)
    for (int k = 1; k <= 5; ++k) dum.dumxyzmh(k, j) = part.xyzmh(k, j);
  insulate(1, 0, ntot, n, dum.dumxyzmh, f1.dvxyzu);
  const double len[3] = {rbnd.xmax - rbnd.xmin, rbnd.ymax - rbnd.ymin, rbnd.zmax - rbnd.zmin};
  for (int i = 1; i <= n; ++i) {
    double fx = 0, fy = 0, fz = 0, epot = 0;
    treef(i, 0, n, ntot, dum.dumxyzmh, 0.5, 0, fx, fy, fz, epot);
    std::set<int> walked;
    const NeighList nl = neighlist();
    for (int k = 1; k <= nlim.nneigh(i); ++k) {
      const int j = nl(k);
      walked.insert(j > n ? ghost.ireal(j) : j);
    }
    std::set<int> brute;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      double d[3];
      for (int a = 0; a < 3; ++a) {
        d[a] = part.xyzmh(a + 1, j) - part.xyzmh(a + 1, i);
        d[a] -= len[a] * std::round(d[a] / len[a]);
      }
      const double reach = 2.0 * std::max(part.xyzmh(5, i), part.xyzmh(5, j));
      if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < reach * reach) brute.insert(j);
    }
    ASSERT_EQ(walked, brute) << "particle " << i;
  }
}

TEST_F(Ghosts, PeriodicNeighbourSetsEqualMinimumImageSearch) {
  typef.ibound = 11;
  unit_box();
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int n = 400;
  for (int k = 0; k < n; ++k) add(u(rng), u(rng), u(rng), 0.06 + 0.03 * u(rng));
  const int ntot = build();
  ASSERT_GT(ghost.nghost, 0);
  expect_periodic_neighbours(n, ntot);
}

TEST_F(Ghosts, PeriodicLatticeOfAThinBoxBuildsAShallowTree) {
  // A shock tube's set-up: a long periodic box only a few lattice spacings across, dense and thin
  // lattices side by side, and so many ghosts (across both thin walls, their edges and the ends)
  // that they outnumber the particles; every coordinate repeats across whole planes of points.
  start(20000);
  typef.ibound = 11;
  rbnd.xmin = -1;
  rbnd.xmax = 1;
  rbnd.ymin = rbnd.zmin = -0.1;
  rbnd.ymax = rbnd.zmax = 0.1;
  auto lattice = [&](double x0, int nx, int ny) {
    const double sx = 1.0 / nx, s = 0.2 / ny;
    for (int ix = 0; ix < nx; ++ix)
      for (int iy = 0; iy < ny; ++iy)
        for (int iz = 0; iz < ny; ++iz)
          add(x0 + (ix + 0.5) * sx, -0.1 + (iy + 0.5) * s, -0.1 + (iz + 0.5) * s,
              1.2 * std::cbrt(sx * s * s));
  };
  lattice(-1.0, 32, 6);
  lattice(0.0, 16, 3);
  const int n = part.npart;
  const int ntot = build();
  ASSERT_GT(ghost.nghost, n);
  expect_periodic_neighbours(n, ntot);
  // Pairing roughly halves the list per level: a few levels per doubling of the slots, as for
  // scattered particles, not one level per lattice plane.
  EXPECT_LE(parms.nlevel, 3 * std::log2(static_cast<double>(ntot))) << ntot << " slots";
  EXPECT_EQ(parms.iroot, 2 * ntot - 1);
}

TEST_F(Ghosts, SphereMirrorsInTheWallAndCountsTheOuterShell) {
  typef.ibound = 3;
  rbnd.rmax = 1.0;
  crpart.rshell = 0.5;
  const int i = add(0.0, 0.9, 0.0, 0.1, 0.3, 0.4, 0.5);  // inside the zone 0.8 .. 0.9999
  add(0.0, 0.6, 0.0, 0.1);                              // outside rshell, no ghost
  add(0.0, 0.1, 0.0, 0.1, 0, 0, 0, 11);                  // a solid: neither counted nor mirrored
  build();
  EXPECT_EQ(crpart.noutshell, 2);
  const std::vector<long> g = ghosts_of(i);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(ghost.nghost, 1);
  expect_near3(pos(g[0]), {0.0, 1.1, 0.0}, 1e-9);
  expect_near3(vel(g[0]), {0.3, -0.4, 0.5}, 1e-9);  // the radial component reversed
}

TEST_F(Ghosts, RadiativeSphereGhostsTakeTheTableOpacity) {
  typef.ibound = 3;
  rbnd.rmax = 1.0;
  cgas.encal = "r";
  unit();
  rbnd.boundtemp = 20;
  rbnd.iopmodel = 0;
  rbnd.opdivisor = rbnd.metallicity = 1;
  // A low-temperature opacity table of 3 cm^2/g everywhere.
  test::fill_constant_opacity_table(3.0);
  const int dense = add(0.0, 0.9, 0.0, 0.1);
  const int empty = add(0.9, 0.0, 0.0, 0.1);
  densi.rho(empty) = 0;  // its ghost stands at the boundary density and temperature
  build();
  const double kappa = 3.0 * units.umass / (units.udist * units.udist);
  for (int i : {dense, empty}) {
    const std::vector<long> g = ghosts_of(i);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_NEAR(radtrans.ekcle(2, g[0]), kappa, 1e-12 * kappa);
  }
}

TEST_F(Ghosts, CylinderOuterInnerAndEndWalls) {
  typef.ibound = 2;
  rbnd.rcyl = 1.0;
  diskbd.rdiskin = 0.3;
  rbnd.zmin = -1, rbnd.zmax = 1;
  // Near the outer wall at azimuth 90 degrees, moving tangentially and outwards.
  const int outer = add(0.0, 0.9, 0.0, 0.1, -0.2, 0.1, 0.7);
  const int inner = add(0.35, 0.0, 0.0, 0.1, 0.1, 0.2, 0.0);
  const int top = add(0.5, 0.0, 0.95, 0.1, 0, 0, 0.4);
  build();
  std::vector<long> g = ghosts_of(outer);
  ASSERT_EQ(g.size(), 1u);
  expect_near3(pos(g[0]), {0.0, 1.1, 0.0}, 1e-12);
  // Reflected in the wall: the tangential part kept, the radial part reversed, vz kept.
  expect_near3(vel(g[0]), {-0.2, -0.1, 0.7}, 1e-12);
  g = ghosts_of(inner);
  ASSERT_EQ(g.size(), 1u);
  expect_near3(pos(g[0]), {0.25, 0.0, 0.0}, 1e-12);
  expect_near3(vel(g[0]), {-0.1, 0.2, 0.0}, 1e-12);
  g = ghosts_of(top);
  ASSERT_EQ(g.size(), 1u);
  expect_near3(pos(g[0]), {0.5, 0.0, 1.05}, 1e-12);
  expect_near3(vel(g[0]), {0, 0, -0.4}, 0);
}

TEST_F(Ghosts, NarrowCylinderMirrorsEveryParticle) {
  typef.ibound = 2;
  rbnd.rcyl = 0.1;  // smaller than the zone 2 h = 0.4
  rbnd.zmin = -10, rbnd.zmax = 10;
  add(0.01, 0.02, 0.0, 0.2);
  add(-0.05, 0.0, 1.0, 0.2);
  add(0.0, 0.0, 0.5, 0.2);  // on the axis: no ray to mirror along
  build();
  EXPECT_EQ(ghosts_of(1).size(), 1u);
  EXPECT_EQ(ghosts_of(2).size(), 1u);
  EXPECT_TRUE(ghosts_of(3).empty());
  expect_near3(pos(ghosts_of(2)[0]), {-0.15, 0.0, 1.0}, 1e-12);
}

TEST_F(Ghosts, DiscSectionMirrorsWithKeplerianVelocities) {
  typef.ibound = 100;
  planet2.radvar = 0.4;
  planet2.phirange = 0.5;
  xforce.xmass = 4.0;
  // At azimuth exactly phirange on unit radius: one mirror ghost at the same azimuth.
  const int edge = add(std::cos(0.5), std::sin(0.5), 0.0, 0.01, 9, 9, 9);
  const int outer = add(1.35, 0.0, 0.0, 0.05);
  add(1.0, 0.0, 0.0, 0.05, 0, 0, 0, 1);  // a point mass never gets a ghost
  build();
  EXPECT_DOUBLE_EQ(diskbd.rdiskin, 0.6);
  std::vector<long> g = ghosts_of(edge);
  ASSERT_EQ(g.size(), 1u);
  expect_near3(pos(g[0]), {std::cos(0.5), std::sin(0.5), 0.0}, 1e-12);
  // Keplerian speed sqrt(M/R') = 2 along the azimuth, plus (y, -x) of the rotating frame.
  expect_near3(vel(g[0]), {-2 * std::sin(0.5) + std::sin(0.5), 2 * std::cos(0.5) - std::cos(0.5), 0},
               1e-12);
  g = ghosts_of(outer);
  ASSERT_EQ(g.size(), 1u);
  expect_near3(pos(g[0]), {1.45, 0.0, 0.0}, 1e-12);
  EXPECT_NEAR(part.vxyzu(2, g[0]), std::sqrt(4.0 / 1.45) - 1.45, 1e-12);
  EXPECT_EQ(ghost.nghost, 2);
}

TEST_F(Ghosts, WholeDiscHasOnlyOuterGhostsInTheInertialFrame) {
  typef.ibound = 102;
  rbnd.rcyl = 2.0;
  xforce.xmass = 1.0;
  const int i = add(0.0, 1.9, 0.0, 0.1);
  add(0.05, 0.0, 0.0, 0.1);  // near the centre: no inner ghosts for a whole disc
  build();
  ASSERT_EQ(ghost.nghost, 1);
  const std::vector<long> g = ghosts_of(i);
  expect_near3(pos(g[0]), {0.0, 2.1, 0.0}, 1e-12);
  expect_near3(vel(g[0]), {-std::sqrt(1 / 2.1), 0.0, 0.0}, 1e-12);
}

TEST_F(Ghosts, PeriodicAzimuthImagesAndFrames) {
  typef.ibound = 104;
  planet2.radvar = 1.2;  // inner radius not positive: no inner ghosts
  planet2.phirange = 0.4;
  xforce.xmass = 1.0;
  for (int ifcor : {0, 1}) {
    SCOPED_TRACE(ifcor);
    typef.ifcor = ifcor;
    part.npart = 0;
    const int edge = add(std::cos(0.4), std::sin(0.4), 0.3, 0.01, 0.1, 0.2, 0.3, 12);
    const int near_centre = add(0.1, 0.0, 0.0, 0.01);
    const int outer = add(2.19, 0.0, 0.0, 0.01);
    build();
    std::vector<long> g = ghosts_of(edge);
    ASSERT_EQ(g.size(), 1u);  // the periodic image at -phirange, velocity turned with it
    expect_near3(pos(g[0]), {std::cos(0.4), -std::sin(0.4), 0.3}, 1e-12);
    const double c = std::cos(-0.8), s = std::sin(-0.8);
    expect_near3(vel(g[0]), {0.1 * c - 0.2 * s, 0.1 * s + 0.2 * c, 0.3}, 1e-12);
    EXPECT_EQ(phase.iphase(g[0]), 12);
    EXPECT_TRUE(ghosts_of(near_centre).empty());
    g = ghosts_of(outer);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_NEAR(part.vxyzu(2, g[0]), std::sqrt(1 / 2.21) - ifcor * 2.21, 1e-12);
  }
}

TEST_F(Ghosts, NoGhostsForOtherBoundaryTypes) {
  for (int ibound : {0, 4, 5, 7, 101}) {
    typef.ibound = ibound;
    part.npart = 0;
    add(0.0, 0.0, 0.0, 10.0);
    EXPECT_EQ(build(), 1) << ibound;
  }
}

TEST_F(Ghosts, OverflowStopsTheRunWithTheNumberNeeded) {
  typef.ibound = 11;
  unit_box();
  const std::string dir = test::fresh_dir("ghost_overflow");
  EXPECT_EXIT(
      {
        if (!std::freopen((dir + "/screen").c_str(), "w", stdout)) std::_Exit(3);
        release_blocks();
        set_particle_capacity(16);
        allocate_blocks();
        part.npart = 0;
        for (int k = 0; k < 10; ++k) add(0.01, 0.01, 0.01 + 0.001 * k, 0.1);  // 70 ghosts needed
        build();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(65), "");
  const std::string screen = test::read_file(dir + "/screen");
  EXPECT_NE(screen.find(" ERROR DETECTED IN ROUTINE : ghost11"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" number of particles+ghosts exceeds dimensions!"), std::string::npos);
  EXPECT_NE(screen.find("80"), std::string::npos);
}

}  // namespace
}  // namespace nubis
