// The physics of one pair: the softened gravity of a half is the gradient of its potential, the
// kernel gradient is the derivative of the kernel, the softened mass and the drag kernel carry
// the kernel's mass, and the sink shadow is the sphere on the pair's separation.
#include <gtest/gtest.h>

#include <cmath>

#include "sph/kernel.h"
#include "sph/pair_forces.h"

namespace nubis {

using namespace blocks;
namespace {

const PairKernel& kernel() {
  static PairKernel k;
  static bool ready = false;
  if (!ready) {
    ktable();
    build_pair_kernel(k);
    ready = true;
  }
  return k;
}

// The half of a particle with smoothing length h (grad-h factor 1) at separation r.
KernelHalf half(double r, double h) {
  const double r2 = r * r + 1e-20;
  const double rinv = 1.0 / std::sqrt(r2);
  return kernel_half(kernel(), r2 / (h * h), rinv, 1.0 / h, kernel().wnorm / (h * h * h * h));
}

TEST(PairPhysics, SoftenedGravityIsMinusTheGradientOfItsPotential) {
  const double h = 0.4, mb = 1.7;
  for (double q : {0.05, 0.5, 0.97, 1.03, 1.5, 1.97, 2.03, 3.0}) {
    const double r = q * h, dr = 1e-5 * r;
    const double dphi = (gravity_potential(mb, half(r + dr, h).psi) -
                         gravity_potential(mb, half(r - dr, h).psi)) / (2 * dr);
    const double fr = gravity_coef(mb, half(r, h).m, 1 / (r * r * r)) * r;  // along r-hat
    EXPECT_NEAR(fr, -dphi, 2e-4 * std::fabs(fr)) << "q = " << q;
  }
  // Beyond two smoothing lengths a half is half a point mass.
  const KernelHalf far = half(2.5 * h, h);
  EXPECT_EQ(far.m, 1.0);
  EXPECT_DOUBLE_EQ(far.psi, -1 / (2.5 * h));
  EXPECT_EQ(far.dw, 0.0);
  // The potential is continuous where the kernel ends.
  EXPECT_NEAR(half(2 * h * (1 - 1e-9), h).psi, half(2 * h * (1 + 1e-9), h).psi, 1e-6 / h);
}

TEST(PairPhysics, KernelGradientIsTheDerivativeOfTheKernel) {
  const double h = 0.3;
  auto w = [&](double r) {  // W(r, h) from the kernel entries the pair loop reads
    const double q2 = r * r / (h * h);
    return kernel().wnorm * kernel_interp(table.wkern, kernel_index(q2)) / (h * h * h);
  };
  for (double q : {0.3, 0.8, 1.2, 1.7}) {
    const double r = q * h, dr = 1e-4 * r;
    EXPECT_NEAR(half(r, h).dw, (w(r + dr) - w(r - dr)) / (2 * dr), 2e-3 * std::fabs(half(r, h).dw))
        << "q = " << q;
  }
}

TEST(PairPhysics, SoftenedMassAndDragKernelCarryTheKernelsMass) {
  const double h = 1.0;
  // m(q) = 4 pi int_0^q W q'^2 dq', and the drag kernel integrates to 1 over its sphere (so that a
  // body in uniform gas of density rho feels K rho dv / 3 along any direction).
  double mass = 0, drag = 0;
  const int steps = 20000;
  const double dq = 2.0 / steps;
  for (int k = 0; k < steps; ++k) {
    const double q = (k + 0.5) * dq;
    const double w = kernel_interp(table.wkern, kernel_index(q * q));
    mass += 4 * M_PI * q * q * kernel().wnorm * w * dq;
    drag += 4 * M_PI * q * q * drag_kernel(kernel(), q * q, 1.0) * dq;
    if (k % 2000 == 1999) EXPECT_NEAR(half(q + 0.5 * dq, h).m, mass, 2e-4) << "q = " << q;
  }
  EXPECT_NEAR(mass, 1.0, 1e-4);
  EXPECT_NEAR(drag, 1.0, 1e-4);
}

TEST(PairPhysics, SinkShadowIsTheSphereOnTheSeparation) {
  const double a[3] = {-1, 0, 0}, b[3] = {1, 0, 0};
  const double inside[3] = {0.2, 0.9, 0.1}, on[3] = {0, 1, 0}, outside[3] = {0, 1.01, 0},
               beyond[3] = {1.5, 0, 0};
  EXPECT_TRUE(inside_diameter_sphere(inside, a, b));
  EXPECT_FALSE(inside_diameter_sphere(on, a, b));
  EXPECT_FALSE(inside_diameter_sphere(outside, a, b));
  EXPECT_FALSE(inside_diameter_sphere(beyond, a, b));
}

TEST(PairPhysics, ShearSwitchSeparatesCompressionFromRotation) {
  EXPECT_NEAR(shear_switch(-3.0, 0.0, 1.0, 1.0, 1.0), 1.0, 1e-3);  // pure compression
  EXPECT_EQ(shear_switch(0.0, 2.0, 1.0, 1.0, 1.0), 0.0);            // pure rotation
  // Viscosity forms: none for ivisc 0, the switch for 2, evolved alpha for 6 and 7.
  EXPECT_EQ(visc_form(0), ViscForm::kNone);
  EXPECT_EQ(visc_form(2), ViscForm::kShearSwitch);
  EXPECT_EQ(visc_form(6), ViscForm::kEvolvedAlpha);
  EXPECT_EQ(visc_form(7), ViscForm::kEvolvedAlpha);
  EXPECT_EQ(visc_form(1), ViscForm::kConstant);
  EXPECT_EQ(visc_form(3), ViscForm::kConstant);
}

}  // namespace
}  // namespace nubis
