// The set-up dialogue: its sections in order, and the ways back to earlier sections.
#include "setup/setup.h"

#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "control/clock.h"
#include "control/random.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"
#include "sph/kernel.h"

namespace nubis {

namespace {

// Where a change-menu answer sends the dialogue.
enum class Step { Bounds, Lattice, Place };

Step step_after_change(int change) {
  if (goes_to_bounds(change)) return Step::Bounds;
  return change >= 6 ? Step::Place : Step::Lattice;
}

void run_sections() {
  SetupState s;
  point_masses(s);
  cloud_geometry(s);
  boundary_type(s);
  Step step = Step::Lattice;
  for (;;) {
    if (step == Step::Bounds) {
      cloud_bounds(s);
      boundary_type(s);
    }
    if (step != Step::Place && !lattice_counts(s)) {
      step = Step::Bounds;
      continue;
    }
    if (!place_particles(s)) {
      // The particle arrays filled up and the user chose to change the input.
      ask_change_code(s);
      step = step_after_change(s.change);
      continue;
    }
    MassesNext next;
    do {
      rotate_and_number(s);
      next = masses_and_density(s);
    } while (next == MassesNext::Rotate);
    if (next == MassesNext::Go) break;
    step = step_after_change(s.change);
  }
  thermal_state(s);
  positions_and_options(s);
  velocity_field(s);
  finish_setup(s);
}

}  // namespace

void setpart() {
  gtime.gt = 0;
  polytropes.poly_const = 0;
  for (long i = 1; i <= idim; ++i) {
    sort.iorder(i) = static_cast<int>(i);
    sort.isort(i) = static_cast<int>(i);
    unique.iunique(i) = i;
  }
  ktable();
  int ih = 0, im = 0, is = 0;
  double t = 0;
  getime(ih, im, is, t);
  sayf(R"f((" The random seed is ",I5))f", kSetupSeed);
  ran1(kSetupSeed);
  part.npart = 0;
  ptbin.accradmode = "f";
  try {
    run_sections();
  } catch (const ListReadError& e) {
    setup_stop(std::string(" ERROR - answer file ") + e.what());
  }
}

}  // namespace nubis
