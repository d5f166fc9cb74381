// The density pass: the lattice density, the equality of the one-walk form with a tree walk in every
// step, thread independence, the step of h on its own, and the failure paths.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <cstdio>
#include <string>

#include "common/exit.h"
#include "density_fixture.h"
#include "test_util.h"
#include "radiation/isr_tables.h"
#include "radiation/sightlines.h"
#include "sph/density_step.h"
#include "sph/planck.h"

namespace nubis {

using namespace blocks;
namespace {

using namespace denstest;

// ---- lattice ----------------------------------------------------------------------------------

TEST(DensityPass, CloseShiftedLatticeInPeriodicBoxConvergesToLatticeDensity) {
  fresh_storage(60000);
  quiet_report("density_lattice");
  const Scene s = close_packed(20, 1.04);
  run_density(s);

  ASSERT_EQ(compact.ncompact, s.npart);
  ASSERT_EQ(compact.ncompactlocal, s.npart);
  double nsum = 0;
  for (int i = 1; i <= s.npart; ++i) {
    const double rho = densi.rho(i), h = dum.dumxyzmh(5, i), m = dum.dumxyzmh(4, i);
    ASSERT_NEAR(rho / s.rho0, 1.0, 0.01) << i;
    // The density of h agrees with the sum to the convergence tolerance of h.
    ASSERT_NEAR(m * std::pow(kerne.hfact / h, 3) / rho, 1.0, 3.5e-3) << i;
    ASSERT_EQ(dumderivi.dumrho(i), densi.rho(i));
    ASSERT_GT(gradhterms.gradhs(1, i), 0.9f);
    ASSERT_LT(gradhterms.gradhs(1, i), 1.1f);
    nsum += nlim.nneigh(i);
  }
  EXPECT_NEAR(nsum / s.npart, 57.9, 2.5);
  // Every ghost carries its real particle's converged values.
  for (int g = s.npart + 1; g <= s.ntot; ++g) {
    const int r = ghost.ireal(g);
    ASSERT_EQ(densi.rho(g), densi.rho(r));
    ASSERT_EQ(dum.dumxyzmh(5, g), dum.dumxyzmh(5, r));
  }
  // Started 4 % off: a few Newton-Raphson steps, no bisection.
  EXPECT_EQ(outneigh.ncalldens, s.npart);
  EXPECT_GE(outneigh.maxiterdens, 2);
  EXPECT_LE(outneigh.maxiterdens, 6);
}

// ---- one walk per pass against a walk in every step -------------------------------------------

// The report of the last cloud pass.
std::string cloud_report;

PassResult cloud_pass(gradh::WalkForm form, bool every_kind, int threads, omp_sched_t kind,
                      int chunk, bool columns = false) {
  fresh_storage(40000);
  const std::string report = quiet_report("density_cloud");
  typef.igrav = 1;
  if (columns) {
    // The committed sightlines, and every gas particle's columns due (icolumnnext 0).
    setenv("SPH_HOME", (std::string(NUBIS_SOURCE_DIR) + "/").c_str(), 1);
    buildsightlines();
    set_column_density(column_density, column_update_due);
    rbnd.metallicity = 1.0;
  }
  // Without the bisecting particles also a gentler start: fewer iterations.
  const Scene s = random_cloud(4000, 11, every_kind, every_kind ? 0.35 : 0.1);
  gradh::walk_form = form;
  omp_set_num_threads(threads);
  omp_set_schedule(kind, chunk);
  run_density(s);
  omp_set_num_threads(1);
  omp_set_schedule(omp_sched_static, 0);
  close_channel(77);
  cloud_report = test::read_file(report);
  set_column_density(nullptr);
  return collect(s);
}

TEST(DensityPass, OneWalkPerPassGivesTheResultsOfAWalkInEveryStep) {
  const PassResult every =
      cloud_pass(gradh::WalkForm::EveryIteration, true, 1, omp_sched_static, 0);
  const PassResult once = cloud_pass(gradh::WalkForm::OncePerPass, true, 1, omp_sched_static, 0);
  // The scene reaches every path: several steps, bisection, inactive neighbours, point masses.
  EXPECT_GE(once.maxiter, 8);
  EXPECT_FALSE(once.updated.empty());
  EXPECT_EQ(once.particles.size(), every.particles.size());
  EXPECT_EQ(once.particles.at(3).neighbours.size(), 0u);
  EXPECT_NE(once.particles.at(3).grav[0], 0.0);
  for (const auto& [i, p] : every.particles) {
    ASSERT_TRUE(once.particles.count(i)) << i;
    const ParticleResult& q = once.particles.at(i);
    ASSERT_EQ(q.h, p.h) << i;
    ASSERT_EQ(q.rho, p.rho) << i;
    ASSERT_EQ(q.dumrho, p.dumrho) << i;
    ASSERT_EQ(q.gradh, p.gradh) << i;
    ASSERT_EQ(q.nneigh, p.nneigh) << i;
    ASSERT_EQ(q.neighbours, p.neighbours) << i;
    for (int k = 0; k < 4; ++k) ASSERT_EQ(q.grav[k], p.grav[k]) << i << " component " << k;
    ASSERT_EQ(q.poten, p.poten) << i;
  }
  EXPECT_EQ(once.updated, every.updated);
  EXPECT_EQ(once.niter, every.niter);
  // The step messages and the pass's warnings.
  for (const char* line : {"WARNING: switching to bisection on particle ", "bisection (",
                           "SWITCH BACK TO N-R ", "WARNING: restricted h jump (up) ",
                           "WARNING: restricted h jump (down) ", "WARNING: used bisection on "})
    EXPECT_NE(cloud_report.find(line), std::string::npos) << line;
}

// The sightline columns of a walk with gravity go straight into the particle's field: the own
// particles' stored columns are never written, the field is attenuated, and it is the same on one
// and eight threads. (A walk in every step reads the smoothing lengths of far particles as they
// change during the pass, so its columns are not the reference here.)
TEST(DensityPass, ColumnsOfTheWalkGoStraightIntoTheField) {
  const PassResult eight =
      cloud_pass(gradh::WalkForm::OncePerPass, true, 8, omp_sched_dynamic, 1, true);
  const PassResult one =
      cloud_pass(gradh::WalkForm::OncePerPass, true, 1, omp_sched_static, 0, true);
  EXPECT_TRUE(eight.particles == one.particles);
  int gas = 0;
  for (const auto& [i, p] : one.particles) {
    if (phase.iphase(i) != 0) continue;
    ++gas;
    ASSERT_LT(p.isr[2], 1.0f) << i;  // attenuated
    for (int k = 0; k < nsightlinesmax; ++k) {
      ASSERT_EQ(colstore.gas(i)[k], 0.0f) << i;
      ASSERT_EQ(colstore.h2(i)[k], 0.0f) << i;
    }
  }
  EXPECT_GT(gas, 1000);
  sightlines.nsightlines = 0;
}

// A pass over the converged cloud with some smoothing lengths moved (3 % up or down): most
// particles converge in their first step, taking gravity from the walk of that step, while the
// moved ones drop that walk and go on with its neighbours or a wider walk. (A pass at the
// converged h comes between: particles that needed several steps start with the candidate walk
// in the next pass.) The cloud has every kind of particle and inactive ones, or (`plain`) only
// gas, all of it active.
PassResult third_cloud_pass(gradh::WalkForm form, gradh::FirstStepWalks& walks, bool plain) {
  fresh_storage(40000);
  quiet_report("density_cloud2");
  typef.igrav = 1;
  const Scene s = random_cloud(4000, 11, !plain, 0.35, !plain);
  gradh::walk_form = form;
  run_density(s);
  run_density(s);
  for (int i = 1; i <= s.npart; ++i)
    if (i % 9 == 0 || i % 13 == 0) dum.dumxyzmh(5, i) *= i % 9 == 0 ? 1.03 : 0.97;
  for (int g = s.npart + 1; g <= s.ntot; ++g) dum.dumxyzmh(5, g) = dum.dumxyzmh(5, ghost.ireal(g));
  mtree(s.ntot, s.npart, dum.dumxyzmh);
  run_density(s);
  close_channel(77);
  walks = gradh::last_first_step_walks();
  return collect(s);
}

TEST(DensityPass, FirstStepsWalkingWithGravityGiveTheResultsOfAWalkInEveryStep) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "gas only, all active" : "every kind, some inactive");
    gradh::FirstStepWalks walks;
    const PassResult every = third_cloud_pass(gradh::WalkForm::EveryIteration, walks, plain);
    EXPECT_EQ(walks.with_gravity, 0);
    const PassResult once = third_cloud_pass(gradh::WalkForm::OncePerPass, walks, plain);
    // Most first steps walked with gravity and converged; some of those walks were dropped.
    EXPECT_GT(walks.with_gravity, 2000);
    EXPECT_GT(walks.kept, walks.with_gravity / 2);
    EXPECT_LT(walks.kept, walks.with_gravity);
    EXPECT_GT(once.maxiter, 1);
    ASSERT_EQ(once.particles.size(), every.particles.size());
    for (const auto& [i, p] : every.particles) {
      ASSERT_TRUE(once.particles.count(i)) << i;
      ASSERT_TRUE(once.particles.at(i) == p) << i;
    }
    EXPECT_EQ(once.updated, every.updated);
    EXPECT_EQ(once.niter, every.niter);
  }
}

// Long neighbour lists: a dense clump with particles far off whose converged h takes in thousands
// of its particles, one alone (a list longer than a thread gathers before claiming entries) or
// two side by side (one group whose lists together outgrow it). The stored lists are those of a
// walk in every step, and they lie side by side in the order of their entries.
struct LongListScene {
  const char* name;
  int nclump;
  int nfar;
  std::size_t longest;  // the longest list is longer than this
};

PassResult long_list_pass(gradh::WalkForm form, const LongListScene& k) {
  fresh_storage(40000);
  quiet_report("density_long_lists");
  typef.igrav = 1;
  gradh::walk_form = form;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.45, 0.55);
  const int n = k.nclump + k.nfar;
  for (int i = 1; i <= k.nclump; ++i) {
    put(i, u(rng), u(rng), u(rng), 1.0 / n, 0.006);
    activate(i);
  }
  for (int f = 1; f <= k.nfar; ++f) {
    put(k.nclump + f, 0.2, 0.5 + 0.001 * f, 0.5, 1.0 / n, 0.15);
    activate(k.nclump + f);
  }
  part.npart = n;
  rbnd.xmax = rbnd.ymax = rbnd.zmax = 1.0;
  mtree(n, n, dum.dumxyzmh);
  const Scene s{n, n, 0};
  run_density(s);
  close_channel(77);
  long offset = 0;
  for (int e = 1; e <= compact.ncompact; ++e) {
    EXPECT_EQ(compact.icompactentry(2, e), offset) << e;
    offset += compact.icompactentry(1, e);
  }
  return collect(s);
}

TEST(DensityPass, LongStoredListsAreThoseOfAWalkInEveryStep) {
  const LongListScene scenes[] = {{"one far particle", 12000, 1, 4096},
                                  {"two far particles", 6000, 2, 2048}};
  for (const LongListScene& k : scenes) {
    SCOPED_TRACE(k.name);
    const PassResult every = long_list_pass(gradh::WalkForm::EveryIteration, k);
    const PassResult once = long_list_pass(gradh::WalkForm::OncePerPass, k);
    std::size_t longest = 0;
    for (const auto& [i, p] : once.particles) longest = std::max(longest, p.neighbours.size());
    EXPECT_GT(longest, k.longest);
    ASSERT_EQ(once.particles.size(), every.particles.size());
    for (const auto& [i, p] : every.particles) {
      ASSERT_TRUE(once.particles.count(i)) << i;
      ASSERT_TRUE(once.particles.at(i) == p) << i;
    }
  }
}

// (Without the bisecting particles and with a gentler start: many iterations make the test slow
// on a busy machine, and threads meet nothing in them that the first steps do not have.)
TEST(DensityPass, SameResultsOnOneAndEightThreadsUnderAnySchedule) {
  const PassResult one = cloud_pass(gradh::WalkForm::OncePerPass, false, 1, omp_sched_static, 0);
  const struct {
    omp_sched_t kind;
    int chunk;
  } schedules[] = {{omp_sched_static, 1}, {omp_sched_dynamic, 1}, {omp_sched_guided, 4}};
  for (const auto& sc : schedules) {
    const PassResult eight =
        cloud_pass(gradh::WalkForm::OncePerPass, false, 8, sc.kind, sc.chunk);
    EXPECT_TRUE(eight.particles == one.particles) << "schedule " << static_cast<int>(sc.kind);
    EXPECT_EQ(eight.updated, one.updated);
    EXPECT_EQ(eight.niter, one.niter);
  }
}

// ---- thermal work at convergence ------------------------------------------------------------

// The attenuated field of converged gas particles whose columns are due, from columns that no walk
// filled: every sightline then sees the column bounddens alone.
TEST(DensityPass, InterstellarFieldFromTheSightlineColumns) {
  struct Case {
    const char* name;
    int nsightlines;
    double bounddens;  // cm^-2
  } cases[] = {{"no column", 3, 0.0}, {"boundary column", 3, 1e21}, {"no sightlines", 0, 1e21}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_storage(4000);
    quiet_report("density_isr");
    const Scene s = close_packed(4, 1.0);
    sightlines.nsightlines = k.nsightlines;
    rbnd.bounddens = k.bounddens;
    rbnd.metallicity = 1.0;
    for (int i = 1; i <= s.npart; ++i) {
      extinc2.icolumnnext(i) = i % 2 == 0 ? 0 : 64;  // odd particles are not due
      extinc.heatingISR(3, i) = -1.0f;
    }
    run_density(s);
    double q2;
    const double tau = qv(kNuV, q2) * k.bounddens;
    const double y = k.bounddens / 5e14 + 1.0;  // the H2 column sees bounddens too
    const double shielding = std::pow(std::max(std::exp(-tau), 1e-8), 3.74) *
                             (0.965 / (y * y) + 0.035 * std::exp(-0.00085 * std::sqrt(y)) / std::sqrt(y));
    for (int i = 1; i <= s.npart; ++i) {
      if (i % 2 == 1 || k.nsightlines == 0) {
        ASSERT_EQ(extinc.heatingISR(3, i), -1.0f) << i;
        continue;
      }
      ASSERT_FLOAT_EQ(extinc.heatingISR(3, i), static_cast<float>(std::exp(-tau))) << i;
      ASSERT_FLOAT_EQ(extinc.heatingISR(4, i), static_cast<float>(shielding)) << i;
    }
    if (k.bounddens == 0) EXPECT_FLOAT_EQ(extinc.heatingISR(4, 2), 0.965f + 0.035f * std::exp(-0.00085f));
  }
  sightlines.nsightlines = 0;
}

// ---- one step of h ----------------------------------------------------------------------------

// A particle of unit mass whose consistent smoothing length is 1 (rho_h = hfact^3 at h = 1), seen
// at smoothing length h with the density sum rho and m dW/dh sum dwdh.
struct StepCase {
  const char* name;
  std::int8_t state;
  double h, rho, dwdh;
  int nneigh, iteration;
  double hprev;
  float hlo, hhi;
  // expected
  double hnew;
  std::int8_t state_after;
  bool converged, clamped_up, clamped_down, to_bisection, back_to_newton, oscillating;
};

TEST(DensityStep, NewtonRaphsonBisectionAndConvergenceTests) {
  const double hf = 1.2, rho1 = hf * hf * hf;
  // The Newton-Raphson proposal for a density 1 % high: h (1 - 0.01/(3 * 1.01)).
  const double hhigh = 1.0 - 0.01 / 3.03;
  using gradh::kBisection, gradh::kConverged, gradh::kNewton;
  const StepCase cases[] = {
      // At the consistent h with omega = 1: converged at once.
      {"consistent", kNewton, 1.0, rho1, 0.0, 50, 1, 1.0, 0, 0, 1.0, kConverged, true, false, false,
       false, false, false},
      // Far too low a density: the Newton-Raphson step is cut to 1.2 h and counted.
      {"cut up", kNewton, 1.0, 0.1 * rho1, 0.0, 50, 1, 1.0, 0, 0, 1.2, kNewton, false, true, false,
       false, false, false},
      {"cut down", kNewton, 1.0, 10 * rho1, 0.0, 50, 1, 1.0, 0, 0, 0.8, kNewton, false, false, true,
       false, false, false},
      // No neighbours, or iteration 30 even with a sound step: bisection from 2 h0.
      {"no neighbours", kNewton, 1.0, rho1, 0.0, 0, 1, 1.0, 0, 0, 2.0, kBisection, false, false, false,
       true, false, false},
      {"iteration 30", kNewton, 1.0, rho1, 0.0, 50, 30, 1.0, 0, 0, 2.0, kBisection, false, false, false,
       true, false, false},
      // From iteration 31 an unchanged proposal converges as an oscillation.
      {"oscillating", kNewton, 1.0, 1.01 * rho1, 0.0, 50, 31, hhigh, 0, 0, hhigh, kConverged, true,
       false, false, false, false, true},
      // Bisection: the bracket closes in on the root, and a closed bracket goes back to
      // Newton-Raphson instead of converging.
      {"bisect up", kBisection, 0.5, 0.1, 0.0, 50, 3, 0.5, 0, 2, 1.25, kBisection, false, false, false,
       false, false, false},
      {"bisect back", kBisection, 1.0, rho1, 0.0, 50, 3, 1.0, 1, 1, 1.0, kNewton, false, false, false,
       false, true, false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    gradh::HIterate w;
    w.state = c.state;
    w.h0 = 1.0;
    w.hprev = c.hprev;
    w.hlo = c.hlo;
    w.hhi = c.hhi;
    const gradh::HInput in{c.h, 1.0, c.rho, c.dwdh, c.nneigh, c.iteration};
    const gradh::HStep s = gradh::step_h(w, in, hf, 1.0, 0.0);
    EXPECT_NEAR(s.hnew, c.hnew, 1e-5);
    EXPECT_EQ(w.state, c.state_after);
    EXPECT_EQ(s.converged, c.converged);
    EXPECT_EQ(s.clamped_up, c.clamped_up);
    EXPECT_EQ(s.clamped_down, c.clamped_down);
    EXPECT_EQ(s.to_bisection, c.to_bisection);
    EXPECT_EQ(s.back_to_newton, c.back_to_newton);
    EXPECT_EQ(s.oscillating, c.oscillating);
    if (c.to_bisection) {
      EXPECT_EQ(w.hlo, 0.0f);
      EXPECT_EQ(w.hhi, 2.0f);
    }
  }
}

// The sums taken in blocks are those of the pairs added one by one, bit for bit, whatever the
// number of pairs against the block size (pairs outside the kernel among them).
TEST(DensityStep, PairsSummedInBlocksGiveThePairByPairSums) {
  ktable();
  constexpr int kBlock = gradh::DensityPairBlock::kSize;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  for (const int n : {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5}) {
    SCOPED_TRACE(n);
    const double hinv2 = 1.0 / (0.3 * 0.3);
    gradh::PairSums one, blocks;
    gradh::DensityPairBlock pairs;
    for (int k = 0; k < n; ++k) {
      const double m = 0.5 + u01(rng);
      const double r2 = 0.4 * u01(rng) + 1e-20;  // q^2 up to 4.4
      gradh::add_density_pair(one, m, r2, hinv2);
      pairs.add(blocks, m, r2, hinv2);
    }
    pairs.flush(blocks);
    EXPECT_EQ(blocks.w, one.w);
    EXPECT_EQ(blocks.dwdq, one.dwdq);
    if (n > 0) EXPECT_GT(one.w, 0.0);
  }
}

TEST(DensityStep, PredictionOfHUsesTheParticlesOwnStepAndSkipsLargeChanges) {
  const int itfull = 1 << 29;
  // Whole step at its start, half at its middle tick, none otherwise.
  EXPECT_DOUBLE_EQ(gradh::own_step(0, 0, 64, 128, 1.0, itfull), 128.0 / itfull);
  EXPECT_DOUBLE_EQ(gradh::own_step(64, 0, 64, 128, 1.0, itfull), 64.0 / itfull);
  EXPECT_LT(gradh::own_step(32, 0, 64, 128, 1.0, itfull), 0.0);
  // rho_h = 1.728 at h = 1, m = 1: dh = divv h dt/(3 rho_h).
  EXPECT_DOUBLE_EQ(gradh::predict_h(1.0, 1.0, 1.728, 0.3, 1.2, 0.0), 1.1);
  EXPECT_DOUBLE_EQ(gradh::predict_h(1.0, 1.0, -1.728, 0.3, 1.2, 0.0), 0.9);
  // A change of half h or more is not made.
  EXPECT_DOUBLE_EQ(gradh::predict_h(1.0, 1.0, 1.728, 1.5, 1.2, 0.0), 1.0);
}

// ---- failures ---------------------------------------------------------------------------------

std::string read_file(const std::string& path) { return test::read_file(path); }

TEST(DensityPassDeathTest, LoneParticleBisectsAndFailsAfter500Iterations) {
  fresh_storage(16);
  const std::string dir = test::fresh_dir("density_lone");
  rbnd.xmax = rbnd.ymax = rbnd.zmax = 1.0;
  put(1, 0.5, 0.5, 0.5, 1.0, 0.1);
  activate(1);
  part.npart = 1;
  mtree(1, 1, dum.dumxyzmh);
  const Scene s{1, 1, 0};
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) std::_Exit(3);
        open_text_out(77, "report");
        logun.iprint = 77;
        if (!std::freopen("screen", "w", stdout)) std::_Exit(3);
        run_density(s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kAbortCode), "");
  const std::string report = read_file(dir + "/report");
  const std::string screen = read_file(dir + "/screen");
  EXPECT_NE(report.find("WARNING: switching to bisection on particle "), std::string::npos);
  EXPECT_NE(report.find("(particle has no neighbours) "), std::string::npos);
  EXPECT_NE(report.find("bisection ("), std::string::npos);
  EXPECT_NE(report.find("ERROR: density iteration failed for "), std::string::npos);
  EXPECT_NE(screen.find("ERROR: density iteration failed for "), std::string::npos);
  // The record of the failed particle: its line, then an empty record (no neighbours).
  const std::string record = read_file(dir + "/densityfail000.txt");
  EXPECT_NE(record.find("       1    0        0"), std::string::npos) << record;
}

TEST(DensityPassDeathTest, TickOutsideTheParticlesStepStops) {
  fresh_storage(4000);
  const Scene s = close_packed(4, 1.0);
  timei.it0(3) = 8;
  timei.it1(3) = 4;
  EXPECT_EXIT(
      {
        test::screen_to_stderr();
        run_density(s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kAbortCode), "ERROR - it1 AND it2 .NE. itime");
}

}  // namespace
}  // namespace nubis
