#include "control/splines.h"

#include <gtest/gtest.h>

#include <vector>

namespace nubis {
namespace {

TEST(Splines, WorkedExample) {
  const double x[] = {0, 1, 2}, y[] = {0, 1, 0};
  double d[3], c[8];
  spline_derivatives(3, y, d);
  EXPECT_DOUBLE_EQ(d[0], 1.5);
  EXPECT_DOUBLE_EQ(d[1], 0.0);
  EXPECT_DOUBLE_EQ(d[2], -1.5);
  spline_coefficients(3, y, c);
  EXPECT_DOUBLE_EQ(c[0], 0.0);
  EXPECT_DOUBLE_EQ(c[1], 1.5);
  EXPECT_DOUBLE_EQ(c[2], 0.0);
  EXPECT_DOUBLE_EQ(c[3], -0.5);
  const double xe[] = {0.5, 2.0, 2.5, -0.1, 1.0, 0.0};
  double ye[6];
  spline_eval(3, x, y, 6, xe, ye);
  EXPECT_DOUBLE_EQ(ye[0], 0.6875);
  EXPECT_EQ(ye[1], 0.0);  // y(3), the last knot
  EXPECT_EQ(ye[2], 0.0);  // outside: no extrapolation
  EXPECT_EQ(ye[3], 0.0);
  EXPECT_EQ(ye[4], 1.0);  // an interior knot gives its value
  EXPECT_EQ(ye[5], 0.0);

  // The fit is in the knot index, not in x: with the second interval three times as long, its
  // midpoint still takes the value of the index-spline midpoint, 0.6875 by symmetry (a spline in
  // x would give another value).
  const double xw[] = {0, 1, 4}, mid[] = {2.5, 3.999};
  double yw[2];
  spline_eval(3, xw, y, 2, mid, yw);
  EXPECT_DOUBLE_EQ(yw[0], 0.6875);
  EXPECT_NEAR(yw[1], 0.0, 1e-3);
}

TEST(Splines, StraightLinesAreReproducedExactly) {
  // Two points, and equally spaced points on a line: exact up to the rounding of the solve.
  for (int n : {2, 5, 41}) {
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
      x[i] = 0.5 + 0.25 * i;
      y[i] = -3.0 + 0.5 * i;
    }
    std::vector<double> d(n);
    spline_derivatives(n, y.data(), d.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(d[i], 0.5, 1e-14) << n << " knot " << i;
    std::vector<double> xe, ye;
    for (double v = x[0]; v <= x[n - 1]; v += 0.0625) xe.push_back(v);
    ye.resize(xe.size());
    spline_eval(n, x.data(), y.data(), static_cast<int>(xe.size()), xe.data(), ye.data());
    for (std::size_t k = 0; k < xe.size(); ++k) EXPECT_NEAR(ye[k], -3.0 + 2.0 * (xe[k] - 0.5), 1e-13) << xe[k];
  }
}

// A natural cubic spline: the value, slope and curvature are continuous at the interior knots and
// the curvature vanishes at both ends.
TEST(Splines, NaturalCubicSpline) {
  const int n = 9;
  const double y[n] = {1.0, 3.0, -2.0, 0.5, 0.5, 4.0, -1.0, 2.0, 0.0};
  std::vector<double> c(4 * (n - 1));
  spline_coefficients(n, y, c.data());
  auto C = [&](int i, int k) { return c[4 * (i - 1) + (k - 1)]; };  // interval i, coefficient k
  for (int i = 1; i <= n - 1; ++i) {
    EXPECT_EQ(C(i, 1), y[i - 1]);
    EXPECT_NEAR(C(i, 1) + C(i, 2) + C(i, 3) + C(i, 4), y[i], 1e-13);
  }
  for (int i = 1; i <= n - 2; ++i) {
    EXPECT_NEAR(C(i, 2) + 2 * C(i, 3) + 3 * C(i, 4), C(i + 1, 2), 1e-12) << i;
    EXPECT_NEAR(2 * C(i, 3) + 6 * C(i, 4), 2 * C(i + 1, 3), 1e-12) << i;
  }
  EXPECT_NEAR(C(1, 3), 0.0, 1e-13);
  EXPECT_NEAR(2 * C(n - 1, 3) + 6 * C(n - 1, 4), 0.0, 1e-12);
}

}  // namespace
}  // namespace nubis
