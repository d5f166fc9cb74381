#include "radiation/cooling_curve.h"

#include "common/storage.h"

#include <cmath>

#include "control/units.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Tcooling tcooling;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::tcooling);
}  // namespace

double cooling_function(double t) {
  return 1e7 * std::exp(-118400.0 / (t + 1000.0)) + 0.014 * std::sqrt(t) * std::exp(-92.0 / t);
}

void thermeq() {
  tcooling.tcoolmh = 1.67e-24;
  tcooling.tcoolnorm = 0.011976047904191617;
  for (int k = 1; k <= kCoolFilled; ++k) {
    const double t = std::pow(10.0, 1.0 + (k - 1) / 1e4);
    tcooling.tcooltbl(k, 2) = t;
    tcooling.tcooltbl(k, 1) = 1.0 / cooling_function(t);
  }
}

double cooling_equilibrium_temperature(double n) {
  const Tcooling& tc = tcooling;
  // First row whose 1/Lambda is at most n; column 1 falls with T, so a bisection finds it.
  int lo = 1, hi = kCoolScanned + 1;  // the answer lies in [lo, hi]; hi means "no row"
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (tc.tcooltbl(mid, 1) <= n)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo == 1) return tc.tcooltbl(1, 2);
  if (lo > kCoolScanned) return tc.tcooltbl(kCoolScanned, 2);
  // Between rows lo - 1 and lo: linear in ln(1/Lambda) against log10 T (uniform rows).
  const double a = std::log(tc.tcooltbl(lo - 1, 1)), b = std::log(tc.tcooltbl(lo, 1));
  const double f = (a - std::log(n)) / (a - b);
  return std::pow(10.0, 1.0 + (lo - 2 + f) / 1e4);
}

void coolcurve(double& u, float rho, double dt) {
  const double t = (2.0 / 3.0) * u * units.uergg / 34918800.0;
  const double n = static_cast<double>(rho) * units.udens / tcooling.tcoolmh;
  const double ueq = cooling_equilibrium_temperature(n) * 124710000.0 / 2.380952380952381 / units.uergg;
  // Net cooling rate per unit mass at the particle's own temperature, in code units.
  const double q = tcooling.tcoolnorm * (n * cooling_function(t) - 1.0) *
                   (units.utime * units.utime * units.utime) / (units.udist * units.udist);
  const double tc = std::fabs((u - ueq) / q);
  if (u <= 0.0 || tc == 0.0 || u == ueq) {
    u = ueq;
    return;
  }
  u = (u - ueq) * std::exp(-dt / tc) + ueq;
}

}  // namespace nubis
