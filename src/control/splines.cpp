#include "control/splines.h"

#include <vector>

namespace nubis {

void spline_derivatives(int n, const double* y1, double* d1) {
  if (n < 2) return;
  const double* y = y1 - 1;
  double* d = d1 - 1;
  // The tridiagonal system of the natural spline with unit knot spacing:
  //   2 d(1) + d(2) = 3 (y(2) - y(1)),
  //   d(i-1) + 4 d(i) + d(i+1) = 3 (y(i+1) - y(i-1)),
  //   d(n-1) + 2 d(n) = 3 (y(n) - y(n-1)).
  // Forward elimination of the sub-diagonal without pivoting, then back substitution; the
  // operations are those of the full augmented matrix, whose other entries stay zero.
  std::vector<double> diag(n + 1), upper(n + 1), lower(n + 1), rhs(n + 1);
  for (int i = 1; i <= n; ++i) {
    diag[i] = (i == 1 || i == n) ? 2.0 : 4.0;
    upper[i] = 1.0;
    lower[i] = 1.0;
  }
  rhs[1] = 3.0 * (y[2] - y[1]);
  for (int i = 2; i <= n - 1; ++i) rhs[i] = 3.0 * (y[i + 1] - y[i - 1]);
  rhs[n] = 3.0 * (y[n] - y[n - 1]);
  for (int r = 1; r <= n - 1; ++r) {
    const double f = lower[r + 1] / diag[r];
    diag[r + 1] -= f * upper[r];
    rhs[r + 1] -= f * rhs[r];
  }
  d[n] = rhs[n] / diag[n];
  for (int i = n - 1; i >= 1; --i) d[i] = (rhs[i] - upper[i] * d[i + 1]) / diag[i];
}

void spline_coefficients(int n, const double* y1, double* coef) {
  if (n < 2) return;
  std::vector<double> d(n);
  spline_derivatives(n, y1, d.data());
  for (int i = 1; i <= n - 1; ++i) {
    const double yi = y1[i - 1], yj = y1[i], di = d[i - 1], dj = d[i];
    double* c = coef + 4 * (i - 1);
    c[0] = yi;
    c[1] = di;
    c[2] = 3.0 * (yj - yi) - 2.0 * di - dj;
    c[3] = 2.0 * (yi - yj) + di + dj;
  }
}

void spline_eval(int n, const double* x1, const double* y1, int m, const double* xe, double* ye) {
  if (n < 2) return;
  std::vector<double> coef(4 * static_cast<std::size_t>(n - 1));
  spline_coefficients(n, y1, coef.data());
  const double* x = x1 - 1;
  for (int k = 0; k < m; ++k) {
    const double v = xe[k];
    if (v < x[1] || v > x[n]) {
      ye[k] = 0.0;
      continue;
    }
    if (v == x[n]) {
      ye[k] = y1[n - 1];
      continue;
    }
    // Every interval is tested; with increasing x exactly one holds v.
    int found = 0;
    for (int i = 1; i <= n - 1; ++i)
      if (x[i] <= v && v < x[i + 1]) found = i;
    if (found == 0) {  // only for abscissae that are not increasing (outside the contract)
      ye[k] = 0.0;
      continue;
    }
    const double t = (v - x[found]) / (x[found + 1] - x[found]);
    const double* c = coef.data() + 4 * (found - 1);
    ye[k] = ((c[3] * t + c[2]) * t + c[1]) * t + c[0];
  }
}

}  // namespace nubis
