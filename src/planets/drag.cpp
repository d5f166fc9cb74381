#include "planets/drag.h"

#include <cmath>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/process.h"
#include "control/units.h"
#include "sph/gas_tables.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kPi = 3.141592653589;
constexpr double kGasConstant = 8.314e7;  // erg/mol/K

// Mean free path of the continuous and hybrid laws, and the free-molecular limit 4R/9.
bool free_molecular(double lambda, double radius) { return lambda > 4.0 * radius / 9.0; }

// Continuous drag coefficient at speed v.
double coefficient_continuous(double rho, double v, double cs, double radius) {
  const double re = 2.0 * radius * v / (0.5 * 1.5957691216059322 * cs * (6e-15 / rho));
  return (24.0 / re) * std::pow(1.0 + 0.27 * re, 0.43) +
         0.47 * (1.0 - std::exp(-0.04 * std::pow(re, 0.38)));
}

// Hybrid drag coefficient at speed v. The free-molecular coefficient is that of a sphere in a
// Maxwellian gas at speed ratio s = v / sqrt(2 cs^2/gamma):
//   C = (2/sqrt(pi)) [ (1/s + 1/(2 s^3)) exp(-s^2) + sqrt(pi) (1 + 1/s^2 - 1/(4 s^4)) erf(s) ],
// which tends to the Epstein drag 16/(3 sqrt(pi) s) for slow bodies. `gamma_d` is called only in
// that branch (it may need the gas tables).
template <class Gamma>
double coefficient_hybrid(double rho, double v, double cs, double radius, Gamma gamma_d,
                          int& iregime) {
  const double lambda = 1.619e-15 / rho;
  if (free_molecular(lambda, radius)) {
    iregime = 1;
    const double s = std::sqrt(gamma_d() / 2.0) * v / cs;
    const double s2 = s * s;
    return 1.1283791670955126 *
           ((1.0 / s + 1.0 / (2.0 * s2 * s)) * std::exp(-s2) +
            1.7724538509052923 * (1.0 + 1.0 / s2 - 1.0 / (4.0 * s2 * s2)) * std::erf(s));
  }
  iregime = 0;
  const double mach = v / cs;
  const double re = 4.85 * mach / (1.67e-9 * units.udist * units.udist / (units.umass * rho * radius));
  if (mach >= 1.0) return 2.0;
  if (re >= 1000.0) return 0.44 + 1.56 * mach * mach;
  return 2.0 * mach * mach + (1.0 - mach * mach) * 24.0 * (1.0 + 0.15 * std::pow(re, 0.687)) / re;
}

// Stopping-time law at speed v: K directly.
double coefficient_stopping(double rho, double v, double cs, double radius, double rhop,
                            double gamma_d) {
  const double l = 3.35818117e-16 * std::sqrt(kPi / gamma_d) * cs;
  const double lambda = std::sqrt(gamma_d * kPi / 2.0) * l / (cs * rho);
  if (free_molecular(lambda, radius))
    return 3.0 * std::sqrt(25.132741228712 / gamma_d) * cs / (kPi * radius * rhop) *
           std::sqrt(1.0 + 0.22089323345547657 * v * v / (cs * cs));
  const double re = 2.0 * radius * rho * v / l;
  if (re <= 1.0) return 54.0 * l / (4.0 * rho * radius * radius * rhop);
  if (re <= 800.0)
    return 27.0 * std::pow(l / (2.0 * rho), 0.6) * std::pow(v, 0.4) / (std::pow(radius, 1.6) * rhop);
  return 1.98 * v / (4.0 * radius * rhop);
}

}  // namespace

double drag_adiabatic_index(float rho, double u) {
  if (cgas.encal == "r") return 1.0 + (kGasConstant / units.uergg) * get1overmu(rho, u) / getcv(rho, u);
  return cgas.gamma;
}

double getcd(double rho, double dv, double cs, double u, int ischeme, int itype) {
  const double radius = planetesimal.radplan(itype);
  const double rhop = planetesimal.rhoplan(itype);
  const double v = dv + 0.01 * cs;
  const float rho4 = static_cast<float>(rho);
  switch (ischeme) {
    case 0:
      return 9.0 * coefficient_continuous(rho, v, cs, radius) * dv / (8.0 * radius * rhop);
    case 1: {
      int iregime = 0;
      const double c = coefficient_hybrid(
          rho, v, cs, radius, [&] { return drag_adiabatic_index(rho4, u); }, iregime);
      return 9.0 * c * dv / (8.0 * radius * rhop);
    }
    case 2:
      return coefficient_stopping(rho, v, cs, radius, rhop, drag_adiabatic_index(rho4, u));
    default:
      fatal("Invalid idragscheme selected");
  }
}

double getcd_pmc(double rho, double speed, double cs, double radius) {
  return coefficient_continuous(rho, speed, cs, radius);
}

double getcd_bb(double rho, double speed, double cs, int& iregime, float rho_gas, double u_gas) {
  return coefficient_hybrid(
      rho, speed, cs, planetesimal.radplan(1),
      [&] { return drag_adiabatic_index(rho_gas, u_gas); }, iregime);
}

double getcd_lp(double rho, double speed, double cs, float rho_gas, double u_gas) {
  return coefficient_stopping(rho, speed, cs, planetesimal.radplan(1), planetesimal.rhoplan(1),
                              drag_adiabatic_index(rho_gas, u_gas));
}

}  // namespace nubis
