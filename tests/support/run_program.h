// Runs the nubis program (or another command) for tests that check its output and exit status.
#pragma once

#include <string>
#include <vector>

namespace nubis::test {

struct ProgramResult {
  int exit_code = -1;   // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `args` (argv[0] first) in directory `cwd` with `input` on standard input. Open MPI's
// permission to run as root is set in the environment.
ProgramResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& input = "");

// Runs `nubis` with the given words, under mpirun with `np` processes when np > 0.
ProgramResult run_nubis(const std::vector<std::string>& words, const std::string& cwd, int np = 0,
                        const std::string& input = "");

// A fresh empty directory below the test work area, in a folder of the running test's own
// (removed and recreated).
std::string fresh_dir(const std::string& name);

// Whole text of a file ("" when missing).
std::string read_file(const std::string& path);

}  // namespace nubis::test
