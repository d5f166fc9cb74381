// Builds the three gas tables of the tabulated equation of state ("gasttbl_lowdens",
// "utbl_lowdens", "molmasstbl_lowdens", about 285 MB together) from the program's own model of a
// hydrogen-helium gas in chemical equilibrium, and writes them into a directory:
//
//   make_gas_tables DIR        (DIR is usually $SPH_HOME/tables)
//
// OMP_NUM_THREADS sets the number of threads.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "common/storage.h"
#include "control/physics_tables.h"
#include "sph/gas_tables.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n  writes gasttbl_lowdens, utbl_lowdens and molmasstbl_lowdens into DIR\n",
                 argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  if (dir.empty()) dir = ".";
  if (dir.back() != '/') dir += '/';
  try {
    std::filesystem::create_directories(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_gas_tables: cannot create %s: %s\n", dir.c_str(), e.what());
    return 1;
  }

  nubis::allocate_blocks();
  const auto t0 = std::chrono::steady_clock::now();
  if (!nubis::generate_gas_table_columns(1, nubis::kTgCols)) {
    std::fprintf(stderr, "make_gas_tables: the gas model could not be tabulated\n");
    return 1;
  }
  const auto t1 = std::chrono::steady_clock::now();
  try {
    nubis::write_gas_tables(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_gas_tables: %s\n", e.what());
    return 1;
  }
  const auto t2 = std::chrono::steady_clock::now();
  const double tcalc = std::chrono::duration<double>(t1 - t0).count();
  const double twrite = std::chrono::duration<double>(t2 - t1).count();
  std::printf("gas tables written to %s: %.1f s computing on %d threads, %.1f s writing\n", dir.c_str(), tcalc,
              omp_get_max_threads(), twrite);
  return 0;
}
