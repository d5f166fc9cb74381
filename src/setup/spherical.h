// The gridded field of the spherical placer as a function of position.
#pragma once

#include "common/storage.h"

namespace nubis {

// Trilinear value at (x, y, z) of the first N x N x N corner of a 128^3 grid (first index
// fastest) whose node (i, j, k) lies at ((i - H)/H, (j - H)/H, (k - H)/H) times rmax, H = N/2.
// A position beyond the nodes takes the value at the nearest edge of the grid, with a warning.
double velweight(int n, double x, double y, double z, const PArray<float>& grid);

}  // namespace nubis
