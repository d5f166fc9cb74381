// Initial smoothing lengths of a new set-up.
#pragma once

namespace nubis {

// Makes the rough smoothing lengths of freshly placed particles consistent: builds the ghosts of
// the boundary and the tree, and runs one derivative evaluation of every particle on working
// copies; the smoothing lengths, internal energies and radiation records it produces are copied
// back (positions, velocities and masses are left alone). Leaves every particle at tick 0 with a
// zero step, the active list holding the particles that are not removed (marked inactive) and
// icall = 1. Prints the smallest, largest and mean h. Collective.
void hcalc();

}  // namespace nubis
