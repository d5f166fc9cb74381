// The cooling curve of a diffuse medium: a constant heating rate per hydrogen mass against a
// density-times-cooling-function loss, so that every density has one equilibrium temperature.
// `thermeq` tabulates the inverse cooling function once at run start; `coolcurve` relaxes a gas
// particle's energy towards the equilibrium of its density over its step. The energy equation's
// cooling law uses the same `cooling_function`.
#pragma once

#include "common/storage.h"

namespace nubis {

inline constexpr int kCoolRows = 35500;   // rows of the table
inline constexpr int kCoolFilled = 35100;  // rows filled: T from 10 K to about 32,352 K
inline constexpr int kCoolScanned = 35000; // rows searched for an equilibrium

struct Tcooling {
  // tcooltbl(k, 1) = 1 / Lambda(T_k), tcooltbl(k, 2) = T_k = 10^(1 + (k - 1)/1e4) K.
  double tcooltbl_[kCoolRows * 2] = {};
  double tcoolnorm = 0;  // heating rate per gram (erg s^-1 g^-1) normalising Lambda
  double tcoolmh = 0;    // mass per hydrogen atom (g)

  double& tcooltbl(int k, int c) { return tcooltbl_[(k - 1) + kCoolRows * (c - 1)]; }
  double tcooltbl(int k, int c) const { return tcooltbl_[(k - 1) + kCoolRows * (c - 1)]; }
};
inline namespace blocks {
extern Tcooling tcooling;
}  // namespace blocks

// The cooling function in units of the heating rate per hydrogen atom (cm^3):
// Lambda(T) = 1e7 exp(-118400 / (T + 1000)) + 0.014 sqrt(T) exp(-92 / T). It rises with T.
double cooling_function(double t);

// Fills `tcooling`.
void thermeq();

// Equilibrium temperature (K) of number density n (cm^-3), where n Lambda(T) = 1, interpolated in
// the table and held at the table's ends (10 K for denser gas, the temperature of row 35000 for
// thinner gas).
double cooling_equilibrium_temperature(double n);

// Replaces u (code units) by its relaxation over dt towards the equilibrium energy of density rho
// (code units), exponentially on the cooling time at the particle's own temperature. u of 0 or
// less jumps to the equilibrium.
void coolcurve(double& u, float rho, double dt);

}  // namespace nubis
