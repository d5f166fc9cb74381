/*
 * Solves the wave pattern once, in the constructor, and then samples it as often as asked. The
 * constructor finds the pressure at which the velocity changes across the two outer waves, both
 * supplied by side(), fit together, and stores it with the matching velocity. The sampling method
 * only reads these stored values and depends on x and t through x/t alone.
 */
#include "verification/exact_riemann.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nubis::verify {

ExactRiemann::ExactRiemann(GasState left, GasState right, double gamma)
    : l_(left), r_(right), g_(gamma) {
  cl_ = std::sqrt(g_ * l_.p / l_.rho);
  cr_ = std::sqrt(g_ * r_.p / r_.rho);
  // Past this limit the base of the power in the starting estimate would be zero or negative. For
  // gamma 1.4 the factor is 5, so the states must separate more slowly than 5 (cl + cr).
  if (2.0 / (g_ - 1.0) * (cl_ + cr_) <= r_.u - l_.u)
    throw std::invalid_argument("the two states open a vacuum");
  // Start from the two-rarefaction estimate, then Newton on f_L(p) + f_R(p) + du = 0.
  const double z = (g_ - 1.0) / (2.0 * g_);
  double p = std::pow((cl_ + cr_ - 0.5 * (g_ - 1.0) * (r_.u - l_.u)) /
                          (cl_ / std::pow(l_.p, z) + cr_ / std::pow(r_.p, z)),
                      1.0 / z);
  // The floor, repeated in each Newton step, keeps p positive for the powers and quotients in
  // side().
  p = std::max(p, 1e-12);
  for (int k = 0; k < 100; ++k) {
    double fl, dfl, fr, dfr;
    side(p, l_, cl_, fl, dfl);
    side(p, r_, cr_, fr, dfr);
    const double next = std::max(p - (fl + fr + r_.u - l_.u) / (dfl + dfr), 1e-12);
    const bool done = std::abs(next - p) < 1e-14 * (next + p);
    p = next;
    if (done) break;
  }
  // The loop's last values belong to the pressure before the final step, so both sides are
  // evaluated again at the accepted one.
  double fl, dfl, fr, dfr;
  side(p, l_, cl_, fl, dfl);
  side(p, r_, cr_, fr, dfr);
  p_star_ = p;
  u_star_ = 0.5 * (l_.u + r_.u) + 0.5 * (fr - fl);
}

// f is zero at p = s.p, positive for a shock and negative for a rarefaction.
void ExactRiemann::side(double p, const GasState& s, double c, double& f, double& df) const {
  if (p > s.p) {  // shock
    const double a = 2.0 / ((g_ + 1.0) * s.rho), b = (g_ - 1.0) / (g_ + 1.0) * s.p;
    const double q = std::sqrt(a / (p + b));
    f = (p - s.p) * q;
    df = q * (1.0 - 0.5 * (p - s.p) / (p + b));
  } else {  // rarefaction
    const double r = p / s.p;
    f = 2.0 * c / (g_ - 1.0) * (std::pow(r, (g_ - 1.0) / (2.0 * g_)) - 1.0);
    df = std::pow(r, -(g_ + 1.0) / (2.0 * g_)) / (s.rho * c);
  }
}

GasState ExactRiemann::at(double x, double t) const {
  const double s = x / t;
  const double gm = (g_ - 1.0) / (g_ + 1.0);
  // Mirror the right side onto the left so that one set of formulae serves both.
  const bool left = s <= u_star_;
  const double sign = left ? 1.0 : -1.0;
  const GasState w = left ? l_ : GasState{r_.rho, -r_.u, r_.p};
  const double c = left ? cl_ : cr_;
  const double us = sign * u_star_, xi = sign * s;
  GasState out;
  if (p_star_ > w.p) {  // shock moving away from the contact
    // As p_star_ / w.p falls to 1 the root becomes 1, and the shock moves at the speed of sound.
    const double shock = w.u - c * std::sqrt((g_ + 1.0) / (2.0 * g_) * p_star_ / w.p +
                                             (g_ - 1.0) / (2.0 * g_));
    if (xi <= shock) {
      out = w;
    } else {
      const double r = p_star_ / w.p;
      out = {w.rho * (r + gm) / (gm * r + 1.0), us, p_star_};
    }
  } else {  // rarefaction fan
    const double cs = c * std::pow(p_star_ / w.p, (g_ - 1.0) / (2.0 * g_));
    const double head = w.u - c, tail = us - cs;
    if (xi <= head) {
      out = w;
    } else if (xi >= tail) {
      out = {w.rho * std::pow(p_star_ / w.p, 1.0 / g_), us, p_star_};
    } else {
      // k is the local sound speed over c: 1 at the head, where the state equals w, and cs / c at
      // the tail.
      const double k = 2.0 / (g_ + 1.0) + gm / c * (w.u - xi);
      out = {w.rho * std::pow(k, 2.0 / (g_ - 1.0)),
             2.0 / (g_ + 1.0) * (c + 0.5 * (g_ - 1.0) * w.u + xi), w.p * std::pow(k, 2.0 * g_ / (g_ - 1.0))};
    }
  }
  // Undoes the mirroring of the velocity; density and pressure do not change under it.
  out.u *= sign;
  return out;
}

}  // namespace nubis::verify
