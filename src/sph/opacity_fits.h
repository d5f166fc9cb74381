// Stand-in opacity tables built from analytic fits, for runs without the published tables.
//
// The Rosseland-mean opacity is the piecewise power law of Bell & Lin (1994, ApJ 427, 987,
// table 3), kappa = kappa_i rho^a T^b in cgs units, with its eight regimes: ice grains, their
// evaporation, metal grains, their evaporation, molecules, H- absorption, bound-free and free-free
// absorption, electron scattering. The grain regimes form the dust opacity, the others the gas
// opacity, and the whole law is the larger of the two, which is the piecewise law wherever its
// regime boundaries are ordered and stays continuous where they cross (above ~10^-2 g/cm^3).
//
// Metallicity: the grain and molecular opacities are taken in proportion to the metal mass
// fraction Z relative to 0.02; H-, bound-free, free-free and electron scattering are not scaled.
//
// `write_opacity_tables` writes every opacity file the run-start table reader takes, in its layout,
// from these fits: they approximate the published tables of the same names, not reproduce them.
#pragma once

#include <string>

namespace nubis {

// Opacities in cm^2/g of gas of density rho (g/cm^3) and temperature t (K); zrel is the metal mass
// fraction relative to 0.02.
double bell_lin_dust(double rho, double t, double zrel = 1);
double bell_lin_gas(double rho, double t, double zrel = 1);
double bell_lin_opacity(double rho, double t, double zrel = 1);

// The evaporation band of the metal grains at density rho (solar metallicity): from where the
// grains start to evaporate (log T lower edge) to where their opacity has fallen to the gas
// opacity (upper edge, never below the lower), and the opacity there (cm^2/g).
struct DustBand {
  double logt_lo = 0, logt_hi = 0, kappa = 0;
};
DustBand bell_lin_dust_band(double rho);

// Grids of the stand-in tables (1-based rows as the reader stores them).
double standin_low_temperature_logt(int row);  // rows 2..95 of the low-temperature table
double standin_high_temperature_logt(int row);  // rows 2..86 of the metallicity-dependent tables
double standin_high_temperature_logr(int col);  // columns 2..20: log10 R, R = rho / (T / 10^6 K)^3

// Writes "opacitytbl_Pollacketal1985", "opacitytbl_Alexander1975_Model_KingIVa",
// "opacitytbl_DL1984_1mu_albedo.dat", "dusttbl2" and the sixteen "Fergusonetal2005/g7.*.tron"
// into directory `dir` (ending in a path separator), creating the directories. The tabulated dust
// absorption law takes, for both of its opacities, the power laws in wavelength of the power-law
// dust models. Throws std::runtime_error naming the file when one cannot be written.
void write_opacity_tables(const std::string& dir);

}  // namespace nubis
