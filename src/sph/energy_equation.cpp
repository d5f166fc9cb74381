/*
 * Turns the pair sum left in dvxyzu(4, i) into the rate of the thermal variable, in place. The
 * options and unit factors are gathered once per pass, then read for each particle, and the
 * cooling law enters only for ipdv 3. Pressure, viscous heating and the pair sum must be complete
 * first, and a particle may be converted only once, because a second call would take the rate for
 * the sum.
 */
#include "sph/energy_equation.h"

#include <cmath>

#include "common/options.h"
#include "common/particles.h"
#include "control/units.h"
#include "radiation/cooling_curve.h"
#include "common/sph_state.h"

namespace nubis {

using namespace blocks;

EnergyParams energy_params(double t, const PArrayN<double, 5>& xyzmh) {
  EnergyParams p;
  p.gamma = cgas.gamma;
  p.ipdv = typef.ipdv;
  p.shock = typef.ishock != 0;
  p.expanding = typef.iexpan != 0;
  p.entropy = varet.statevar == "entropy";
  double a = 1, adot = 0, rate = 0;
  scaling(t, a, adot, rate);
  // Vanishes for gamma = 4/3; for gamma = 5/3 it is minus the expansion rate.
  p.eexp = (4.0 - 3.0 * p.gamma) * rate;
  p.tcoolnorm = tcooling.tcoolnorm;
  p.tcoolmh = tcooling.tcoolmh;
  p.udens = units.udens;
  p.uergg = units.uergg;
  // Divides a rate in cm^2/s^3, which is erg/g/s, by udist^2/utime^3.
  p.code_rate = units.utime * units.utime * units.utime / (units.udist * units.udist);
  p.orbital = cgas.encal == "c";
  // Without a sink the mass stays 0, so omega and the orbital cooling are 0 too.
  if (p.orbital && ptmass.nptmasstot > 0) p.central_mass = xyzmh(4, ptmass.listpm(1));
  p.coolrate = cgas.coolrate;
  return p;
}

double cooling_law(const EnergyParams& p, double u, float rho) {
  const double t = (2.0 / 3.0) * u / (3.49188e7 / p.uergg);
  const double lambda = cooling_function(t);
  // Heating and cooling balance where rho udens lambda equals tcoolmh; denser gas at the same
  // temperature gets a negative rate.
  return (p.tcoolnorm - static_cast<double>(rho) * p.udens * p.tcoolnorm * lambda / p.tcoolmh) *
         p.code_rate;
}

void energ(const EnergyParams& p, int i, int ntot, const PArrayN<double, 4>& vxyzu,
           PArrayN<double, 4>& dvxyzu, const PArrayN<double, 5>& xyzmh, const PArray<float>& rho) {
  const bool own = i <= ntot;  // the owner adds the one-particle terms of an imported copy
  const float rhoi = rho(i);
  const double pri = eosq.pr(i);
  const double heat = ener1.dqvisc(i);
  const double u = vxyzu(4, i);
  // Must be read before the last line overwrites the slot.
  const double s = dvxyzu(4, i);
  const double c = (p.ipdv == 3 && own) ? cooling_law(p, u, rhoi) : 0.0;

  double rate = c;
  if (p.entropy) {
    if (p.shock)
      rate = (p.gamma - 1.0) * u * heat * rhoi / (2.0 * pri) - pri * p.eexp * (own ? 1.0 : 0.0);
  } else if (p.ipdv == 2) {
    rate = 0.0;
    if (own) {
      // At rho = 0.0015 x is 7.5, which becomes 0 once u reaches 1.5; at rho = 0.006 x is -15,
      // which becomes 0 once u is down to 0.15.
      double x = 15.0 * (1.0 - rhoi / 0.003);
      if (u >= 1.5) x = std::fmin(x, 0.0);
      if (u <= 0.15) x = std::fmax(x, 0.0);
      rate = x;
    }
  } else if (p.ipdv == 1 || p.ipdv == 3) {
    const float rho2 = rhoi * rhoi;
    rate = pri * s / static_cast<double>(rho2) + c;
    if (p.expanding && own) rate -= u * p.eexp;
    if (p.shock) rate += 0.5 * heat;
    if (p.orbital && own) {
      const double r2 = xyzmh(1, i) * xyzmh(1, i) + xyzmh(2, i) * xyzmh(2, i) + xyzmh(3, i) * xyzmh(3, i);
      // r2 sqrt(r2) is r^3: a mass of 1 at r = 4 gives omega = sqrt(1/64) = 0.125, and with
      // coolrate = 10 a loss of 0.0125 u.
      const double omega = std::sqrt(p.central_mass / (r2 * std::sqrt(r2)));
      rate -= u * omega / p.coolrate;
    }
  } else {
    rate = 0.0;
  }
  dvxyzu(4, i) = rate;
}

}  // namespace nubis
