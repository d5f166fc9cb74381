// Density, mass, pressure and velocity variations of the set-up and the central condensation,
// each driven by a small answer file on a small fixture of particles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "planets/gasdev.h"
#include "setup/placer.h"
#include "setup/profile_tables.h"
#include "setup/regions.h"
#include "setup/spherical.h"
#include "setup/variations.h"
#include "setup_fixture.h"
#include "stdin_text.h"

namespace nubis {
namespace {

using namespace setuptest;

constexpr double kTwoPi = 6.283185307178;

// Gas particles after the present ones, with weight 1 and smoothing length h.
void gas(std::initializer_list<Pos> ps, double h = 0.1) {
  for (const Pos& p : ps) {
    const long i = ++part.npart;
    part.xyzmh(1, i) = p.x;
    part.xyzmh(2, i) = p.y;
    part.xyzmh(3, i) = p.z;
    part.xyzmh(5, i) = h;
    sort.sortkey(i) = 1.0;
  }
}

void box(double lo, double hi) {
  rbnd.xmin = rbnd.ymin = rbnd.zmin = lo;
  rbnd.xmax = rbnd.ymax = rbnd.zmax = hi;
}

// Runs `body` with the screen captured and returns the screen text.
template <class Body>
std::string screen_of(Body&& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

// ---- central condensation

TEST(Condense, PowerLawProfilesMoveAlongTheRadiusWithTheirWeights) {
  struct Case {
    const char* answers;
    double s, rnew, weight;  // start and end radius (R = 1), weight before normalisation
  };
  const Case cases[] = {
      {"1\ny\nn\n", 0.25, 0.125, std::sqrt(0.5) * 0.5},
      {"2\ny\nn\n", 0.5, 0.125, 0.25 * 0.25 * 0.25},
      {"1\nY\nn\n", 0.25, 0.125, 1.0},  // only "y" selects variable weights
  };
  for (const Case& c : cases) {
    fresh_blocks();
    rbnd.rmax = 1;
    gas({{0, 0, c.s}, {0, 0, 1.0}, {0, 0, 0}});
    answers(c.answers);
    screen_of([] { condense(); });
    EXPECT_NEAR(part.xyzmh(3, 1), c.rnew, 1e-12) << c.answers;
    EXPECT_NEAR(part.xyzmh(5, 1), 0.1 * c.rnew / c.s, 1e-12);
    EXPECT_NEAR(part.xyzmh(3, 2), 1.0, 1e-12);  // the surface stays
    EXPECT_EQ(part.xyzmh(3, 3), 0.0);           // the centre keeps its place, weight 1
    const double mean = (c.weight + 1.0 + 1.0) / 3;
    EXPECT_NEAR(sort.sortkey(1), c.weight / mean, 1e-12);
    EXPECT_NEAR(sort.sortkey(3), 1.0 / mean, 1e-12);
  }
}

TEST(Condense, BonnorEbertAndPolytropeProfilesPlaceTheMassFractions) {
  struct Case {
    const char* answers;
  };
  for (const char* a : {"3\n6.45\nn\n", "4\n1.5\n3.6\nn\n"}) {
    fresh_blocks();
    rbnd.rmax = 2;
    const double s[] = {0.05, 0.2, 0.5, 0.8, 0.95};
    for (double v : s) gas({{v * 2 * 0.6, v * 2 * 0.8, 0}});
    answers(a);
    screen_of([] { condense(); });
    // The mass fraction of the table at the new radius is the uniform sphere's s^3.
    const long n = bonnortbl.nbonnor;
    std::vector<float> radius(static_cast<std::size_t>(n)), mass(static_cast<std::size_t>(n));
    for (long k = 1; k <= n; ++k) {
      radius[static_cast<std::size_t>(k - 1)] = bonnortbl.bonnorprof(1, k);
      mass[static_cast<std::size_t>(k - 1)] = bonnortbl.bonnorprof(2, k);
    }
    for (long i = 1; i <= part.npart; ++i) {
      const double r = std::hypot(part.xyzmh(1, i), part.xyzmh(2, i)) / 2;
      const auto k = static_cast<std::size_t>(std::lower_bound(radius.begin(), radius.end(), r) - radius.begin());
      ASSERT_GT(k, 0u);
      ASSERT_LT(k, radius.size());
      const double m = mass[k - 1] + (mass[k] - mass[k - 1]) * (r - radius[k - 1]) / (radius[k] - radius[k - 1]);
      const double si = s[i - 1];
      EXPECT_NEAR(m, si * si * si, 1e-5) << a << " particle " << i;
      EXPECT_NEAR(std::atan2(part.xyzmh(2, i), part.xyzmh(1, i)), std::atan2(0.8, 0.6), 1e-12);
      EXPECT_EQ(sort.sortkey(i), 1.0);
    }
  }
}

TEST(Condense, CentralHoleRemovesTheGasInsideAndCompacts) {
  fresh_blocks();
  rbnd.rmax = 1;
  ptmass.nptmass = 1;
  part.npart = 1;  // a point mass in slot 1 is never touched
  part.xyzmh(1, 1) = 0.01;
  gas({{0.1, 0, 0}, {0.6, 0, 0}, {0, 0.2, 0}, {0, 0, 0.9}});
  answers("1\ny\ny\n0.3\n");
  screen_of([] { condense(); });
  // s = 0.1, 0.6, 0.2, 0.9 move to s^1.5: 0.0316, 0.465, 0.0894, 0.854; the hole takes the two
  // inner ones, the others move down in order with their weights.
  ASSERT_EQ(part.npart, 3);
  EXPECT_EQ(part.xyzmh(1, 1), 0.01);
  EXPECT_NEAR(part.xyzmh(1, 2), std::pow(0.6, 1.5), 1e-12);
  EXPECT_NEAR(part.xyzmh(3, 3), std::pow(0.9, 1.5), 1e-12);
  const double w2 = std::pow(std::pow(0.6, 0.5), 1.5), w3 = std::pow(std::pow(0.9, 0.5), 1.5);
  EXPECT_NEAR(sort.sortkey(2), w2 / ((w2 + w3) / 2), 1e-12);
  EXPECT_NEAR(sort.sortkey(2) + sort.sortkey(3), 2.0, 1e-12);

  // A hole of radius 0 removes nothing; one larger than the sphere removes all the gas.
  for (const auto& [hole, left] : {std::pair{"0.0", 3}, std::pair{"5.0", 1}}) {
    fresh_blocks();
    rbnd.rmax = 1;
    ptmass.nptmass = 1;
    part.npart = 1;
    gas({{0.1, 0, 0}, {0.6, 0, 0}});
    answers(std::string("2\nn\nY\n") + hole + "\n");
    screen_of([] { condense(); });
    EXPECT_EQ(part.npart, left) << hole;
  }
}

TEST(Condense, RefusedRequests) {
  EXPECT_EXIT(
      {
        screen_to_stderr();
        fresh_blocks();
        answers("5\n");
        condense();
      },
      ::testing::ExitedWithCode(65), "ERROR - Invalid choice");
  EXPECT_EXIT(
      {
        screen_to_stderr();
        fresh_blocks();
        const std::string path = test::fresh_dir("gauss") + "/Gaussian_Data";
        std::ofstream(path) << "0 0 0\n0 0 0.1\n";
        read_gaussian_profile(path);
      },
      ::testing::ExitedWithCode(65), "ERROR - Gaussian_Data");
}

// ---- Cartesian variations

TEST(Cartesian, SineWaveMovesLatticePlanesToTheWaveDensity) {
  fresh_blocks();
  box(-1, 1);
  for (int k = 0; k <= 20; ++k) gas({{-1 + 0.1 * k, 0.3, 0}});
  const double amp = 0.4;
  {
    StdinText in("0.4\nx\n");
    screen_of([] { cartdis(1, 1, 0, 0.1); });
  }
  // Each plane s = c - lo lands on x with x + (A/k)(cos kx - 1) = s (the map F/L = 1 over one
  // full wave), so the density dx/ds = 1/(1 - A sin kx).
  const double k = kTwoPi / 2;
  EXPECT_NEAR(part.xyzmh(1, 1), -1.0, 1e-12);
  EXPECT_NEAR(part.xyzmh(1, 21), 1.0, 1e-5);
  for (long i = 1; i <= 21; ++i) {
    const double x = part.xyzmh(1, i) + 1;
    EXPECT_NEAR(x + (amp / k) * (std::cos(k * x) - 1), 0.1 * static_cast<double>(i - 1), 1e-5) << i;
    EXPECT_EQ(part.xyzmh(2, i), 0.3);
    EXPECT_EQ(sort.sortkey(i), 1.0);
  }
  // Amplitude 0 leaves every plane in place.
  fresh_blocks();
  box(-1, 1);
  gas({{0.37, 0, 0}});
  StdinText in("0\ny\n");
  screen_of([] { cartdis(1, 2, 0, 0.1); });
  EXPECT_EQ(part.xyzmh(1, 1), 0.37);
  EXPECT_EXIT(
      {
        screen_to_stderr();
        StdinText bad("0.1\nq\n");
        cartdis(1, 1, 0, 0.1);
      },
      ::testing::ExitedWithCode(65), "Invalid wave direction");
}

TEST(Cartesian, RegionDensitiesPlaceParticlesInTheirShareInsideAnAsymmetricBox) {
  fresh_blocks();
  rbnd.xmin = 0, rbnd.xmax = 2, rbnd.ymin = -1, rbnd.ymax = 3, rbnd.zmin = 1, rbnd.zmax = 1.5;
  // Region 1 (x < 1) density 1; region 2 the whole box, density 0.25, so it decides only x > 1.
  // The first region entered was wrong and is entered again; a density of 2 is asked again.
  answers("2\n0\n9\n-1\n3\n1\n1.5\n1\nn\n0\n1\n-1\n3\n1\n1.5\n2\n1\ny\n0\n2\n-1\n3\n1\n1.5\n0.25\ny\n");
  const int np = 4000;
  screen_of([&] { cartdis(1, 3, np, 0.05); });
  ASSERT_EQ(part.npart, np);
  int left = 0;
  for (long i = 1; i <= np; ++i) {
    const Pos p = pos(i);
    ASSERT_TRUE(p.x >= 0 && p.x <= 2 && p.y >= -1 && p.y <= 3 && p.z >= 1 && p.z <= 1.5) << i;
    left += p.x <= 1;
  }
  EXPECT_NEAR(static_cast<double>(left) / np, 0.8, 0.025);
  // h = psep cbrt(dbar/d): the thin region's spacing is cbrt(4) times larger.
  long il = 1, ir = 1;
  while (part.xyzmh(1, il) > 1) ++il;
  while (part.xyzmh(1, ir) <= 1) ++ir;
  EXPECT_NEAR(part.xyzmh(5, ir) / part.xyzmh(5, il), std::cbrt(4.0), 1e-12);
}

TEST(Cartesian, MassWeightsFromGradientsAndSteps) {
  fresh_blocks();
  gas({{0.5, 0, 0}, {-0.5, 0, 0}, {0, 0, 0}});
  answers("g\n0\n0\n0\n");
  std::string screen = screen_of([] { cartmas(); });
  for (long i = 1; i <= 3; ++i) EXPECT_EQ(sort.sortkey(i), 1.0);
  EXPECT_NE(screen.find(" 1.0"), std::string::npos);

  fresh_blocks();
  gas({{0.5, 0, 0}, {-0.5, 0, 0}, {5, 5, 5}});
  answers("g\n0.4\n0\n0\n");
  screen_of([] { cartmas(); });
  EXPECT_NEAR(sort.sortkey(1) / sort.sortkey(2), 1.2 / 0.8, 1e-12);

  // Steps: two regions of density 3 and 1; a particle outside both keeps its weight out of the
  // mean (sum 4 over 3 particles) and has its position printed.
  fresh_blocks();
  gas({{0.5, 0, 0}, {-0.5, 0, 0}, {5, 5, 5}});
  answers("s\n2\n0\n1\n-1\n1\n-1\n1\n3\ny\n-1\n0\n-1\n1\n-1\n1\n1\ny\n");
  screen = screen_of([] { cartmas(); });
  EXPECT_NEAR(sort.sortkey(1), 3 / (4.0 / 3), 1e-12);
  EXPECT_NEAR(sort.sortkey(2), 1 / (4.0 / 3), 1e-12);
  EXPECT_NEAR(sort.sortkey(3), 1 / (4.0 / 3), 1e-12);
  EXPECT_NE(screen.find(" 5.0 5.0 5.0"), std::string::npos) << screen;
}

TEST(Cartesian, RegionPressuresFirstRegionDecides) {
  fresh_blocks();
  gas({{0.5, 0, 0}, {-0.5, 0, 0}, {5, 5, 5}});
  sort.sortkey(3) = 0.7;
  // Overlapping regions: x in [0, 1] pressure 1 entered first, the whole cube 0.5.
  answers("2\n0\n1\n-1\n1\n-1\n1\n1\ny\n-1\n1\n-1\n1\n-1\n1\n1.5\n0.5\ny\n");
  screen_of([] { cartpres(); });
  const double mean = 1.5 / 3;
  EXPECT_NEAR(sort.sortkey(1), 1 / mean, 1e-12);
  EXPECT_NEAR(sort.sortkey(2), 0.5 / mean, 1e-12);
  EXPECT_NEAR(sort.sortkey(3), 0.7 / mean, 1e-12);
}

TEST(Cartesian, RegionVelocitiesInUnitsOfTheMeanSoundSpeed) {
  fresh_blocks();
  box(-1, 1);
  cgas.encal = "i";
  gas({{0.5, 0, 0}, {-0.5, 0, 0}, {0.9, 0, 0}, {5, 5, 5}});
  for (long i = 1; i <= 4; ++i) part.vxyzu(4, i) = 1.5;  // cs = sqrt(2/3 u) = 1
  // Three overlapping constant regions of vx 1 (x >= -1), 3 (x >= 0), 5 (x >= 0.8): the running
  // pairwise mean gives 1, 2 and 3.5.
  const std::string region = "n\n0\n1\n-1\n1\n-1\n1\n";
  answers(std::string("3\n") + "-1\n1\n-1\n1\n-1\n1\nc\n1\n0\n0\ny\n" + "0\n1\n-1\n1\n-1\n1\nc\n3\n0\n0\ny\n" +
          "0.8\n1\n-1\n1\n-1\n1\nc\n5\n0\n1\ny\n");
  std::string screen = screen_of([] { cartvel(); });
  EXPECT_NE(screen.find("Average sound speed is  1.0"), std::string::npos) << screen;
  EXPECT_EQ(nonidealv.vsoundavg, 1.0);
  EXPECT_NEAR(part.vxyzu(1, 2), 1.0, 1e-12);
  EXPECT_NEAR(part.vxyzu(1, 1), 2.0, 1e-12);
  EXPECT_NEAR(part.vxyzu(1, 3), 3.5, 1e-12);
  EXPECT_NEAR(part.vxyzu(3, 3), 0.5, 1e-12);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(part.vxyzu(c, 4), 0.0);  // in no region: at rest

  // One global sine-wave region: v = cs sin(k x) a, the box bounds without asking.
  fresh_blocks();
  box(-1, 1);
  cgas.encal = "i";
  gas({{0.25, 0, 0}});
  part.vxyzu(4, 1) = 1.5;
  answers("1\ny\nw\n2\n0\n0\n1\n0\n0\ny\n");
  screen = screen_of([] { cartvel(); });
  EXPECT_EQ(screen.find("Enter xmin"), std::string::npos);
  EXPECT_NEAR(part.vxyzu(1, 1), 2 * std::sin(kTwoPi / 2 * 0.25), 1e-12);
}

// ---- spherical variations

TEST(Spherical, LatticeStretchedToOneOverRAndPerturbedInAzimuth) {
  auto lattice = [] {
    fresh_blocks();
    rbnd.rmax = 1;
    box(-1, 1);
    int nz = 10;
    return nz;
  };
  int nz = lattice();
  screen_of([&] { unifdis(3, 1, 1000, 0.2, 1, 1, 1, 0, 0, 10, 10, nz, 0); });
  std::vector<Pos> start;
  for (long i = 1; i <= part.npart; ++i) start.push_back(pos(i));
  ASSERT_GT(start.size(), 100u);

  struct Case {
    const char* answers;
  };
  for (const char* a : {"1\n", "c\n2 0.3\n", "c\n2 0\n"}) {
    nz = lattice();
    answers(a);
    screen_of([&] { sphdis(3, 1, 1000, 0.2, 1, 1, 1, 0, 0, 10, 10, nz); });
    ASSERT_EQ(static_cast<std::size_t>(part.npart), start.size());
    for (long i = 1; i <= part.npart; ++i) {
      const Pos p0 = start[static_cast<std::size_t>(i - 1)], p = pos(i);
      if (a[0] == '1') {
        const double r0 = std::sqrt(p0.x * p0.x + p0.y * p0.y + p0.z * p0.z);
        const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        EXPECT_NEAR(r, std::pow(r0, 1.5), 1e-12);
        EXPECT_NEAR(p.z * r0, p0.z * r, 1e-12);  // direction kept
      } else {
        const double amp = std::string(a).find("0.3") != std::string::npos ? 0.3 : 0.0;
        const double phi0 = std::atan2(p0.y, p0.x);
        const double expect = phi0 - amp * std::sin(2 * phi0) / 2;
        EXPECT_NEAR(std::remainder(std::atan2(p.y, p.x) - expect, kTwoPi), 0.0, 1e-12);
        EXPECT_NEAR(std::hypot(p.x, p.y), std::hypot(p0.x, p0.y), 1e-12);
        EXPECT_EQ(p.z, p0.z);
      }
      EXPECT_EQ(sort.sortkey(i), 1.0);
    }
  }
  EXPECT_EXIT(
      {
        screen_to_stderr();
        int n = lattice();
        answers("c\n0 0.1\n");
        sphdis(3, 1, 1000, 0.2, 1, 1, 1, 0, 0, 10, 10, n);
      },
      ::testing::ExitedWithCode(65), "m must be > 0");
}

TEST(Spherical, RandomPlacementFollowsTheRadialProfile) {
  // Uniform class: every particle inside the sphere with h = psep cbrt(0.01); r^-1: the mass
  // inside r grows as r^2, so half the radius holds a quarter of the particles.
  for (const char* a : {"u\n", "1\n"}) {
    fresh_blocks();
    rbnd.rmax = 1;
    box(-1, 1);
    answers(a);
    int nz = 0;
    const int np = 4000;
    screen_of([&] { sphdis(3, 3, np, 0.1, 1, 1, 1, 0, 0, 0, 0, nz); });
    ASSERT_EQ(part.npart, np);
    int inner = 0;
    for (long i = 1; i <= np; ++i) {
      const Pos p = pos(i);
      const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
      ASSERT_LE(r, 1.0);
      inner += r < 0.5;
    }
    if (a[0] == 'u') {
      EXPECT_NEAR(part.xyzmh(5, 7), 0.1 * std::cbrt(0.01), 1e-15);
      EXPECT_NEAR(static_cast<double>(inner) / np, 0.125, 0.015);
    } else {
      EXPECT_NEAR(static_cast<double>(inner) / np, 0.25, 0.02);
    }
  }
}

TEST(Spherical, GriddedFieldIsReadInterpolatedAndBounded) {
  fresh_blocks();
  rbnd.rmax = 1;
  box(-1, 1);
  // A 4^3 field whose value is the node's i index (1 .. 4): nodes at x = (i - 2)/2.
  const std::string path = test::fresh_dir("grid") + "/field.dat";
  {
    RecordWriter& w = open_records_out(8, path);
    std::vector<float> v;
    for (int k = 1; k <= 4; ++k)
      for (int j = 1; j <= 4; ++j)
        for (int i = 1; i <= 4; ++i) v.push_back(static_cast<float>(i));
    w.begin(v.size() * sizeof(float));
    w.put_array(v.data(), v.size());
    w.end();
    close_channel(8);
  }
  answers("v\n" + path + "\n4\n");
  int nz = 0;
  screen_of([&] { sphdis(3, 3, 2000, 0.1, 1, 1, 1, 0, 0, 0, 0, nz); });
  // Acceptance grows with x: more particles at x > 0 than at x < 0.
  int right = 0;
  for (long i = 1; i <= part.npart; ++i) right += part.xyzmh(1, i) > 0;
  EXPECT_GT(right, 1100);
  EXPECT_NEAR(velweight(4, 0.0, 0.0, 0.0, setloc.velx), 2.0, 1e-12);
  EXPECT_NEAR(velweight(4, 0.25, 0.1, -0.3, setloc.velx), 2.5, 1e-12);
  std::string screen = screen_of([] { EXPECT_NEAR(velweight(4, -0.9, 0.0, 0.0, setloc.velx), 1.0, 1e-12); });
  EXPECT_NE(screen.find("beyond the grid"), std::string::npos);

  EXPECT_EXIT(
      {
        screen_to_stderr();
        answers("v\n" + path + "\n129\n");
        sphdis(3, 3, 10, 0.1, 1, 1, 1, 0, 0, 0, 0, nz);
      },
      ::testing::ExitedWithCode(65), "2 to 128 nodes per axis, not 129");
  EXPECT_EXIT(
      {
        screen_to_stderr();
        answers("v\n" + path + "\n5\n");
        sphdis(3, 3, 10, 0.1, 1, 1, 1, 0, 0, 0, 0, nz);
      },
      ::testing::ExitedWithCode(65), "125 needed");
}

TEST(Spherical, MassWeights) {
  struct Case {
    const char* answers;
    double w1, w2;  // weights before normalisation of (0.5, 0, 0.5) and (0, 0.5, -0.5)
  };
  const Case cases[] = {
      {"z\n1\n", 1, 1},
      {"s\n2 1\n", 1, 1},
      {"p\n0\n", 1, 1},
      {"z\n3\n", 1 + 2 * 0.75, 1 + 2 * 0.25},
      {"c\n2 0.5\n", 1.5, 0.5},
      {"p\n2\n", 2, 2},
  };
  for (const Case& c : cases) {
    fresh_blocks();
    rbnd.rcyl = 1;
    rbnd.zmin = -1, rbnd.zmax = 1;
    gas({{0.5, 0, 0.5}, {0, 0.5, -0.5}});
    answers(c.answers);
    screen_of([] { sphmas(); });
    const double mean = (c.w1 + c.w2) / 2;
    EXPECT_NEAR(sort.sortkey(1), c.w1 / mean, 1e-12) << c.answers;
    EXPECT_NEAR(sort.sortkey(2), c.w2 / mean, 1e-12) << c.answers;
  }
}

// ---- disc placer

TEST(Disc, RadiiFollowTheSurfaceDensityAndPlanetsAreAvoided) {
  // sdprof -1: R uniform between rdiskin and rcyl; -2: ln R uniform.
  for (double sd : {-1.0, -2.0}) {
    fresh_blocks();
    diskbd.rdiskin = 0.5, rbnd.rcyl = 2;
    planet2.sdprof = sd, planet2.HoverR = 0.05;
    screen_of([] { cyldis(10, 4000); });
    ASSERT_EQ(part.npart, 4000);
    int low = 0;
    const double mid = sd == -1 ? 1.25 : 1.0;  // median radius
    for (long i = 1; i <= 4000; ++i) {
      const double r = std::hypot(part.xyzmh(1, i), part.xyzmh(2, i));
      ASSERT_TRUE(r >= 0.5 && r <= 2) << r;
      low += r < mid;
      EXPECT_EQ(part.xyzmh(5, i), 0.1);
    }
    EXPECT_NEAR(low / 4000.0, 0.5, 0.025) << sd;
  }

  // A point mass at (1, 0, 0) with h 0.1 and factor 1 keeps the gas beyond 0.21; in the disc
  // section with the planet potential and boundary 104 only the cylindrical radius is tested.
  fresh_blocks();
  diskbd.rdiskin = 0.5, rbnd.rcyl = 2;
  planet2.sdprof = -1, planet2.HoverR = 0.05;
  ptmass.nptmass = 1, part.npart = 1, ptmass.listpm(1) = 1;
  part.xyzmh(1, 1) = 1, part.xyzmh(5, 1) = 0.1, planet2.radfacpm(1) = 1;
  screen_of([] { cyldis(10, 2000); });
  for (long i = 2; i <= part.npart; ++i)
    ASSERT_GT(std::hypot(part.xyzmh(1, i) - 1, part.xyzmh(2, i), part.xyzmh(3, i)), 0.21);

  fresh_blocks();
  diskbd.rdiskin = 0.5, rbnd.rcyl = 2;
  planet2.sdprof = -1, planet2.HoverR = 0.05, planet2.radvar = 0.2, planet2.phirange = 0.5;
  typef.iexf = 7, typef.ibound = 104;
  screen_of([] { cyldis(9, 2000); });
  for (long i = 1; i <= part.npart; ++i) {
    const double r = std::hypot(part.xyzmh(1, i), part.xyzmh(2, i));
    ASSERT_TRUE(r >= 0.8 && r <= 1.2) << r;
    ASSERT_LE(std::fabs(std::atan2(part.xyzmh(2, i), part.xyzmh(1, i))), 0.5);
  }
  EXPECT_EXIT({ screen_to_stderr(); cyldis(5, 10); }, ::testing::ExitedWithCode(65), "NOT IMPLEMENTED");
}

TEST(Disc, GaussianDeviatesHaveUnitVariance) {
  fresh_blocks();
  double sum = 0, sum2 = 0;
  const int n = 20000;
  for (int k = 0; k < n; ++k) {
    const double g = gasdev(1);
    sum += g;
    sum2 += g * g;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.03);
  EXPECT_NEAR(sum2 / n, 1.0, 0.03);
}

}  // namespace
}  // namespace nubis
