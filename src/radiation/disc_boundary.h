// The optically thin boundary of a radiative disc: at 1001 radii from the inner to the outer disc
// radius, the height above the mid-plane (in local scale heights) where the vertical optical depth
// of a Gaussian disc falls to one. Built once at run preparation for the disc boundary types
// 101 to 103 with the radiative energy equation.
#pragma once

#include "common/storage.h"

namespace nubis {

inline constexpr int kBoundRadii = 1001;

struct Boundheight {
  FArray<double, kBoundRadii> hbound{};  // height at r_k = rdiskin + (k - 1) drbound, >= 1.5
  double drbound = 0;                    // (rcyl - rdiskin) / 1000
};
inline namespace blocks {
extern Boundheight boundheight;
}  // namespace blocks

// The Rosseland-mean opacity per unit mass (code units) of gas of specific energy u, heat
// capacity cv and density rho (code units).
using OpacityLookup = double (*)(double u, double cv, float rho);

// Fills `boundheight` for boundary type ibound (101 the 1/sqrt(r) temperature law, 102 and 103 the
// r^tprof or 1/r law), with the gas state from the gas tables and the opacity from `getkappa`.
// Any other type prints "You should not be in discboundary" and stops every process.
void discboundary(int ibound, OpacityLookup getkappa);
// The same with the opacity of the run's opacity tables.
void discboundary(int ibound);

// Inverse error function on (-1, 1): a rational first guess refined by Newton steps on erf (on
// erfc near the ends), accurate to rounding across the range. Values at or beyond +-1 print
// "ERROR: Invalid x value for InvErf" and stop every process.
double inverf(double x);

// Coefficient c_k of the power series of the inverse error function in y = sqrt(pi)/2 x:
// erf^-1(x) = sum c_k / (2k + 1) y^(2k + 1), with c_0 = 1 and
// c_k = sum_{m < k} c_m c_(k-1-m) / ((m + 1)(2m + 1)); k from 0 to 1000000. Earlier coefficients
// are filled as needed and kept.
double c_func(int k);

}  // namespace nubis
