// The "extract" command: reads one dump and its run's parameter file, applies the edits chosen in
// a question-and-answer dialogue, and writes a new full dump and the rewritten parameter file.
// The edits, in order: random thinning of the gas, recentring on the centre of mass or on the
// first sink, resetting the time, adding point masses (from "externcluster" or typed in),
// removing the gas inside a radius and turning the rest, and scaling the gas masses.
//
// The edits below work on the particles 1..npart of the process as the tool holds them: in slot
// order (iorder and isort the identity, identifiers at their particles' slots) and with the sink
// of every sink slot in listrealpm.
#pragma once

namespace nubis {

// Keeps each gas particle with probability f (0 < f <= 1; one draw of ran1 per gas particle, in
// slot order), dividing its mass by f and multiplying its smoothing length by f^(-1/3); sinks and
// solids are all kept, dead particles dropped. The kept particles are packed into slots 1..kept
// in their order, sinks with their sink-list entries and every particle with its identifier.
// npart and n1 become the number kept; the dead-slot list is emptied.
void thin_particles(double f);

// Subtracts from every particle 1..npart the mass-weighted mean position and velocity ('m'), or
// the position of the first sink ('s', velocities unchanged). Any other answer does nothing.
void recentre(char how);

// A new point mass of type `type` appended as particle npart + 1 and sink nptmass + 1, every field
// of its slot and sink record cleared first: position, velocity, mass and smoothing length as
// given, density and thermal variable 1e-20, a new identifier, and the smallest step of the live
// particles. Returns its slot. The caller checks the capacities.
int append_point_mass(int type, const double xyz[3], const double v[3], double m, double h);

// Gas inside radius r0 (distance from the origin) dies and is listed as dead; with `turn`, the
// rest is turned by the fixed reflection-rotation M (position M p, velocity -M v).
void cut_and_turn_gas(double r0, bool turn);

// The matrix M of the gas turn: rotation by 38 degrees about x and 4 degrees about z, with
// determinant -1.
void turn_gas_vector(double& x, double& y, double& z);

}  // namespace nubis
