// Choice of the new individual time steps. Every candidate step of a particle is expressed as a
// ratio to its current step; the smallest ratio m decides: below 0.97 the step drops to the
// largest power-of-two fraction of the full step not above m times the current step; from 2 on
// it doubles, but only at a time that is a multiple of the doubled step (so that the bins stay
// aligned on the clock); in between it stays. The criterion that gave the smallest ratio is kept
// per particle for the run report's histogram, numbered as the slots below.
#pragma once

#include <array>

#include "common/storage.h"

namespace nubis {

inline constexpr int numtimestepcrit = 15;
inline constexpr double kNoLimit = 1.0e30;

// Slots of the criterion table.
enum TimestepCriterion {
  kCritForce = 5,      // "CR-2": 0.3 sqrt(h/|a|)
  kCritCourant = 6,    // "CR-1": gas, sound speed and viscosity
  kCritDrag = 8,       // "Drag": solids with explicit gas drag
  kCritEnergy = 9,     // "DuDt": radiative heating
  kCritOrbital = 13,   // "CCol": gas of the orbital cooling law
};

// Labels of the slots, as the run report prints them.
extern const std::array<const char*, numtimestepcrit> kTimestepCriterionLabels;

// The candidate ratios of one particle, slots 1 .. 15 (index 0 unused).
using CriterionTable = std::array<double, numtimestepcrit + 1>;

// The lowest slot holding the smallest value (1 when that value is not a number).
int smallest_criterion(const CriterionTable& t);

// The new step of a particle whose smallest ratio is m, from its step `isteps` (ticks) when
// itfull - itime = imax; crit is the particle's criterion number. `bin` is one more than the
// number of halvings of dtmax that give a dropped step (0 when the step did not drop). A dropped step outside bins 0 .. 30
// is reported (`diagnostic`) and stops the run (`stop`), except beyond bin 30 for the energy
// criterion, which takes bin 30. The result is at most itfull but may be below 2 ticks.
struct StepChoice {
  int steps = 0;
  int bin = 0;
  double dtnew = 0;  // m times the current step (dropped steps)
  bool diagnostic = false;
  bool stop = false;
};
StepChoice choose_step(double m, int isteps, int imax, double dtmax, int itfull, int crit);

// New steps of listcurrent(1 .. ncurrent) from their new derivatives dvxyzu; sets isteps and itimecrit
// of each and istepmin, istepmax and istepmingas over all processes. imax = itfull - itime during
// a substep, itfull at its last substep and at start-up. Collective.
void timestep(double dtmax, int imax, int ncurrent, const PArray<int>& listcurrent,
              const PArrayN<double, 4>& dvxyzu);

}  // namespace nubis
