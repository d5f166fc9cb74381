// Free fall of a pressureless uniform sphere: every shell falls in the same time t_ff =
// sqrt(3 pi / (32 G rho)), rho the mean density inside it, and its radius follows
// r / r0 = cos^2(b) with b + sin(b) cos(b) = (pi / 2) t / t_ff.
#pragma once

#include <cmath>

namespace nubis::verify {

inline constexpr double kPi = 3.14159265358979323846;

// Free-fall time of matter of mass m inside radius r (G = 1).
inline double free_fall_time(double m, double r) {
  const double rho = m / (4.0 / 3.0 * kPi * r * r * r);
  return std::sqrt(3.0 * kPi / (32.0 * rho));
}

// Radius of a shell at time tau = t / t_ff in units of its initial radius (0 <= tau <= 1).
inline double free_fall_radius(double tau) {
  const double target = 0.5 * kPi * tau;
  double b = 0.5 * kPi * tau;  // b(tau) lies above this line and below pi / 2
  for (int k = 0; k < 200; ++k) {
    const double f = b + std::sin(b) * std::cos(b) - target;
    const double df = 2.0 * std::cos(b) * std::cos(b);
    if (df < 1e-300) break;
    const double next = std::fmin(b - f / df, 0.5 * kPi);
    if (std::abs(next - b) < 1e-15) break;
    b = next;
  }
  return std::cos(b) * std::cos(b);
}

}  // namespace nubis::verify
