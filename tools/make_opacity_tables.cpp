// Writes stand-in opacity tables, for radiative runs without the published ones, into a directory:
//
//   make_opacity_tables DIR        (DIR is usually $SPH_HOME/tables)
//
// The tables carry the analytic Rosseland-mean opacity law of Bell & Lin (1994, ApJ 427, 987,
// table 3: ice grains, their evaporation, metal grains, their evaporation, molecules, H-,
// bound-free and free-free absorption, electron scattering), in the file names and layouts of the
// published tables that the program reads: the low-temperature table
// "opacitytbl_Pollacketal1985", its gas part "opacitytbl_Alexander1975_Model_KingIVa", the dust
// evaporation band "dusttbl2", the sixteen metallicity-dependent tables "Fergusonetal2005/g7.*.tron"
// (grains and molecules in proportion to the metal mass fraction) and the dust absorption law
// "opacitytbl_DL1984_1mu_albedo.dat" (the program's own power laws in wavelength). They
// approximate the published tables; they do not reproduce them.
#include <cstdio>
#include <exception>
#include <string>

#include "sph/opacity_fits.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n  writes the stand-in opacity tables into DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  if (dir.empty()) dir = ".";
  if (dir.back() != '/') dir += '/';
  try {
    nubis::write_opacity_tables(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_opacity_tables: %s\n", e.what());
    return 1;
  }
  std::printf("stand-in opacity tables written to %s\n", dir.c_str());
  return 0;
}
