// Helpers shared by the SPH-core tests.
#pragma once

#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "common/options.h"
#include "common/particles.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/physics_tables.h"
#include "control/units.h"
#include "sph/gas_tables.h"
#include "tree/ghost.h"

namespace nubis::test {

using namespace nubis::blocks;

// Inside a death test: sends the screen (standard output) to standard error, where the death
// test reads the messages of the dying process.
inline void screen_to_stderr() {
  std::fflush(stdout);
  dup2(2, 1);
}

// Fresh zero-filled data blocks sized for a handful of particles, and the run's units.
inline void small_blocks() {
  release_blocks();
  set_particle_capacity(8);
  allocate_blocks();
  unit();
}

// A fresh run of the step driver on one thread, in small blocks: an isothermal gas, no
// boundaries, ghosts, sinks or sink records, full step 1 from time 0.
inline void fresh_step_run() {
  omp_set_num_threads(1);
  small_blocks();
  typef = Typef{};
  cgas.encal = "i";
  cgas.gamma = 1.0;
  useles = Useles{};
  gtime.gt = 0;
  stepopt.dtmax = 1.0;
  ptmass.nptmass = ptmass.nptmasstot = ptmass.nptmasslocal = 0;
  ptdump.nptdump = 0;
  ghost.nghost = 0;
}

// Fills density columns i0 .. i1 of the gas tables with an ideal gas of constant heat capacity
// cv (erg/g/K) and inverse mean molecular weight invmu: log T = log u - log cv and its inverse.
inline void fill_ideal_gas_tables(long i0, long i1, double cv, double invmu) {
  const double lcv = std::log10(cv);
  for (long i = i0; i <= i1; ++i) {
    for (long j = 1; j <= kTgRows; ++j) tgtbl.tgtab(j, i) = gas_table_logu(j) - lcv;
    if (i <= kMuCols)
      for (long j = 1; j <= kMuRows; ++j) mutbl.mutab(j, i) = std::log10(invmu);
    for (long j = 1; j <= kURows; ++j) utbl.utab(j, i) = gas_table_logt(j) + lcv;
  }
}

// A low-temperature opacity table of `kappa` cm^2/g at every temperature and density (rows 10 K
// apart from 10 K, row 2 at 3.2 K).
inline void fill_constant_opacity_table(double kappa) {
  for (int k = 2; k <= 16; ++k) optbl.optab(1, k) = k - 16.0;
  for (int r = 2; r <= 95; ++r) {
    optbl.optab(r, 1) = r <= 2 ? 0.5 : std::log10(10.0 * (r - 2));
    for (int k = 2; k <= 16; ++k) optbl.optab(r, k) = kappa;
  }
}

}  // namespace nubis::test
