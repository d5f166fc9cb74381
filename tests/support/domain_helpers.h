// Helpers shared by the tests of the domain decomposition, the restart, the dump tools and the run
// driver: small block capacities and failure paths run in a death test with the screen on a file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "common/storage.h"
#include "support/expect_failure.h"
#include "support/run_program.h"

namespace nubis::domaintest {

using namespace nubis::blocks;

// Fresh, zero-filled blocks of a small capacity, one process.
inline void fresh_blocks(long capacity = 2048) {
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  mpiall.numproc = 1;
  mpiall.iproc = 0;
}

// Expects `fn` to stop the process with the failure status; returns what it printed on the screen
// and then what it printed on its report channel.
template <class F>
std::string expect_failure(const std::string& name, F fn) {
  const test::Printed p = test::expect_failure_printed(name, fn);
  return p.screen + p.report;
}

using test::contains;

}  // namespace nubis::domaintest
