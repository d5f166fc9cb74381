// Merging two dumps into the initial state of a new run, and the modification of the particles
// inside the radius that encloses a given fraction of them.
#pragma once

#include <string_view>

namespace nubis {

class ToolDialogue;

// Builds one particle set from the dumps open on channels 11 and 12 (read as they are: no restart
// sort, unit check or frame change), the second's particles after the first's. Each body is
// shifted by a position and velocity offset typed in by the user, the second optionally turned
// about the z axis; the answers also set self-gravity, the thermal variable and, for a gamma law,
// gamma, RK2 and rhozero. n1 and n2 count the particles of the two bodies.
void addump(ToolDialogue& answers);

// The "exist" start of a new run: merges the dumps `first` and `second` (addump, answers from
// standard input) and writes the result as the run's first dump `result`, in slot order. Runs on
// one process; the result may not replace either input.
void merge_existing_dumps(std::string_view first, std::string_view second, std::string_view result);

// Turns (x, y) about the z axis by the angle whose cosine and sine are c and s:
// (x, y) -> (c x + s y, -s x + c y).
inline void turn_about_z(double c, double s, double& x, double& y) {
  const double x0 = x;
  x = c * x0 + s * y;
  y = -s * x0 + c * y;
}

// The radius within which `n` of the particles 1..npart lie (distance from the origin below it),
// found by stepping outwards from 0 by 0.005 and refining the step by 1/1.5 after an overshoot,
// down to a step of 1e-4. A count `n` beyond npart cannot be enclosed: the search stops at the
// radius that encloses every particle.
double enclosing_radius(long n);

// Adds dumod (of the block trans) to the thermal variable of the particles within the radius that
// encloses the fraction fracmod of them (mode imodif = 1) and, in mode 2, gives every particle the
// velocity (B/valmod) r + omega (-y, x, 0) with q = r^2 and B = -(13 q^5 + 7 q^2 sqrt(q)) vexpan/20.
// Prints the radius and the fraction of the mass inside it.
void modif();

}  // namespace nubis
