// Working directories of the GoogleTest programs run under mpirun.
#pragma once

#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <string>

#include "common/process.h"
#include "support/run_program.h"

namespace nubis::test {

// A fresh directory below the running test's folder (see fresh_dir), made by process 0 and made
// the working directory of every process; returns its path.
inline std::string enter_fresh_dir(const std::string& name) {
  std::string dir;
  if (blocks::mpiall.iproc == 0) dir = fresh_dir(name);
  int length = static_cast<int>(dir.size());
  MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
  dir.resize(static_cast<std::size_t>(length));
  MPI_Bcast(dir.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
  EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  return dir;
}

}  // namespace nubis::test
