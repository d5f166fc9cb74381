#include "radiation/disc_boundary.h"

#include "common/storage.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "control/units.h"
#include "sph/gas_tables.h"
#include "sph/opacity.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Boundheight boundheight;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::boundheight);
}  // namespace

namespace {

constexpr double kGasConstant = 8.314e7;
constexpr double kMu = 2.380952380952381;
constexpr double kTwoPi = 6.283185307178;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kHalfSqrtPi = 0.8862269254527579;
constexpr int kSeriesTerms = 1000000;

// Winitzki's closed form, good to a few parts in a thousand: the first guess of the iterations
// below, written with l = ln(1 - x^2) so that the ends keep their precision.
double inverf_guess(double l) {
  constexpr double a = 0.147;
  constexpr double two_over_pi_a = 2.0 / (3.141592653589793 * a);
  const double s = two_over_pi_a + 0.5 * l;
  return std::sqrt(std::sqrt(s * s - l / a) - s);
}

// y >= 0 with erf(y) = x, for 0 <= x <= 0.5: Newton steps on erf.
double inverf_centre(double x) {
  double y = inverf_guess(std::log1p(-x * x));
  for (int it = 0; it < 20; ++it) {
    const double step = (std::erf(y) - x) * kHalfSqrtPi * std::exp(y * y);
    y -= step;
    if (std::fabs(step) <= 1e-16 * y) break;
  }
  return y;
}

// y > 0 with erfc(y) = q, for 0 < q < 0.5: Newton steps on ln erfc, which stay well scaled deep in
// the tail where erfc(y) is far below 1.
double inverfc_tail(double q) {
  double y = inverf_guess(std::log(q * (2.0 - q)));
  const double lq = std::log(q);
  for (int it = 0; it < 50; ++it) {
    const double e = std::erfc(y);
    const double step = (std::log(e) - lq) * e * kHalfSqrtPi * std::exp(y * y);
    y += step;
    if (std::fabs(step) <= 1e-16 * y) break;
  }
  return y;
}

// erfc^-1(q) for 0 < q < 1.
double inverfc(double q) { return q >= 0.5 ? inverf_centre(1.0 - q) : inverfc_tail(q); }

// Coefficients of the series computed so far: cdummy[k] = c_k.
std::vector<double> cdummy;

}  // namespace

double inverf(double x) {
  if (!(std::fabs(x) < 1.0)) {
    put_line(kScreen, "ERROR: Invalid x value for InvErf");
    quit(0);
  }
  const double ax = std::fabs(x);
  const double y = ax <= 0.5 ? inverf_centre(ax) : inverfc_tail(1.0 - ax);
  return x < 0.0 ? -y : y;
}

double c_func(int k) {
  if (k < 0 || k > kSeriesTerms) {
    put_line(kScreen, free_line("ERROR - c_func term out of range ", k));
    quit(1);
  }
  for (int j = static_cast<int>(cdummy.size()); j <= k; ++j) {
    double sum = j == 0 ? 1.0 : 0.0;
    for (int m = 0; m < j; ++m)
      sum += cdummy[m] * cdummy[j - 1 - m] / ((m + 1.0) * (2.0 * m + 1.0));
    cdummy.push_back(sum);
  }
  return cdummy[k];
}

void discboundary(int ibound, OpacityLookup getkappa) {
  if (ibound < 101 || ibound > 103) {
    put_line(kScreen, "You should not be in discboundary");
    quit(0);
  }
  const double rin = diskbd.rdiskin;
  boundheight.drbound = (rbnd.rcyl - rin) / 1000.0;
  const float rho = static_cast<float>(1e-15 * units.udist * units.udist * units.udist / units.umass);
  const double h2 = planet2.HoverR * planet2.HoverR;
  const double tscale = h2 * planet2.centralmass * kMu * units.uergg / kGasConstant;
  for (int k = 1; k <= kBoundRadii; ++k) {
    const double r = rin + (k - 1) * boundheight.drbound;
    double t, sigma;
    if (ibound == 101) {
      t = tscale / std::sqrt(r);
      sigma = planet2.HoverR * planet2.centralmass / (kTwoPi * 11.180339887498949 * r);
    } else {
      t = planetl.ltprof ? tscale * std::pow(r, planet2.tprof) : tscale / r;
      sigma = planet2.sigma * 75.0 * units.udist * units.udist / units.umass / std::sqrt(r);
    }
    const double u = getu(rho, t);
    const double cv = getcv(rho, u);
    const double kappa = getkappa(u, cv, rho);
    // The optical depth above height z of a Gaussian disc is (kappa Sigma / 2) erfc(z / sqrt(2) H):
    // it is one where erfc takes the value q below (taken as a complement, so that the thickest
    // discs keep their precision).
    const double q = 2.0 / (kappa * sigma);
    boundheight.hbound(k) = q > 0.0 && q < 1.0 ? std::max(1.5, kSqrt2 * inverfc(q)) : 1.5;
  }
}

void discboundary(int ibound) { discboundary(ibound, getkappa); }

}  // namespace nubis
