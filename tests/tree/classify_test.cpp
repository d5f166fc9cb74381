// The ownership map of the domain decomposition and the destinations of the load balance on one
// process. (Several processes: tests/dump/restart_check_main.cpp under mpirun.)
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "support/domain_helpers.h"
#include "tree/domain.h"

namespace nubis {

using namespace blocks;
namespace {

using domaintest::contains;
using domaintest::expect_failure;
using domaintest::fresh_blocks;

constexpr double kCentre[3] = {0.3, -0.2, 0.1};

void set_centre() {
  for (int k = 1; k <= 3; ++k) mpireal.centrempi(k) = kCentre[k - 1];
}

// Bisection planes at the middle of each node's box in [-1, 1]^3: every process owns an equal
// volume.
void midpoint_planes(int numproc) {
  int levels = 0;
  while ((1 << (levels + 1)) <= numproc) ++levels;
  for (int l = 0; l < levels; ++l)
    for (int r = 0; r < (1 << l); ++r) {
      double lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
      for (int m = 0; m < l; ++m) {
        const double plane = mpiarrr.xsplitb((1 << m) + (r % (1 << m)));
        if ((r >> m) & 1)
          lo[m % 3] = plane;
        else
          hi[m % 3] = plane;
      }
      mpiarrr.xsplitb((1 << l) + r) = 0.5 * (lo[l % 3] + hi[l % 3]);
    }
}

// Cartesian cuts at equal spacing over [-1, 1] on every axis.
void even_cuts(int numproc) {
  const std::array<int, 3> shape = cartesian_grid_shape(numproc);
  for (int k = 1; k <= 3; ++k) {
    const int n = shape[static_cast<std::size_t>(k - 1)];
    mpiarri.nsplitc(k) = n;
    for (int j = 1; j <= n; ++j) mpiarrr.xsplitc(j, k) = -1.0 + 2.0 * j / n;
  }
}

bool power_of_two(int n) { return (n & (n - 1)) == 0; }

// The layouts and the process counts each accepts.
struct Layout {
  char letter;
  bool (*accepts)(int numproc);
};
const Layout kLayouts[] = {
    {'d', [](int) { return true; }},  {'r', [](int) { return true; }},
    {'p', [](int) { return true; }},  {'1', [](int) { return true; }},
    {'s', [](int) { return true; }},  {'b', [](int n) { return power_of_two(n); }},
    {'c', [](int n) { return n >= 4 && power_of_two(n); }},
};

// classify partitions space: every position, drawn at random or placed on an edge of the
// geometry, belongs to exactly one process in 0 .. numproc-1, and equal volumes of space give the
// processes equal shares (each sector, bisection box or grid cell is reached, none twice).
TEST(Classify, IsATotalPartitionOfSpaceForEveryLayoutAndProcessCount) {
  fresh_blocks(64);
  set_centre();
  planet2.phirange = 100.0;  // 'p': nothing beyond phirange/2 in this sample
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const Layout& layout : kLayouts) {
    mpichar.mpitype = std::string(1, layout.letter);
    for (int numproc = 1; numproc <= 128; ++numproc) {
      if (!layout.accepts(numproc)) continue;
      SCOPED_TRACE(std::string("layout ") + layout.letter + ", numproc " + std::to_string(numproc));
      mpiall.numproc = numproc;
      if (layout.letter == 'b') midpoint_planes(numproc);
      if (layout.letter == 'c') even_cuts(numproc);

      // Which processes own space, and how much of it.
      const bool sector = layout.letter != 'b' && layout.letter != 'c' && layout.letter != 's';
      int owners = numproc;
      if (sector) owners = 2 * (numproc / 2) > 0 ? 2 * (numproc / 2) : 1;
      if (layout.letter == 's') owners = 1;
      if (layout.letter == 'c') {
        const std::array<int, 3> s = cartesian_grid_shape(numproc);
        owners = s[0] * s[1] * s[2];
      }

      const int samples = 150 * owners;
      std::vector<int> count(static_cast<std::size_t>(numproc), 0);
      for (int n = 0; n < samples; ++n) {
        double xyz[3];
        if (sector) {  // a cylinder about the centre: equal area in every sector
          double a, b;
          do {
            a = u(rng), b = u(rng);
          } while (a * a + b * b > 1);
          xyz[0] = kCentre[0] + a, xyz[1] = kCentre[1] + b, xyz[2] = kCentre[2] + u(rng);
        } else {
          xyz[0] = u(rng), xyz[1] = u(rng), xyz[2] = u(rng);
        }
        const int p = classify(layout.letter, xyz, 0);
        ASSERT_GE(p, 0);
        ASSERT_LT(p, numproc);
        ++count[static_cast<std::size_t>(p)];
      }
      const double expected = static_cast<double>(samples) / owners;
      for (int p = 0; p < numproc; ++p) {
        const int c = count[static_cast<std::size_t>(p)];
        if (p < owners)
          EXPECT_NEAR(c, expected, 6 * std::sqrt(expected) + 1) << "process " << p;
        else
          EXPECT_EQ(c, 0) << "process " << p << " owns no space";
      }

      // Edges: the centre and its axis, azimuth pi, the plane dz = 0, the cut planes themselves,
      // the origin, huge and tiny coordinates, negative zero.
      std::vector<std::array<double, 3>> edges = {
          {kCentre[0], kCentre[1], kCentre[2]},       {kCentre[0], kCentre[1], -5.0},
          {kCentre[0], kCentre[1], 5.0},              {kCentre[0] - 1, kCentre[1], -0.5},
          {kCentre[0] - 1, kCentre[1], 0.5},          {kCentre[0] - 1, kCentre[1], kCentre[2]},
          {0, 0, 0},                                  {-0.0, -0.0, -0.0},
          {1e300, -1e300, 1e300},                     {-1e300, 1e300, -1e300},
          {1e-310, -1e-310, 1e-310},                  {kCentre[0] + 1, kCentre[1], kCentre[2]}};
      for (int k = 1; k <= 3 && layout.letter == 'c'; ++k)
        for (int j = 1; j <= mpiarri.nsplitc(k); ++j) {
          std::array<double, 3> e{0.1, 0.2, 0.3};
          e[static_cast<std::size_t>(k - 1)] = mpiarrr.xsplitc(j, k);
          edges.push_back(e);
        }
      for (int node = 1; node < numproc && layout.letter == 'b'; ++node) {
        const double v = mpiarrr.xsplitb(node);
        edges.push_back({v, v, v});
      }
      for (const auto& e : edges) {
        const int p = classify(layout.letter, e.data(), 0);
        EXPECT_TRUE(p >= 0 && p < numproc) << e[0] << " " << e[1] << " " << e[2] << " -> " << p;
      }
    }
  }
}

TEST(Classify, EdgesOfTheSectorLayouts) {
  fresh_blocks(64);
  set_centre();
  mpichar.mpitype = "d";
  mpiall.numproc = 8;  // four sectors above dz = 0 (0 .. 3), four below (4 .. 7)
  const auto at = [](double dx, double dy, double dz) {
    const double xyz[3] = {kCentre[0] + dx, kCentre[1] + dy, kCentre[2] + dz};
    return classify('d', xyz, 0);
  };
  EXPECT_EQ(at(0, 0, 3.0), 0);   // on the axis: process 0 whatever dz
  EXPECT_EQ(at(0, 0, -3.0), 0);
  EXPECT_EQ(at(1, -1e-9, 0.5), 1);   // just below azimuth 0: the second quarter from -pi
  EXPECT_EQ(at(1, -1e-9, -0.5), 5);  // the same sector, lower half
  EXPECT_EQ(at(-1, 1e-9, 0.5), 3);   // just below azimuth pi
  // Azimuth exactly pi lies past the last sector (the constants are pi cut to 12 decimals): it
  // takes index ns, and below the plane 2 ns, clamped to the last process.
  EXPECT_EQ(at(-1, 0, 0.5), 4);
  EXPECT_EQ(at(-1, 0, -0.5), 7);
  EXPECT_EQ(at(-1, -1e-9, 0.5), 0);  // just above -pi

  // 'p': farther than phirange/2 from the centre goes to process 0.
  mpichar.mpitype = "p";
  planet2.phirange = 2.0;
  const double near[3] = {kCentre[0] + 0.5, kCentre[1] - 1e-9, kCentre[2] - 0.1};
  const double far[3] = {kCentre[0] + 1.5, kCentre[1] - 1e-9, kCentre[2] - 0.1};
  EXPECT_EQ(classify('p', near, 0), 5);
  EXPECT_EQ(classify('p', far, 0), 0);

  // One process: every sector layout, the sphere and the bisection give 0.
  mpiall.numproc = 1;
  for (char c : {'d', 'r', 'p', '1', 's', 'b'}) {
    mpichar.mpitype = std::string(1, c);
    EXPECT_EQ(classify(c, far, 0), 0) << c;
  }
}

TEST(Classify, BisectionAndCartesianGeometry) {
  fresh_blocks(64);
  // 8 processes: node 1 splits x, nodes 2 and 3 split y, nodes 4 .. 7 split z; bit l of the
  // process number is the side of the level-l plane. Process 5 (binary 101) lies at or above the
  // x plane, below node 3's y plane and at or above node 5's z plane.
  mpiall.numproc = 8;
  mpichar.mpitype = "b";
  for (int node = 1; node <= 7; ++node) mpiarrr.xsplitb(node) = 10.0;  // far away by default
  mpiarrr.xsplitb(1) = 0.5;
  mpiarrr.xsplitb(3) = -0.25;
  mpiarrr.xsplitb(5) = 0.75;
  const double p5[3] = {0.5, -0.5, 0.75};  // exactly on the x and z planes: at or above
  EXPECT_EQ(classify('b', p5, 0), 5);
  const double p1[3] = {0.6, -0.5, 0.7};  // below node 5's z plane
  EXPECT_EQ(classify('b', p1, 0), 1);
  const double p3[3] = {0.6, 0.0, 0.0};   // above node 3's y plane, below node 7's z plane
  EXPECT_EQ(classify('b', p3, 0), 3);

  // Grid shapes, and 128 processes: 6 x 6 x 3 = 108 domains.
  const std::pair<int, std::array<int, 3>> shapes[] = {
      {4, {2, 2, 1}}, {8, {2, 2, 2}}, {16, {4, 2, 2}}, {32, {4, 4, 2}}, {64, {4, 4, 4}}, {128, {6, 6, 3}}};
  for (const auto& [n, s] : shapes) EXPECT_EQ(cartesian_grid_shape(n), s) << n;

  mpiall.numproc = 128;
  mpichar.mpitype = "c";
  even_cuts(128);
  const double corner[3] = {0.99, 0.99, 0.99};  // last cell of every axis
  EXPECT_EQ(classify('c', corner, 0), 107);
  const double beyond[3] = {5.0, -5.0, 5.0};  // outside the cuts: the end slabs
  EXPECT_EQ(classify('c', beyond, 0), (5 * 6 + 0) * 3 + 2);
}

TEST(Classify, RefusesWhatHasNoOwner) {
  fresh_blocks(64);
  const double xyz[3] = {0.1, 0.2, 0.3};
  std::string out = expect_failure("classify_letter", [&] {
    mpiall.numproc = 4;
    classify('q', xyz, 0);
  });
  EXPECT_TRUE(contains(out, "ERROR - mpitype q not defined")) << out;

  out = expect_failure("classify_c_small", [&] {
    mpiall.numproc = 2;
    mpichar.mpitype = "c";
    classify('c', xyz, 0);
  });
  EXPECT_TRUE(contains(out, "ERROR - mpitype c needs at least 4 processes")) << out;

  // A grid never placed (nsplitc zero) would name process -1.
  out = expect_failure("classify_c_unplaced", [&] {
    mpiall.numproc = 8;
    mpichar.mpitype = "c";
    classify('c', xyz, 0);
  });
  EXPECT_TRUE(contains(out, "ERROR - classify_cartesian  8 -1")) << out;

  const double nan[3] = {std::nan(""), 0.5, 0.5};
  out = expect_failure("classify_nan", [&] {
    mpiall.numproc = 4;
    mpichar.mpitype = "d";
    classify('d', nan, 0);
  });
  EXPECT_TRUE(contains(out, "gives no process")) << out;

  out = expect_failure("transfer_not_power_of_two", [&] {
    mpiall.numproc = 6;
    mpichar.mpitype = "b";
    std::vector<int> nsend(6), dest(1);
    maketransferlist(0, nsend, dest, part.xyzmh, phase.iphase);
  });
  EXPECT_TRUE(contains(out, "ERROR - numproc is not a power of two  6")) << out;
}

// One process: every live particle stays, removed ones have no destination; the sector centre
// follows the densest gas ('r') or the one sink ('1').
TEST(MakeTransferList, OneProcessDestinationsAndRecentring) {
  fresh_blocks(64);
  const int n = 6;
  part.npart = n;
  for (int i = 1; i <= n; ++i) {
    part.xyzmh(1, i) = 0.1 * i;
    part.xyzmh(2, i) = -0.2 * i;
    part.xyzmh(3, i) = 0.05 * i;
    densi.rho(i) = static_cast<float>(i);
  }
  phase.iphase(2) = -1;
  phase.iphase(6) = 1;  // the densest particle is a sink, not gas
  active.nactive = 5;
  std::vector<int> nsend(1), dest(n);
  for (char c : {'d', 's', 'b', 'p', 'r', '1'}) {
    SCOPED_TRACE(c);
    mpichar.mpitype = std::string(1, c);
    set_centre();
    mpireal.rhorecentre = 1.5;
    ptmass.nptmass = ptmass.nptmasstot = 1;
    ptmass.listpm(1) = 6;
    maketransferlist(n, nsend, dest, part.xyzmh, phase.iphase);
    EXPECT_EQ(nsend[0], 5);
    for (int i = 1; i <= n; ++i) EXPECT_EQ(dest[static_cast<std::size_t>(i - 1)], i == 2 ? -1 : 0);
    const int moved_to = c == 'r' ? 5 : (c == '1' ? 6 : 0);  // densest gas is slot 5
    for (int k = 1; k <= 3; ++k)
      EXPECT_EQ(mpireal.centrempi(k), moved_to ? part.xyzmh(k, moved_to) : kCentre[k - 1]);
  }
  // No gas denser than rhorecentre: the centre stays.
  mpichar.mpitype = "r";
  set_centre();
  mpireal.rhorecentre = 100.0;
  maketransferlist(n, nsend, dest, part.xyzmh, phase.iphase);
  EXPECT_EQ(mpireal.centrempi(1), kCentre[0]);
}

}  // namespace
}  // namespace nubis
