// Natural cubic splines in the knot index: the spline of the points (i, y(i)), with the end
// second derivatives zero, mapped linearly onto each abscissa interval [x(i), x(i+1)]. For equally
// spaced x it is the natural cubic spline of y over x.
//
// Arrays are passed as pointers to their element 1. Preconditions of the caller: n >= 2 and x
// strictly increasing. The routines keep no state, so threads may call them together.
#pragma once

namespace nubis {

// Fits y(1..n) and evaluates at xe(1..m) into ye(1..m). Outside [x(1), x(n)] the result is 0 (no
// extrapolation); at x(n) it is y(n).
void spline_eval(int n, const double* x, const double* y, int m, const double* xe, double* ye);

// The four coefficients of every interval i = 1 .. n-1, coef(1..4, i) at coef[4*(i-1) + c-1]:
// on interval i the spline is c1 + c2 t + c3 t^2 + c4 t^3 for the local parameter t in [0, 1].
void spline_coefficients(int n, const double* y, double* coef);

// The slopes d(1..n) of the spline at the knots, per unit of knot index.
void spline_derivatives(int n, const double* y, double* d);

}  // namespace nubis
