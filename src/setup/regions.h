// Regions of the box-shaped set-ups: up to ten closed boxes [xmin, xmax] x [ymin, ymax] x
// [zmin, zmax], each with a relative density, a relative pressure or a velocity. The Cartesian
// density and mass variations, the region pressures and the region velocities each ask for their
// own regions, so the block holds those of the last dialogue.
#pragma once

#include "common/storage.h"

namespace nubis {

inline constexpr int kMaxRegions = 10;

struct Regloc {
  FArray<double, kMaxRegions> xmin{}, xmax{}, ymin{}, ymax{}, zmin{}, zmax{};
  // Constant velocity of a region, in units of the mean sound speed.
  FArray<double, kMaxRegions> vx{}, vy{}, vz{};
  FArray<double, kMaxRegions> pressure{};  // relative pressure, 0 to 1
  FArray<double, kMaxRegions> density{};   // relative density
};
inline namespace blocks {
extern Regloc regloc;
}  // namespace blocks

// Mean sound speed of the particles of every process (code units), from the last region-velocity
// set-up.
struct Nonidealv {
  double vsoundavg = 0;
};
inline namespace blocks {
extern Nonidealv nonidealv;
}  // namespace blocks

// Whether region r (1-based) contains the point, bounds included.
bool in_region(int r, double x, double y, double z);
// The first region (in entry order) of the first nreg that contains the point; 0 for none.
int first_region(int nreg, double x, double y, double z);

}  // namespace nubis
