#include "sph/ionisation.h"

#include <algorithm>
#include <cmath>

#include "common/channels.h"
#include "common/exit.h"

namespace nubis {

namespace {

constexpr double kBoltz = 1.381e-16;                      // erg/K
constexpr double kTwoPiMeK = 7.90395117842963e-43;         // 2 pi m_e k
constexpr double kPlanck3 = 2.9090708237599997e-79;        // h^3
constexpr double kMassH = 1.6733e-24;                      // g
constexpr double kMassHe = 6.6965466e-24;                  // g
constexpr double kChiH = 2.17870364008608e-11;             // erg
constexpr double kChiHe1 = 3.938149743595999e-11;          // erg
constexpr double kChiHe2 = 8.718403435619199e-11;          // erg
constexpr double kGasR = 83145000.0;                       // erg/mol/K
constexpr double kThetaRot = 85.4;                         // K
constexpr double kThetaVib = 5987.0;                       // K
constexpr double kDissA = 2.11;
constexpr double kDissT = 52490.0;                         // K
constexpr double kEDiss = 2.143e12;                        // erg/g, full H2 dissociation
constexpr double kEIonH = 1.304e13;                        // erg/g, full H ionisation
constexpr double kEIonHe1 = 5.888e12;                      // erg/g, first He ionisation
constexpr double kEIonHe2 = 1.892e13;                      // erg/g, both He ionisations

// Degeneracy-weighted Boltzmann sum over J = j0, j0+2, ..., j0+198. The terms fall
// monotonically with J, so once one underflows to zero so do all later ones: stopping there
// gives the same sum bit for bit.
double rotsum(double t, double theta, int j0) {
  double sum = 0;
  for (int j = j0; j < j0 + 200; j += 2) {
    const double term = std::exp(-j * (j + 1) * theta / t);
    if (term == 0.0) break;
    sum += (2 * j + 1) * term;
  }
  return sum;
}

// Solves f^2/(1 - f) = K for the physical root. Returns false when neither root is.
bool solve_fraction(double k, double log_threshold, double& f, double& fminus, double& fplus) {
  if (std::log10(k) > log_threshold) {
    fplus = 1.0;
    fminus = -1.0;
  } else {
    const double root = std::sqrt(k * (k + 4.0));
    fplus = (root - k) / 2.0;
    fminus = -k / 2.0 - root / 2.0;
  }
  if (fminus < 0.0 && fplus >= 0.0) {
    f = fplus;
  } else if (fplus < 0.0 && fminus >= 0.0) {
    f = fminus;
  } else if (fplus == 0.0 && fminus == 0.0) {
    f = 0.0;
  } else {
    return false;
  }
  return true;
}

[[noreturn]] void fraction_failed(const char* what, double fminus, double fplus) {
  writel(kScreen, what, fminus, fplus);
  quit(1);
}

void equilibrium(double rho, double t, double xfrac, double yfrac, double uh2, double& u, double& c,
                 double& mu, double& q, GasState& s) {
  const double nh = rho * xfrac / kMassH;
  const double nhe = rho * yfrac / kMassHe;
  const double kt = kBoltz * t;
  const double a = kTwoPiMeK * t;
  const double thermal = a * std::sqrt(a);  // (2 pi m_e k T)^(3/2)
  double fm = 0, fp = 0;

  s.kd = (kDissA / (rho * xfrac)) * std::exp(-std::min(200.0, kDissT / t));
  if (!solve_fraction(s.kd, 10.0, s.y, fm, fp)) fraction_failed("SPECIFIC error in dissociation y", fm, fp);

  const double kh = thermal * std::exp(-std::min(200.0, kChiH / kt)) / (kPlanck3 * nh * s.y);
  if (!solve_fraction(kh, 8.0, s.x, fm, fp)) fraction_failed("SPECIFIC error in ionisation x", fm, fp);

  const double k1 = thermal * std::exp(-std::min(200.0, kChiHe1 / kt)) / (kPlanck3 * nhe);
  if (!solve_fraction(k1, 8.0, s.z1, fm, fp)) fraction_failed("SPECIFIC error in ionisation z1", fm, fp);

  s.z2 = 0.0;
  if (s.z1 != 0.0) {
    const double k2 = thermal * std::exp(-std::min(200.0, kChiHe2 / kt)) / (kPlanck3 * nhe * s.z1);
    if (!solve_fraction(k2, 8.0, s.z2, fm, fp)) {
      writel(kScreen, "SPECIFIC error in ionisation z2", fm, fp);
      writel(kScreen, rho, t, s.z1);
      quit(1);
    }
  }

  const double y = s.y, x = s.x, z1 = s.z1, z2 = s.z2;
  u = xfrac * (y * (kEIonH * x + kEDiss) + (1.0 - y) * uh2) +
      kGasR * t * (1.5 * xfrac * y * (1.0 + x) + 0.375 * yfrac * (1.0 + z1 + z1 * z2)) +
      yfrac * z1 * (kEIonHe1 * (1.0 - z2) + kEIonHe2 * z2);
  c = u / t;
  mu = 1.0 / (0.25 * (2.0 * xfrac * (1.0 + y + 2.0 * x * y) + yfrac * (1.0 + z1 + z1 * z2)));
  q = 2.0 * x * y * nh + z1 * (1.0 + z2) * nhe;

  if (c <= 1.0) {
    writel(kScreen, (1.0 - y) * xfrac * uh2);
    writel(kScreen, 1.5 * xfrac * y * (1.0 + x) + 31179375.0 * yfrac * (1.0 + z1 + z1 * z2));
    writel(kScreen, xfrac * y * (kEIonH * x + kEDiss) / t);
    writel(kScreen, yfrac * z1 * (kEIonHe1 * (1.0 - z2) + kEIonHe2 * z2) / t);
    // The diagnostic record of the failed state (T, c, x, y, z1, z2, K_d, c/R, mu u_H2/R).
    writef(kScreen, "(9(1PE12.5,1X))", t, c, x, y, z1, z2, s.kd, c / kGasR, mu * uh2 / kGasR);
    writel(kScreen, c);
    quit(1);
  }
}

}  // namespace

double h2_specific_energy(double t) {
  // Rotational energy per mole (in units of R) by a central difference of ln zrot.
  const double dt = 1e-5 * t;
  const double erot = t * t * (std::log(zrot(t + dt, kThetaRot)) - std::log(zrot(t - dt, kThetaRot))) / (2 * dt);
  const double evib = kThetaVib / (std::exp(std::min(500.0, kThetaVib / t)) - 1.0);
  return 41572500.0 * (1.5 * t + erot + evib);  // R/2 per gram of H2
}

double ypara(double t, double theta) { return rotsum(t, theta, 0); }
double yortho(double t, double theta) { return rotsum(t, theta, 1); }

double zrot(double t, double theta) {
  return std::pow(ypara(t, theta), 0.25) * std::pow(yortho(t, theta) * std::exp(2.0 * theta / t), 0.75);
}

void ionisation(double rho, double t, double xfrac, double yfrac, double /*zfrac*/, double& u, double& c,
                double& mu, double& q) {
  GasState s;
  equilibrium(rho, t, xfrac, yfrac, h2_specific_energy(t), u, c, mu, q, s);
}

void generateu_state(double rho, double t, double& u, double& c, double& mu, GasState& state) {
  double q = 0;
  equilibrium(rho, t, 0.7, 0.28, h2_specific_energy(t), u, c, mu, q, state);
}

void generateu_h2(double rho, double t, double uh2, double& u, double& c, double& mu) {
  GasState s;
  double q = 0;
  equilibrium(rho, t, 0.7, 0.28, uh2, u, c, mu, q, s);
}

void generateu(double rho, double t, double& u, double& c, double& mu) {
  GasState s;
  generateu_state(rho, t, u, c, mu, s);
}

}  // namespace nubis
