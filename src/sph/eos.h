// Equation of state: pressure and sound speed of one gas particle from its density and thermal
// variable, in the form chosen by the run's energy-equation letter (cgas.encal):
//   a, c  adiabatic            P = (gamma-1) u rho
//   i, t  isothermal           P = 2/3 u rho
//   p     polytropic           u := RK2 rho^(gamma-1), P = 2/3 u rho
//   m     tabulated            P = R rho T / mu, T and mu from the gas tables
//   r     radiative            as m; particles of object 2 isothermal at uzero_n2
//   v     piecewise polytrope  u := K(rho), isothermal below rhocrit1, three indices above
//   x     physical barotrope   u := K0 (1 + (rho/r_k)^(g_k-1)) in three density ranges
//   other letters              P = u rho^gamma when the thermal variable is the entropy,
//                              otherwise the run ends (the equation of state is not defined)
// The pressure is stored in single precision and the sound speed sqrt(g P/rho) is computed from
// that stored value. A non-positive u stops every process.
#pragma once

namespace nubis {

// The equation of state for particle `ipart` with thermal variable u (overwritten by the
// barotropic forms) and density rho; writes pr and vsound. Thread-safe for distinct particles.
void eospg_particle(int ipart, double& u, float rho, float& pr, float& vsound);

// The equation of state on the caller's arrays: vxyzu(4, ipart), rho(ipart), pr(ipart) and
// vsound(ipart). The radiation record and the dust array are handed through unused.
template <class V, class R, class P, class E, class D>
void eospg(int ipart, V& vxyzu, const R& rho, P& pr, P& vsound, E& /*ekcle*/, D& /*dust*/) {
  eospg_particle(ipart, vxyzu(4, ipart), rho(ipart), pr(ipart), vsound(ipart));
}

}  // namespace nubis
