#include "radiation/line_cooling.h"

#include <algorithm>
#include <cmath>

#include "common/options.h"
#include "common/particles.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kLn10 = 2.302585092994046;

// Optically thin CO cooling: ln Lambda = a + b ln(T/10) at log10 n = d.
struct ThinRow {
  double a, b, d;
};
constexpr ThinRow kThin[7] = {{-58.0266627844477, 1.4, 2.0},   {-56.40147651504546, 1.8, 2.5},
                              {-55.16673205205277, 2.4, 3.0},  {-53.539275634115995, 2.7, 4.0},
                              {-52.126548015927945, 3.0, 5.0}, {-51.37022193374647, 3.4, 6.0},
                              {-50.95797713865293, 3.8, 7.0}};

// Optically thick CO cooling: log10 Lambda = a + b log10(T/10), rows at log10 n = 3 .. 6, columns
// at log10 K = 0, -0.5, -1, -1.5, -2 (K the gas-phase fraction of CO).
struct ThickPair {
  double a, b;
};
constexpr ThickPair kThick[4][5] = {
    {{-24.0, 2.4}, {-24.2, 2.1}, {-24.5, 1.9}, {-24.8, 1.8}, {-25.1, 1.8}},
    {{-23.3, 2.7}, {-23.4, 2.7}, {-23.5, 2.6}, {-23.7, 2.5}, {-23.8, 2.2}},
    {{-22.6, 3.0}, {-22.8, 2.9}, {-22.9, 2.8}, {-23.0, 2.8}, {-23.2, 2.8}},
    {{-22.3, 3.4}, {-22.4, 3.3}, {-22.4, 3.2}, {-22.5, 3.2}, {-22.6, 3.1}}};

// Quadratic (Lagrange) interpolation in log10 n of the thin fit over rows r, r+1, r+2 (1-based).
double thin_three_rows(int r, double d, double lt) {
  const ThinRow& p = kThin[r - 1];
  const ThinRow& q = kThin[r];
  const ThinRow& s = kThin[r + 1];
  const double y0 = p.a + p.b * lt, y1 = q.a + q.b * lt, y2 = s.a + s.b * lt;
  return y0 * (d - q.d) * (d - s.d) / ((p.d - q.d) * (p.d - s.d)) +
         y1 * (d - p.d) * (d - s.d) / ((q.d - p.d) * (q.d - s.d)) +
         y2 * (d - p.d) * (d - q.d) / ((s.d - p.d) * (s.d - q.d));
}

// ln of the thin CO cooling rate at log10 n = d.
double thin_co_log(double d, double lt) {
  int r;
  if (d < 2.5)
    r = 1;
  else if (d < 3.0)
    r = 2;
  else
    r = std::min(static_cast<int>(d) - 1, 5);
  if (r == 2 && d > 3.0) return (1.0 - (d - 3.0)) * thin_three_rows(2, d, lt) + (d - 3.0) * thin_three_rows(3, d, lt);
  return thin_three_rows(r, d, lt);
}

// ln of the thick CO cooling rate: bilinear in (log10 n, log10 K), extrapolated beyond the pair
// of rows and columns chosen.
double thick_co_log(double d, double logk, double lt) {
  const int v = std::clamp(static_cast<int>(d) - 2, 1, 3);
  const int w = std::clamp(static_cast<int>(1.0 - 2.0 * logk), 1, 4);
  auto value = [&](int row, int col) {
    const ThickPair& c = kThick[row - 1][col - 1];
    return c.a * kLn10 + c.b * lt;
  };
  const double fn = d - (v + 2);                       // rows at log10 n = v + 2, v + 3
  const double fk = (-0.5 * (w - 1) - logk) / 0.5;     // columns at log10 K = -(w - 1)/2, -w/2
  const double lo = value(v, w) + (value(v, w + 1) - value(v, w)) * fk;
  const double hi = value(v + 1, w) + (value(v + 1, w + 1) - value(v + 1, w)) * fk;
  return lo + (hi - lo) * fn;
}

struct Carbon {
  double cplus, c, co, k;
};

// C+, C and CO fractions from the mean attenuation e, and the gas-phase fraction k of CO left by
// freeze-out onto grains at temperature t; stored times z in chem(1..3, i).
Carbon carbon_abundances(int i, double n, double t, double e, double z) {
  Carbon a;
  if (e < 1e-10) {
    a.cplus = 0.0;
    a.co = 1.0;
    a.c = 0.06666571428571429 * std::pow(e, 0.6);
  } else {
    const double b = 4.28577551107873e-5 * n / std::pow(e, 3.2);
    const double an = 2.8571428571428573e-6 * n / std::pow(e, 2.6);
    a.cplus = 1.0 / (1.0 + an + b);
    a.c = an * a.cplus;
    a.co = b * a.cplus;
  }
  const double v = std::sqrt(1.1045264e-15 * t / 1.5770480961751422e-22);
  const double tf = 1.0 / (4e-10 * n * 3.4e-12 * v);
  a.k = tf / (tf + 34666666666666.664);
  float* ch = chem.chem.at(i);
  ch[0] = static_cast<float>(a.cplus * z);
  ch[1] = static_cast<float>(a.c * z);
  ch[2] = static_cast<float>(a.co * a.k * z);
  return a;
}

}  // namespace

double carbon_chemistry(int i, double n, double t, double& k, double& xco) {
  const Carbon a = carbon_abundances(i, n, t, extinc.heatingISR(3, i), rbnd.metallicity);
  k = a.k;
  xco = a.co;
  return a.cplus;
}

double cooling_line_rate(int i, double t, double n, double z) {
  const double d = std::log10(n);
  if (d >= 8.0) return 0.0;
  const double lt = std::log(t / 10.0);
  const double thin = d < 1.0 ? 0.0 : std::exp(thin_co_log(d, lt));

  const float* isr = extinc.heatingISR.at(i);
  const Carbon a = carbon_abundances(i, n, t, isr[2], z);

  double co;
  if (d > 7.0) {
    co = thin;
  } else if (d < 2.0) {
    co = thin * a.k;
  } else {
    const double zthick = thick_co_log(d, std::log10(a.k), lt);
    if (d < 3.0) {
      co = std::exp((1.0 - (d - 2.0)) * std::log(thin * a.k) + (d - 2.0) * zthick);
    } else if (d > 6.0) {
      const double w = 7.0 - d;
      co = std::exp((1.0 - w) * std::log(thin) + w * zthick);
    } else {
      co = std::exp(zthick);
    }
  }

  const double nh = 2.0 * n;
  double total = co * z;
  total += 3e-27 * a.cplus * nh * nh * z * std::exp(-92.0 / t);
  if (t > 4.0)
    total += 2.5e-27 * nh * nh * std::pow(t / 100.0, 0.4) * z * (1.0 - 0.99 * a.co) * std::exp(-228.0 / t);
  const double g = static_cast<double>(isr[1]);
  const double ne = std::min(1.0, std::max(1e-4, 0.008 / nh)) * nh;
  const double psi = g * std::sqrt(t) / ne / 0.55;
  total += 4.65e-30 * std::pow(t, 0.94) * std::pow(psi, 0.74 / std::pow(t, 0.068)) * ne * nh * z / 0.55;
  return total;
}

}  // namespace nubis
