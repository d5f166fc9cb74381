// Physics problems with known answers, each set up by "nubis initial" from the answer file kept
// beside this file and run by "nubis evolution", the dumps compared with the exact answer. The
// bounds of every problem stand in its own table below, with what was measured when they were
// set.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <vector>

#include "verification/exact_riemann.h"
#include "verification/free_fall.h"
#include "verification/problem_run.h"

namespace nubis::verify {
namespace {

// Radius from the centre of mass enclosing the mass fraction f of the gas.
double enclosing_radius(const Snapshot& s, double f) {
  double mass = 0, c[3] = {0, 0, 0};
  for (std::size_t i = 0; i < s.size(); ++i) {
    mass += s.m[i];
    c[0] += s.m[i] * s.x[i];
    c[1] += s.m[i] * s.y[i];
    c[2] += s.m[i] * s.z[i];
  }
  std::vector<std::pair<double, double>> rm;
  for (std::size_t i = 0; i < s.size(); ++i)
    rm.push_back({std::hypot(s.x[i] - c[0] / mass, s.y[i] - c[1] / mass, s.z[i] - c[2] / mass),
                  s.m[i]});
  std::sort(rm.begin(), rm.end());
  double inside = 0;
  for (const auto& [r, m] : rm) {
    inside += m;
    if (inside >= f * mass) return r;
  }
  return rm.back().first;
}

// ---------------------------------------------------------------------------------------------
// Pressure-free collapse of a uniform sphere (about 8000 particles, pressure force and viscosity
// off): the radii enclosing 10 %, 50 % and 90 % of the mass against the free fall of the matter
// inside them, at every full step of 0.1 t_ff up to 0.8 t_ff.
constexpr double kFreeFallTolerance = 0.02;  // relative deviation of the radius

TEST(FreeFall, ShellsFollowTheFreeFallOfTheMassInside) {
  const ProblemRun run = run_problem("free_fall", "free_fall", 0, 8);
  ASSERT_EQ(run.dumps.size(), 9u) << "the set-up's dump and one per full step to 0.8 t_ff";
  std::vector<Snapshot> s;
  for (const std::string& d : run.dumps) s.push_back(read_snapshot(d));
  const double mass = std::accumulate(s[0].m.begin(), s[0].m.end(), 0.0);
  for (const double f : {0.1, 0.5, 0.9}) {
    const double r0 = enclosing_radius(s[0], f);
    const double tff = free_fall_time(f * mass, r0);
    double worst = 0;
    for (std::size_t k = 1; k < s.size(); ++k) {
      const double tau = s[k].time / tff;
      ASSERT_LT(tau, 0.85);
      const double expected = r0 * free_fall_radius(tau);
      const double r = enclosing_radius(s[k], f);
      std::printf("mass %.0f %%  t/t_ff %.3f  r %.5f  free fall %.5f  (%+.2f %%)\n", 100 * f, tau,
                  r, expected, 100 * (r / expected - 1));
      worst = std::max(worst, std::abs(r / expected - 1));
    }
    EXPECT_LT(worst, kFreeFallTolerance) << "mass fraction " << f;
  }
}

// ---------------------------------------------------------------------------------------------
// Total energy (kinetic + thermal + gravitational) of an adiabatic, self-gravitating sphere
// (about 3000 particles, thermal energy a quarter of |W|) contracting over 20 full steps of
// 0.03 t_ff with individual time steps, evolving either the specific internal energy or the
// specific entropy. Evolving u, the pair terms of the energy equation mirror those of the force,
// whatever the smoothing-length terms, so the total is kept to the integrator's explicit energy
// update. Evolving the entropy, the thermal energy follows from the density alone, and the force
// keeps the total only if it is the true gradient of that energy, smoothing-length terms
// included; the bound catches a force that drops them.
struct Collapse {
  const char* problem;
  double drift;  // bound on |E - E0| relative to the initial gravitational energy
};

// Measured drifts: -0.34 % of |W| evolving u (-0.33 % with the smoothing-length factor left out
// of the pair terms); -0.066 % evolving the entropy, -0.23 % with that factor left out. A wrong
// sign of the pressure force turns the total positive within 20 steps in both.
const Collapse kCollapses[] = {{"energy", 0.005}, {"energy_entropy", 0.0012}};

class Energy : public ::testing::TestWithParam<Collapse> {};

TEST_P(Energy, AdiabaticCollapseKeepsTotalEnergy) {
  const Collapse c = GetParam();
  const ProblemRun run = run_problem(c.problem, c.problem, 0, 8);
  ASSERT_EQ(run.dumps.size(), 21u) << "the set-up's dump and one per full step";
  const Snapshot first = read_snapshot(run.dumps.front()), last = read_snapshot(run.dumps.back());
  const double e0 = first.tkin + first.tterm + first.tgrav;
  const double e1 = last.tkin + last.tterm + last.tgrav;
  std::printf("%s: energy %.6e -> %.6e, drift %.3e of |W|\n", c.problem, e0, e1,
              (e1 - e0) / std::abs(first.tgrav));
  EXPECT_LT(std::abs(e1 - e0) / std::abs(first.tgrav), c.drift);
  // The run used individual time steps: some full steps updated only part of the particles.
  EXPECT_NE(run.report.find("Moved"), std::string::npos);
  int partial = 0;
  for (std::size_t at = run.report.find("Moved"); at != std::string::npos;
       at = run.report.find("Moved", at + 1))
    if (std::stol(run.report.substr(at + 5, 12)) < static_cast<long>(first.size())) ++partial;
  EXPECT_GT(partial, 0);
}

INSTANTIATE_TEST_SUITE_P(ThermalVariables, Energy, ::testing::ValuesIn(kCollapses),
                         [](const auto& info) { return std::string(info.param.problem); });

// ---------------------------------------------------------------------------------------------
// A rigidly rotating isothermal sphere (about 2000 particles, rotation at 0.3 of break-up)
// through 5 full steps: the same particles on every count of processes and threads, and total
// momentum and angular momentum kept. A layout is a count of processes x threads with how closely
// its particles must end where one process of one thread puts them: positions relative to the
// radius of the sphere, velocities relative to the largest speed.
struct Layout {
  int processes, threads;
  double position, velocity;
};

// Threads of one process share one tree and one set of neighbours: only partial sums are taken in
// another order, which single-precision storage (densities, pressures, sound speeds) can lift to
// about 1e-7 relative per step; measured on 8 threads: 3e-17. Each of several processes builds
// the gravity tree of its own particles, and whether a node is opened (tolerance 0.5) depends on
// which particles it holds: the gravity then differs by the accuracy of the tree approximation,
// and the particles agree only to that; measured on 2 and 4 processes: positions 4.4e-5 of the
// radius, velocities 8.3e-4 and 7.9e-4 of the largest speed.
const Layout kLayouts[] = {{1, 8, 1e-6, 1e-6}, {2, 1, 1e-4, 3e-3}, {4, 1, 1e-4, 3e-3}};

// Momentum and angular momentum change through the tree's approximate gravity, which is not
// exactly pairwise: measured 7.8e-6 of M v_rot and 7.5e-6 of Lz.
constexpr double kMomentumDrift = 1e-4;         // |P| relative to M v_rot at the edge
constexpr double kAngularMomentumDrift = 1e-4;  // relative change of Lz

struct Totals {
  std::array<double, 3> p, l;
};

Totals totals(const Snapshot& s) {
  Totals t{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double r[3] = {s.x[i], s.y[i], s.z[i]}, v[3] = {s.vx[i], s.vy[i], s.vz[i]};
    for (int c = 0; c < 3; ++c) t.p[c] += s.m[i] * v[c];
    t.l[0] += s.m[i] * (r[1] * v[2] - r[2] * v[1]);
    t.l[1] += s.m[i] * (r[2] * v[0] - r[0] * v[2]);
    t.l[2] += s.m[i] * (r[0] * v[1] - r[1] * v[0]);
  }
  return t;
}

TEST(Rotating, SameParticlesAndConservedMomentaOnEveryLayout) {
  const ProblemRun reference = run_problem("rotating", "reference", 0, 1);
  ASSERT_EQ(reference.dumps.size(), 6u) << "the set-up's dump and one per full step";
  const Snapshot start = read_snapshot(reference.dumps.front());
  const Snapshot ref = read_snapshot(reference.dumps.back());
  // Momenta of the reference run.
  const Totals t0 = totals(start), t1 = totals(ref);
  const double mass = std::accumulate(start.m.begin(), start.m.end(), 0.0);
  double vmax = 0;
  for (std::size_t i = 0; i < start.size(); ++i)
    vmax = std::max(vmax, std::hypot(start.vx[i], start.vy[i]));
  const double dp = std::hypot(t1.p[0] - t0.p[0], t1.p[1] - t0.p[1], t1.p[2] - t0.p[2]);
  std::printf("momentum change %.3e of M v_rot, Lz change %.3e\n", dp / (mass * vmax),
              (t1.l[2] - t0.l[2]) / t0.l[2]);
  EXPECT_LT(dp / (mass * vmax), kMomentumDrift);
  EXPECT_LT(std::abs(t1.l[2] - t0.l[2]) / t0.l[2], kAngularMomentumDrift);

  for (const Layout& c : kLayouts) {
    const std::string name = std::to_string(c.processes) + "x" + std::to_string(c.threads);
    const ProblemRun run = run_problem("rotating", name, c.processes > 1 ? c.processes : 0, c.threads);
    ASSERT_EQ(run.dumps.size(), 6u) << name;
    const Snapshot end = read_snapshot(run.dumps.back());
    ASSERT_EQ(end.size(), ref.size()) << name;
    EXPECT_EQ(end.time, ref.time) << name;
    const Differences d = differences(ref, end);
    std::printf("%s: largest differences from 1 x 1: position %.3e velocity %.3e\n", name.c_str(),
                d.position, d.velocity);
    EXPECT_LT(d.position, c.position) << name;
    EXPECT_LT(d.velocity, c.velocity) << name;
  }
}

}  // namespace
}  // namespace nubis::verify
