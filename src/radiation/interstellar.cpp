/*
 * Fills the start-up tables, then hands the gravity walk its column-density callbacks.
 */
#include "radiation/interstellar.h"

#include "radiation/isr_tables.h"
#include "radiation/sightlines.h"
#include "tree/tree.h"

namespace nubis {

void init_interstellar() {
  buildsightlines();
  // Each of these three builders computes its own frequency grid.
  build_interstellar_radiation_table();
  build_photoelectric_table();
  build_planck_mean_table();
  set_column_density(column_density, column_update_due);
}

}  // namespace nubis
