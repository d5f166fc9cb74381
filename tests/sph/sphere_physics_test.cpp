// The integrator with the full derivative pass on self-gravitating spheres: a cold uniform sphere
// must collapse with the free-fall law of a pressureless sphere, and an isothermal and an
// adiabatic sphere must keep their total energy and angular momentum over ten full steps.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/energies.h"
#include "control/units.h"
#include "sph/force_fixture.h"
#include "sph/step.h"
#include "tree/ghost.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kPi = 3.14159265358979323846;

// A uniform sphere of unit mass and radius (G = 1) from a cubic lattice of `across` points along
// a diameter, in solid-body rotation omega about z, with thermal variable u (letter encal).
void uniform_sphere(int across, double u, double omega, const char* encal, double gamma,
                    int threads = 1) {
  forcetest::fresh(4 * across * across * across);
  omp_set_num_threads(threads);
  typef.igrav = 1;
  typef.ivisc = 1;
  typef.ipdv = 0;
  cgas.encal = encal;
  cgas.gamma = gamma;
  if (cgas.encal == "a") typef.ipdv = typef.ishock = 1;
  useles = Useles{};
  nlim.nlimaux = 12;
  ptmass.iptcreate = 0;
  ptdump.nptdump = 0;
  gtime.gt = 0;
  ghost.nghost = 0;

  const double dx = 2.0 / across;
  std::vector<std::array<double, 3>> pos;
  for (int i = 0; i < across; ++i)
    for (int j = 0; j < across; ++j)
      for (int k = 0; k < across; ++k) {
        const double x = -1.0 + (i + 0.5) * dx, y = -1.0 + (j + 0.5) * dx, z = -1.0 + (k + 0.5) * dx;
        if (x * x + y * y + z * z < 1.0) pos.push_back({x, y, z});
      }
  const int n = static_cast<int>(pos.size());
  part.npart = n;
  active.nactive = n;
  mpiint.nparttot = n;
  const double m = 1.0 / n;
  for (int i = 1; i <= n; ++i) {
    double* x = part.xyzmh.at(i);
    double* v = part.vxyzu.at(i);
    x[0] = pos[i - 1][0], x[1] = pos[i - 1][1], x[2] = pos[i - 1][2];
    x[3] = m;
    x[4] = 1.2 * dx;
    v[0] = -omega * x[1];
    v[1] = omega * x[0];
    v[2] = 0;
    v[3] = u;
    phase.iphase(i) = kPhaseGas;
    sort.iorder(i) = i;
  }
  restart_step_driver();
  set_derivative_pass(nullptr);
}

// The radius enclosing half the mass.
double half_mass_radius() {
  std::vector<double> r;
  for (int i = 1; i <= part.npart; ++i) {
    const double* x = part.xyzmh.at(i);
    r.push_back(std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]));
  }
  std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
  return r[r.size() / 2];
}

// Radius, in units of its initial radius, of a shell of a pressureless uniform sphere at time t
// in units of the free-fall time: r = cos^2 b with b + sin b cos b = (pi/2) t.
double free_fall_radius(double t) {
  double b = 0.5;
  for (int k = 0; k < 60; ++k) {
    const double f = b + std::sin(b) * std::cos(b) - 0.5 * kPi * t;
    b -= f / (2.0 * std::cos(b) * std::cos(b));
  }
  return std::cos(b) * std::cos(b);
}

void full_step() {
  double dt = stepopt.dtmax;
  step(dt);
  gtime.gt += dt;
}

// Largest relative deviation of the half-mass radius from the free-fall law over the full steps
// of 0.1 t_ff up to 0.8 t_ff.
double free_fall_deviation(int across, bool print) {
  const double tff = kPi / (2.0 * std::sqrt(2.0));
  // Sound speed 1e-3 of the escape speed: pressure is negligible until far beyond 0.8 t_ff.
  uniform_sphere(across, 1e-6, 0.0, "i", 1.0);
  stepopt.dtmax = 0.1 * tff;
  const double r0 = half_mass_radius();
  double worst = 0;
  for (int s = 1; s <= 8; ++s) {
    full_step();
    const double t = gtime.gt / tff;
    const double r = half_mass_radius() / r0;
    if (print)
      std::printf("free fall, %d across: t/t_ff %.2f  r_half/r0 %.4f  analytic %.4f\n", across, t, r,
                  free_fall_radius(t));
    worst = std::max(worst, std::abs(r / free_fall_radius(t) - 1.0));
  }
  return worst;
}

TEST(SpherePhysics, ColdUniformSphereFallsFreely) {
  // The deviation (softening of the gravity at the particles' spacing) shrinks with resolution:
  // about 9 % with 500 particles, 3.6 % with 1400 at 0.8 t_ff.
  const double coarse = free_fall_deviation(10, false);
  const double fine = free_fall_deviation(14, true);
  EXPECT_LT(fine, 0.04);
  EXPECT_LT(fine, 0.6 * coarse);
}

// Total energy of the gas: kinetic, gravitational and thermal; for the isothermal letter the
// thermal part is the free energy sum m c^2 ln rho, whose change balances the pressure work.
double total_energy() {
  toten();
  double e = ener2.tkin + ener2.tgrav;
  if (cgas.encal == "i") {
    for (int i = 1; i <= part.npart; ++i)
      e += part.xyzmh(4, i) * (2.0 / 3.0) * part.vxyzu(4, i) * std::log(densi.rho(i));
  } else {
    e += ener2.tterm;
  }
  return e;
}

double angular_momentum_z() {
  angmom();
  return angm.totang(3);
}

TEST(SpherePhysics, TenFullStepsKeepEnergyAndAngularMomentum) {
  struct Case {
    const char* encal;
    double gamma, u;
    double max_energy_drift;  // relative to the gravitational energy
  };
  // Thermal energy half the virial value (the sphere contracts slowly), rotation 5 % of
  // break-up; ten full steps of 0.05 free-fall times. The isothermal sphere loses what the
  // viscosity dissipates (0.9 % of |W|); the adiabatic one keeps it as heat, and its drift
  // (-0.34 % of |W|) comes from the energy update: a gas particle ends its step with the energy of
  // its predicted state, an explicit step of du/dt, not the corrected one (keeping the corrector's
  // energy would leave 2e-5).
  const Case cases[] = {{"i", 1.0, 0.15, 0.012}, {"a", 5.0 / 3.0, 0.1, 0.005}};
  const double tff = kPi / (2.0 * std::sqrt(2.0));
  for (const Case& c : cases) {
    uniform_sphere(12, c.u, 0.05, c.encal, c.gamma);
    stepopt.dtmax = 0.05 * tff;
    full_step();
    const double e0 = total_energy(), l0 = angular_momentum_z(), w0 = ener2.tgrav;
    for (int s = 2; s <= 10; ++s) full_step();
    const double e1 = total_energy(), l1 = angular_momentum_z();
    std::printf("%s: energy %.6e -> %.6e (drift %.3e of |W|), Lz %.10e -> %.10e (%.2e)\n",
                c.encal, e0, e1, (e1 - e0) / std::abs(w0), l0, l1, (l1 - l0) / l0);
    EXPECT_LT(std::abs(e1 - e0) / std::abs(w0), c.max_energy_drift) << c.encal;
    EXPECT_LT(std::abs(l1 - l0) / std::abs(l0), 1.5e-3) << c.encal;
  }
}

TEST(SpherePhysics, SameAnswerOnOneAndFourThreads) {
  std::vector<double> x[2];
  for (int t = 0; t < 2; ++t) {
    uniform_sphere(10, 0.1, 0.05, "a", 5.0 / 3.0, t == 0 ? 1 : 4);
    stepopt.dtmax = 0.05 * kPi / (2.0 * std::sqrt(2.0));
    for (int s = 0; s < 3; ++s) full_step();
    for (int i = 1; i <= part.npart; ++i)
      for (int c = 1; c <= 4; ++c) x[t].push_back(c <= 3 ? part.xyzmh(c, i) : part.vxyzu(4, i));
  }
  ASSERT_EQ(x[0].size(), x[1].size());
  double worst = 0;
  for (std::size_t k = 0; k < x[0].size(); ++k) worst = std::max(worst, std::abs(x[0][k] - x[1][k]));
  // Rounding differences of the sums, accumulated over three full steps, and nothing more.
  EXPECT_LT(worst, 1e-9);
  omp_set_num_threads(1);
}

}  // namespace
}  // namespace nubis
