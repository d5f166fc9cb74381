#include "sph/gas_tables.h"

#include "common/storage.h"
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "control/units.h"
#include "sph/ionisation.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Tgtbl tgtbl;
Mutbl mutbl;
Utbl utbl;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::tgtbl, blocks::mutbl, blocks::utbl);
}  // namespace

namespace {

constexpr double kStep = 0.005;                      // dex, every axis
constexpr double kCvHot = 198561558.8045447;         // erg/g/K above the temperature table
constexpr double kInvMuHot = 1.61;                   // fully ionised gas above the weight table
constexpr double kGasConstant = 8.314e7;             // erg/mol/K

// Truncation toward zero of an axis position, saturated so that a far out-of-range value gives
// an index beyond the clamps instead of an undefined conversion.
long trunc_index(double v) {
  if (!(v > -1e9)) return -1000000000L;
  if (v > 1e9) return 1000000000L;
  return static_cast<long>(v);
}

double log_density(float rho) {
  const double udist = units.udist;
  return std::log10(static_cast<double>(rho) * (units.umass / (udist * udist * udist)));
}

// Column of a density: the grid point at or below log rho (one below the truncated position for
// negative values).
long density_column(double logrho) {
  const long k = trunc_index(logrho / kStep);
  return logrho >= 0 ? k + 6001 : k + 6000;
}

// Bilinear value of a table between rows j, j+1 and columns i, i+1 with weights s (rows) and t
// (columns); weights outside [0, 1] extrapolate from the edge cell.
double bilinear(const PArray2<double>& f, long j, long i, double s, double t) {
  return ((1 - t) * f(j, i) + t * f(j, i + 1)) * (1 - s) + ((1 - t) * f(j + 1, i) + t * f(j + 1, i + 1)) * s;
}

double weight(double x, double x0, double x1) { return (x - x0) / (x1 - x0); }

// Grid cell of (rho, u) in the tables over (log u, log rho): rows and columns with weights.
struct Cell {
  long j, i;
  double s, t;
  double logu, logrho;
};

Cell energy_cell(float rho, double uc, long max_col) {
  Cell c{};
  c.logu = std::log10(uc);
  c.logrho = std::min(3.0, log_density(rho));
  c.i = std::clamp(density_column(c.logrho), 1L, max_col);
  c.j = std::max(1L, trunc_index(c.logu / kStep) - 1545);
  c.t = weight(c.logrho, gas_table_logrho(c.i), gas_table_logrho(c.i + 1));
  c.s = weight(c.logu, gas_table_logu(c.j), gas_table_logu(c.j + 1));
  return c;
}

[[noreturn]] void zero_lookup(const char* what, double logt, double logrho) {
  writel(kScreen, what);
  writel(kScreen, "Log gas temperature is ", logt);
  writel(kScreen, "Log density is ", logrho);
  quit(1);
}

// The secant refinement shared by getu and uset.
double invert_temperature(float rho, double t) {
  const double logrho = log_density(rho);
  const double logt = std::log10(t);
  const long j = std::clamp(trunc_index(logt / kStep) + 1, 1L, kURows - 1);
  const long i = std::clamp(density_column(logrho), 1L, kUCols - 1);
  const double s = weight(logt, gas_table_logt(j), gas_table_logt(j + 1));
  const double w = weight(logrho, gas_table_logrho(i), gas_table_logrho(i + 1));
  double u = std::pow(10.0, bilinear(utbl.utab, j, i, s, w)) / units.uergg;

  double uprev = u;
  for (int step = 1; step <= 101; ++step) {
    uprev = u;
    const double t1 = u / getcv(rho, u);
    const double u2 = u < 100.0 ? 1.01 * u : u + 1.0;
    const double t2 = u2 / getcv(rho, u2);
    u = u - (t1 - t) / ((t2 - t1) / (u2 - uprev));
    if (std::fabs(u - uprev) <= 1e-5) return u;
  }
  writel(kScreen, "ERROR - getu failed ", u, uprev, t, rho);
  if (std::fabs(u - uprev) / uprev < 1e-5) {
    writel(kScreen, "ERROR - getu continuing (frac tol 1.e-5)");
    return u;
  }
  quit(1);
}

}  // namespace

double getcv(float rho, double u) {
  const double uc = u * units.uergg;
  if (!(uc > 0) || !std::isfinite(uc)) return kCvHot / units.uergg;
  const Cell c = energy_cell(rho, uc, kTgCols - 1);
  if (c.j + 1 >= kTgRows) return kCvHot / units.uergg;
  const double logt = bilinear(tgtbl.tgtab, c.j, c.i, c.s, c.t);
  const double cv = uc / std::pow(10.0, logt) / units.uergg;
  if (cv == 0.0) zero_lookup("GETCV: Specific heat capacity returned is zero!", logt, c.logrho);
  return cv;
}

double get1overmu(float rho, double u) {
  const double uc = u * units.uergg;
  if (!(uc > 0) || !std::isfinite(uc)) return kInvMuHot;
  const Cell c = energy_cell(rho, uc, kMuCols - 1);
  if (c.j + 1 >= kMuRows) return kInvMuHot;
  const double logmu = bilinear(mutbl.mutab, c.j, c.i, c.s, c.t);
  const double r = std::pow(10.0, logmu);
  if (r == 0.0) zero_lookup("GET1OVERMU: Molecular mass returned is zero!", logmu, c.logrho);
  return r;
}

double getu(float rho, double t) { return invert_temperature(rho, t); }

void uset() {
  const double rgas = kGasConstant / units.uergg;
  for (int i = 1; i <= part.npart; ++i) {
    if (phase.iphase(i) != 0) continue;
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const double r = std::sqrt(x * x + y * y + z * z);
    const double t = 2.380952380952381 * planet2.centralmass * planet2.HoverR * planet2.HoverR *
                     std::pow(r, planet2.tprof + 1.0) / (cgas.gamma * r * rgas);
    const double u = invert_temperature(densi.rho(i), t);
    part.vxyzu(4, i) = u;
    radtrans.ekcle(3, i) = getcv(densi.rho(i), u);
  }
}

namespace {

// Temperature (as log10 T) at which log10 u(rho, T) equals `target`, between the bracketing grid
// temperatures xa < xb whose log10 u are fa <= target <= fb, starting from the estimate x0.
// Regula falsi with the Illinois correction: it converges superlinearly to 1e-11 dex (the model's
// own rounding noise, from the central difference of its rotational energy, is of that order),
// and it always returns an evaluated point, so that the mean molecular weight returned with it belongs to the same state.
double invert_energy(double rho, double target, double x0, double xa, double fa, double xb, double fb,
                     double& mu) {
  fa -= target;
  fb -= target;
  double xbest = xb, fbest = 0, mubest = 0;
  int side = 0;
  double x = x0;
  for (int it = 0; it < 100; ++it) {
    if (!(x > xa && x < xb)) x = 0.5 * (xa + xb);
    double u = 0, c = 0, m = 0;
    generateu(rho, std::pow(10.0, x), u, c, m);
    const double f = std::log10(u) - target;
    if (it == 0 || std::fabs(f) < std::fabs(fbest)) {
      xbest = x;
      fbest = f;
      mubest = m;
    }
    if (std::fabs(f) <= 1e-11 || xb - xa <= 1e-14) break;
    if (f < 0) {
      xa = x;
      fa = f;
      if (side == -1) fb *= 0.5;
      side = -1;
    } else {
      xb = x;
      fb = f;
      if (side == 1) fa *= 0.5;
      side = 1;
    }
    x = xa - fa * (xb - xa) / (fb - fa);
  }
  mu = mubest;
  return xbest;
}

// Estimate of log10 T at log10 u = target from the four grid points about the bracket k, k+1
// (cubic inverse interpolation; linear where that leaves the bracket).
double temperature_estimate(const std::vector<double>& logu, long k, double target) {
  const long m0 = std::clamp(k - 1, 1L, kURows - 3);
  double x = 0;
  for (long a = m0; a < m0 + 4; ++a) {
    double w = 1;
    for (long b = m0; b < m0 + 4; ++b)
      if (b != a) w *= (target - logu[static_cast<std::size_t>(b)]) / (logu[static_cast<std::size_t>(a)] - logu[static_cast<std::size_t>(b)]);
    x += w * gas_table_logt(a);
  }
  const double xa = gas_table_logt(k), xb = gas_table_logt(k + 1);
  if (!(x > xa && x < xb)) {
    const double fa = logu[static_cast<std::size_t>(k)], fb = logu[static_cast<std::size_t>(k + 1)];
    x = xa + (target - fa) * (xb - xa) / (fb - fa);
  }
  return x;
}

}  // namespace

bool generate_gas_table_columns(long i_first, long i_last) {
  // The molecular energy depends on temperature alone: once per row of utab.
  std::vector<double> uh2(static_cast<std::size_t>(kURows) + 1);
  for (long j = 1; j <= kURows; ++j)
    uh2[static_cast<std::size_t>(j)] = h2_specific_energy(std::pow(10.0, gas_table_logt(j)));

  bool ok = true;
#pragma omp parallel
  {
    std::vector<double> logu(static_cast<std::size_t>(kURows) + 1);
#pragma omp for schedule(dynamic, 1)
    for (long i = i_first; i <= i_last; ++i) {
      const double rho = std::pow(10.0, gas_table_logrho(i));
      for (long j = 1; j <= kURows; ++j) {
        double u = 0, c = 0, mu = 0;
        generateu_h2(rho, std::pow(10.0, gas_table_logt(j)), uh2[static_cast<std::size_t>(j)], u, c, mu);
        logu[static_cast<std::size_t>(j)] = std::log10(u);
        utbl.utab(j, i) = logu[static_cast<std::size_t>(j)];
      }
      std::string fault;
      for (long j = 1; j < kURows && fault.empty(); ++j)
        if (!(logu[static_cast<std::size_t>(j + 1)] > logu[static_cast<std::size_t>(j)]))
          fault = "u(T) does not increase at log10 T = " + std::to_string(gas_table_logt(j));
      long k = 1;  // bracketing temperature row, moving up with the energy rows
      for (long jt = 1; jt <= kTgRows && fault.empty(); ++jt) {
        const double target = gas_table_logu(jt);
        while (k < kURows && logu[static_cast<std::size_t>(k + 1)] < target) ++k;
        if (k >= kURows || logu[static_cast<std::size_t>(k)] > target) {
          fault = "log10 u = " + std::to_string(target) + " lies outside the temperature grid";
          break;
        }
        double mu = 0;
        const double x = invert_energy(rho, target, temperature_estimate(logu, k, target), gas_table_logt(k),
                                       logu[static_cast<std::size_t>(k)], gas_table_logt(k + 1),
                                       logu[static_cast<std::size_t>(k + 1)], mu);
        tgtbl.tgtab(jt, i) = x;
        if (jt <= kMuRows && i <= kMuCols) mutbl.mutab(jt, i) = std::log10(1.0 / mu);
      }
      if (!fault.empty()) {
#pragma omp critical(gas_table_fault)
        {
          writel(kScreen, "ERROR - gas table column", static_cast<int>(i), ":", fault);
          ok = false;
        }
      }
    }
  }
  return ok;
}

namespace {

[[noreturn]] void failed_lookup(const char* zero_msg, const char* index_msg, bool extra_zero, int iflag,
                                double a, double b, int i1, int i2, int j1, int j2) {
  if (iflag != 0) {
    writel(kScreen, zero_msg);
    writel(kScreen, "Log gas temperature is ", a);
    writel(kScreen, "Log density is ", b);
  } else {
    writel(kScreen, index_msg);
    writel(kScreen, "outside bounds. Ending.");
    writel(kScreen, "Log gas specific energy is ", a, std::pow(10.0, a));
    writel(kScreen, "Log density is ", b, std::pow(10.0, b));
    writel(kScreen, i1, i2, j1, j2);
    if (extra_zero) writel(kScreen, 0);
  }
  quit(1);
}

}  // namespace

void failed2(int iflag, double a, double b, int i1, int i2, int j1, int j2) {
  failed_lookup("GETCV: Specific heat capacity returned is zero!", "GETCV: Error. Estimated array locations",
                false, iflag, a, b, i1, i2, j1, j2);
}

void failed3(int iflag, double a, double b, int i1, int i2, int j1, int j2) {
  failed_lookup("GET1OVERMU: Molecular mass returned is zero!", "GET1OVERMU: Error. Estimated array locations",
                true, iflag, a, b, i1, i2, j1, j2);
}

}  // namespace nubis
