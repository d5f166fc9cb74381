// Small particle sets for the tests of the time loop, its control files and reports: fresh
// zero-filled blocks of a small capacity on one process, and gas particles with power-of-two steps
// placed in their bins.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "radiation/sightlines.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "support/domain_helpers.h"
#include "support/run_program.h"

namespace nubis::test {

// The table directory of the source tree (sightlines).
inline void use_source_tables() { setenv("SPH_HOME", NUBIS_SOURCE_DIR "/", 1); }

inline void fresh_blocks(long capacity = 512) {
  use_source_tables();
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  part.npart = 0;
  ptmass.nptmass = 0;
  mpiall.numproc = 1;
  mpiall.iproc = 0;
  logun.iprint = 6;
  unit();
  timei.itmax = 1 << 30;
  timei.itfull = 1 << 29;
}

// Particle i (1 ..) of type `type` with a step of itfull / 2^halvings ticks, bin and schedule
// consistent with it.
inline void add_particle(int type, int halvings, double mass = 0.01) {
  const long i = ++part.npart;
  phase.iphase(i) = static_cast<std::int8_t>(type);
  part.xyzmh(4, i) = mass;
  part.xyzmh(5, i) = 0.1;
  const int s = timei.itfull >> halvings;
  timei.isteps(i) = s;
  timei.it1(i) = s / 2;
  timeextra.it2(i) = s;
  extinc2.icolumninterval(i) = s;
  extinc2.icolumnnext(i) = s;
  unique.iunique(i) = i;
  sort.iorder(i) = static_cast<int>(i);
  sort.isort(i) = static_cast<int>(i);
}

// Runs `fn` in a directory of its own and returns there.
template <class F>
void in_directory(const std::string& dir, F fn) {
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  fn();
  std::filesystem::current_path(here);
}

using domaintest::contains;
using domaintest::expect_failure;

}  // namespace nubis::test
