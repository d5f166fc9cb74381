// The step driver: advances every particle of this process through one full step of the integer
// clock. Particles carry individual power-of-two steps; each substep advances the particles whose
// step ends at the substep time, which all processes agree on, so every process runs the same
// sequence of substeps and every collective operation inside them matches.
#pragma once

namespace nubis {

// One full step of length dtmax (code time; not changed). The first call of a run also evaluates
// the derivatives of every particle and, on a fresh start (gt = 0), chooses the first steps.
// Collective: every process calls it once per full step.
void step(double& dtmax);

// The derivative evaluation that the step driver makes: derivi over the current list, into f1 at
// start-up (startup true) and into f2 in every substep. Tests of the integrator install a
// closed-form force law in its place; nullptr restores derivi.
using DerivativePass = void (*)(double dtmax, int itime, int ntot, bool startup);
void set_derivative_pass(DerivativePass fn);

// Forgets what the step driver keeps between calls, so that its next call starts a run afresh.
void restart_step_driver();

// The largest gas density of this process at start-up.
struct Sync {
  float rhomaxsync = 0;
};
inline namespace blocks {
extern Sync sync;
}  // namespace blocks

}  // namespace nubis
