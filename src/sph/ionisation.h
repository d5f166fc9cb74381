// Thermal state of a hydrogen-helium gas in chemical equilibrium: dissociation of H2, ionisation
// of H and of He (once and twice) from Saha-type equations, the rotational and vibrational energy
// of the H2 molecules, and from these the specific internal energy, u/T and the mean molecular
// weight. All quantities in cgs: rho in g cm^-3, T in K, energies in erg g^-1.
#pragma once

namespace nubis {

// Equilibrium state of the gas at (rho, T).
struct GasState {
  double y = 0;   // fraction of hydrogen dissociated
  double x = 0;   // ionised fraction of atomic hydrogen
  double z1 = 0;  // fraction of helium at least singly ionised
  double z2 = 0;  // fraction of that which is doubly ionised
  double kd = 0;  // equilibrium constant of the dissociation
};

// rho, T, hydrogen and helium mass fractions X and Y (Z is not used) in; u, c = u/T, mu and
// q = 2 x y n_H + z1 (1 + z2) n_He (per cm^3) out. A failed equilibrium solve, or c <= 1, prints
// its diagnostics and stops every process.
void ionisation(double rho, double t, double xfrac, double yfrac, double zfrac, double& u, double& c,
                double& mu, double& q);

// The same for X = 0.7, Y = 0.28, without q.
void generateu(double rho, double t, double& u, double& c, double& mu);

// The same as generateu, also returning the equilibrium fractions.
void generateu_state(double rho, double t, double& u, double& c, double& mu, GasState& state);

// Specific energy (erg/g) of molecular hydrogen at temperature T: translation, rotation (from the
// partition function zrot) and vibration. It depends on T alone.
double h2_specific_energy(double t);

// generateu for a temperature whose molecular energy h2_specific_energy(t) is already known (a
// table builder computes it once per temperature row); the result is the same as generateu's.
void generateu_h2(double rho, double t, double uh2, double& u, double& c, double& mu);

// Rotational partition sums of H2 over even (para) and odd (ortho) J, J < 200, at temperature T
// for rotational temperature theta.
double ypara(double t, double theta);
double yortho(double t, double theta);
// Partition function of the 3:1 ortho:para mixture, the ortho energies counted from J = 1.
double zrot(double t, double theta);

}  // namespace nubis
