// Inverse sine and cosine for the column sum, where they are taken several times for every
// contributor and sightline: a polynomial without branches, accurate to about one unit in the
// last place over the whole range (the library functions take several times longer).
//
// asin(y) = y + y t p(t) with t = y^2 for |y| <= 1/2; p is the degree-12 Chebyshev interpolant of
// (asin(sqrt t) - sqrt t) / (t sqrt t) on [0, 1/4], written in powers of t. Beyond 1/2 the
// half-angle identity acos(x) = 2 asin(sqrt((1 - x)/2)) brings the argument back below 1/2.
#pragma once

#include <cmath>

namespace nubis {

namespace inverse_trig_detail {

// Coefficients of p in powers of t.
inline constexpr double kAsin[13] = {
    1.666666666666666783264e-01, 7.499999999998436985959e-02,  4.464285714634515447269e-02,
    3.038194413938120149321e-02, 2.237217290694880025186e-02,  1.735239357035239366443e-02,
    1.397120009607113808048e-02, 1.147930493537457480929e-02,  1.032197733561938198726e-02,
    5.461116751226095052540e-03, 1.739104607930550208406e-02,  -1.483654975891113281250e-02,
    2.874741187462439903898e-02};

inline double asin_series(double t) {
  // Estrin's scheme: short dependency chains.
  const double t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
  const double a = (kAsin[0] + kAsin[1] * t) + (kAsin[2] + kAsin[3] * t) * t2;
  const double b = (kAsin[4] + kAsin[5] * t) + (kAsin[6] + kAsin[7] * t) * t2;
  const double c = (kAsin[8] + kAsin[9] * t) + (kAsin[10] + kAsin[11] * t) * t2 + kAsin[12] * t4;
  return a + b * t4 + c * t8;
}

constexpr double kHalfPiHi = 1.57079632679489655800e+00;
constexpr double kHalfPiLo = 6.12323399573676603587e-17;

}  // namespace inverse_trig_detail

// asin(y) for |y| <= 1/2.
inline double arcsin_small(double y) {
  return y + y * (y * y) * inverse_trig_detail::asin_series(y * y);
}

// acos(x) for x in [-1, 1].
inline double arccos(double x) {
  using namespace inverse_trig_detail;
  const double ax = std::fabs(x);
  const bool wide = ax > 0.5;
  const double z = (1.0 - ax) * 0.5;
  const double t = wide ? z : x * x;
  const double y = wide ? std::sqrt(z) : x;
  const double a = y + y * t * asin_series(t);  // asin(y)
  const double from_right_angle = kHalfPiHi - (a - kHalfPiLo);
  if (!wide) return from_right_angle;  // pi/2 - asin(x)
  return x > 0 ? 2.0 * a : 2.0 * from_right_angle;
}

}  // namespace nubis
