// Data blocks of the set-up dialogue of the "initial" command: what the dialogue, its placers and
// its density, mass and velocity variations hand each other, and what the reports of a new run
// read afterwards.
#pragma once

#include "common/storage.h"

namespace nubis {

// The set-up record. (`new` in the block list; a trailing underscore keeps the C++ keyword free.)
struct New {
  double newflag = 0;   // not written or read by the set-up
  double newvalue = 0;  // initial thermal value: specific internal energy (code units), or the
                        // specific entropy when the evolved variable is "entropy"
  FArray<double, 6> offset1{};  // x, y, z, vx, vy, vz offsets of body 1 of a two-dump merge
  FArray<double, 6> offset2{};  // the same for body 2
  double rotangle = 0;          // angle by which body 2 of a merge is turned about z (radians)
  int npartset = 0;             // particles of the set-up: entered, or the lattice sites to walk
  int idistrib = 0;             // particle distribution 1 .. 7
};
inline namespace blocks {
extern New new_;
}  // namespace blocks

// Extent of this process's particles after the centre-of-mass step: largest x, smallest x,
// largest y, smallest y, largest z, smallest z.
struct Latti {
  FArray<double, 6> vollimits{};
};
inline namespace blocks {
extern Latti latti;
}  // namespace blocks

// Total gas mass of the set-up (code units).
struct Setbf {
  double totalmass = 0;
};
inline namespace blocks {
extern Setbf setbf;
}  // namespace blocks

struct Setbin {
  double setbinmass = 0;   // total mass of the point masses of the set-up
  double setbinomega = 0;  // angular velocity at radius 1 (code units)
};
inline namespace blocks {
extern Setbin setbin;
}  // namespace blocks

// Polytropic constant K of the last polytrope table, for a total mass of 1 and a radius of 1
// (code units, G = 1); 0 when no polytrope profile was built in this set-up.
struct Polytropes {
  double poly_const = 0;
};
inline namespace blocks {
extern Polytropes polytropes;
}  // namespace blocks

// The lattice placer's answer to the dialogue: 1 when the particle arrays filled up and the user
// chose to change the input, 0 after a complete placement.
struct Flag {
  int flag = 0;
};
inline namespace blocks {
extern Flag flag;
}  // namespace blocks

// Central and edge density of the last Bonnor-Ebert (or polytrope) table for a total mass of 1
// and a radius of 1 (code units).
struct Bespheres {
  double rhocentre = 0;
  double rhoedge = 0;
};
inline namespace blocks {
extern Bespheres bespheres;
}  // namespace blocks

// Velocity (or density) grids of the set-up: three cubes of 128^3 single-precision values, first
// index fastest, of which the first N x N x N corner is used.
inline constexpr int kSetlocGrid = 128;
struct Setloc {
  PArray<float> velx{ext_fixed(long{kSetlocGrid} * kSetlocGrid * kSetlocGrid)};
  PArray<float> vely{ext_fixed(long{kSetlocGrid} * kSetlocGrid * kSetlocGrid)};
  PArray<float> velz{ext_fixed(long{kSetlocGrid} * kSetlocGrid * kSetlocGrid)};
  // Element (i, j, k), 1-based, of a cube.
  static long at(int i, int j, int k) {
    return i + static_cast<long>(kSetlocGrid) * ((j - 1) + static_cast<long>(kSetlocGrid) * (k - 1));
  }
};
inline namespace blocks {
extern Setloc setloc;
}  // namespace blocks

}  // namespace nubis
