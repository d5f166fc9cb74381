// Stops of the per-particle radiation and chemistry routines.
//
// These routines run inside the callers' OpenMP particle loops, where no MPI call may be made.
// A fatal failure prints its lines at once; outside a parallel region it then ends every process
// through quit, inside one it only marks the failure and the routine returns, and the caller's
// master thread ends the run after the region with `stop_if_radiation_failed`.
#pragma once

#include <string>

namespace nubis {

// Prints `line` on the screen and ends the run with `code` (see above).
void radiation_fatal(const std::string& line, int code);

// Ends every process when a per-particle routine failed inside the last parallel region. Call on
// the master thread, outside parallel regions, after every loop that calls these routines
// (column densities in the tree walk, temperatures, column schedule).
void stop_if_radiation_failed();

// True while a failure waits for `stop_if_radiation_failed` (tests).
bool radiation_failure_pending();

}  // namespace nubis
