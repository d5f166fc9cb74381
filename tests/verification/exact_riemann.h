// The exact solution of the Riemann problem of an ideal gas (a shock tube): the star-region
// pressure and velocity from Newton's iteration on the pressure function, and the state at any
// x/t sampled across the rarefaction, contact and shock.
#pragma once

namespace nubis::verify {

struct GasState {
  double rho, u, p;  // density, velocity, pressure
};

class ExactRiemann {
 public:
  ExactRiemann(GasState left, GasState right, double gamma);

  double p_star() const { return p_star_; }
  double u_star() const { return u_star_; }

  // The state at position x at time t > 0, the discontinuity starting at x = 0.
  GasState at(double x, double t) const;

 private:
  // Pressure function of one side and its derivative with respect to p.
  void side(double p, const GasState& s, double c, double& f, double& df) const;

  GasState l_, r_;
  double g_, cl_, cr_, p_star_, u_star_;
};

}  // namespace nubis::verify
