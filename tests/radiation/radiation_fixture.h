// Shared set-up of the radiation and thermochemistry tests.
#pragma once

#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/options.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/kernel.h"

namespace nubis::radtest {

using namespace nubis::blocks;

// Fresh zero-filled blocks for `capacity` particles, the units and kernel, dust of solar
// metallicity with the power-law opacities, one thread.
inline void fresh(long capacity) {
  omp_set_num_threads(1);
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  unit();
  static bool kernel_ready = false;
  if (!kernel_ready) {
    ktable();
    kernel_ready = true;
  }
  rbnd.metallicity = 1.0;
  rbnd.iopmodel = 0;
}

// Inside a death test: the screen goes to standard error, where the death test reads it.
inline void screen_to_stderr() {
  std::fflush(stdout);
  dup2(2, 1);
}

// A short table directory of the test's own (table paths are limited to 100 characters), named
// by SPH_HOME. A death test's child finds the parent's directory in the environment and reuses it.
class TableHome {
 public:
  TableHome() {
    if (const char* inherited = std::getenv("NUBIS_TEST_ISM_HOME")) {
      root_ = inherited;
    } else {
      char tmpl[] = "/tmp/nbismXXXXXX";
      if (!mkdtemp(tmpl)) std::abort();
      root_ = tmpl;
      owner_ = true;
      setenv("NUBIS_TEST_ISM_HOME", tmpl, 1);
    }
    std::filesystem::create_directories(root_ + "/tables");
    setenv("SPH_HOME", (root_ + "/").c_str(), 1);
  }
  ~TableHome() {
    if (owner_) {
      std::filesystem::remove_all(root_);
      unsetenv("NUBIS_TEST_ISM_HOME");
    }
  }
  std::string table(const std::string& name) const { return root_ + "/tables/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(table(name)) << text;
  }

 private:
  std::string root_;
  bool owner_ = false;
};

}  // namespace nubis::radtest
