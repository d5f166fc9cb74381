#include "sph/opacity_fits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/options.h"
#include "control/physics_tables.h"
#include "sph/planck.h"

namespace nubis {

namespace {

// One regime of the law: kappa = k0 rho^a T^b (cgs).
struct PowerLaw {
  double k0, a, b;
  double operator()(double rho, double t) const { return k0 * std::pow(rho, a) * std::pow(t, b); }
};

constexpr PowerLaw kIceGrains{2e-4, 0, 2};
constexpr PowerLaw kIceEvaporation{2e16, 0, -7};
constexpr PowerLaw kMetalGrains{0.1, 0, 0.5};
constexpr PowerLaw kMetalEvaporation{2e81, 1, -24};
constexpr PowerLaw kMolecules{1e-8, 2.0 / 3.0, 3};
constexpr PowerLaw kHMinus{1e-36, 1.0 / 3.0, 10};
constexpr PowerLaw kBoundFreeFreeFree{1.5e20, 1, -2.5};
constexpr double kElectronScattering = 0.348;

// Where the ice grains start to evaporate and where the metal grains take over (K): the
// intersections of the neighbouring laws, independent of density.
const double kIceTop = std::pow(kIceEvaporation.k0 / kIceGrains.k0, 1.0 / (kIceGrains.b - kIceEvaporation.b));
const double kIceGone = std::pow(kIceEvaporation.k0 / kMetalGrains.k0, 1.0 / (kMetalGrains.b - kIceEvaporation.b));

// The gas mass per hydrogen (the hydrogen mass over 0.42, g) by which the tabulated dust law turns
// an opacity per gram into a cross-section.
constexpr double kGasMassPerHydrogen = 3.984047619047619e-24;
constexpr double kLightSpeed = 2.997924e10;  // cm/s

// The wavelength grid of the tabulated dust law: log10(lambda / 1 micron) + 1 at point m.
constexpr double kDustLawStep = 0.02885581;

std::ofstream open_table(const std::string& path) {
  std::ofstream f(path);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.precision(16);
  f << std::scientific;
  return f;
}

void close_table(std::ofstream& f, const std::string& path) {
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

double low_temperature_logrho(int col) { return col - 16.0; }

// Rows first_row .. 95 of the low-temperature grid: log T, then the opacity of `law`(rho, T) at
// each column's density.
template <class Law>
void write_low_temperature_rows(std::ofstream& f, int first_row, Law law) {
  for (int r = first_row; r <= 95; ++r) {
    const double lt = standin_low_temperature_logt(r);
    f << lt;
    for (int k = 2; k <= 16; ++k) f << ' ' << law(std::pow(10.0, low_temperature_logrho(k)), std::pow(10.0, lt));
    f << '\n';
  }
}

}  // namespace

double bell_lin_dust(double rho, double t, double zrel) {
  double k;
  if (t < kIceTop) k = kIceGrains(rho, t);
  else if (t < kIceGone) k = kIceEvaporation(rho, t);
  else k = std::min(kMetalGrains(rho, t), kMetalEvaporation(rho, t));
  return zrel * k;
}

double bell_lin_gas(double rho, double t, double zrel) {
  // Molecules give way to H- where H- is the larger (both rise with T); the ionised gas absorbs
  // bound-free and free-free down to electron scattering; the gas takes the smaller of the two.
  const double neutral = std::max(zrel * kMolecules(rho, t), kHMinus(rho, t));
  const double ionised = std::max(kBoundFreeFreeFree(rho, t), kElectronScattering);
  return std::min(neutral, ionised);
}

double bell_lin_opacity(double rho, double t, double zrel) {
  return std::max(bell_lin_dust(rho, t, zrel), bell_lin_gas(rho, t, zrel));
}

DustBand bell_lin_dust_band(double rho) {
  const PowerLaw& grains = kMetalGrains;
  const PowerLaw& evap = kMetalEvaporation;
  DustBand band;
  // Lower edge: the metal-grain law meets its evaporation law.
  const double tlo = std::pow(evap.k0 / grains.k0 * rho, 1.0 / (grains.b - evap.b));
  // Upper edge: the falling evaporation law meets the gas opacity (bisection in log T; the
  // difference of their logarithms falls steadily with T).
  const auto excess = [&](double logt) {
    const double t = std::pow(10.0, logt);
    return std::log10(evap(rho, t)) - std::log10(bell_lin_gas(rho, t));
  };
  double lo = std::log10(tlo), hi = 6.0;
  if (excess(lo) <= 0) {
    hi = lo;
  } else {
    for (int it = 0; it < 200 && hi - lo > 1e-13; ++it) {
      const double mid = 0.5 * (lo + hi);
      (excess(mid) > 0 ? lo : hi) = mid;
    }
  }
  band.logt_lo = std::log10(tlo);
  band.logt_hi = std::max(band.logt_lo, 0.5 * (lo + hi));
  band.kappa = bell_lin_gas(rho, std::pow(10.0, band.logt_hi));
  return band;
}

double standin_low_temperature_logt(int row) {
  if (row <= 2) return std::log10(5.0);
  if (row <= 52) return std::log10(10.0 * (row - 2));
  if (row <= 72) return std::log10(500.0 + 50.0 * (row - 52));
  if (row <= 82) return std::log10(1500.0 + 100.0 * (row - 72));
  return 3.40 + 0.05 * (row - 83);
}

double standin_high_temperature_logt(int row) {
  return row <= 66 ? 3.0 + 0.01 * (row - 16) : 3.5 + 0.05 * (row - 66);
}

double standin_high_temperature_logr(int col) { return -8.0 + 0.5 * (col - 2); }

void write_opacity_tables(const std::string& dir) {
  std::filesystem::create_directories(dir + "Fergusonetal2005");

  // The low-temperature table: row 1 the log densities of the columns, column 1 the log
  // temperatures of the rows, the whole law in between.
  {
    const std::string path = dir + "opacitytbl_Pollacketal1985";
    std::ofstream f = open_table(path);
    f << 0.0;
    for (int k = 2; k <= 16; ++k) f << ' ' << low_temperature_logrho(k);
    f << '\n';
    write_low_temperature_rows(f, 2, [](double rho, double t) { return bell_lin_opacity(rho, t); });
    close_table(f, path);
  }
  // The gas opacity of rows 62 .. 95 (10^3 to 10^4 K), merged into the low-temperature table.
  {
    const std::string path = dir + "opacitytbl_Alexander1975_Model_KingIVa";
    std::ofstream f = open_table(path);
    f << "log T, then the gas opacity (cm^2/g) at log rho = -14 .. 0: Bell & Lin (1994) molecules, H-, "
         "bound-free, free-free, electron scattering\n";
    write_low_temperature_rows(f, 62, [](double rho, double t) { return bell_lin_gas(rho, t); });
    close_table(f, path);
  }
  // The dust absorption law at 150 wavelengths from 0.1 micron.
  {
    const std::string path = dir + "opacitytbl_DL1984_1mu_albedo.dat";
    std::ofstream f = open_table(path);
    f << "lambda (micron), dust absorption per gram of gas (cm^2/g) twice\n";
    f << "power laws in wavelength: lambda^-1.4 below 10 micron, lambda^-1.6 to 400 micron, lambda^-2 beyond\n";
    const Rbnd saved = rbnd;
    rbnd.iopmodel = 0;
    rbnd.metallicity = 1;
    for (int m = 1; m <= 150; ++m) {
      const double micron = std::pow(10.0, kDustLawStep * (m - 1) - 1);
      double q2 = 0;
      const double kappa = qv(kLightSpeed / (micron * 1e-4), q2) / kGasMassPerHydrogen;
      f << micron << ' ' << kappa << ' ' << kappa << '\n';
    }
    rbnd = saved;
    close_table(f, path);
  }
  // The evaporation band of the metal grains, 1001 densities from 10^-14 g/cm^3 in 0.014 dex.
  {
    const std::string path = dir + "dusttbl2";
    std::ofstream f = open_table(path);
    for (int i = 1; i <= 1001; ++i) {
      const double lrho = -14.0 + 0.014 * (i - 1);
      const DustBand b = bell_lin_dust_band(std::pow(10.0, lrho));
      f << lrho << ' ' << b.logt_hi << ' ' << b.kappa << ' ' << b.logt_lo << ' ' << 0.0 << '\n';
    }
    close_table(f, path);
  }
  // The metallicity-dependent tables: log opacity on (log T, log R), the highest temperature first.
  for (const OpacitySlab& slab : kOpacitySlabs) {
    const std::string path = dir + "Fergusonetal2005/" + slab.file;
    std::ofstream f = open_table(path);
    f << "Stand-in for the metallicity-dependent low-temperature opacities, metal mass fraction " << slab.z
      << "\nBell & Lin (1994) law, grains and molecules in proportion to Z/0.02\n"
      << "log T, then log10 opacity (cm^2/g) at log R = log rho - 3 (log T - 6)\n";
    std::string header = "logT  ";
    for (int j = 2; j <= 20; ++j) {
      char field[16];
      std::snprintf(field, sizeof field, "%7.3f", standin_high_temperature_logr(j));
      header += field;
    }
    f << header << '\n';
    const double zrel = slab.z / 0.02;
    for (int r = 86; r >= 2; --r) {
      const double lt = standin_high_temperature_logt(r);
      f << lt;
      for (int j = 2; j <= 20; ++j) {
        const double lrho = standin_high_temperature_logr(j) + 3 * (lt - 6);
        f << ' ' << std::log10(bell_lin_opacity(std::pow(10.0, lrho), std::pow(10.0, lt), zrel));
      }
      f << '\n';
    }
    close_table(f, path);
  }
}

}  // namespace nubis
