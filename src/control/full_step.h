// One full step of the "evolution" time loop: the integrator advances every particle by the
// synchronisation step dtmax, the time moves on, and the step is reported: neighbour statistics,
// the distributions of particle time steps and of the criteria that set them, the load balance,
// the run-time control files and the timing table of the code phases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sph_state.h"
#include "control/clock.h"
#include "sph/density.h"

namespace nubis {

using namespace blocks;

// ---- timers -------------------------------------------------------------------------------------
//
// Every timed phase adds the difference of two wall-clock readings to an accumulator of
// perform.timers; the two readings are kept in slots of their own. The full-step report prints
// the accumulators and clears them (and the tree's own timers) after every full step.
struct TimerSlots {
  int acc;    // the accumulator
  int start;  // the reading at the start of the phase
  int stop;   // the reading at its end
};

inline constexpr TimerSlots kTimerDensityi{16, 17, 18};   // density iteration
inline constexpr TimerSlots kTimerForcei{19, 20, 21};     // force loop
inline constexpr TimerSlots kTimerAccrete{60, 61, 62};    // sink accretion
inline constexpr TimerSlots kTimerAssRad{65, 63, 64};     // implicit radiation staging
inline constexpr TimerSlots kTimerSort{68, 66, 67};       // restart sort and dump writing
inline constexpr TimerSlots kTimerSortMtree{71, 69, 70};  // tree build within a sort
inline constexpr TimerSlots kTimerDensit1{129, 130, 131};  // density pass, first stage
inline constexpr TimerSlots kTimerDensit2{132, 133, 134};  // density pass, second stage
inline constexpr TimerSlots kTimerDivv{kDivvTimer, kDivvTimer + 1, kDivvTimer + 2};  // divergence
inline constexpr TimerSlots kTimerDivB{165, 166, 167};     // divergence cleaning (never run)
// Stages 2 to 5 of the tree revision (stage 1 is the tree's own rt1 timer).
inline constexpr TimerSlots kTimerRevtree2{150, 151, 152};
inline constexpr TimerSlots kTimerRevtree3{153, 154, 155};
inline constexpr TimerSlots kTimerRevtree4{156, 157, 158};
inline constexpr TimerSlots kTimerRevtree5{159, 160, 161};

// Phase k (1 .. 16) of the step driver: accumulator 72 + 3 (k - 1), readings after it.
constexpr TimerSlots step_phase_timer(int k) {
  const int acc = 72 + 3 * (k - 1);
  return TimerSlots{acc, acc + 1, acc + 2};
}

inline void timer_start(TimerSlots s) { perform.timers(s.start) = getused(); }
inline void timer_stop(TimerSlots s) {
  const double t = getused();
  perform.timers(s.stop) = t;
  perform.timers(s.acc) += t - perform.timers(s.start);
}

// ---- the full step ------------------------------------------------------------------------------

// The integrator of one full step, called with dtmax: the step driver `step`, or a stand-in that
// tests install.
using StepRoutine = void (*)(double& dtmax);
void set_step_routine(StepRoutine routine);
StepRoutine step_routine();

// One full step; collective: every process calls it together.
void integs();

// ---- pieces of the report, exposed for the tests -----------------------------------------------

// Bin (1 .. 30) of a step of `ticks` ticks: the number of halvings of dtmax, plus 1.
int step_bin(int ticks, double dtmax, int itfull);
// Bin of the column-update interval of a gas particle; values outside 1 .. 29 go to bin 30.
int column_bin(int ticks, double dtmax, int itfull);

// The per-process tables of one full step: counts by bin (index 0 .. 29 for bins 1 .. 30).
struct StepDistribution {
  int all[nbinmax] = {};         // every live particle
  int gas[nbinmax] = {};         // gas
  int nongas[nbinmax] = {};      // sinks and solids
  int column[nbinmax] = {};      // column-update intervals of gas particles
  int crit[nbinmax][15] = {};    // time-step criterion c (1 .. 15) of each bin
};

// Counts this process's particles 1 .. npart (and prints the per-particle error lines of the
// step on the report channel).
StepDistribution count_distribution();

// Row j (0 .. 29) of the criteria table: 80 characters.
std::string criteria_row(int j, const int counts[15]);

// The lines of the timing table for a full step of `tstepwall` seconds of which `steponly` were
// spent in the integrator, from the accumulators as they stand.
std::vector<std::string> timing_table(double tstepwall, double steponly, int nghosttot);

// Clears every accumulator of perform and the tree's timers.
void clear_timers();

}  // namespace nubis
