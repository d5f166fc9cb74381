// The Planck function and the dust cross-section: the Stefan-Boltzmann integral, the exponent
// cut, the power-law and tabulated dust laws, metallicity scaling and unknown models.
#include "sph/planck.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/exit.h"
#include "common/options.h"
#include "control/physics_tables.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr double kC = 2.997924e10;

TEST(Planck, IntegratesToStefanBoltzmann) {
  for (double t : {3.0, 300.0, 3e4}) {
    // pi times the integral of B_nu over nu is sigma T^4.
    double s = 0;
    const int n = 20000;
    const double a = 1e-4 * t * 2.08e10, b = 60 * t * 2.08e10, l = std::log(b / a);
    for (int i = 0; i < n; ++i) {
      const double nu = a * std::exp(l * (i + 0.5) / n);
      s += planck(nu, t) * nu * l / n;
    }
    EXPECT_NEAR(3.141592653589793 * s, 5.6705e-5 * std::pow(t, 4), 2e-4 * 5.6705e-5 * std::pow(t, 4)) << t;
  }
}

TEST(Planck, ExponentCutAndZeroFrequency) {
  const double t = 50.0;
  const double nu600 = 600.0 * t / 4.799216025981815e-11;
  EXPECT_EQ(planck(nu600 * (1 + 1e-15), t), 0.0);
  EXPECT_EQ(planck(nu600 * 1.0000001, t), 0.0);
  const double below = planck(nu600 * (1 - 1e-6), t);
  EXPECT_GT(below, 0.0);
  EXPECT_LT(below, 1e-240);
  EXPECT_EQ(planck(0.0, t), 0.0);
  EXPECT_EQ(planck(1e12, 0.0), 0.0);
}

TEST(DustCrossSection, PowerLawsScaledByMetallicity) {
  rbnd.iopmodel = 0;
  const struct {
    double lambda;  // cm
    double want;    // at Z = 1
  } cases[] = {
      {1e-4, 3.9e-22},
      {5e-4, 3.9e-22 * std::pow(0.2, 1.4)},
      {0.001, 1.5e-24 * std::pow(14.0, 1.6)},  // the breaks belong to the middle law
      {0.014, 1.5e-24},
      {0.04, 1.5e-24 * std::pow(0.35, 1.6)},
      {0.106, 3.3e-26},
      {1.0, 3.3e-26 * 0.106 * 0.106},
  };
  for (int model : {0, 1, 11, -1}) {
    rbnd.iopmodel = model;
    for (double z : {1.0, 0.3, 0.0}) {
      rbnd.metallicity = z;
      for (const auto& c : cases) {
        double q2 = -1;
        const double q = qv(kC / c.lambda, q2);
        EXPECT_NEAR(q, c.want * z, 1e-12 * c.want) << "lambda " << c.lambda << " model " << model;
        EXPECT_EQ(q2, q);
      }
    }
  }
}

TEST(DustCrossSection, TabulatedLawInterpolatesAndExtrapolates) {
  // A table whose log10 values are linear in the grid position: 2 + 0.5 m and -1 - m.
  for (int m = 1; m <= 150; ++m) {
    optorus.optorustab(1, m) = 99;
    optorus.optorustab(2, m) = 2 + 0.5 * m;
    optorus.optorustab(3, m) = -1.0 - m;
  }
  rbnd.iopmodel = 12;
  rbnd.metallicity = 0.5;
  const double step = 0.02885581;
  for (double pos : {1.0, 1.5, 77.25, 149.9, 150.0, 0.3, 160.0}) {
    // Wavelength with log10(lambda / micron) + 1 = step (pos - 1).
    const double lambda_um = std::pow(10.0, step * (pos - 1) - 1);
    double q2 = 0;
    const double q = qv(kC / (lambda_um * 1e-4), q2);
    EXPECT_NEAR(std::log10(q / (0.5 * 3.984047619047619e-24)), 2 + 0.5 * pos, 1e-9) << pos;
    EXPECT_NEAR(std::log10(q2 / (0.5 * 3.984047619047619e-24)), -1.0 - pos, 1e-9) << pos;
  }
  optorus = Optorus{};
}

TEST(DustCrossSectionDeath, UnknownModelStops) {
  for (int model : {3, 13}) {
    rbnd.iopmodel = model;
    EXPECT_EXIT(
        {
          test::screen_to_stderr();
          double q2;
          qv(1e14, q2);
        },
        ::testing::ExitedWithCode(kAbortCode), "ERROR - opacity model not recognised +" + std::to_string(model));
  }
  rbnd.iopmodel = 0;
}

}  // namespace
}  // namespace nubis
