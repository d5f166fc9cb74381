// Tabulated gas quantities of the tabulated equation of state: from density and specific
// internal energy to temperature (through cv = u/T) and inverse mean molecular weight, and from
// density and temperature back to the internal energy.
//
// The tables are read once at run start (control/physics_tables) and are read-only afterwards;
// every look-up here may run in any number of threads at once. Inside the tables u is in erg/g,
// rho in g/cm^3 and T in K, on fixed grids of 0.005 dex:
//   tgtab(j, i)  log10 T     rows j = 1..1799 at log10 u = (j + 1545) * 0.005   (7.73 .. 16.72)
//   mutab(j, i)  log10 1/mu  rows j = 1..1798 on the same axis
//   utab(j, i)   log10 u     rows j = 1..1801 at log10 T = (j - 1) * 0.005      (0 .. 9)
// and columns i at log10 rho = (i - 6001) * 0.005 (1..6601: -30 .. +3; mutab to 6600).
#pragma once

#include "common/storage.h"

namespace nubis {

inline constexpr long kTgRows = 1799, kTgCols = 6601;
inline constexpr long kMuRows = 1798, kMuCols = 6600;
inline constexpr long kURows = 1801, kUCols = 6601;

// Grid positions of the tables (1-based row and column numbers).
inline double gas_table_logrho(long i) { return static_cast<double>(i - 6001) * 0.005; }
inline double gas_table_logu(long j) { return static_cast<double>(j + 1545) * 0.005; }
inline double gas_table_logt(long j) { return static_cast<double>(j - 1) * 0.005; }

struct Tgtbl {
  PArray2<double> tgtab{ext_fixed(kTgRows), ext_fixed(kTgCols)};
};

struct Mutbl {
  PArray2<double> mutab{ext_fixed(kMuRows), ext_fixed(kMuCols)};
};

struct Utbl {
  PArray2<double> utab{ext_fixed(kURows), ext_fixed(kUCols)};
};

// Specific heat capacity cv (code units per kelvin, so that T = u/cv) of gas of density rho and
// specific internal energy u (code units).
double getcv(float rho, double u);

// Inverse mean molecular weight of gas of density rho and specific internal energy u.
double get1overmu(float rho, double u);

// Specific internal energy (code units) of gas of density rho at temperature t (K): a first guess
// from utab refined by a secant iteration on getcv.
double getu(float rho, double t);

// Gives every gas particle of this process the internal energy (and heat capacity, ekcle(3, i))
// of the disc temperature law T ~ r^tprof at its distance from the origin.
void uset();

// Builds columns i_first .. i_last of the three tables from the gas model of `generateu`
// (X = 0.7, Y = 0.28): utab directly, tgtab and mutab by inverting u(T) at each column's density
// for every energy row. OpenMP threads share the columns. Returns false, after a message naming
// the column, when u(T) is not increasing or a row's energy lies outside u(1 K) .. u(1e9 K).
bool generate_gas_table_columns(long i_first, long i_last);

// Diagnostic printers of failed look-ups; both stop every process.
[[noreturn]] void failed2(int iflag, double a, double b, int i1, int i2, int j1, int j2);
[[noreturn]] void failed3(int iflag, double a, double b, int i1, int i2, int j1, int j2);

// The blocks' instances.
inline namespace blocks {
extern Tgtbl tgtbl;
extern Mutbl mutbl;
extern Utbl utbl;
}  // namespace blocks

}  // namespace nubis
