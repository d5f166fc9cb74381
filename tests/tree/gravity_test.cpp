// Gravity: the softening kernels and the quadrupole against their own potentials, tree gravity
// against direct summation on a table of distributions, and the point-mass sums.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "death_helpers.h"
#include "tree_fixture.h"

namespace nubis {
namespace {

using namespace treetest;

// ---- kernels ----------------------------------------------------------------------------------

// F r = -d(phi)/dr for a kernel given as phi and F at radius r (central difference).
template <class K>
void expect_force_is_gradient(K kernel, double r, const char* what) {
  const double dr = 1e-4 * r;
  const PhiF mid = kernel(r);
  const double dphi = (kernel(r + dr).phi - kernel(r - dr).phi) / (2 * dr);
  EXPECT_NEAR(mid.f * r, -dphi, 1e-6 * std::fabs(mid.f * r) + 1e-9) << what << " at r = " << r;
}

TEST(GravityKernels, SoftenedForcesAreGradientsOfTheirPotentials) {
  const double m = 2.5, eps = 0.4;  // spline h = 0.2
  auto at = [](double r) { return std::pair{r * r + 1e-20, std::sqrt(r * r + 1e-20)}; };
  for (double r : {0.03, 0.11, 0.19, 0.21, 0.3, 0.39, 0.41, 1.0}) {
    expect_force_is_gradient([&](double s) { auto [r2, rr] = at(s); return grav_spline(m, r2, rr, eps); },
                             r, "spline");
    expect_force_is_gradient([&](double s) { auto [r2, rr] = at(s); return grav_plummer(m, r2, eps); },
                             r, "plummer");
    expect_force_is_gradient([&](double s) { auto [r2, rr] = at(s); return grav_quartic(m, r2, eps); },
                             r, "quartic");
    expect_force_is_gradient([&](double s) { auto [r2, rr] = at(s); return grav_point(m, r2, rr); },
                             r, "point");
  }
}

TEST(GravityKernels, SplineIsContinuousAndExactBeyondTwoH) {
  const double m = 1.5, eps = 0.5, h = 0.25;
  auto spline = [&](double r) { return grav_spline(m, r * r, r, eps); };
  // Both pieces meet at q = 1 and the outer one meets the point source at q = 2.
  const PhiF in = spline(h * (1 - 1e-12)), out = spline(h * (1 + 1e-12));
  EXPECT_NEAR(in.phi, out.phi, 1e-9);
  EXPECT_NEAR(in.f, out.f, 1e-7);
  const PhiF below2 = spline(2 * h * (1 - 1e-12));
  EXPECT_NEAR(below2.phi, m / (2 * h), 1e-9);
  EXPECT_NEAR(below2.f, m / std::pow(2 * h, 3), 1e-7);
  for (double r : {2 * h, 3 * h, 10.0}) {
    const PhiF p = spline(r);
    EXPECT_EQ(p.phi, m / r);
    EXPECT_EQ(p.f, m / (r * r * r));
  }
  // The centre: finite potential 1.4 m/h and no force.
  EXPECT_NEAR(spline(1e-9).phi, 1.4 * m / h, 1e-6);
}

TEST(GravityKernels, PlanetTaper) {
  const double m = 1, rp = 0.1;
  auto taper = [&](double r) { return grav_taper(m, r * r, r, rp); };
  EXPECT_EQ(taper(rp).f, 0.0);                           // no force at the planet radius
  EXPECT_NEAR(taper(0.5 * rp).f * std::pow(0.05, 3), 1 - std::pow(1.5, 4), 1e-12);  // repulsive
  EXPECT_NEAR(taper(1e-9).f / (1 / 1e-27), -15.0, 1e-6);  // 1 - 2^4 at the centre
  EXPECT_EQ(taper(2.5 * rp).f, 1 / std::pow(0.25, 3));   // full force beyond 2 rp
  EXPECT_EQ(taper(0.05).phi, 1 / 0.05);                  // point-source potential throughout
}

TEST(GravityKernels, QuadrupoleForceIsTheGradientOfItsPotential) {
  const float quad[6] = {0.3f, 0.1f, 0.05f, 0.02f, -0.04f, 0.07f};
  const double M = 2.0;
  for (const auto& d : {std::array{1.0, 0.5, -0.3}, std::array{-2.0, 0.1, 1.7}}) {
    const QuadResult q = grav_quadrupole(M, quad, d[0], d[1], d[2]);
    const double step = 1e-5;
    double grad[3];
    for (int k = 0; k < 3; ++k) {
      auto p = d, mi = d;
      p[k] += step;
      mi[k] -= step;
      // a = grad over the walker's position; the walker moves opposite to d.
      grad[k] = -(grav_quadrupole(M, quad, p[0], p[1], p[2]).phi -
                  grav_quadrupole(M, quad, mi[0], mi[1], mi[2]).phi) /
                (2 * step);
    }
    EXPECT_NEAR(q.ax, grad[0], 1e-8);
    EXPECT_NEAR(q.ay, grad[1], 1e-8);
    EXPECT_NEAR(q.az, grad[2], 1e-8);
  }
}

// ---- tree gravity against direct summation ----------------------------------------------------

struct GravityErrors {
  double median_force, p99_force, median_pot, max_force;
};

// Tree gravity of every particle against the direct sum. The walk leaves the neighbours out (the
// SPH pair loop adds their softened gravity); their unsoftened pull is added here, so that the sum
// is the whole gravity. With `no_neighbours` the smoothing lengths are shrunk so that the tree
// alone gives everything.
GravityErrors tree_vs_direct(Dist d, double tol, int n, bool no_neighbours) {
  fresh_storage(3 * n);
  n = place(d, n, 17);
  if (no_neighbours)
    for (int k = 1; k <= n; ++k) rec(k)[4] = 1e-9;
  mtree(n, n, dum.dumxyzmh);
  std::vector<double> ef(n), ep(n);
#pragma omp parallel for schedule(dynamic, 32)
  for (int i = 1; i <= n; ++i) {
    WalkResult w = walk(i, n, n, 1, tol);
    for (int j : w.neigh) add_pull(i, j, w.fx, w.fy, w.fz, w.epot);
    const Accel a = direct_gravity(i, n);
    const double amag = std::sqrt(a.ax * a.ax + a.ay * a.ay + a.az * a.az);
    const double dx = w.fx - a.ax, dy = w.fy - a.ay, dz = w.fz - a.az;
    ef[i - 1] = std::sqrt(dx * dx + dy * dy + dz * dz) / amag;
    ep[i - 1] = std::fabs(w.epot - a.pot) / std::fabs(a.pot);
  }
  GravityErrors e{};
  e.max_force = *std::max_element(ef.begin(), ef.end());
  std::sort(ef.begin(), ef.end());
  std::sort(ep.begin(), ep.end());
  e.median_force = ef[n / 2];
  e.p99_force = ef[static_cast<std::size_t>(0.99 * n)];
  e.median_pot = ep[n / 2];
  return e;
}

class TreeGravity : public ::testing::TestWithParam<Dist> {};

TEST_P(TreeGravity, OpeningEverythingGivesTheDirectSum) {
  const GravityErrors e = tree_vs_direct(GetParam(), 1e-6, 3000, true);
  EXPECT_LT(e.max_force, 1e-11);
  EXPECT_LT(e.median_pot, 1e-13);
}

TEST_P(TreeGravity, ToleranceOneHalfIsAccurate) {
  const GravityErrors e = tree_vs_direct(GetParam(), 0.5, 10000, false);
  std::printf("[ figures  ] %s tolbtree 0.5: relative force error median %.3g, 99th percentile "
              "%.3g; potential median %.3g\n",
              dist_name(GetParam()), e.median_force, e.p99_force, e.median_pot);
  EXPECT_LT(e.median_force, 1e-3);
  EXPECT_LT(e.p99_force, 1e-2);
  // The node potential is the one whose gradient is the node force: as accurate as the force.
  EXPECT_LT(e.median_pot, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Distributions, TreeGravity,
                         ::testing::Values(Dist::Uniform, Dist::Plummer, Dist::Lattice),
                         [](const auto& info) { return std::string(dist_name(info.param)); });

// ---- point masses -----------------------------------------------------------------------------

// Gas at slots 1 .. 3, point masses at 4 (type 1) and 5 (a planet, type 5).
void sink_scene() {
  fresh_storage(100);
  put(1, 0, 0, 0, 1.0, 0.1);
  put(2, 1, 0, 0, 2.0, 0.1);
  put(3, 0, 2, 0, 3.0, 0.1);
  put(4, 0.05, 0.01, 0, 5.0, 0.2);
  put(5, -1, 0, 0, 7.0, 0.3);
  for (int k = 1; k <= 3; ++k) phase.iphase(k) = 0;
  make_sink(4, 1, 0.2);
  make_sink(5, 5, 0.3);
  planet2.radfacpm(2) = 2.0;  // the planet's taper radius 0.6
  ptsoft.iptsoft = 1;
  ptsoft.hsoftpt = 0.2;
  for (int k = 1; k <= 5; ++k) datums.igravmass(k) = k <= 3 ? 1 : 0;
}

// Separation of slot j from slot i: d, r^2 (with the 1e-20) and r.
struct Sep {
  double r2, r;
};
Sep pair(int i, int j, double dx[3]) {
  for (int c = 0; c < 3; ++c) dx[c] = rec(j)[c] - rec(i)[c];
  const double r2 = dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2] + 1e-20;
  return {r2, std::sqrt(r2)};
}

TEST(PointMassGravity, SinksOnAParticle) {
  sink_scene();
  f1.dvxyzu(1, 1) = f1.dvxyzu(4, 1) = 0;
  ener1.poten(1) = 1.0f;
  gforspt(1, 5, 5, dum.dumxyzmh, f1.dvxyzu);
  double d4[3], d5[3];
  const Sep p4 = pair(1, 4, d4), p5 = pair(1, 5, d5);
  const PhiF s4 = grav_spline(5.0, p4.r2, p4.r, 0.2);  // softened sink
  const PhiF s5 = grav_taper(7.0, p5.r2, p5.r, 0.6);   // planet
  EXPECT_NEAR(f1.dvxyzu(1, 1), s4.f * d4[0] + s5.f * d5[0], 1e-12);
  EXPECT_NEAR(f1.dvxyzu(4, 1), -(s4.phi + s5.phi), 1e-12);
  EXPECT_NEAR(ener1.poten(1), 1.0 - s4.phi - s5.phi, 1e-5);
  // A point mass is not summed with itself.
  f1.dvxyzu(1, 4) = f1.dvxyzu(4, 4) = 0;
  gforspt(4, 5, 5, dum.dumxyzmh, f1.dvxyzu);
  double d[3];
  const Sep q = pair(4, 5, d);
  EXPECT_NEAR(f1.dvxyzu(4, 4), -grav_taper(7.0, q.r2, q.r, 0.6).phi, 1e-12);

  // gpti: a gas walker feels the sinks unsoftened (the planet still tapered).
  f1.dvxyzu(1, 2) = f1.dvxyzu(4, 2) = 0;
  gpti(2, 5, 5, dum.dumxyzmh, f1.dvxyzu);
  const Sep a4 = pair(2, 4, d4), a5 = pair(2, 5, d5);
  EXPECT_NEAR(f1.dvxyzu(1, 2),
              grav_point(5.0, a4.r2, a4.r).f * d4[0] + grav_taper(7.0, a5.r2, a5.r, 0.6).f * d5[0],
              1e-12);
}

TEST(PointMassGravity, GasOnASinkAndTheWalkersSumsOfParticles) {
  sink_scene();
  f1.dvxyzu(1, 4) = f1.dvxyzu(4, 4) = 0;
  gptfromgas(4, 5, 5, dum.dumxyzmh, f1.dvxyzu);
  double ax = 0, pot = 0, d[3];
  for (int j = 1; j <= 3; ++j) {
    const Sep p = pair(4, j, d);
    ax += rec(j)[3] * d[0] / (p.r2 * p.r);
    pot -= rec(j)[3] / p.r;
  }
  EXPECT_NEAR(f1.dvxyzu(1, 4), ax, 1e-12);
  EXPECT_NEAR(f1.dvxyzu(4, 4), pot, 1e-12);

  // gforsa: a gas walker ignores the point masses in its list (they carry no tree mass); a point
  // mass walker feels the gas softened.
  const int list[] = {2, 3, 4, 5};
  double fx = 0, fy = 0, fz = 0, ep = 0;
  gforsa(1, 5, 4, list, dum.dumxyzmh, fx, fy, fz, ep);
  double want = 0;
  for (int j : {2, 3}) want += rec(j)[3] / std::sqrt(dist2(1, j) + 1e-20);
  EXPECT_NEAR(ep, want, 1e-12);
  const int gas[] = {1, 2, 3};
  fx = fy = fz = ep = 0;
  gforsa(4, 5, 3, gas, dum.dumxyzmh, fx, fy, fz, ep);
  want = 0;
  for (int j : {1, 2, 3}) {
    const Sep p = pair(4, j, d);
    want += grav_spline(rec(j)[3], p.r2, p.r, 0.2).phi;
  }
  EXPECT_NEAR(ep, want, 1e-12);
}

TEST(PointMassGravity, FailuresStopTheRun) {
  sink_scene();
  const Printed soft = expect_failure("grav_soft", [] {
    ptsoft.iptsoft = 7;
    gforspt(1, 5, 5, dum.dumxyzmh, f1.dvxyzu);
  });
  EXPECT_TRUE(contains(soft.screen, " ERROR: unknown softening option in gforspt_P")) << soft.screen;
  const Printed nonsink = expect_failure("grav_nonsink", [] {
    gptfromgas(1, 5, 5, dum.dumxyzmh, f1.dvxyzu);
  });
  EXPECT_TRUE(contains(nonsink.screen, "ERROR - gptfromgas called by non-sink")) << nonsink.screen;
  const Printed removed = expect_failure("grav_removed", [] {
    phase.iphase(2) = -1;
    gpti(2, 5, 5, dum.dumxyzmh, f1.dvxyzu);
  });
  EXPECT_TRUE(contains(removed.screen, " ERROR: unknown softening option in gpti")) << removed.screen;
  // A node closer than the softening length to a point mass.
  const Printed node = expect_failure("grav_node", [] {
    mtree(5, 5, dum.dumxyzmh);
    const int root = parms.iroot;
    ptsoft.hsoftpt = 100.0;
    double fx = 0, fy = 0, fz = 0, ep = 0;
    gforsn(4, 5, 1, &root, dum.dumxyzmh, fx, fy, fz, ep);
  });
  EXPECT_TRUE(contains(node.screen, "ptsoft gforsn")) << node.screen;
}

}  // namespace
}  // namespace nubis
