// Thermal balance of interstellar gas and dust, and the molecular-hydrogen rates.
//
// Gas is heated by cosmic rays and by photoelectrons from dust grains, cooled by atomic and
// molecular lines (line_cooling.h), and exchanges energy with the dust by collisions; the dust is
// heated by the attenuated interstellar field and by the local radiation field and cools by
// thermal emission. Everything is in cgs: n = rho udens / 3.984047619047619e-24 is the particle
// number density and 2n the hydrogen density; temperatures in K; every dust and chemistry rate
// carries the factor rbnd.metallicity (Z). A particle's field is read from extinc.heatingISR:
// (1) dust heating, (2) photoelectric field G, (4) H2 self-shielding; its molecular fraction from
// chem.h2frac (0 atomic .. 0.5 molecular).
//
// Every routine works on one particle and writes only that particle's entries, so it may run in
// the callers' OpenMP particle loops. The Planck-mean opacity comes from column.planckmeantbl.
#pragma once

#include "common/storage.h"

namespace nubis {

// Fourteen constants of the molecular-hydrogen energy term, zero at start; set by the evolution
// driver for the rate-table energy option and printed in the run report.
struct H2 {
  double h2rconst = 0;
  double h2par2 = 0;
  double h2dissrate = 0;
  double h2disthc = 0;
  double h2extinc = 0;
  double h2crrate = 0;
  double h2par7 = 0;
  double h2distphot = 0;
  double h2disthi = 0;
  double h2codiss = 0;
  FArray<double, 4> h2out{};
};
inline namespace blocks {
extern H2 h2;
}  // namespace blocks

// Number density (cm^-3) of gas of density rho (code units).
double number_density(double rho);

// Planck-mean dust opacity (cm^2 g^-1) at temperature t: the table entry int(10 t), taken as 1 at
// or below 0.1 K and as 19999 beyond 2000.1 K.
double planck_mean_opacity(double t);

// Dust temperature of particle i where heating by the interstellar field (H_ISR), by the
// radiation field of energy e per unit mass (radiation constant a, code units) and by collisions
// with gas at T_g = u / ekcle(3, i) balances thermal emission. Dense warm gas (n > 1e12 / Z and
// T_g >= 100 K) drags the dust to T_g; radiation and gas both above 1000 K give T_d = T_rad.
// Otherwise a fixed point on the radiative balance starts a limited Newton iteration on the full
// balance; when that fails the fixed point is returned after "ERROR - dust_temperature failed ".
// Outputs: kappa the Planck-mean opacity in code units, emission 4 sigma kappa_P T^4 and exchange
// C (T - T_g) (erg s^-1 g^-1), hisr the interstellar heating per gram. `unused` is not read.
double dust_temperature(int i, int unused, double a, double e, double u,
                        const PArrayCols<double, 5>& ekcle, double rho, double& kappa,
                        double& emission, double& hisr, double& exchange);

// Gas temperature of particle i at which cosmic-ray and photoelectric heating balance line
// cooling and the exchange with dust at td, by Newton iteration from td (cooling steps limited to
// 10 %). Outputs per unit volume (erg s^-1 cm^-3): photoelectric heating, line cooling, exchange
// (T_d - T) C, cosmic-ray heating, net heating and its temperature derivative. No convergence in
// 10000 iterations prints "ERROR - gas_temperature_equilibrium failed " and stops the run.
double gas_temperature_equilibrium(int i, double td, double rho, double& photoelectric,
                                   double& line, double& exchange, double& cosmic, double& net,
                                   double& dnet);

// Gas-dust collisional coupling 1.5e-32 n^2 sqrt(T) f(T) times `factor` (callers pass Z), with
// f(T) = 1 - 0.8 exp(-75/T) above 4 K, else 1.
double gas_dust_collisional_term(double n, double factor, double t);

// Photoelectric heating per unit volume of particle i at gas temperature t.
double photoelectric_heating(int i, double t, double n, double z);

// Cosmic-ray heating per unit volume, 1e-27 n.
double cosmic_ray_heating(double n);

// Electron density min(1, max(1e-4, 0.008/n)) n; `charging` is set to 0.55.
double electron_fraction(double n, double& charging);

// H2 formation rate on grains per unit volume of particle i (gas t, dust td).
double h2_formation(int i, double t, double td, double n);

// H2 destruction rate per unit volume of particle i by the shielded field, and by cosmic rays
// when `cosmic_rays` is true.
double h2_destruction(int i, double n, bool cosmic_rays);

// Critical density of the H2 cooling transition for particle i's mix of H2 and H at t.
double criticaln(int i, double t);

}  // namespace nubis
