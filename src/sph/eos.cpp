/*
 * Finds the pressure and sound speed of one gas particle by the first letter of the
 * energy-equation option. Each branch that returns normally leaves a pressure and the index that
 * multiplies P/rho in the squared sound speed, and a common tail stores both results. The
 * barotropic branches also overwrite the caller's u, so there the thermal variable follows the
 * density instead of being evolved.
 */
#include "sph/eos.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/error_catalogue.h"
#include "control/units.h"
#include "sph/gas_tables.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kGasConstant = 8.314e7;  // erg/mol/K

// The particle belongs to object 2 when its identifier lies in n1+1 .. n1+n2.
bool in_object2(int ipart) {
  // Identifiers stay in dump order, so the slot goes through iorder first. With n1 = 100 and n2 =
  // 50, identifiers 101 to 150 belong to object 2.
  const std::int64_t id = unique.iunique(sort.iorder(ipart));
  const std::int64_t n1 = bodys.n1, n2 = bodys.n2;
  return id > n1 && id <= n1 + n2;
}

// Reference constant of the barotropic forms.
double k0_of(int ipart, double gamma) {
  // For object 2 the constant is its fixed thermal energy itself; the other particles get the
  // polytrope evaluated at rhozero.
  if (in_object2(ipart)) return polyk2.uzero_n2;
  return polyk2.RK2 * std::pow(polyk2.rhozero, gamma - 1.0);
}

// Pressure of the tabulated gas in code units.
double tabulated_pressure(float rho4, double rho, double u) {
  const double cv = getcv(rho4, u);
  const double t = u / cv;
  const double invmu = get1overmu(rho4, u);
  // R T / mu is in erg/g and uergg converts it; rho is already in code units.
  return kGasConstant * rho * t * invmu / units.uergg;
}

}  // namespace

void eospg_particle(int ipart, double& u, float rho4, float& pr, float& vsound) {
  // Tested before the switch, so even the forms that replace u need a positive value on entry.
  if (u <= 0) {
    writel(kScreen, "ERROR - vxyzu(4,ipart).LE.0 ", u, ipart);
    quit(1);
  }
  const double rho = rho4;
  const double gamma = cgas.gamma;
  const char letter = cgas.encal[0];
  double p = 0;  // pressure
  double g = 0;  // index of the sound speed
  switch (letter) {
    case 'v': {
      const double g1 = vargam.gamvar[0], g2 = vargam.gamvar[1], g3 = vargam.gamvar[2];
      const double r1 = polyk2.rhocrit1, r2 = polyk2.rhocrit2, r3 = polyk2.rhocrit3;
      const double k0 = k0_of(ipart, gamma);
      // Each constant makes u continuous at its lower boundary. With k0 = 2, r1 = 4 and g1 = 1.5,
      // k1 is 2/2 = 1, so u is 2 at rho = 4 and 3 at rho = 9; with r2 = 16 and g2 = 2, k2 is 4/16
      // = 0.25 and both sides give u = 4 there.
      const double k1 = k0 / std::pow(r1, g1 - 1.0);
      const double k2 = k1 * std::pow(r2, g1 - 1.0) / std::pow(r2, g2 - 1.0);
      const double k3 = k2 * std::pow(r3, g2 - 1.0) / std::pow(r3, g3 - 1.0);
      if (rho < r1) {
        u = k0;
        g = 1.0;
      } else if (rho < r2) {
        u = k1 * std::pow(rho, g1 - 1.0);
        g = g1;
      } else if (rho < r3) {
        u = k2 * std::pow(rho, g2 - 1.0);
        g = g2;
      } else {
        u = k3 * std::pow(rho, g3 - 1.0);
        g = g3;
      }
      p = 2.0 / 3.0 * u * rho;
      break;
    }
    case 'x': {
      const auto& gp = physeos.gamphys;
      // Entries 0 to 2 scale the density in the three power laws; entries 3 and 4 are the
      // boundaries between the ranges.
      const auto& rp = physeos.rhophys;
      const double k0 = k0_of(ipart, gamma);
      if (rho < rp[3]) {
        u = k0 * (1.0 + std::pow(rho / rp[0], gp[0] - 1.0));
        g = gp[0];
      } else if (rho < rp[4]) {
        u = k0 * (1.0 + std::pow(rho / rp[1], gp[1] - 1.0));
        g = gp[1];
      } else {
        u = k0 * (1.0 + std::pow(rho / rp[2], gp[2] - 1.0));
        g = gp[2];
      }
      p = 2.0 / 3.0 * u * rho;
      break;
    }
    case 'i':
    case 't':
      // u = 1.5 gives P = rho and, with index 1, a sound speed of 1.
      p = 2.0 / 3.0 * u * rho;
      g = 1.0;
      break;
    case 'a':
    case 'c':
      p = (gamma - 1.0) * u * rho;
      g = gamma;
      break;
    case 'r':
      if (in_object2(ipart)) {
        u = polyk2.uzero_n2;
        p = 2.0 / 3.0 * u * rho;
        g = 1.0;
      } else {
        p = tabulated_pressure(rho4, rho, u);
        g = gamma;
      }
      break;
    case 'm':
      p = tabulated_pressure(rho4, rho, u);
      g = gamma;
      break;
    case 'p':
      u = polyk2.RK2 * std::pow(rho, gamma - 1.0);
      p = 2.0 / 3.0 * u * rho;
      g = gamma;
      break;
    default:
      if (varet.statevar == "entropy") {
        p = u * std::pow(rho, gamma);
        g = gamma;
      } else {
        writef(logun.iprint, "('encal = ',A1)", cgas.encal);
        error("eospg  ", 1);
        return;  // not reached: the catalogue ends the run
      }
  }
  // The sound speed is taken from the rounded pressure, so the two stored values agree with each
  // other. rho must be positive, as it divides here.
  pr = static_cast<float>(p);
  vsound = static_cast<float>(std::sqrt(g * static_cast<double>(pr) / rho));
}

}  // namespace nubis
