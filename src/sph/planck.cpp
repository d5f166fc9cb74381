/*
 * Evaluates black-body intensity and dust cross-sections from closed formulas or a logarithmic
 * table. Neither function calls the other; the opacity options, and the table for model 2, must be
 * filled before qv is used.
 */
#include "sph/planck.h"

#include <cmath>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "control/physics_tables.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kPlanckH = 6.626076e-27;        // erg s
constexpr double kHOverK = 4.799216025981815e-11;  // K s
constexpr double kC2 = 8.987548309776e20;          // cm^2 s^-2
constexpr double kC = 2.997924e10;                 // cm s^-1
constexpr double kMassPerH = 3.984047619047619e-24;  // g: 1.6733e-24 / 0.42
constexpr double kLogStep = 0.02885581;            // table step in log10 wavelength

}  // namespace

double planck(double nu, double t) {
  const double x = kHOverK * nu / t;
  // The negated test also sends a NaN, such as 0/0, to zero.
  if (!(x < 600.0)) return 0.0;
  const double e = std::exp(x) - 1.0;
  if (!(e > 0.0)) return 0.0;
  return kPlanckH * nu * nu * 2.0 * nu / kC2 / e;
}

double qv(double nu, double& q2) {
  // Only the units digit counts, so 12 selects model 2; a negative option leaves a remainder of at
  // most zero and takes the power laws.
  const int model = rbnd.iopmodel % 10;
  const double z = rbnd.metallicity;
  if (model <= 1) {
    const double lambda = kC / nu;
    double q;
    if (lambda < 0.001)
      q = 3.9e-22 * std::pow(1e-4 / lambda, 1.4);
    else if (lambda > 0.04)
      q = 3.3e-26 * (0.106 / lambda) * (0.106 / lambda);
    else
      q = 1.5e-24 * std::pow(0.014 / lambda, 1.6);
    q2 = q * z;
    return q * z;
  }
  if (model == 2) {
    const double x = std::log10(kC / nu * 1e4) + 1.0;
    // At 1 micron x is 1, giving n = 35 and w about 0.655. The clamp keeps n + 1 within 2 to 150;
    // outside that range w leaves 0 to 1 and extrapolates.
    const int n = static_cast<int>(std::fmin(149.0, std::fmax(1.0, x / kLogStep + 1.0)));
    const double w = (x - (n - 1) * kLogStep) / kLogStep;
    const double a2 = optorus.optorustab(2, n) + (optorus.optorustab(2, n + 1) - optorus.optorustab(2, n)) * w;
    const double a3 = optorus.optorustab(3, n) + (optorus.optorustab(3, n + 1) - optorus.optorustab(3, n)) * w;
    q2 = std::pow(10.0, a3) * kMassPerH * z;
    return std::pow(10.0, a2) * kMassPerH * z;
  }
  writel(kScreen, "ERROR - opacity model not recognised ", rbnd.iopmodel);
  quit(0);
}

}  // namespace nubis
