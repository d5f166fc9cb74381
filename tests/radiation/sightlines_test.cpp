// Sightlines and column densities: the sightline table and its reader, the cone overlap, the
// columns of single contributors, the unchanged result of the fast sightline rejection, columns in
// a uniform sphere (directly and through the gravity walk) and the update schedule.
#include "radiation/sightlines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/particles.h"
#include "common/sph_state.h"
#include "radiation/interstellar.h"
#include "radiation/inverse_trig.h"
#include "radiation/radiation_fixture.h"
#include "radiation/stop.h"
#include "support/run_program.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;
namespace {

using radtest::fresh;
using radtest::screen_to_stderr;
using radtest::TableHome;

constexpr double kPiSpec = 3.141592653589;
const std::string kCommitted = std::string(NUBIS_SOURCE_DIR) + "/tables/healpixtbl_48";

void load_committed(const TableHome& home) {
  std::filesystem::copy_file(kCommitted, home.table("healpixtbl_48"),
                             std::filesystem::copy_options::overwrite_existing);
  buildsightlines();
}

// The 96 columns of slot m, its gas columns then its H2 columns; and the same set to zero.
std::vector<float> columns_of(int m) {
  std::vector<float> v(colstore.gas(m), colstore.gas(m) + nsightlinesmax);
  v.insert(v.end(), colstore.h2(m), colstore.h2(m) + nsightlinesmax);
  return v;
}
void clear_columns(int m) {
  std::fill(colstore.gas(m), colstore.gas(m) + nsightlinesmax, 0.0f);
  std::fill(colstore.h2(m), colstore.h2(m) + nsightlinesmax, 0.0f);
}

double sep(int a, int b) {
  double c = 0;
  for (int k = 1; k <= 3; ++k) c += sightlines.sightdir(k, a) * sightlines.sightdir(k, b);
  return std::acos(std::clamp(c, -1.0, 1.0));
}

// ---- the sightline table ------------------------------------------------------------------------

TEST(SightlineTable, CommittedTableIsTheGeneratorsHealpixSet) {
  const std::string dir = test::fresh_dir("gen");
  const test::ProgramResult r = test::run_program({HEALPIX_TOOL, dir + "/healpixtbl_48"}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_file(dir + "/healpixtbl_48"), test::read_file(kCommitted));

  fresh(8);
  TableHome home;
  load_committed(home);
  ASSERT_EQ(sightlines.nsightlines, 48);
  double sum[3] = {0, 0, 0};
  double smallest = 10;
  for (int a = 1; a <= 48; ++a) {
    double norm = 0;
    for (int k = 1; k <= 3; ++k) {
      sum[k - 1] += sightlines.sightdir(k, a);
      norm += sightlines.sightdir(k, a) * sightlines.sightdir(k, a);
    }
    EXPECT_NEAR(norm, 1.0, 1e-14);
    for (int b = 1; b < a; ++b) smallest = std::min(smallest, sep(a, b));
  }
  for (double s : sum) EXPECT_NEAR(s, 0.0, 1e-13);
  EXPECT_NEAR(smallest, 0.4815, 0.001);
  // Equal-area pixels: every direction's nearest other direction lies at 0.48 to 0.56 rad.
  for (int a = 1; a <= 48; ++a) {
    double nearest = 10;
    for (int b = 1; b <= 48; ++b)
      if (b != a) nearest = std::min(nearest, sep(a, b));
    EXPECT_GT(nearest, 0.48);
    EXPECT_LT(nearest, 0.56);
  }
}

TEST(SightlineTable, ReadsRecordsAsFreeFormat) {
  fresh(8);
  TableHome home;
  // Values past the third are ignored; a short record continues on the next one.
  home.write("healpixtbl_48", "2\n1 0 0 7 7\n0 0.6\n0.8\n");
  buildsightlines();
  ASSERT_EQ(sightlines.nsightlines, 2);
  EXPECT_EQ(sightlines.sightdir(1, 1), 1.0);
  EXPECT_EQ(sightlines.sightdir(2, 2), 0.6);
  EXPECT_EQ(sightlines.sightdir(3, 2), 0.8);
  home.write("healpixtbl_48", "0\n");
  buildsightlines();
  EXPECT_EQ(sightlines.nsightlines, 0);
}

TEST(SightlineTableDeath, RefusesBadFiles) {
  fresh(8);
  TableHome home;
  std::string lines49 = "49\n";
  for (int k = 0; k < 49; ++k) lines49 += "0 0 1\n";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {lines49, "ERROR - nsightlines\\.GT\\.nsightlinesmax"},
      {"3\n1 0 0\n0 1 0\n", "ERROR - buildsightlines end of file"},
      {"2\n1 0 0\n0 x 0\n", "ERROR - sightline table: .*healpixtbl_48"},
  };
  for (const auto& c : cases) {
    home.write("healpixtbl_48", c.text);
    EXPECT_EXIT(
        {
          screen_to_stderr();
          buildsightlines();
        },
        ::testing::ExitedWithCode(65), c.message);
  }
  std::filesystem::remove(home.table("healpixtbl_48"));
  EXPECT_EXIT(
      {
        screen_to_stderr();
        buildsightlines();
      },
      ::testing::ExitedWithCode(65), "ERROR - sightline table: .*healpixtbl_48: cannot open");
}

// ---- cone overlap --------------------------------------------------------------------------------

// Area common to two flat circles (radii h and k, centres o apart) over the area of the second,
// by midpoint sums over a fine grid of the second circle.
double overlap_by_grid(double o, double h, double k) {
  const int n = 1500;
  long inside = 0, total = 0;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      const double x = -k + (a + 0.5) * 2 * k / n, y = -k + (b + 0.5) * 2 * k / n;
      if (x * x + y * y >= k * k) continue;
      ++total;
      if ((x - o) * (x - o) + y * y < h * h) ++inside;
    }
  return static_cast<double>(inside) / total;
}

TEST(ConeOverlap, CoveredFractionOfTheCone) {
  const double k = std::sqrt(4.0 / 48), ik = 4.0 / 48;
  const struct {
    double o, h;
    double want;  // < 0: from the grid
  } cases[] = {
      {0.05, 0.1, 0.01 / ik},  // disc inside the cone: H^2/K^2
      {0.0, 0.3, 1.0},         // disc covering the cone
      {0.1, 0.5, 1.0},
      {0.3, 0.1, -1},  // partial overlaps, small and large discs, near and far
      {0.2, 0.2, -1},
      {0.35, 0.4, -1},
      {0.5, 0.3, -1},
      {0.25, 0.05, -1},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.o, c.h + k);
    const ConeOverlap ov = cone_overlap(c.o, c.h, k, ik);
    ASSERT_TRUE(ov.ok);
    const double want = c.want >= 0 ? c.want : overlap_by_grid(c.o, c.h, k);
    EXPECT_NEAR(ov.p, want, 2e-3) << "o " << c.o << " h " << c.h;
  }
}

TEST(ConeOverlap, TangencyIsRoundingNotFailure) {
  const double k = std::sqrt(4.0 / 48), ik = 4.0 / 48;
  for (double h : {1e-3, 0.05, 0.2887, 1.2}) {
    // Just inside external tangency and on either side of internal tangency.
    for (double o : {h + k - 1e-15, std::fabs(h - k) + 1e-15, std::fabs(h - k) + 1e-9}) {
      if (o >= h + k) continue;
      const ConeOverlap ov = cone_overlap(o, h, k, ik);
      EXPECT_TRUE(ov.ok) << h << " " << o;
      EXPECT_GE(ov.p, 0.0);
      EXPECT_LE(ov.p, 1.0 + 1e-12);
    }
  }
  const ConeOverlap bad = cone_overlap(std::numeric_limits<double>::quiet_NaN(), 0.1, k, ik);
  EXPECT_FALSE(bad.ok);
}

// The batched fractions on two, four and eight lanes are those of the one-lane overlap, bit for
// bit, for discs inside, covering, overlapping and missing the cone, and at tangency; pairs found
// clear take the whole disc or the whole cone, contributors of no extent the whole cone where
// their centre lies inside it; a failing overlap counts and leaves its neighbours alone.
TEST(ConeOverlap, LanesGiveTheOneLaneFractionBitForBit) {
  const double k = std::sqrt(4.0 / 48), ik = 4.0 / 48;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> c, h;
  std::vector<int> pair;
  int failing = 0;
  // Not a multiple of 16: the last vector is taken alone.
  for (int j = 0; j < 4008; ++j) {
    const double hj = j % 7 == 0 ? 1e-6 * u(rng) : 1.2 * u(rng);
    const double o = j % 5 == 0 ? std::fabs(hj - k) + 1e-15 : (hj + k) * 1.1 * u(rng);
    const int kind = j % 11 == 0 ? kClear : j % 13 == 0 ? kPoint : kByAngles;
    const bool fails = kind == kByAngles && j % 499 == 0;
    failing += fails;
    c.push_back(std::cos(o));
    h.push_back(fails ? std::numeric_limits<double>::quiet_NaN() : kind == kPoint ? 0.0 : hj);
    pair.push_back(kind << kPairKindShift | (j & 0xfff));
  }
  ASSERT_GT(failing, 5);
  for (int lanes : {2, 4, 8}) {
    const FractionsFn fn = cone_fractions_of_width(lanes);
    if (!fn) continue;
    SCOPED_TRACE(lanes);
    std::vector<double> p(c.size());
    EXPECT_EQ(fn(static_cast<int>(c.size()), c.data(), h.data(), pair.data(), k, ik, p.data()),
              failing);
    for (std::size_t j = 0; j < c.size(); ++j) {
      const double o = arccos(std::min(c[j], 1.0));
      double want;
      switch (pair[j] >> kPairKindShift) {
        case kClear: want = h[j] < k ? h[j] * h[j] / ik : 1.0; break;
        case kPoint: want = o < k ? 1.0 : 0.0; break;
        default: want = o >= h[j] + k ? 0.0 : cone_overlap(o, h[j], k, ik).p;
      }
      ASSERT_EQ(p[j], want) << "cosine " << c[j] << " disc " << h[j] << " kind "
                            << (pair[j] >> kPairKindShift);
    }
  }
}

// ---- columns of single contributors ---------------------------------------------------------------

// Particle 1 at the origin, walked at tick 0; contributors are placed by the cases.
class Columns : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh(64);
    load_committed(home_);
    for (int k = 1; k <= 40; ++k) {
      phase.iphase(k) = 0;
      datums.igravmass(k) = 1;
      put(k, 0, 0, 0, 1.0, 0.01);
    }
    parms.ntreepart = 40;
  }
  static void put(long e, double x, double y, double z, double m, double h) {
    double* r = dum.dumxyzmh.at(e);
    r[0] = x;
    r[1] = y;
    r[2] = z;
    r[3] = m;
    r[4] = h;
  }
  // Places entry e at distance d along direction s rotated by angle a towards the z axis (or the
  // x axis for the polar sightlines).
  static void along(long e, int s, double a, double d) {
    double u[3] = {sightlines.sightdir(1, s), sightlines.sightdir(2, s), sightlines.sightdir(3, s)};
    double w[3] = {0, 0, 1};
    if (std::fabs(u[2]) > 0.9) w[0] = 1, w[2] = 0;
    const double dot = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
    double p[3], norm = 0;
    for (int k = 0; k < 3; ++k) p[k] = w[k] - dot * u[k], norm += p[k] * p[k];
    norm = std::sqrt(norm);
    double* r = dum.dumxyzmh.at(e);
    for (int k = 0; k < 3; ++k) r[k] = d * (std::cos(a) * u[k] + std::sin(a) * p[k] / norm);
  }
  void walk(int m, int itime, int n, std::vector<int> lista, std::vector<int> listn = {}) {
    column_density(m, itime, n, static_cast<int>(lista.size()), lista.data(),
                   static_cast<int>(listn.size()), listn.data(), dum.dumxyzmh);
  }
  static float gas(int s, int m = 1) { return colstore.columnsight(s, 1, m); }
  static float mol(int s, int m = 1) { return colstore.columnsight(s, 2, m); }
  TableHome home_;
};

TEST_F(Columns, DiscsOnAndOffSightlines) {
  const double ik = 4.0 / 48, k = std::sqrt(ik);
  // A particle exactly on sightline 5 whose disc (radius 2h) is wider than the cone: P = 1.
  put(2, 0, 0, 0, 0.3, 0.2);
  along(2, 5, 0.0, 0.5);
  walk(1, 0, 40, {2});
  EXPECT_GE(std::atan(0.4 / 0.5), k);
  EXPECT_FLOAT_EQ(gas(5), static_cast<float>(0.3 / (kPiSpec * 0.4 * 0.4)));

  // A small node well inside the cone of sightline 9: P = H^2 / I with H = atan(r/D).
  for (int s = 1; s <= 48; ++s) colstore.columnsight(s, 1, 1) = 0;
  put(41, 0, 0, 0, 2.0, 0);
  along(41, 9, 0.05, 3.0);
  datums.sizequad(1, 41) = 0.2f;
  walk(1, 0, 40, {}, {41});
  const double h = std::atan(0.1 / 3.0);
  EXPECT_FLOAT_EQ(gas(9), static_cast<float>(h * h / ik * 2.0 / (kPiSpec * 0.01)));
  // It adds only to cones it reaches.
  for (int s = 1; s <= 48; ++s)
    if (sep(s, 9) > 0.05 + h + k + 1e-6) EXPECT_EQ(gas(s), 0.0f) << s;
}

TEST_F(Columns, ContributorMoreThanARightAngleOffAddsNothingThoughItsDiscReaches) {
  // 100 degrees from sightline 1 with a disc of 85 degrees: it would reach the cone.
  put(2, 0, 0, 0, 1.0, 0.5 * std::tan(85 * kPiSpec / 180));
  along(2, 1, 100 * kPiSpec / 180, 1.0);
  walk(1, 0, 40, {2});
  EXPECT_EQ(gas(1), 0.0f);
  double covered = 0;
  for (int s = 1; s <= 48; ++s) covered += gas(s);
  EXPECT_GT(covered, 0.0);
}

TEST_F(Columns, WhatCountsInTheLists) {
  // Every contributor on sightline 7 at distance 0.5, radius 0.2 (particles h = 0.1, nodes size
  // 0.4): the disc covers the cone.
  const double each = 1.0 / (kPiSpec * 0.04);
  struct Case {
    int phase;
    int gravmass;
    bool node;
    bool counts;
  } cases[] = {{0, 1, false, true},  {1, 1, false, false}, {5, 1, false, false},
               {10, 1, false, false}, {11, 1, false, true}, {0, 0, false, false},
               {0, 1, true, true}};
  for (const Case& c : cases) {
    for (int s = 1; s <= 48; ++s) colstore.columnsight(s, 1, 1) = 0;
    const int e = c.node ? 45 : 2;
    put(e, 0, 0, 0, 1.0, 0.1);
    along(e, 7, 0, 0.5);
    datums.sizequad(1, 45) = 0.4f;
    phase.iphase(2) = static_cast<std::int8_t>(c.phase);
    datums.igravmass(2) = static_cast<std::int8_t>(c.gravmass);
    if (c.node)
      walk(1, 0, 40, {}, {45});
    else
      walk(1, 0, 40, {2});
    EXPECT_FLOAT_EQ(gas(7), c.counts ? static_cast<float>(each) : 0.0f)
        << "phase " << c.phase << " gravmass " << c.gravmass << " node " << c.node;
  }
}

TEST_F(Columns, MolecularColumnWeighsTwiceTheFraction) {
  put(2, 0, 0, 0, 1.0, 0.1);
  along(2, 3, 0.1, 1.0);
  put(3, 0, 0, 0, 2.0, 0.1);
  along(3, 3, -0.05, 1.5);
  chem.h2frac(2) = 0.5f;
  chem.h2frac(3) = 0.1f;
  walk(1, 0, 40, {2});
  const float one = gas(3);
  walk(1, 0, 40, {3});
  const float both = gas(3);
  EXPECT_GT(one, 0.0f);
  EXPECT_NEAR(mol(3), one + 0.2 * (both - one), 1e-6 * both);
}

TEST_F(Columns, CoincidentAndPointLikeContributorsStayFinite) {
  put(2, 0, 0, 0, 1.0, 0.1);  // on top of particle 1
  put(41, 0, 0, 0, 1.0, 0);   // a node of coincident particles: no extent
  along(41, 12, 0.02, 2.0);
  datums.sizequad(1, 41) = 0.0f;
  walk(1, 0, 40, {2}, {41});
  for (int s = 1; s <= 48; ++s) {
    EXPECT_TRUE(std::isfinite(gas(s))) << s;
    EXPECT_TRUE(std::isfinite(mol(s))) << s;
  }
  // The node of no extent adds its mass over the cone's area at its distance.
  for (int s = 1; s <= 48; ++s) colstore.columnsight(s, 1, 1) = 0;
  walk(1, 0, 40, {}, {41});
  EXPECT_FLOAT_EQ(gas(12), static_cast<float>(1.0 / (kPiSpec * 4.0 / 48 * 4.0)));
}

TEST_F(Columns, ScheduleGatesTheWalkOwnParticlesAddCopiesReplace) {
  put(2, 0, 0, 0, 1.0, 0.1);
  along(2, 20, 0, 1.0);
  // Not due: nothing changes.
  extinc2.icolumnnext(1) = 64;
  walk(1, 32, 40, {2});
  EXPECT_EQ(gas(20), 0.0f);
  // Not gas: nothing changes.
  phase.iphase(1) = 11;
  walk(1, 64, 40, {2});
  EXPECT_EQ(gas(20), 0.0f);
  phase.iphase(1) = 0;
  // Due in the middle of its step: computed, and the next update moves to the end of the step.
  timei.it1(1) = 64;
  timeextra.it2(1) = 128;
  walk(1, 64, 40, {2});
  const float once = gas(20);
  EXPECT_GT(once, 0.0f);
  EXPECT_EQ(extinc2.icolumnnext(1), 128);
  // An own particle adds to what it holds (the density pass clears it before the walk).
  walk(1, 128, 40, {2});
  EXPECT_FLOAT_EQ(gas(20), 2 * once);

  // An imported copy (slot 50 > n = 40) sits at entry 50 + 40 + 2 and replaces its columns.
  phase.iphase(50) = 0;
  put(92, 0, 0, 0, 1.0, 0.01);
  colstore.columnsight(20, 1, 50) = 123.0f;
  colstore.columnsight(21, 1, 50) = 123.0f;
  extinc2.icolumnnext(50) = 64;
  walk(50, 64, 40, {2});
  EXPECT_FLOAT_EQ(gas(20, 50), once);
  EXPECT_EQ(gas(21, 50), 0.0f);
  EXPECT_EQ(extinc2.icolumnnext(50), 64);
  // Seen from beyond the contributor the copy's columns differ: the position came from entry 92.
  put(92, 2 * dum.dumxyzmh(1, 2), 2 * dum.dumxyzmh(2, 2), 2 * dum.dumxyzmh(3, 2), 1, 0.01);
  walk(50, 64, 40, {2});
  EXPECT_EQ(gas(20, 50), 0.0f);
}

// ---- the fast sum gives the stated columns -----------------------------------------------------

// The covered fraction as the algorithm states it, with the library's inverse cosine.
double stated_overlap(double o, double h, double k, double ik) {
  if (k >= h + o) return h * h / ik;
  if (h >= k + o) return 1.0;
  const double r = std::clamp((h * h - ik + o * o) / (2 * h * o), -1.0, 1.0);
  const double v = std::clamp((o * o - h * h + ik) / (2 * k * o), -1.0, 1.0);
  const double w = std::max((h + k - o) * (o + h - k) * (o - h + k) * (o + h + k), 0.0);
  return std::max((std::acos(r) * h * h + std::acos(v) * ik - 0.5 * std::sqrt(w)) / (kPiSpec * ik), 0.0);
}

// The columns as the algorithm states them: every sightline's angle by the inverse cosine, the
// disc's by the inverse tangent. `scale` is the sum of the contributors' surface densities, the
// size of the largest rounding any one of them can leave in a column.
struct StatedColumns {
  std::vector<double> gas, mol;
  double scale = 0;
};

StatedColumns stated_columns(int m, const std::vector<int>& lista, const std::vector<int>& listn) {
  const int ns = sightlines.nsightlines;
  const double ik = 4.0 / ns, kk = std::sqrt(ik);
  StatedColumns out;
  out.gas.assign(ns, 0.0);
  out.mol.assign(ns, 0.0);
  const double* pm = dum.dumxyzmh.at(m);
  const int na = static_cast<int>(lista.size());
  for (int e = 0; e < na + static_cast<int>(listn.size()); ++e) {
    const int o = e < na ? lista[e] : listn[e - na];
    if (o <= parms.ntreepart && datums.igravmass(o) == 0) continue;
    if (e < na && phase.iphase(o) >= 1 && phase.iphase(o) <= 10) continue;
    const double* po = dum.dumxyzmh.at(o);
    const double r = e < na ? 2 * po[4] : 0.5 * datums.sizequad(1, o);
    const double dx = po[0] - pm[0], dy = po[1] - pm[1], dz = po[2] - pm[2];
    const double d = std::sqrt(dx * dx + 1e-20 + dy * dy + dz * dz);
    const double h = std::atan(r / d), sigma = po[3] / (kPiSpec * r * r);
    out.scale += sigma;
    for (int s = 0; s < ns; ++s) {
      double c = sightlines.sightdir(1, s + 1) * (dx / d) + sightlines.sightdir(2, s + 1) * (dy / d) +
                 sightlines.sightdir(3, s + 1) * (dz / d);
      c = std::clamp(c, -1.0, 1.0);
      const double o2 = std::acos(c);
      if (o2 >= h + kk || c < 0) continue;
      const double p = stated_overlap(o2, h, kk, ik);
      out.gas[s] += p * sigma;
      out.mol[s] += 2 * chem.h2frac(o) * p * sigma;
    }
  }
  return out;
}

// The stored 4-byte column equals the stated one to its own rounding and that of the sum.
void expect_stated(float got, double want, double scale, const std::string& what) {
  const double tol = 2.5e-7 * std::fabs(want) + 1e-12 * scale;
  EXPECT_NEAR(got, want, tol) << what;
}

void expect_stated_columns(int m, const std::vector<int>& lista, const std::vector<int>& listn,
                           const std::string& what) {
  const StatedColumns want = stated_columns(m, lista, listn);
  for (int s = 1; s <= sightlines.nsightlines; ++s) {
    expect_stated(colstore.columnsight(s, 1, m), want.gas[s - 1], want.scale,
                  what + " gas, sightline " + std::to_string(s));
    expect_stated(colstore.columnsight(s, 2, m), want.mol[s - 1], want.scale,
                  what + " H2, sightline " + std::to_string(s));
  }
}

// The sightline table of the 12 vertices of an icosahedron.
std::string icosahedron_table() {
  const double g = (1 + std::sqrt(5.0)) / 2, n = std::sqrt(1 + g * g);
  std::string table = "12\n";
  for (int a = 0; a < 3; ++a)
    for (double s1 : {-1.0, 1.0})
      for (double s2 : {-g, g}) {
        double v[3];
        v[a] = 0, v[(a + 1) % 3] = s1 / n, v[(a + 2) % 3] = s2 / n;
        std::ostringstream line;
        line << std::setprecision(17) << v[0] << " " << v[1] << " " << v[2] << "\n";
        table += line.str();
      }
  return table;
}

// Contributors of every size and distance, half of them placed just inside or just outside a
// cone's reach where the quick decisions meet the angle tests, on three sets of directions: the
// committed 48, the 12 vertices of an icosahedron (wide cones) and 3 directions that are not unit
// vectors (every sightline tested).
TEST_F(Columns, FastSumGivesTheStatedColumnsToRounding) {
  const std::string icosahedron = icosahedron_table();
  const struct {
    const char* name;
    std::string table;  // empty: the committed one
  } tables[] = {{"healpix", ""}, {"icosahedron", icosahedron}, {"not unit", "3\n1.1 0 0\n0 0.9 0\n0 0 1.2\n"}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    if (!t.table.empty()) {
      home_.write("healpixtbl_48", t.table);
      buildsightlines();
    }
    const int ns = sightlines.nsightlines;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1), lg(-4, 1.5);
    const double kk = std::sqrt(4.0 / ns);
    std::vector<int> lista, listn;
    for (int e = 2; e <= 40; ++e) {
      const double d = std::pow(10.0, lg(rng) / 2);
      const double r = d * std::pow(10.0, lg(rng) / 2);
      put(e, u(rng), u(rng), u(rng), 1 + u(rng), 0.5 * r);
      if (e % 2 == 0) {
        const double reach = std::atan(r / d) + kk;
        along(e, 1 + e % ns, reach * (1 + 1e-13 * u(rng)), d);
      }
      chem.h2frac(e) = static_cast<float>(0.25 * (1 + u(rng)));
      lista.push_back(e);
    }
    for (int e = 41; e <= 60; ++e) {
      put(e, 3 * u(rng), 3 * u(rng), 3 * u(rng), 5, 0);
      datums.sizequad(1, e) = static_cast<float>(std::pow(10.0, lg(rng) / 2));
      listn.push_back(e);
    }
    clear_columns(1);
    walk(1, 0, 40, lista, listn);
    expect_stated_columns(1, lista, listn, t.name);
  }
}

// A contributor reaches the same sightlines, with the same columns bit for bit, whether the sum
// tests it against the few sightlines of its cell of the sky or against all of them: discs of
// every width up to and beyond what the cells allow, their edge within a hair of a cone (inside
// and outside), directions on and beside the edges of the cube's faces and cells, on every lane
// width; for the committed directions, an icosahedron (wider cones) and the six axes (fewer
// sightlines than a cell holds).
TEST_F(Columns, CellsOfTheSkyReachTheSameSightlines) {
  const struct {
    const char* name;
    std::string table;  // empty: the committed one
  } tables[] = {{"healpix", ""},
                {"icosahedron", icosahedron_table()},
                {"axes", "6\n1 0 0\n-1 0 0\n0 1 0\n0 -1 0\n0 0 1\n0 0 -1\n"}};
  const double edges[] = {-1, -2.0 / 3, -0.5, -1.0 / 3, 0, 1.0 / 3, 0.5, 2.0 / 3, 1};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    if (!t.table.empty()) {
      home_.write("healpixtbl_48", t.table);
      buildsightlines();
    }
    const int ns = sightlines.nsightlines;
    const double kk = std::sqrt(4.0 / ns);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0, 1);
    int reached = 0, compared = 0;
    for (int c = 0; c < 3000; ++c) {
      const double hang = c % 4 == 0 ? 1.2 * u(rng) : 0.45 * u(rng);
      const double d = std::pow(10.0, 2 * u(rng) - 1), r = d * std::tan(hang);
      if (c % 3 == 0) {
        // The disc's edge a hair inside or outside the cone of a sightline.
        const double hair = (u(rng) < 0.5 ? -1 : 1) * std::pow(10.0, -12 + 9 * u(rng));
        along(2, 1 + c % ns, (hang + kk) * (1 + hair), d);
      } else {
        // On or beside an edge of a face or of a cell: one gnomonic coordinate at an edge.
        double e[3];
        const int a = c % 3 == 1 ? static_cast<int>(3 * u(rng)) : 0;
        e[a] = u(rng) < 0.5 ? -1 : 1;
        e[(a + 1) % 3] = edges[static_cast<int>(9 * u(rng))] * (1 + 1e-15 * (u(rng) - 0.5));
        e[(a + 2) % 3] = c % 3 == 1 ? 2 * u(rng) - 1 : edges[static_cast<int>(9 * u(rng))];
        const double norm = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        put(2, d * e[0] / norm, d * e[1] / norm, d * e[2] / norm, 1.0, 0.5 * r);
      }
      dum.dumxyzmh(5, 2) = 0.5 * r;
      std::vector<std::vector<float>> by_way;
      for (bool cells : {false, true})
        for (int width : {2, 4, 8}) {
          if (!use_column_lanes(width)) continue;
          use_sightline_cells(cells);
          clear_columns(1);
          walk(1, 0, 40, {2});
          by_way.push_back(columns_of(1));
        }
      use_sightline_cells(true);
      use_column_lanes(0);
      for (const std::vector<float>& w : by_way) ASSERT_EQ(w, by_way[0]) << "contributor " << c;
      reached += std::count_if(by_way[0].begin(), by_way[0].begin() + ns, [](float v) { return v > 0; });
      ++compared;
    }
    EXPECT_GT(reached, compared) << "sightlines reached";
  }
}

// Inverse sine and cosine of the column sum against the library's, over the whole range and at
// the joins of their pieces.
TEST(InverseTrig, WithinTwoUnitsInTheLastPlace) {
  std::vector<double> xs = {-1.0, -0.5, -0.0, 0.0, 0.5, 1.0, std::nextafter(0.5, 1.0),
                            std::nextafter(-0.5, -1.0), std::nextafter(1.0, 0.0), 1e-300};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int k = 0; k < 200000; ++k) xs.push_back(u(rng));
  for (int k = 0; k < 20000; ++k) xs.push_back(1 - std::pow(10.0, -16 * std::fabs(u(rng))));
  auto ulp = [](double v) { return std::nextafter(std::fabs(v), 10.0) - std::fabs(v); };
  for (double x : xs) {
    const double want = std::acos(x);
    ASSERT_LE(std::fabs(arccos(x) - want), 2 * ulp(want)) << x;
    if (std::fabs(x) <= 0.5) {
      const double a = std::asin(x);
      ASSERT_LE(std::fabs(arcsin_small(x) - a), 2 * ulp(a)) << x;
    }
  }
}

// ---- uniform sphere --------------------------------------------------------------------------------

// A lattice sphere of unit radius and unit mass (side particles across) with h = 1.2 spacing.
struct Sphere {
  int n = 0;
  int centre = 0;  // the particle nearest the centre
  int top = 0;     // the highest particle near the z axis
  double rho = 3 / (4 * kPiSpec);
};

Sphere lattice_sphere(int side) {
  Sphere s;
  const double dx = 2.0 / side;
  fresh(side * side * side);
  double best = 10, ztop = -10;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      for (int k = 0; k < side; ++k) {
        const double x = -1 + (i + 0.5) * dx, y = -1 + (j + 0.5) * dx, z = -1 + (k + 0.5) * dx;
        if (x * x + y * y + z * z > 1) continue;
        double* r = dum.dumxyzmh.at(++s.n);
        r[0] = x, r[1] = y, r[2] = z, r[4] = 1.2 * dx;
        phase.iphase(s.n) = 0;
        if (x * x + y * y + z * z < best) best = x * x + y * y + z * z, s.centre = s.n;
        if (std::fabs(x) < dx && std::fabs(y) < dx && z > ztop) ztop = z, s.top = s.n;
      }
  for (int k = 1; k <= s.n; ++k) dum.dumxyzmh(4, k) = 1.0 / s.n;
  part.npart = s.n;
  return s;
}

// Length of the chord from slot m along sightline k to the sphere's surface.
double chord(int m, int k) {
  const double* p = dum.dumxyzmh.at(m);
  double b = 0, c = -1;
  for (int a = 1; a <= 3; ++a) b += p[a - 1] * sightlines.sightdir(a, k), c += p[a - 1] * p[a - 1];
  return -b + std::sqrt(b * b - c);
}

// Columns of the centre and top particles, every other particle listed directly, in units of
// rho times the chord.
std::vector<std::vector<double>> direct_sphere_columns(int side, const TableHome& home) {
  const Sphere s = lattice_sphere(side);
  load_committed(home);
  parms.ntreepart = s.n;
  for (int k = 1; k <= s.n; ++k) datums.igravmass(k) = 1;
  std::vector<std::vector<double>> out;
  for (int m : {s.centre, s.top}) {
    std::vector<int> list;
    for (int k = 1; k <= s.n; ++k)
      if (k != m) list.push_back(k);
    column_density(m, 0, s.n, static_cast<int>(list.size()), list.data(), 0, nullptr, dum.dumxyzmh);
    std::vector<double> ratio;
    for (int k = 1; k <= 48; ++k) ratio.push_back(colstore.columnsight(k, 1, m) / (s.rho * chord(m, k)));
    out.push_back(ratio);
  }
  return out;
}

TEST(UniformSphere, ColumnsConvergeToDensityTimesChord) {
  TableHome home;
  // The discs of nearby particles carry less than their mass into the cones (a disc's angular
  // radius is atan(r/D)), which costs a column of about 2.6 h: the extrapolation of two
  // resolutions to h = 0 removes it.
  const auto coarse = direct_sphere_columns(24, home);
  const auto fine = direct_sphere_columns(48, home);
  for (int k = 1; k <= 48; ++k) {
    EXPECT_NEAR(fine[0][k - 1], 0.87, 0.02) << "centre " << k;
    EXPECT_NEAR(2 * fine[0][k - 1] - coarse[0][k - 1], 1.0, 0.03) << "centre " << k;
    // From the surface, the sightlines that point steeply inwards see the chord.
    if (sightlines.sightdir(3, k) < -0.5)
      EXPECT_NEAR(2 * fine[1][k - 1] - coarse[1][k - 1], 1.0, 0.05) << "inward " << k;
  }
}

TEST(UniformSphere, GravityWalkHandsItsListsToTheColumns) {
  TableHome home;
  const Sphere s = lattice_sphere(24);
  std::filesystem::copy_file(kCommitted, home.table("healpixtbl_48"),
                             std::filesystem::copy_options::overwrite_existing);
  // Run preparation's one call reads the sightlines and installs the columns in the walk.
  init_interstellar();
  ASSERT_EQ(sightlines.nsightlines, 48);
  typef.igrav = 1;
  mtree(s.n, s.n, dum.dumxyzmh);
  // With every node opened the walk lists every particle that is not a neighbour, so the columns
  // equal those of the direct list of the same particles.
  for (int m : {s.centre, s.top}) {
    double fx, fy, fz, epot;
    treef(m, 0, s.n, s.n, dum.dumxyzmh, 0.0, 1, fx, fy, fz, epot);
    std::vector<float> walked(colstore.gas(m), colstore.gas(m) + 48);
    std::vector<int> far;
    const double* pm = dum.dumxyzmh.at(m);
    for (int j = 1; j <= s.n; ++j) {
      const double* pj = dum.dumxyzmh.at(j);
      const double d2 = (pj[0] - pm[0]) * (pj[0] - pm[0]) + (pj[1] - pm[1]) * (pj[1] - pm[1]) +
                        (pj[2] - pm[2]) * (pj[2] - pm[2]);
      if (j != m && d2 >= 4 * std::max(pm[4], pj[4]) * std::max(pm[4], pj[4])) far.push_back(j);
    }
    for (int k = 1; k <= 48; ++k) colstore.columnsight(k, 1, m) = 0;
    column_density(m, 0, s.n, static_cast<int>(far.size()), far.data(), 0, nullptr, dum.dumxyzmh);
    for (int k = 1; k <= 48; ++k) {
      EXPECT_NEAR(walked[k - 1], colstore.columnsight(k, 1, m), 1e-5 * walked[k - 1]) << m << " " << k;
      if (m == s.top && sightlines.sightdir(3, k) > 0.9) EXPECT_EQ(walked[k - 1], 0.0f);
    }
  }
  // At the usual opening tolerance the nodes stand in for their particles.
  double fx, fy, fz, epot;
  std::vector<float> exact(colstore.gas(s.centre), colstore.gas(s.centre) + 48);
  clear_columns(s.centre);
  treef(s.centre, 0, s.n, s.n, dum.dumxyzmh, 0.5, 1, fx, fy, fz, epot);
  for (int k = 1; k <= 48; ++k)
    EXPECT_NEAR(colstore.columnsight(k, 1, s.centre), exact[k - 1], 0.2 * exact[k - 1]) << k;
  set_column_density(nullptr);
  typef.igrav = 0;
}

// The gravity walk's lists of particles and nodes, kept as the walk hands them over.
struct WalkLists {
  int m;
  std::vector<int> lista, listn;
};
std::vector<WalkLists> walked_lists;

void keep_lists_and_sum(int m, int itime, int n, const ColumnSources& s,
                        PArrayN<double, 5>& xyzmh) {
  walked_lists.push_back({m, {s.lista, s.lista + s.na}, {s.listn, s.listn + s.nn}});
  column_density(m, itime, n, s, xyzmh);
}

// Columns of particles all through a sphere from the walk at the usual opening tolerance, with
// molecular fractions that differ from particle to particle (and so from node to node), equal the
// stated sum over the same lists.
TEST(UniformSphere, WalkedColumnsEqualTheStatedSumToRounding) {
  TableHome home;
  const Sphere s = lattice_sphere(20);
  load_committed(home);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 0.5);
  for (int k = 1; k <= s.n; ++k) chem.h2frac(k) = static_cast<float>(u(rng));
  typef.igrav = 1;
  mtree(s.n, s.n, dum.dumxyzmh);
  set_column_density(keep_lists_and_sum);
  walked_lists.clear();
  for (int m = 1; m <= s.n; m += 37) {
    double fx, fy, fz, epot;
    treef(m, 0, s.n, s.n, dum.dumxyzmh, 0.5, 1, fx, fy, fz, epot);
  }
  set_column_density(nullptr);
  typef.igrav = 0;
  ASSERT_GT(walked_lists.size(), 100u);
  int with_nodes = 0;
  for (const WalkLists& w : walked_lists) {
    with_nodes += !w.listn.empty();
    expect_stated_columns(w.m, w.lista, w.listn, "particle " + std::to_string(w.m));
  }
  EXPECT_GT(with_nodes, 100);
}

// The columns from the sources as the walks hand them over equal, bit for bit, those found by
// looking every source up by number: a centrally condensed set with molecular fractions that
// differ from particle to particle, ghost-like slots and point masses that add nothing, walked
// in groups (as a pass walks) and alone (point masses and imported copies walk through treef).
struct HandedOver {
  int m;
  std::vector<float> handed, indexed;
  std::vector<float> out;  // the columns the walk was to get back (group walks of own members)
};
std::vector<HandedOver> handed_over;

// Sums the columns of m from the handed-over sources and from the lists by number, both stored
// with the slot, and, where the walk asks for them back, into the walk's buffer.
void sum_both_ways(int m, int itime, int n, const ColumnSources& s, PArrayN<double, 5>& xyzmh) {
  HandedOver h{m, {}, {}, {}};
  ColumnSources stored = s;
  stored.out = nullptr;
  clear_columns(m);
  column_density(m, itime, n, stored, xyzmh);
  h.handed = columns_of(m);
  clear_columns(m);
  column_density(m, itime, n, s.na, s.lista, s.nn, s.listn, xyzmh);
  h.indexed = columns_of(m);
  if (s.out) {
    clear_columns(m);
    column_density(m, itime, n, s, xyzmh);
    h.out.assign(s.out, s.out + 2 * nsightlinesmax);
    EXPECT_EQ(columns_of(m), std::vector<float>(2 * nsightlinesmax, 0.0f)) << "stored " << m;
  }
  handed_over.push_back(std::move(h));
}

// A centrally condensed set of n particles (Plummer-like, h growing outwards) with molecular
// fractions that differ from particle to particle, a few point masses and slots that carry no
// tree mass, its tree built with gravity on.
void condensed_set(int n) {
  fresh(n);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (int k = 1; k <= n; ++k) {
    // Plummer-like: the radius enclosing mass fraction q, h growing outwards.
    const double q = 0.95 * u(rng) + 1e-6, rad = 1 / std::sqrt(std::pow(q, -2.0 / 3) - 1);
    const double c = 2 * u(rng) - 1, sn = std::sqrt(1 - c * c), ph = 2 * kPiSpec * u(rng);
    double* r = dum.dumxyzmh.at(k);
    r[0] = rad * sn * std::cos(ph), r[1] = rad * sn * std::sin(ph), r[2] = rad * c;
    r[3] = 1.0 / n;
    r[4] = 0.08 * std::pow(1 + rad * rad, 5.0 / 6);
    phase.iphase(k) = k % 97 == 0 ? 3 : 0;  // a few point masses
    chem.h2frac(k) = static_cast<float>(0.5 * u(rng));
  }
  part.npart = n;
  typef.igrav = 1;
  mtree(n, n, dum.dumxyzmh);
  // Slots that carry no tree mass, as ghosts do.
  for (int k = 5; k <= n; k += 61) datums.igravmass(k) = 0;
  pack_tree_leaves(dum.dumxyzmh);
}

// Walks every third particle of 1 .. n in the groups a pass would form, with gravity, at integer
// time itime; returns the walked slots.
std::vector<int> walk_in_groups(int n, int itime = 0) {
  std::vector<int> list;
  for (int k = 1; k <= n; k += 3) list.push_back(k);
  const int nlist = static_cast<int>(list.size());
  std::vector<int> members(nlist), first(nlist + 1);
  const int ngroups = group_walk_list(nlist, list.data(), members.data(), first.data());
  // The columns a walk hands back with a member are kept with the slot, as the walk would
  // otherwise store them.
  auto keep = [](const TreeWalkResult& r) {
    if (!r.columns) return;
    std::copy_n(r.columns, nsightlinesmax, colstore.gas(r.i));
    std::copy_n(r.columns + nsightlinesmax, nsightlinesmax, colstore.h2(r.i));
  };
  for (int g = 0; g < ngroups; ++g)
    treef_group(members.data() + first[g], first[g + 1] - first[g], itime, n, n, dum.dumxyzmh, 0.5,
                1, keep);
  return list;
}

TEST(CondensedSphere, HandedOverSourcesGiveTheIndexedColumnsBitForBit) {
  TableHome home;
  const int n = 4000;
  condensed_set(n);
  load_committed(home);
  set_column_density(sum_both_ways);
  handed_over.clear();
  walk_in_groups(n);
  const std::size_t grouped = handed_over.size();
  for (int k = 2; k <= n; k += 50) {
    double fx, fy, fz, epot;
    treef(k, 0, n, n, dum.dumxyzmh, 0.5, 1, fx, fy, fz, epot);
  }
  set_column_density(nullptr);
  typef.igrav = 0;
  ASSERT_GT(grouped, 1000u);
  ASSERT_GT(handed_over.size(), grouped + 50);
  int wrong = 0, nonzero = 0, out = 0;
  for (const HandedOver& h : handed_over) {
    wrong += h.handed != h.indexed || (!h.out.empty() && h.out != h.handed);
    nonzero += h.handed[0] != 0.0f && h.handed[nsightlinesmax] != 0.0f;
    out += !h.out.empty();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(out, static_cast<int>(grouped)) << "every group member takes its columns back";
  EXPECT_GT(nonzero, static_cast<int>(handed_over.size()) / 2);
}

// Group walks hand over the sources only of members whose columns are due, and those are packed
// right even when other members of the same group are not due (every second and every fifth
// slot wait, so groups mix both kinds).
TEST(CondensedSphere, OnlyMembersWhoseColumnsAreDueHandOverTheirSources) {
  TableHome home;
  const int n = 4000;
  condensed_set(n);
  load_committed(home);
  for (int k = 1; k <= n; ++k) extinc2.icolumnnext(k) = (k % 2 == 0 || k % 5 == 0) ? 8 : 4;
  set_column_density(sum_both_ways, column_update_due);
  handed_over.clear();
  const std::vector<int> list = walk_in_groups(n, 4);
  set_column_density(nullptr);
  typef.igrav = 0;
  std::vector<int> due, got;
  for (int k : list)
    if (phase.iphase(k) == 0 && extinc2.icolumnnext(k) <= 4) due.push_back(k);
  for (const HandedOver& h : handed_over) got.push_back(h.m);
  std::sort(due.begin(), due.end());
  std::sort(got.begin(), got.end());
  ASSERT_GT(due.size(), 200u);
  EXPECT_EQ(got, due);
  int wrong = 0;
  for (const HandedOver& h : handed_over) wrong += h.handed != h.indexed;
  EXPECT_EQ(wrong, 0);
}

// The column sum on two lanes (the build's baseline), four (AVX2) and eight (AVX-512), with the
// cells of the sky and testing every sightline, gives the same columns.
TEST(CondensedSphere, EveryLaneWidthGivesTheSameColumns) {
  TableHome home;
  const int n = 3000;
  condensed_set(n);
  load_committed(home);
  set_column_density(column_density);
  std::vector<std::vector<float>> by_width;
  for (bool cells : {true, false})
    for (int width : {2, 4, 8}) {
      if (!use_column_lanes(width)) continue;
      use_sightline_cells(cells);
      for (int k = 1; k <= n; ++k) clear_columns(k);
      walk_in_groups(n);
      by_width.emplace_back();
      for (int k = 1; k <= n; ++k) {
        const std::vector<float> c = columns_of(k);
        by_width.back().insert(by_width.back().end(), c.begin(), c.end());
      }
    }
  use_sightline_cells(true);
  use_column_lanes(0);
  set_column_density(nullptr);
  typef.igrav = 0;
  ASSERT_FALSE(by_width.empty());
  const long zeros = std::count(by_width[0].begin(), by_width[0].end(), 0.0f);
  EXPECT_GT(static_cast<long>(by_width[0].size()) - zeros, 10L * n) << "columns were summed";
  for (const std::vector<float>& other : by_width) EXPECT_TRUE(other == by_width[0]);
}

// ---- update schedule -------------------------------------------------------------------------------

TEST(ColumnSchedule, IntervalFollowsTheChangeOfTheField) {
  fresh(8);
  const int itfull = timei.itfull;
  const int step = 1 << 20;
  struct Case {
    int itime;
    int interval;       // icolumninterval before
    float old1, now1;   // heatingISR(1) saved and now
    float old4, now4;   // heatingISR(4) saved and now
    int want_interval;
    int want_next;
  } cases[] = {
      // Start: the particle's own step, next update at the middle of its step.
      {0, 0, 0, 0, 0, 0, step, 3 * step / 2},
      // 3 % with the clock aligned on twice the interval: doubled.
      {itfull - 8 * step, 4 * step, 1.0f, 1.03f, 0, 0, 8 * step, itfull},
      // 3 % off the alignment: kept.
      {itfull - 12 * step, 4 * step, 1.0f, 1.03f, 0, 0, 4 * step, itfull - 8 * step},
      // 7 %: kept; 12 %: halved, but not below the step.
      {itfull - 8 * step, 4 * step, 1.0f, 1.07f, 0, 0, 4 * step, itfull - 4 * step},
      {itfull - 8 * step, 4 * step, 1.0f, 0.88f, 0, 0, 2 * step, itfull - 6 * step},
      {itfull - 8 * step, step, 1.0f, 1.2f, 0, 0, step, 3 * step / 2},
      // The self-shielding factor counts when it was saved above 1e-20.
      {itfull - 8 * step, 4 * step, 1.0f, 1.0f, 0.5f, 0.6f, 2 * step, itfull - 6 * step},
      {itfull - 8 * step, 4 * step, 1.0f, 1.0f, 1e-21f, 0.6f, 8 * step, itfull},
      // Never beyond a full step; a next time of 2 itfull wraps to itfull, not 0.
      {itfull / 2, itfull, 1.0f, 1.0f, 0, 0, itfull, itfull / 2},
      {itfull, itfull, 1.0f, 1.0f, 0, 0, itfull, itfull},
      // No saved heating (a run without dust): the interval is kept, the run goes on.
      {itfull - 8 * step, 4 * step, 0.0f, 0.0f, 0, 0, 4 * step, itfull - 4 * step},
  };
  for (const Case& c : cases) {
    timei.isteps(1) = step;
    timei.it1(1) = 3 * step / 2;
    extinc2.icolumninterval(1) = c.interval;
    extinc2.heatingISRold(1, 1) = c.old1;
    extinc2.heatingISRold(2, 1) = c.old4;
    extinc.heatingISR(1, 1) = c.now1;
    extinc.heatingISR(4, 1) = c.now4;
    optimise_column_density(1, c.itime, 4);
    EXPECT_EQ(extinc2.icolumninterval(1), c.want_interval) << "itime " << c.itime << " change "
                                                           << c.now1 / c.old1;
    EXPECT_EQ(extinc2.icolumnnext(1), c.want_next) << "itime " << c.itime;
    EXPECT_EQ(extinc2.heatingISRold(1, 1), c.now1);
    EXPECT_EQ(extinc2.heatingISRold(2, 1), c.now4);
  }
  EXPECT_FALSE(radiation_failure_pending());
}

TEST(ColumnScheduleDeath, ParticleBeyondTheLocalOnesStops) {
  fresh(8);
  EXPECT_EXIT(
      {
        screen_to_stderr();
        optimise_column_density(5, 0, 4);
      },
      ::testing::ExitedWithCode(65), "ERROR - m\\.GT\\.ntot");
}

}  // namespace
}  // namespace nubis
