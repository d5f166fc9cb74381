// The schedule of the column-density updates of the gas particles: each particle's columns are
// renewed at most once per step of its own and at least once per full step, at ticks that keep
// its updates on the clock's alignment.
#pragma once

namespace nubis {

// Start-up, at tick 0, after the bins are built: gas particle i's interval becomes its step and
// its first update falls at the end of its first step, the first tick at which it is walked again.
void start_column_schedule(int i, int ntot);

// End of a full step: gas particle i's interval becomes at least its step, and its next update
// is one interval after the start of the next full step.
void rebase_column_time(int i);

// After the removal sweep of the substep at itime: every active gas particle whose update is due
// gets a new interval from the change of its attenuated field, and the tick of its next update.
void column_density_schedule(int itime, int ntot);

}  // namespace nubis
