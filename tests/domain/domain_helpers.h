// Shared helpers of the domain tests: small block capacities and failure paths run in a death
// test with the screen on a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/exit.h"
#include "common/process.h"
#include "common/storage.h"
#include "support/run_program.h"

namespace nubis::domaintest {

// Fresh, zero-filled blocks of a small capacity, one process.
inline void fresh_blocks(long capacity = 2048) {
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  mpiall.numproc = 1;
  mpiall.iproc = 0;
}

// Expects `fn` to stop the process with the failure status; returns what it printed on the screen.
template <class F>
std::string expect_failure(const std::string& name, F fn) {
  const std::string dir = test::fresh_dir(name);
  const std::string screen = dir + "/screen";
  EXPECT_EXIT(
      {
        if (!std::freopen(screen.c_str(), "w", stdout)) std::_Exit(3);
        fn();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kAbortCode), "");
  return test::read_file(screen);
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace nubis::domaintest
