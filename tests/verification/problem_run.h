// A verification problem run as a user runs it: the answer file and option file of the problem
// (kept beside this file) copied into a fresh directory, "nubis initial" and then
// "nubis evolution" on the chosen processes and threads, and the run's dumps read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nubis::verify {

// The gas of one dump, over all its blocks, in dump order.
struct Snapshot {
  double time = 0, gamma = 0;
  double tkin = 0, tgrav = 0, tterm = 0;  // kinetic, gravitational and thermal energy
  std::vector<double> x, y, z, m, h, vx, vy, vz, u;
  std::vector<double> rho;  // stored in single precision
  std::vector<std::int64_t> id;
  std::size_t size() const { return x.size(); }
};

Snapshot read_snapshot(const std::string& path);

// Largest differences of a run's end state from a reference state, particles matched by
// identifier, each on its own scale. A particle missing from the reference is a test failure.
struct Differences {
  double position = 0;  // |dr| / largest radius from the origin in the reference
  double velocity = 0;  // |dv| / largest speed in the reference
  double energy = 0;    // |du| / u
  double h = 0;         // |dh| / h
};

Differences differences(const Snapshot& ref, const Snapshot& end);

struct ProblemRun {
  std::string dir;                 // where the run lives
  std::vector<std::string> dumps;  // every dump, the set-up's first, in order
  std::string report;              // the evolution's report file
};

// Sets up problem `name` and evolves it to the stop time of its option file with `np` MPI
// processes (0: no mpirun) of `threads` OpenMP threads each. `tag` names the run directory.
// Failures of either command are reported as test failures.
ProblemRun run_problem(const std::string& name, const std::string& tag, int np, int threads);

}  // namespace nubis::verify
