// Ghost particles: copies of real particles placed behind a reflecting wall (mirrored) or on the
// far side of a periodic box (shifted), so that particles near a boundary see a full set of
// neighbours. They occupy the slots right after the process's own particles, npart + 1 ..
// npart + nghost, and are rebuilt from scratch at every call; the `ghost` block records which
// real particle each copies (ireal) and which real particles gave one (hasghost).
//
// Every builder takes the real particles 1 .. npart in slot order and numbers its ghosts from
// npart + 1 in the order made. A ghost receives the real particle's position, mass and smoothing
// length (xyzmh), velocity and internal energy (vxyzu), rho, pr, vsound and, in radiative runs,
// its radiation record ekcle, with the changes each builder makes; its type is gas unless the
// builder keeps the particle's own. A ghost whose slot would pass idim is counted but not kept,
// and the builder then ends the run through the error catalogue (" number of particles+ghosts
// exceeds dimensions!"). After the pass a builder writes "npart, nghost" with both counts on the
// report channel.
//
//   ibound 1            ghostp1    reflective cartesian box
//   ibound 2            ghostp2    reflective cylinder about the z axis
//   ibound 3, 8, 90-99  ghostp3    reflective sphere about the origin
//   ibound 11           ghostp11   periodic cartesian box
//   ibound 100          ghostp100  disc section in the frame rotating with unit angular velocity
//   ibound 102, 103     ghostp102  whole disc
//   ibound 104          ghostp104  disc section with periodic azimuth
//
// The disc builders give their ghosts the Keplerian velocity sqrt(xmass/R') of their radius R'
// about the central mass.
#pragma once

#include "common/storage.h"

namespace nubis {

// Discards the previous ghosts, builds those of the boundary type `ibound` and returns in `ntot`
// the slots in use, npart + nghost (npart when the type has no ghosts).
void ghostp(int& ntot, int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
            PArrayCols<double, 5>& ekcle);

// The builders: each sets nghost and writes the ghost slots (the slot count is npart + nghost).
void ghostp1(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
             PArrayCols<double, 5>& ekcle);
void ghostp2(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
             PArrayCols<double, 5>& ekcle);
void ghostp3(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
             PArrayCols<double, 5>& ekcle);
void ghostp11(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
              PArrayCols<double, 5>& ekcle);
void ghostp100(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
               PArrayCols<double, 5>& ekcle);
void ghostp102(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
               PArrayCols<double, 5>& ekcle);
void ghostp104(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
               PArrayCols<double, 5>& ekcle);

// Copies the evolved magnetic variables of slot `iold` to slot `inew` of `b`. With Euler
// potentials ("eulr": alpha, beta in components 1, 2) the copy follows the uniform external field
// across a periodic shift (dx, dy, dz): with Bextz, alpha(new) = alpha(old) - dy*Bextz and
// beta(new) = beta(old) + dx (Bexty: - dx*Bexty, + dz; Bextx: - dz*Bextx, + dy, in this order of
// precedence; nothing without a field). Any other variable is copied whole.
void copybevol(int inew, int iold, PArrayN<double, 4>& b, double dx, double dy, double dz);

}  // namespace nubis
