// Physics tables read once at run start from the table directory: opacities, the dust table, the
// gas tables of the tabulated equation of state, the disc-gap table and the planetesimal heating
// table.
//
// The table directory is the environment variable SPH_HOME followed by "tables/". Every reader
// reads its file completely; a missing, short or malformed file stops every process with a
// message that names the file and what was wrong. No value is ever defaulted.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "common/storage.h"

namespace nubis {

// Opacity tables. optab(k, j): the low-temperature table, row 1 the log10 rho of the columns,
// column 1 the log10 T of the rows, the rest Rosseland means (cm^2/g). optabfg(i, j, s): slab s of
// the metallicity-dependent set, row 1 log10 R (R = rho/(T/1e6 K)^3), column 1 log10 T, the rest
// log10 opacities. opzlist(s): log10 of the metal mass fraction of slab s.
struct Optbl {
  std::array<double, 95 * 16> optab_{};
  std::array<double, 86 * 20 * 16> optabfg_{};
  FArray<double, 16> opzlist{};

  double& optab(int k, int j) { return optab_[idx(k - 1 + 95 * (j - 1))]; }
  double optab(int k, int j) const { return optab_[idx(k - 1 + 95 * (j - 1))]; }
  double& optabfg(int i, int j, int s) { return optabfg_[idx(i - 1 + 86 * (j - 1 + 20 * (s - 1)))]; }
  double optabfg(int i, int j, int s) const { return optabfg_[idx(i - 1 + 86 * (j - 1 + 20 * (s - 1)))]; }

 private:
  static std::size_t idx(int k) { return static_cast<std::size_t>(k); }
};

// The sixteen files of the metallicity-dependent opacity set (under "Fergusonetal2005/") and their
// metal mass fractions, in slab order.
struct OpacitySlab {
  const char* file;
  double z;
};
extern const std::array<OpacitySlab, 16> kOpacitySlabs;

struct Opvals {
  // 1 largest log10 R, 2 smallest, 3 step; 4 largest log10 T, 5 smallest, 6 step.
  FArray<double, 6> opgrid{};
  double opzlog = 0;  // log10 of the run's metal mass fraction, at most -1
  int iopz = 0;       // slab (1..15) just below the run's metallicity
};

// Dust absorption law: log10 of the three values of each of 150 wavelength points.
struct Optorus {
  std::array<double, 3 * 150> data{};
  double& optorustab(int k, int i) { return data[static_cast<std::size_t>(k - 1 + 3 * (i - 1))]; }
  double optorustab(int k, int i) const { return data[static_cast<std::size_t>(k - 1 + 3 * (i - 1))]; }
};

// Dust-evaporation table: row i at log10 rho = -14 + 0.014 (i - 1).
struct Dusttbl {
  std::array<double, 1001 * 5> data{};
  double& dusttbl(int i, int k) { return data[static_cast<std::size_t>(i - 1 + 1001 * (k - 1))]; }
  double dusttbl(int i, int k) const { return data[static_cast<std::size_t>(i - 1 + 1001 * (k - 1))]; }
};

// Disc-gap factor table.
struct Gaptbl {
  std::array<double, 7 * 9> data{};
  double& gaptbl(int k, int j) { return data[static_cast<std::size_t>(k - 1 + 7 * (j - 1))]; }
  double gaptbl(int k, int j) const { return data[static_cast<std::size_t>(k - 1 + 7 * (j - 1))]; }
};

// Planetesimal heating: the rate table (code units), its two grid values and two masses (code
// units), and the per-particle heating rate.
struct Vorlan {
  PArray2<double> heattbl{ext_fixed(100), ext_fixed(1000)};
  FArray<double, 2> heattblgrid{};
  FArray<double, 2> heattblmass{};
  PArray<double> heatpl{ext_idim()};
};

// Energy deposited by captured planetesimals, and the planet drag table with its grid.
struct Radtran3 {
  PArray<double> uimpact{ext_idim()};
  PArray<double> dragtbl{ext_fixed(2010000)};
  FArray<double, 9> draggrid{};
};

// The path prefix of the table files: SPH_HOME, a path separator when the value lacks one, and
// "tables/". Warns " WARNING: SPH_HOME not set." and uses "tables/" when the variable is unset or
// empty; refuses (stops every process) a value or a resulting path longer than 100 characters.
std::string table_directory();

// The opacity tables chosen by rbnd.iopmodel, then the dust table (radiative runs).
void read_opacity_tables(const std::string& dir);
// The three binary gas tables (tabulated equation of state).
void read_gas_tables(const std::string& dir);
// The disc-gap table.
void read_gap_table(const std::string& dir);
// The planetesimal heating table, converted to code units.
void read_planetesimal_heating_table(const std::string& dir);

// Writes the three gas tables in memory to `dir` in the layout the reader expects (the table
// generator uses it). Throws RecordError when a file cannot be written.
void write_gas_tables(const std::string& dir);

// The blocks' instances.
inline namespace blocks {
extern Optbl optbl;
extern Opvals opvals;
extern Optorus optorus;
extern Dusttbl dusttbl;
extern Gaptbl gaptbl;
extern Vorlan vorlan;
extern Radtran3 radtran3;
}  // namespace blocks

}  // namespace nubis
