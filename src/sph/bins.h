// Time-step bins of the integer clock, the active list of a substep, and the overrides of the new
// steps (sinks and particles near a planet).
//
// A particle of bin b has a step of 2^b ticks (b = 1 .. 29; one full step is 2^29 ticks) and is
// listed once in column b of listbins. Between substeps, for every live particle i of bin b:
//   isteps(i) = 2^b,  it2(i) = it0(i) + isteps(i) = it2bin(b) > the last substep time.
// Removed particles (iphase -1) may stay listed until their bin is next rebuilt; readers skip them.
// Everything here runs on the calling thread of one process, without communication.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nubis {

// A failed consistency check of the clock: the lines it prints, in order, each on the screen or
// on the process's report channel. The caller stops the run with them (`stop_on_clock_fault`).
struct ClockFault {
  struct Line {
    bool screen;  // true: standard output; false: the report channel
    std::string text;
  };
  std::vector<Line> lines;

  // The first line, the one that names the failed condition.
  const std::string& message() const { return lines.front().text; }
};

// Prints the lines of the fault and ends every process with a failure status.
[[noreturn]] void stop_on_clock_fault(const ClockFault& fault);

// The bin of a step of s ticks (a power of two): log2 s, rounded.
int bin_of_step(int isteps);

// Empties every bin (it2bin(b) = 2^b) and files every live own particle by its step, with
// it0 = 0 and it2 = isteps. At the end of a full step (end_of_full_step) it also moves each gas
// particle's next column-density update to its interval, counted from the next full step's start.
// A `fault_suffix` replaces the end of the fault messages (the load balance's " B").
std::optional<ClockFault> build_all_bins(bool end_of_full_step, const char* fault_suffix = nullptr);

// The active list of the substep at `itime`: the live particles of every bin ending at itime, by
// bin and then by position in the bin, into listcurrent(1 .. ncurrent) (ncurrent2 the same).
// Sets ibinmax = min(jmax + 7, 30) for the highest due bin jmax (0 if none).
struct ActiveList {
  int jmax = 0;
  bool ghost = false;  // some active particle has ghosts
  std::optional<ClockFault> fault;
};
ActiveList build_active_list(int itime);

// After a step choice (istepmin set over all processes): every own sink takes istepmin; with a
// planet of a disc run (ibound 102 or 103 with initialptm 5) every particle starting its step at
// itime inside the scaled Hill sphere of a planet takes istepmin too.
void sink_steps_and_planet_rule(int itime);

// End of a substep: advances the bins due at itime, re-anchors empty bins that fell behind, and
// files every active particle that is still alive into the bin of its new step.
std::optional<ClockFault> rebin_active(int itime);

}  // namespace nubis
