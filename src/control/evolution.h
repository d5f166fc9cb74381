// The "evolution" command: a run restarted from a dump and integrated in time, full step by full
// step, with the stop tests and the dump cadence after each one.
#pragma once

namespace nubis {

// Stop request: 1 when the run is to end after the current full step.
struct Stop {
  int istop = 0;
};
inline namespace blocks {
extern Stop stop;
}  // namespace blocks

// Reads the parameter file, prepares the run from its start dump, prints the parameter report and
// runs at most 1,000,000 full steps. The run normally ends inside `save`.
void evol();

// After every full step: the stop tests (wall time, end time, accretion limit, stop request),
// the dump cadence and the dump-cycle reports; ends the run when a stop is due.
void save();

}  // namespace nubis
