// Interstellar thermochemistry at run start.
//
// `init_interstellar` is the one call of run preparation: on every process it reads the
// sightlines (table directory, "healpixtbl_48"), builds the interstellar-field and Planck-mean
// tables and installs `column_density` in the gravity walk, which from then on computes the
// column densities of every gas particle it walks with gravity. Must be called after the options
// (opacity model, metallicity) are known and before the first step; outside parallel regions.
#pragma once

namespace nubis {

void init_interstellar();

}  // namespace nubis
