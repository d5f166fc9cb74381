// The energy equation: the time derivative of each gas particle's thermal variable (specific
// internal energy u, or the entropy variable A when the run evolves entropy) from the force
// loop's pair sum S = sum_j m_j (v_i - v_j) . r-hat dW_i, the viscous and drag heating sum D,
// and the optional cooling laws and expanding-frame terms.
//
// Energy sources `ipdv`:
//   1  PdV work:                   du/dt = P S / rho^2 (+ D/2 with shock heating)
//   2  a prescribed rate that drives u towards the band 0.15 .. 1.5 by density:
//                                  du/dt = 15 (1 - rho/0.003), clipped to heat only below
//                                  u = 0.15 and to cool only above u = 1.5
//   3  PdV work and the cooling law: constant heating per unit mass against density times the
//      cooling function Lambda(T) of the interstellar gas
//   other values: du/dt = 0.
// In a homologously expanding frame the thermal energy also loses u (4 - 3 gamma) H per unit
// time, H the expansion rate; energy letter "c" cools on coolrate orbital times about the first
// sink. Copies of other processes' particles get only their pair terms: the owner adds the rest.
#pragma once

#include "common/storage.h"

namespace nubis {

// Constants of the energy equation for one pass, gathered once.
struct EnergyParams {
  double gamma = 0;
  int ipdv = 0;
  bool shock = false;      // ishock != 0: viscous heating enters
  bool expanding = false;  // iexpan != 0
  bool entropy = false;    // the thermal variable is the entropy variable
  double eexp = 0;         // (4 - 3 gamma) H, H the expansion rate at the pass time
  // Cooling law (ipdv 3): heating per unit mass, hydrogen mass and unit conversions.
  double tcoolnorm = 0, tcoolmh = 0, udens = 0, uergg = 0, code_rate = 0;
  // Orbital cooling (letter "c"): mass of the central sink and the cooling time in orbits.
  bool orbital = false;
  double central_mass = 0, coolrate = 0;
};

// The constants at time t. The orbital-cooling mass is that of the first sink listpm(1) in the
// position array xyzmh; the caller makes sure one exists when the letter is "c".
EnergyParams energy_params(double t, const PArrayN<double, 5>& xyzmh);

// The rate of the cooling law at internal energy u (code units) and density rho (code units):
// heating minus density times the cooling function, per unit mass, in code units.
double cooling_law(const EnergyParams& p, double u, float rho);

// Overwrites dvxyzu(4, i), which holds the pair sum S of gas particle i, with the time derivative
// of its thermal variable. i <= ntot is an own particle (or ghost); a larger i is a copy imported
// from another process. Reads pr(i) and dqvisc(i).
void energ(const EnergyParams& p, int i, int ntot, const PArrayN<double, 4>& vxyzu,
           PArrayN<double, 4>& dvxyzu, const PArrayN<double, 5>& xyzmh, const PArray<float>& rho);

}  // namespace nubis
