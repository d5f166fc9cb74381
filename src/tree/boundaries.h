// Boundary enforcement: particles that left the computational volume in a substep are set back
// inside (soft walls) or wrapped round a periodic box, and the separations of a periodic box are
// reduced to their nearest image. The ghost particles behind the walls (tree/ghosts.h) do the rest
// of the work.
#pragma once

#include "common/storage.h"

namespace nubis {

// Puts back every listed particle (listcurrent(1 .. ncurrent)) that crossed a wall of the boundary
// type ibound: 1 cartesian box, 2 cylinder about z between rdiskin and rcyl and between zmin and
// zmax, 3 and 6 sphere of radius rmax, 11 periodic box; every other type does nothing. A gas
// particle that crossed a wall is set back by d = (1.3 - ran1(1)) * 0.5 * h (0.15 h to 0.65 h)
// and loses its velocity through the wall; on the box and cylinder each gas particle of the list
// draws d once, on the sphere only those outside. The periodic box wraps every live particle so
// that each coordinate ends in [min, max), drawing nothing. `moved` is 1 when a particle was set
// back or wrapped (the inner wall of the cylinder alone does not count), else 0. The numbers of
// corrections at the inner and outer boundary are written on the report channel when not 0.
// `npart` is not used.
void boundry(int npart, const PArray<int>& listcurrent, int ncurrent, PArrayN<double, 5>& xyzmh,
             PArrayN<double, 4>& vxyzu, int& moved);

// The periodic image of coordinate x in [lo, hi): one box length added below lo or taken away at
// or above hi; a coordinate that one shift does not bring inside (rounding at the wall, or more
// than a box length out) is reduced modulo the box length.
double periodic_coordinate(double x, double lo, double hi);

// Half the time in which a particle reaches the wall of the external-force options 9 (torus of
// minor radius 0.2 about the unit ring) and 10 (cylinder of radius rcyl about z) under its normal
// acceleration, or at its normal speed; dt itself for any other option or a particle moving and
// accelerated away from the wall. The caller takes the smaller of dt and the result. When the
// result is below dt, the line "result dt v_n distance" is written on the screen.
double dtcrossbound(double x, double y, double z, double vx, double vy, double vz, double ax,
                    double ay, double az, double dt);

// Reduces a separation to its nearest periodic image: each component longer than half its box
// length (dxbound, dybound, dzbound) is shortened by one box length.
void modbound(double& dx, double& dy, double& dz);

// The same for a pair whose Euler potentials (alpha, beta) follow the uniform external field: the
// potentials change by what the shift changes in the field's gauge.
void modboundeulr(double& dx, double& dy, double& dz, double& alpha, double& beta);

}  // namespace nubis
