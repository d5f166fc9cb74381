// Run-time control of an "evolution" job through two small text files of the working directory,
// read after every full step:
//   "message"       one-off commands: "stop", "nstep NN", "synct K" (change the synchronisation
//                   step dtmax by 2^K), "logdt M" (follow a logarithmic dump schedule of M
//                   intervals), "at T" (wait until time T); deleted once processed, unless it
//                   waits or follows the schedule
//   "synctcontrol"  a standing rule for dtmax: "auto F" (at most F free-fall times of the densest
//                   gas) or "dens C DTMAX [DTMIN]" (follow the growth of the peak gas density)
// A change of dtmax by 2^k rescales every particle's integer step, its column-update schedule and
// the time-step bins, so that the physical steps stay as they were.
#pragma once

#include <string>

namespace nubis {

// Reads and applies both files. Collective: every process calls it after every full step.
void mesop();

// Changes dtmax by 2^k and rescales the integer steps (k < 0 shortens, k > 0 lengthens the
// synchronisation step). A lengthening that would bring the smallest step below 2 ticks is
// refused with the catalogue warning and a stop request; false then, and nothing changes. The
// bins are not rebuilt here.
bool rescale_synchronisation_step(int k);

// Rebuilds the time-step bins from the particles' steps (every step ends at its own length).
// A step that is not a power of two between 2 ticks and 2^30, or a bin whose end disagrees with
// a particle's, stops every process.
void rebuild_bins();

// The next dump time and the power of two of the step change of the logarithmic schedule of m
// intervals between dtini and tstop at time gt; false when the schedule has no finite answer
// (gt or dtini not positive, m = 0, ...).
struct LogSchedule {
  double dtlog = 0, dumpi = 0, ti = 0, dti = 0;
  int k = 0;
};
bool log_schedule(int m, double gt, double dtini, double tstop, double dtmax, LogSchedule& s);

}  // namespace nubis
