// The step driver with closed-form force laws in place of the derivative pass: circular orbits in
// a harmonic trap and a Kepler pair, with individual steps on several bins. The leapfrog must
// converge at second order, keep the bins aligned on the clock, and keep a sink's momentum
// accumulators equal to its momentum.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "radiation/sightlines.h"
#include "sph/bins.h"
#include "sph/sink_handoff.h"
#include "sph/step.h"
#include "tree/ghost.h"
#include "sph/test_util.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

using test::small_blocks;

// ---- closed-form derivative passes ---------------------------------------------------------------

// Writes acceleration a (du/dt, dh/dt and d(alpha)/dt zero) for slot i into the set of the
// evaluation, and the state the step-choice reads: no sound speed, no compression.
void put_derivatives(int i, bool startup, const double a[3]) {
  PArrayN<double, 4>& d = startup ? f1.dvxyzu : f2.dvxyzunew;
  PArrayN<float, 2>& dh = startup ? f1.dha : f2.dhanew;
  for (int c = 0; c < 3; ++c) d(c + 1, i) = a[c];
  d(4, i) = 0;
  dh(1, i) = dh(2, i) = 0;
  densi.rho(i) = 1.0f;
  eosq.vsound(i) = 0;
  divve.divv(i) = 0;
  // The column schedule as the gravity walk keeps it: an update due at the middle of the step
  // moves to its end.
  if (extinc2.icolumnnext(i) == timei.it1(i)) extinc2.icolumnnext(i) = timeextra.it2(i);
}

// Isotropic harmonic trap of unit frequency: a = -x.
void harmonic_pass(double, int, int, bool startup) {
  for (int k = 1; k <= curlist.ncurrent; ++k) {
    const int i = curlist.listcurrent(k);
    const double* x = dum.dumxyzmh.at(i);
    const double a[3] = {-x[0], -x[1], -x[2]};
    put_derivatives(i, startup, a);
  }
}

// Mutual gravity of slots 1 and 2 (G = 1), from their predicted positions.
void kepler_pass(double, int, int, bool startup) {
  for (int k = 1; k <= curlist.ncurrent; ++k) {
    const int i = curlist.listcurrent(k);
    const int j = 3 - i;
    const double* xi = dum.dumxyzmh.at(i);
    const double* xj = dum.dumxyzmh.at(j);
    const double d[3] = {xj[0] - xi[0], xj[1] - xi[1], xj[2] - xi[2]};
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double f = xj[3] / (r2 * std::sqrt(r2));
    const double a[3] = {f * d[0], f * d[1], f * d[2]};
    put_derivatives(i, startup, a);
  }
}

void no_sink_step(double&, double&, int&, int&, int&) {}

// ---- fixture -------------------------------------------------------------------------------------

struct Body {
  double x, y, vx, vy, m, h;
  int iphase;
};

// A fresh run of the given bodies: an isothermal gas of negligible energy (so that only the force
// criterion limits the steps), no boundaries, full step 1.
void start_run(const std::vector<Body>& bodies, DerivativePass pass) {
  test::fresh_step_run();
  part.npart = static_cast<int>(bodies.size());
  active.nactive = part.npart;
  for (int i = 1; i <= part.npart; ++i) {
    const Body& b = bodies[i - 1];
    double* x = part.xyzmh.at(i);
    double* v = part.vxyzu.at(i);
    x[0] = b.x, x[1] = b.y, x[2] = 0, x[3] = b.m, x[4] = b.h;
    v[0] = b.vx, v[1] = b.vy, v[2] = 0, v[3] = 1e-20;
    phase.iphase(i) = static_cast<std::int8_t>(b.iphase);
    if (is_sink(b.iphase)) {
      ptmass.listpm(++ptmass.nptmass) = i;
      ptmass.listrealpm(i) = static_cast<std::int16_t>(ptmass.nptmass);
      accurpt.accm(ptmass.nptmass) = b.m;
      accurpt.accpx(ptmass.nptmass) = b.m * b.vx;
      accurpt.accpy(ptmass.nptmass) = b.m * b.vy;
    }
  }
  ptmass.nptmasstot = ptmass.nptmasslocal = ptmass.nptmass;
  set_accrete(ptmass.nptmass > 0 ? no_sink_step : nullptr);
  set_derivative_pass(pass);
  restart_step_driver();
}

// Runs n full steps; every particle is synchronised at the end of each.
void run_full_steps(int n) {
  for (int s = 0; s < n; ++s) {
    double dt = stepopt.dtmax;
    step(dt);
    gtime.gt += dt;
  }
}

// Largest distance of bodies 1 .. n from their exact positions (angular speed w about the
// origin, starting on the x axis at radius r0[i] and phase 0 or pi).
double orbit_error(const std::vector<Body>& bodies, double w, double t) {
  double err = 0;
  for (int i = 1; i <= static_cast<int>(bodies.size()); ++i) {
    const Body& b = bodies[i - 1];
    const double r = std::hypot(b.x, b.y), phi0 = std::atan2(b.y, b.x);
    const double* x = part.xyzmh.at(i);
    err = std::max(err, std::hypot(x[0] - r * std::cos(phi0 + w * t), x[1] - r * std::sin(phi0 + w * t)));
  }
  return err;
}

// Bodies on circular orbits of a unit-frequency trap at three radii, with smoothing lengths that
// put them on three different bins; `scale` divides every step by sqrt(scale).
std::vector<Body> trap_bodies(double scale) {
  std::vector<Body> b;
  const double radii[3] = {0.5, 1.0, 2.0};
  const double hs[3] = {3e-3, 5e-2, 0.7};
  for (int k = 0; k < 3; ++k) {
    const double r = radii[k];
    b.push_back({r, 0.0, 0.0, r, 1.0, hs[k] / scale, kPhaseGas});
  }
  return b;
}

// Bins in use by live particles.
std::vector<int> bins_in_use() {
  std::vector<int> used;
  for (int b = 1; b <= nbinmax; ++b)
    if (timeextra.nlstbins(b) > 0) used.push_back(b);
  return used;
}

TEST(Integrator, HarmonicTrapConvergesAtSecondOrderWithIndividualSteps) {
  double err[2];
  for (int r = 0; r < 2; ++r) {
    const std::vector<Body> b = trap_bodies(r == 0 ? 1.0 : 4.0);
    start_run(b, harmonic_pass);
    run_full_steps(3);
    // Three bodies on three different bins, every step a power of two on the clock.
    EXPECT_EQ(bins_in_use().size(), 3u);
    for (int i = 1; i <= 3; ++i) {
      const int s = timei.isteps(i);
      EXPECT_EQ(s & (s - 1), 0) << i;
      EXPECT_EQ(timeextra.it2(i), s);
      EXPECT_EQ(timei.it0(i), 0);
    }
    err[r] = orbit_error(b, 1.0, 3.0);
  }
  EXPECT_LT(err[0], 1e-2);
  EXPECT_NEAR(err[0] / err[1], 4.0, 0.4) << err[0] << " " << err[1];
}

TEST(Integrator, KeplerPairOnTwoBinsConvergesAtSecondOrder) {
  // Equal masses 0.5 a unit apart: a circular orbit of unit angular speed about the origin. The
  // two smoothing lengths put the bodies on bins one apart, so the slower body is predicted
  // between its own steps whenever the faster one moves.
  double err[2];
  for (int r = 0; r < 2; ++r) {
    const double s = r == 0 ? 1.0 : 4.0;
    const std::vector<Body> b = {{0.5, 0.0, 0.0, 0.5, 0.5, 2e-3 / s, kPhaseGas},
                                 {-0.5, 0.0, 0.0, -0.5, 0.5, 8e-3 / s, kPhaseGas}};
    start_run(b, kepler_pass);
    run_full_steps(2);
    EXPECT_EQ(timei.isteps(2), 2 * timei.isteps(1));
    err[r] = orbit_error(b, 1.0, 2.0);
  }
  EXPECT_LT(err[0], 1e-3);
  EXPECT_NEAR(err[0] / err[1], 4.0, 0.4) << err[0] << " " << err[1];
}

TEST(Integrator, SinkMomentumAccumulatorsFollowTheSinkVelocity) {
  // Two sinks: their steps are the smallest step of the run, and the two half-kicks of every
  // step keep the settled momentum equal to m v.
  const std::vector<Body> b = {{0.5, 0.0, 0.0, 0.5, 0.5, 1e-3, 1}, {-0.5, 0.0, 0.0, -0.5, 0.5, 1e-3, 1}};
  start_run(b, kepler_pass);
  run_full_steps(2);
  for (int i = 1; i <= 2; ++i) {
    const int k = ptmass.listrealpm(i);
    EXPECT_NEAR(accurpt.accpx(k), 0.5 * part.vxyzu(1, i), 1e-12);
    EXPECT_NEAR(accurpt.accpy(k), 0.5 * part.vxyzu(2, i), 1e-12);
    EXPECT_EQ(timei.isteps(i), init.istepmin);
  }
  EXPECT_LT(orbit_error(b, 1.0, 2.0), 1e-3);
}

TEST(Integrator, RestartKeepsTheStepsOfTheDump) {
  // A run resumed after time 0 files the particles by the steps they bring, without choosing
  // new ones before its first substep; the first substep then comes after the shortest of them.
  std::vector<Body> b = trap_bodies(1.0);
  start_run(b, harmonic_pass);
  gtime.gt = 5.0;
  const int steps[3] = {1 << 20, 1 << 26, 1 << 29};
  for (int i = 1; i <= 3; ++i) timei.isteps(i) = steps[i - 1];
  static int first_substep;
  first_substep = -1;
  set_derivative_pass([](double dtmax, int itime, int ntot, bool startup) {
    if (!startup && first_substep < 0) first_substep = itime;
    harmonic_pass(dtmax, itime, ntot, startup);
  });
  testing::internal::CaptureStdout();
  double dt = 1.0;
  step(dt);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first_substep, 1 << 20);
  // The progress lines of the full step: at most one per eighth of it.
  EXPECT_NE(out.find(" 0 : ENTERED STEP  3 0 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Dynamic time =  5.1250000000E+00 Step time =  1.25000E-01 Moved "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" 0 : END OF STEP  0"), std::string::npos);
}

TEST(Integrator, ParticlesLeavingTheDeadRadiusAreRemovedFromTheRun) {
  // The body at radius 2 lies beyond 1.05 rdead: its first substep removes it; it leaves its bin,
  // joins no later active list, and the removal log gets its record.
  start_run(trap_bodies(1.0), harmonic_pass);
  typef.ibound = 8;
  binary = Binary{};
  binary.rdead = 1.5;
  rbnd.rmax = 100.0;  // no ghosts of the reflecting sphere near the bodies
  acclist.nlstacc = 0;
  inactive.nlistinactive = 0;
  const std::string dir = test::fresh_dir("dead");
  open_records_out(16, dir + "/Kdead");
  run_full_steps(2);
  close_channel(16);
  EXPECT_EQ(phase.iphase(3), kPhaseRemoved);
  EXPECT_EQ(active.nactive, 2);
  EXPECT_EQ(binary.nkill, 1);
  EXPECT_EQ(inactive.listinactive(1), 3);
  for (int b = 1; b <= nbinmax; ++b)
    for (int k = 1; k <= timeextra.nlstbins(b); ++k) EXPECT_NE(timeextra.listbins(k, b), 3);
  for (int k = 1; k <= curlist.ncurrent; ++k) EXPECT_NE(curlist.listcurrent(k), 3);
  EXPECT_EQ(curlist.ncurrent, 2);  // the last substep of the full step: every live particle
  EXPECT_EQ(test::read_file(dir + "/Kdead").size(), 128u);
  // The other two keep their exact orbits.
  EXPECT_LT(orbit_error({trap_bodies(1.0)[0], trap_bodies(1.0)[1]}, 1.0, 2.0), 1e-2);
}

TEST(IntegratorDeath, RunsThatCannotIntegrateStopAtOnce) {
  struct Case {
    const char* what;
    void (*set)();
    const char* message;
  };
  const Case cases[] = {
      {"sinks without the sink step",
       [] {
         set_accrete(nullptr);
         ptmass.nptmasstot = 1;
       },
       "Sink particles are not built yet in this version; the run has nptmasstot = 1 and "
       "iptcreate = 0"},
      {"sink creation without the sink step", [] { ptmass.iptcreate = 1; },
       "the run has nptmasstot = 0 and iptcreate = 1"},
      {"disc section",
       [] {
         typef.ibound = 100;
         planet2.radvar = 0.6;
         planet2.phirange = 1.0;
         xforce.xmass = 1.0;
       },
       "Cannot use grad-h with ibound=100"},
  };
  for (const Case& c : cases) {
    start_run(trap_bodies(1.0), harmonic_pass);
    ptmass.iptcreate = 0;
    c.set();
    EXPECT_DEATH(
        {
          test::screen_to_stderr();
          double dt = 1.0;
          step(dt);
        },
        c.message)
        << c.what;
  }
  ptmass.iptcreate = 0;
}

}  // namespace
}  // namespace nubis
