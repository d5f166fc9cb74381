// Code units (G = 1) and the constants of the density-dependent equations of state.
#pragma once

#include <array>

namespace nubis {

// Code units in cgs. The values are constants of the program, stored as written (they reach the
// dump headers byte for byte), not recomputed per run.
struct Units {
  double umass = 0;   // g (one solar mass)
  double udist = 0;   // cm (0.1 pc)
  double udens = 0;   // g cm^-3
  double utime = 0;   // s
  double uergg = 0;   // erg g^-1
  double uergcc = 0;  // erg cm^-3
  double umagfd = 0;  // gauss
};

// Adiabatic indices of the variable-gamma equation of state above the three critical densities.
struct Vargam {
  std::array<double, 3> gamvar{};
};

// Piecewise physical equation of state: indices of the three density ranges and the reference
// and transition densities (code units).
struct Physeos {
  std::array<double, 3> gamphys{};
  std::array<double, 6> rhophys{};
};

// Polytropic constants: reference density, polytropic constant, the three critical densities of
// the variable-gamma equation of state and the specific energy of object 2's particles.
struct Polyk2 {
  double rhozero = 0;
  double RK2 = 0;
  double rhocrit1 = 0;
  double rhocrit2 = 0;
  double rhocrit3 = 0;
  double uzero_n2 = 0;
};

// Gravitational constant in cgs that defines the time unit.
inline constexpr double kGravityCgs = 6.672041e-8;

// Fills the unit and equation-of-state constants. Cannot fail.
void unit();

// Scale factor of the expanding frame at time t: a = 1 + t*vexpan, adot = vexpan, rate = vexpan/a.
void scaling(double t, double& a, double& adot, double& rate);

// The blocks' instances.
inline namespace blocks {
extern Units units;
extern Vargam vargam;
extern Physeos physeos;
extern Polyk2 polyk2;
}  // namespace blocks

}  // namespace nubis
