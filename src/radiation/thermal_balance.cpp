/*
 * Solves for the temperatures at which interstellar gas and dust gain and lose energy at equal
 * rates, and gives the rates at which molecular hydrogen forms and breaks up. Gas and dust are
 * solved separately, each by a damped Newton iteration that holds the other's temperature fixed,
 * with small rate functions supplying the gas terms. Shielded fields, hydrogen fractions,
 * metallicity and the opacity table are read from shared blocks, so these must be filled before a
 * call; the energy terms go back through reference arguments. A failed gas solve goes to
 * radiation_fatal, whereas a failed dust solve prints a message and falls back on an estimate.
 */
#include "radiation/thermal_balance.h"

#include "common/storage.h"

#include <algorithm>
#include <cmath>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "control/units.h"
#include "radiation/isr_tables.h"
#include "radiation/line_cooling.h"
#include "radiation/stop.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
H2 h2;
}  // namespace blocks

namespace {
// The value itself carries nothing; initialising it is what runs register_blocks for h2 at program
// start.
const bool blocks_registered = register_blocks(blocks::h2);
}  // namespace

namespace {

constexpr double kMassPerH = 3.984047619047619e-24;  // g per particle
constexpr double kFourPi = 12.566370614356;
constexpr double kFourSigma = 0.000226780958904;
constexpr double kSixteenSigma = 0.000907123835616;

// Table index of the Planck-mean opacity at t.
inline int planck_index(double t) {
  const double t10 = 10.0 * t;
  // The negated test also catches a NaN temperature, which would otherwise reach the integer cast.
  // Entries are 0.1 K apart, so 10 K reads entry 100.
  if (!(t10 >= 2.0)) return 1;
  if (t10 >= 20001.0) return 19999;
  return static_cast<int>(t10);
}

// Its slope per kelvin, from the entry above (the last filled entry is 20000).
inline double planck_mean_slope(double t) {
  // The cap keeps k + 1 inside the table. The factor 10 turns a difference over 0.1 K into one per
  // kelvin.
  const int k = std::min(planck_index(t), kPlanckMeanPoints - 1);
  return (column.planckmeantbl(k + 1) - column.planckmeantbl(k)) * 10.0;
}

// Shape of the gas-dust coupling with temperature.
inline double coupling_shape(double t) { return t > 4.0 ? 1.0 - 0.8 * std::exp(-75.0 / t) : 1.0; }

}  // namespace

double number_density(double rho) { return rho * units.udens / kMassPerH; }

double planck_mean_opacity(double t) { return column.planckmeantbl(planck_index(t)); }

double gas_dust_collisional_term(double n, double factor, double t) {
  return 1.5e-32 * n * n * std::sqrt(t) * coupling_shape(t) * factor;
}

double cosmic_ray_heating(double n) { return 1e-27 * n; }

double electron_fraction(double n, double& charging) {
  charging = 0.55;
  // The limits act on the fraction before it is multiplied by n, so between n = 0.008 and n = 80
  // the result stays at 0.008; above that the floor makes it grow as 1e-4 n.
  return std::min(1.0, std::max(1e-4, 0.008 / n)) * n;
}

double photoelectric_heating(int i, double t, double n, double z) {
  const double g = static_cast<double>(extinc.heatingISR(2, i));
  const double nh = 2.0 * n;
  const double xe = std::min(1.0, std::max(1e-4, 0.008 / nh));
  const double x = std::sqrt(t) * g / (xe * nh) / 0.55;
  const double eps = 0.049 / (1.0 + 0.004 * std::pow(x, 0.73)) +
                     0.037 * std::pow(t / 1e4, 0.7) / (1.0 + 2e-4 * x);
  return 1.3e-24 * eps * g * nh * z;
}

double h2_formation(int i, double t, double td, double n) {
  // Warm grains hold hydrogen less well: the factor is practically 1 at 20 K, so the branch joins
  // smoothly, and falls to about 0.04 at 100 K.
  const double fa = td > 20.0 ? 1.0 / (1.0 + 1e4 * std::exp(-600.0 / td)) : 1.0;
  // Atomic hydrogen only: h2frac = 0.5 leaves none, and the rate, which goes with its square,
  // drops to zero.
  const double nhi = 2.0 * n * (1.0 - 2.0 * static_cast<double>(chem.h2frac(i)));
  return 3e-18 * std::sqrt(t) * fa /
         (1.0 + 0.04 * std::sqrt(t + td) + 0.002 * t + 8e-6 * t * t) * nhi * nhi *
         rbnd.metallicity;
}

double h2_destruction(int i, double n, bool cosmic_rays) {
  const double rate = 5.6e-11 * static_cast<double>(extinc.heatingISR(4, i)) + (cosmic_rays ? 1.2e-17 : 0.0);
  return 2.0 * n * rate * static_cast<double>(chem.h2frac(i));
}

double criticaln(int i, double t) {
  const double x = t / 1e4;
  const double ncr_h2 = std::pow(10.0, 4.845 - 1.3 * x + 1.62 * x * x);
  const double ncr_h = std::pow(10.0, 3.0 - 0.461 * x - 0.327 * x * x);
  const double f = static_cast<double>(chem.h2frac(i));
  // The two critical densities are combined as reciprocals, weighted by the share of hydrogen in
  // each form: h2frac = 0.5 gives ncr_h2 alone and h2frac = 0 gives ncr_h alone.
  return 1.0 / (2.0 * f / ncr_h2 + (1.0 - 2.0 * f) / ncr_h);
}

double dust_temperature(int i, int /*unused*/, double a, double e, double u,
                        const PArrayCols<double, 5>& ekcle, double rho, double& kappa,
                        double& emission, double& hisr, double& exchange) {
  const double z = rbnd.metallicity;
  const double n = number_density(rho);
  const double to_code = units.umass / (units.udist * units.udist);
  hisr = kFourPi * static_cast<double>(extinc.heatingISR(1, i)) / kMassPerH;
  const double tg = u / ekcle(3, i);

  // Dense warm gas: the dust follows the gas.
  if (n > 1e12 / z && tg >= 100.0) {
    const double kp = planck_mean_opacity(tg);
    kappa = kp * to_code;
    emission = kFourSigma * kp * tg * tg * tg * tg;
    exchange = 0.0;
    return tg;
  }

  // Same coupling as gas_dust_collisional_term, but divided by the cgs density, because the dust
  // balance is kept per gram while the gas balance is per unit volume.
  const double c = 1.5e-32 * n * n * std::sqrt(tg) * z * coupling_shape(tg) / (rho * units.udens);
  const double b = e * rho / a;  // fourth power of the radiation temperature
  if (b < 0.0) {
    put_line(kScreen, "ERROR - radiation temp. in dust_temperature");
    put_line(kScreen, free_line(" is < 0 ", b, i, tg));
  } else {
    const double trad = std::pow(b, 0.25);
    if (trad > 1000.0 && tg > 1000.0) {
      const double kp = planck_mean_opacity(trad);
      kappa = kp * to_code;
      emission = kFourSigma * kp * trad * trad * trad * trad;
      exchange = 0.0;
      return trad;
    }
  }

  // Radiative balance alone (no gas): T^4 = H_ISR / (4 sigma kappa_P(T)) + B.
  auto radiative_balance = [&](double& kp) {
    double t = std::min(tg, 1000.0);
    for (int it = 1; it <= 100; ++it) {
      // kp belongs to the temperature before the update, and callers get it through the reference.
      // The loop also ends after 100 rounds without settling, returning the last value.
      kp = planck_mean_opacity(t);
      const double tn = std::pow(hisr / (kFourSigma * kp) + b, 0.25);
      const bool settled = std::fabs(tn - t) < 0.01;
      t = tn;
      if (settled) break;
    }
    return t;
  };
  double kp = 0.0;
  const double tfp = radiative_balance(kp);

  // Newton iteration on the full balance F(T) = H - C (T - T_g) + 4 sigma kappa_P(T) (B - T^4),
  // each step at most 10 % of T.
  double t = std::min(tfp, 1000.0);
  double tn = t, f = 0.0, fp = 0.0, resid = 0.0, scale = 0.0;
  for (int it = 1; it <= 1000; ++it) {
    kp = planck_mean_opacity(t);
    const double t4 = t * t * t * t;
    f = hisr - c * (t - tg) + kFourSigma * kp * (b - t4);
    fp = kFourSigma * planck_mean_slope(t) * (b - t4) - c - kSixteenSigma * t * t * t * kp;
    double d = f / fp;
    bool limited = false;
    // Holding the step to a tenth of T keeps the next temperature positive: from 100 K it lands
    // between 90 and 110 K.
    if (d > 0.1 * t) {
      d = 0.1 * t;
      limited = true;
    } else if (d < -0.1 * t) {
      d = -0.1 * t;
      limited = true;
    }
    tn = t - d;
    const double tn4 = tn * tn * tn * tn;
    // After a cut step the residual is the part of F that the step could remove, |0.1 T F'|,
    // instead of the whole of F.
    resid = limited ? std::fabs(0.1 * t * fp) : std::fabs(f);
    scale = std::fabs(kFourSigma * kp * (b - tn4)) + std::fabs(hisr) + std::fabs(c * (tn - tg));
    emission = kFourSigma * kp * t4;
    exchange = c * (t - tg);
    if (std::fabs(tn - t) < 0.05 && resid < 0.05 * scale) {
      kappa = kp * to_code;
      return tn;
    }
    t = tn;
  }
  put_line(kScreen, free_line("ERROR - dust_temperature failed ", t, tn, f, fp, resid, scale,
                              hisr, c, b, tg, n, i));
  const double tfail = radiative_balance(kp);
  kappa = kp * to_code;
  return tfail;
}

double gas_temperature_equilibrium(int i, double td, double rho, double& photoelectric,
                                   double& line, double& exchange, double& cosmic, double& net,
                                   double& dnet) {
  const double z = rbnd.metallicity;
  const double n = number_density(rho);
  cosmic = cosmic_ray_heating(n);
  double t = td, tn = td, tprev = td, largest = 0.0;
  for (int it = 1; it <= 10000; ++it) {
    // Rates one kelvin up first, so that the abundances the line cooling stores belong to t.
    const double line1 = cooling_line_rate(i, t + 1.0, n, z);
    const double pe1 = photoelectric_heating(i, t + 1.0, n, z);
    line = cooling_line_rate(i, t, n, z);
    photoelectric = photoelectric_heating(i, t, n, z);
    const double c = t > 1500.0 ? 0.0 : gas_dust_collisional_term(n, z, t);
    net = cosmic - line + photoelectric + (td - t) * c;
    // The coupling goes as sqrt(T), so (td - T) C has the slope 0.5 C td / T - 1.5 C, leaving out
    // the slow change of coupling_shape. Line and photoelectric slopes are differences over one
    // kelvin. Dividing by t means td must be above zero, since the iteration starts there.
    dnet = 0.5 * c * td / t - 1.5 * c - (line1 - line) + (pe1 - photoelectric);
    // Cooling steps are limited to 10 % of T; heating steps are not.
    const double d = net / (dnet * t) > 0.1 ? 0.1 * t : net / dnet;
    tn = t - d;
    largest = std::max({std::fabs(photoelectric), std::fabs(line), std::fabs(cosmic),
                                     std::fabs((td - tn) * c)});
    const double change = std::fabs(tn - t);
    // Both the leftover heating and the step must be small. Above 100 K a relative step of 0.001
    // is enough, so at 1000 K a change just under 1 K passes.
    if (std::fabs(net) < 0.001 * largest &&
        (change < 0.01 || (tn > 100.0 && change / std::max(tn, t) < 0.001))) {
      exchange = (td - tn) * c;
      return tn;
    }
    exchange = (td - t) * c;
    tprev = t;
    t = tn;
  }
  // Inside a parallel region this call returns, and the last iterate is handed back although it is
  // no solution; the run ends only when the master thread calls stop_if_radiation_failed.
  radiation_fatal(free_line("ERROR - gas_temperature_equilibrium failed ", i, tprev, t,
                            net / largest, (t - tprev) / t, photoelectric, line, exchange, cosmic),
                  1);
  return t;
}

}  // namespace nubis
