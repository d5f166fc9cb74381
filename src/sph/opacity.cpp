#include "sph/opacity.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/report.h"
#include "control/physics_tables.h"
#include "control/units.h"

namespace nubis {

namespace {

constexpr double kLogElectronScattering = -0.3979400086720376;  // log10 0.4 cm^2/g
constexpr double kLowDensityLog = -14.0;  // log10 rho (g/cm^3) of the table's first column
constexpr double kLowDensityHotLogT = 3.35;  // above it the analytic law replaces the table below 10^-14
constexpr double kKramers = 1.2512e22;  // cm^5 K^3.5 / g^2: bound-free and free-free absorption
constexpr double kTinyTableOpacity = 1e-9;  // code units: the low-temperature value counts as none

// Truncation toward zero of a grid position, saturated so that a far out-of-range value gives an
// index outside every table instead of an undefined conversion.
int trunc_index(double v) {
  if (!(v > -1e6)) return -1000000;
  if (v > 1e6) return 1000000;
  return static_cast<int>(v);
}

// Row of the low-temperature table at or below temperature t (K): 10 K steps to 500 K, 50 K steps
// to 1500 K, 100 K steps to 2500 K, then 0.05 dex to 10^4 K; row 2 below 10 K.
int temperature_row(double t, double logt) {
  if (t < 10) return 2;
  if (t < 500) return trunc_index(0.1 * t) + 2;
  if (t < 1500) return trunc_index(0.02 * t) + 42;
  if (t < 2500) return trunc_index(0.01 * t) + 57;
  return trunc_index(20 * logt) + 15;
}

// What the extrapolation above 10^4 K used, for the report of a zero opacity.
struct HotExtrapolation {
  double e94a = 0, e94b = 0, e95a = 0, e95b = 0;  // the table entries of rows 94 and 95
  double a94 = 0, a95 = 0, slope = 0, kappa_x = 0, kappa_k = 0;
};

// The dust-evaporation band at log density lrho: where the temperature lies between its edges, the
// opacity is at least the band's, however few metals scale the dust down.
double dust_band(double kappa, double f, double lrho, double logt, double kappa_code) {
  const int n = std::clamp(trunc_index((lrho + 14.0) / 0.014 + 2), 2, 1001);
  const auto D = [](int i, int c) { return dusttbl.dusttbl(i, c); };
  const double w = (lrho - D(n, 1)) / (D(n - 1, 1) - D(n, 1));
  const double thi = D(n, 2) + (D(n - 1, 2) - D(n, 2)) * w;
  const double tlo = D(n, 4) + (D(n - 1, 4) - D(n, 4)) * w;
  if (logt > thi) return kappa;
  if (logt >= tlo) {
    const double lband = std::log10(D(n, 3));
    const double band = std::pow(10.0, lband + w * (std::log10(D(n - 1, 3)) - lband)) * kappa_code;
    return std::max(kappa / f, band);
  }
  return kappa / f;
}

// The metallicity-dependent tables at (log T, log rho), interpolated between the two slabs that
// bracket the run's metallicity; log10 opacity in cm^2/g.
double metallicity_tables(double logt, double lrho) {
  const auto& g = opvals.opgrid;
  const double lr = std::min(std::max(lrho - 3 * (logt - 6), g(2)), g(1));
  const double lt = std::max(3.0, std::min(logt, g(4)));
  const int i = std::clamp(logt > 3.5 ? trunc_index((lt - 3.5) / 0.05 + 66) : trunc_index((lt - 3.0) / 0.01 + 16), 16, 85);
  const int j = std::clamp(trunc_index((lr - g(2)) / g(3) + 2), 2, 19);
  const int s = opvals.iopz;
  const double wz = (opvals.opzlog - optbl.opzlist(s)) / (optbl.opzlist(s + 1) - optbl.opzlist(s));
  return trilinear(0, lt, lr, wz, i, j, s, optbl.optabfg_.data(), 86, 20, 16);
}

std::vector<std::string> report_lines(int icode, double tlog, double rholog) {
  const std::string lt = free_line("Log gas temperature is ", tlog);
  const std::string lr = free_line("Log density is ", rholog);
  switch (icode) {
    case 0:
      return {free_line("GETKAPPA: Error. Estimated array locations"), free_line("outside bounds. Ending."), lt, lr};
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
      return {free_line("GETKAPPA: Warning, out of range values of"),
              free_line("temperature/density in Pollack and Alexander tables."), lt, lr,
              free_line("Trying to interpolate in point ", icode)};
    case 5:
      return {free_line("GETKAPPA: Attention. Opacity returned would have "),
              free_line("been zero. This will cause problems in the future."),
              free_line("(c.f. divide by zero). Aborting."), free_line("Abnormal program termination done."), lt, lr};
    default:
      return {free_line("GETKAPPA: Warning!"), free_line("One or more of the parameters sent to GETKAPPA"),
              free_line("are zero!")};
  }
}

}  // namespace

OpacityModel opacity_model() {
  OpacityModel m;
  m.d = rbnd.iopmodel / 10;
  m.f = rbnd.opdivisor / rbnd.metallicity;
  m.uergg = units.uergg;
  m.rho_cgs = units.umass / (units.udist * units.udist * units.udist);
  m.kappa_code = units.umass / (units.udist * units.udist);
  return m;
}

double getkappa(double u, double cv, float rho) { return getkappa(opacity_model(), u, cv, rho); }

double getkappa(const OpacityModel& m, double u, double cv, float rho) {
  const double uc = u * m.uergg;
  const double cvc = cv * m.uergg;
  const double rhoc = static_cast<double>(rho) * m.rho_cgs;
  if (uc == 0 || cvc == 0 || rhoc == 0) failed(7, 0, 0);

  const double t = uc / cvc;
  const double logt = std::log10(t);
  double lrho = std::log10(rhoc);
  // A negative or undefined temperature or density has no place in the tables.
  if (!(t > 0) || !(rhoc > 0)) failed(0, logt, lrho);

  // Density column at or below log rho (column k at log rho = k - 16); below 10^-14 g/cm^3 the cold
  // gas is looked up at 10^-14.
  int k = std::min(trunc_index(lrho), 0) + 15;
  if (k <= 1) {
    k = 2;
    if (logt < kLowDensityHotLogT) lrho = kLowDensityLog;
  }
  // Hot gas at the table's densities is extrapolated above 10^4 K; thinner hot gas takes row 2
  // before the analytic law replaces the table value.
  const bool hot = logt >= 4 && lrho >= kLowDensityLog;
  int r = 0;
  if (!hot) r = logt >= 4 ? 2 : temperature_row(t, logt);
  if (k < 2 || k > 15 || (!hot && (r < 2 || r > 94))) failed(0, logt, lrho);

  const auto tab = [](int row, int col) { return optbl.optab(row, col); };
  const double tw = (lrho - tab(1, k)) / (tab(1, k + 1) - tab(1, k));
  double kappa;
  HotExtrapolation x;
  if (!hot) {
    if (m.d == 0) {
      if (tab(r, k) == 0) failed(1, logt, lrho);
      if (tab(r + 1, k) == 0) failed(2, logt, lrho);
      if (tab(r + 1, k + 1) == 0) failed(3, logt, lrho);
      if (tab(r, k + 1) == 0) failed(4, logt, lrho);
    }
    const double a00 = std::log10(std::max(tab(r, k), 1e-20));
    const double a01 = std::log10(std::max(tab(r, k + 1), 1e-20));
    const double a10 = std::log10(std::max(tab(r + 1, k), 1e-20));
    const double a11 = std::log10(std::max(tab(r + 1, k + 1), 1e-20));
    const double o = (logt - tab(r, 1)) / (tab(r + 1, 1) - tab(r, 1));
    double l = ((1 - tw) * a00 + tw * a01) * (1 - o) + ((1 - tw) * a10 + tw * a11) * o;
    if (m.d == 1 && std::min({a00, a01, a10, a11}) < -19) l = -20;
    // Below the table's densities hot gas follows the molecular and H- absorption laws, capped by
    // electron scattering.
    if (lrho < kLowDensityLog && logt > kLowDensityHotLogT)
      l = std::min(std::max(2.0 / 3.0 * lrho - 8 + 3 * logt, 1.0 / 3.0 * lrho - 36 + 10 * logt), kLogElectronScattering);
    kappa = std::pow(10.0, l) * m.kappa_code;

    if (m.f != 1) {
      if (m.d != 0) kappa /= m.f;
      else kappa = dust_band(kappa, m.f, lrho, logt, m.kappa_code);
    }
  } else {
    // Above 10^4 K: the last two rows extended linearly in log T, but never above the Kramers law
    // plus electron scattering.
    x.e94a = tab(94, k);
    x.e94b = tab(94, k + 1);
    x.e95a = tab(95, k);
    x.e95b = tab(95, k + 1);
    x.a94 = (1 - tw) * x.e94a + tw * x.e94b;
    x.a95 = (1 - tw) * x.e95a + tw * x.e95b;
    x.slope = (x.a95 - x.a94) / 0.05;
    x.kappa_x = x.a95 + (logt - 4) * x.slope;
    x.kappa_k = kKramers * rhoc * std::pow(t, -3.5) + 0.4;
    kappa = std::min(x.kappa_x, x.kappa_k) * m.kappa_code;
  }

  if (m.d == 1 && logt > 3.0) {
    const double lf = metallicity_tables(logt, lrho);
    if (kappa <= kTinyTableOpacity || logt > 3.3979 || (lrho < kLowDensityLog && logt > kLowDensityHotLogT))
      kappa = std::pow(10.0, lf) * m.kappa_code;
  }

  // A zero, negative or undefined opacity would poison the radiation solve.
  if (!(kappa > 0)) {
    std::vector<std::string> lines = {
        free_line("Info: ", t, lrho, x.e94a, x.e94b, x.e95a, x.e95b),
        free_line(tw, x.a94, x.a95, x.slope, x.kappa_x, logt, x.kappa_k)};
    const std::vector<std::string> rest = report_lines(5, logt, lrho);
    lines.insert(lines.end(), rest.begin(), rest.end());
    fatal_on(kScreen, lines);
  }
  return kappa;
}

double trilinear(int iflag, double x, double y, double w, int i, int j, int k, const double* table, int ni, int nj,
                 int /*nk*/) {
  if (iflag != 0 && iflag != 1) fatal_on(kScreen, free_line("ERROR - trilinear interpolation ", iflag));
  const auto at = [&](int a, int b, int c) {
    return table[static_cast<long>(a - 1) + static_cast<long>(ni) * (static_cast<long>(b - 1) + static_cast<long>(nj) * (c - 1))];
  };
  const auto e = [&](int a, int b, int c) { return iflag == 1 ? std::log10(at(a, b, c)) : at(a, b, c); };
  const double a = (x - at(i, 1, k)) / (at(i + 1, 1, k) - at(i, 1, k));
  const double b = (y - at(1, j, k)) / (at(1, j + 1, k) - at(1, j, k));
  const auto slab = [&](int c) {
    return ((1 - b) * e(i, j, c) + b * e(i, j + 1, c)) * (1 - a) + ((1 - b) * e(i + 1, j, c) + b * e(i + 1, j + 1, c)) * a;
  };
  const double v = (1 - w) * slab(k) + w * slab(k + 1);
  return iflag == 1 ? std::pow(10.0, v) : v;
}

void failed(int icode, double tlog, double rholog) { fatal_on(kScreen, report_lines(icode, tlog, rholog)); }

}  // namespace nubis
