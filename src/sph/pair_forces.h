// The physics of one SPH pair, as the force loop uses it: what the smoothing kernel of one
// particle of the pair contributes (its "half" of the pair), the pressure, viscosity, softened
// gravity and drag terms built from it, and the test that shields a pair behind a sink.
//
// Conventions for a pair of particles a and b: r_ab = r_a - r_b, r = |r_ab| (with 1e-20 added to
// r^2), r-hat = r_ab / r, v_ab = v_a - v_b and vr = v_ab . r-hat (negative when they approach).
// A half of kernel length h and grad-h term g, at q = r/h < 2:
//   dW  = wnorm g w'(q) / h^4          (w' < 0: dW is the radial kernel gradient, negative)
//   M   = m(q)                          (fraction of the softened mass inside r)
//   psi = phi(q)/h + (1/15)/r for q > 1 (softened potential per unit source mass, negative)
// and beyond q = 2: dW = 0, M = 1, psi = -1/r (a point mass). Every force term below is a
// coefficient c such that the acceleration of a is c * r_ab; the opposite acceleration of b
// (the reciprocal) is -c * r_ab scaled by m_a/m_b, so each half conserves momentum by itself.
#pragma once

#include <array>
#include <cmath>

#include "sph/kernel.h"

namespace nubis {

// ---- kernel halves -----------------------------------------------------------------------------

// The kernel tables the pair loop reads, interleaved: the gradient, softened mass and softened
// potential of one q^2 entry side by side, so that a pair's two entries lie in one or two cache
// lines of a table small enough to stay near the core. Interpolation is value + s * (next - value).
struct PairKernelEntry {
  double grw;  // w'(q)
  double fm;   // m(q)
  double fp;   // phi(q), without its 1/(15 q) outer term
};
struct PairKernel {
  std::array<PairKernelEntry, kKernelTableMax + 2> e{};  // the last entry repeats entry 40000
  double ddq2 = 0;        // inverse table step in q^2
  double dq2 = 0;         // table step
  double wnorm = 0;       // kernel normalisation
  double wnormdrag = 0;   // normalisation of the drag kernel
  double potcoefout = 0;  // coefficient of the 1/q potential term beyond qsplit
  double qsplit2 = 0;     // qsplit^2
  double radkern2 = 0;    // radkern^2
};

// Fills `k` from the kernel tables (which ktable must have built).
void build_pair_kernel(PairKernel& k);

// Table position of q^2 < radkern^2: lower entry (the upper one follows it) and the weight of the
// upper one.
struct PairKernelIndex {
  const PairKernelEntry* e;
  double s;
};
inline PairKernelIndex pair_kernel_index(const PairKernel& k, double q2) {
  int n = static_cast<int>(q2 * k.ddq2);
  const double s = (q2 - static_cast<double>(n) * k.dq2) * k.ddq2;
  if (n > kKernelTableMax) n = kKernelTableMax;
  return {&k.e[static_cast<std::size_t>(n)], s};
}

// Asks for the cache lines of the two table entries of q^2 ahead of their use.
inline void prefetch_kernel_entries(const PairKernel& k, double q2) {
  if (!(q2 < k.radkern2)) return;
  const int n = static_cast<int>(q2 * k.ddq2);
  const char* p = reinterpret_cast<const char*>(&k.e[static_cast<std::size_t>(n)]);
  __builtin_prefetch(p);
  __builtin_prefetch(p + 2 * sizeof(PairKernelEntry) - 1);
}

// What one particle's kernel contributes to a pair.
struct KernelHalf {
  double dw;   // radial gradient with the grad-h term: wnorm g w'(q)/h^4; 0 beyond 2h
  double m;    // softened mass fraction m(q); 1 beyond 2h
  double psi;  // softened potential per unit mass of the source; -1/r beyond 2h
};

// The half of a particle with 1/h = hinv and grad-h factor dwfac = wnorm g/h^4, at q2 = r^2/h^2
// (r^2 with its 1e-20) and 1/r = rinv.
inline KernelHalf kernel_half(const PairKernel& k, double q2, double rinv, double hinv,
                              double dwfac) {
  if (!(q2 < k.radkern2)) return {0.0, 1.0, -rinv};
  const PairKernelIndex ix = pair_kernel_index(k, q2);
  const PairKernelEntry& a = ix.e[0];
  const PairKernelEntry& b = ix.e[1];
  double psi = (a.fp + ix.s * (b.fp - a.fp)) * hinv;
  if (q2 > k.qsplit2) psi += k.potcoefout * rinv;
  return {dwfac * (a.grw + ix.s * (b.grw - a.grw)), a.fm + ix.s * (b.fm - a.fm), psi};
}

// Drag kernel of a half at q2 = r^2/h^2: wnormdrag q^2 w(q)/h^3 (0 beyond 2h), hinv3 = 1/h^3.
inline double drag_kernel(const PairKernel& k, double q2, double hinv3) {
  if (!(q2 < k.radkern2)) return 0.0;
  return k.wnormdrag * q2 * kernel_interp(blocks::table.wkern, kernel_index(q2)) * hinv3;
}

// ---- force terms of one half -------------------------------------------------------------------

// Pressure force on a from the half with gradient dw: -m_b pterm dW r-hat, with pterm the
// pressure term (P - pext)/rho^2 of the particle whose kernel it is.
inline double pressure_coef(double mb, double pterm, double dw, double rinv) {
  return -mb * pterm * dw * rinv;
}

// Softened gravity of b on a through one half: -m_b (M/2) r_ab/r^3, with its potential
// m_b psi/2. The two halves of a pair together give the average of the two softened forces.
inline double gravity_coef(double mb, double m, double r3inv) { return -mb * 0.5 * m * r3inv; }
inline double gravity_potential(double mb, double psi) { return mb * 0.5 * psi; }

// Grad-h correction of the softened gravity through one half: -m_b (zeta/2) dW r-hat, zeta being
// the softening term of the particle whose kernel it is.
inline double softening_coef(double mb, double zeta, double dw, double rinv) {
  return -mb * 0.5 * zeta * dw * rinv;
}

// ---- artificial viscosity ----------------------------------------------------------------------

// The viscosity forms of `ivisc`: none (0), the shear-flow switch (2), the evolved per-particle
// alpha (6, 7) and the constant coefficients (any other value).
enum class ViscForm { kNone, kShearSwitch, kEvolvedAlpha, kConstant };
inline ViscForm visc_form(int ivisc) {
  if (ivisc == 0) return ViscForm::kNone;
  if (ivisc == 2) return ViscForm::kShearSwitch;
  if (ivisc == 6 || ivisc == 7) return ViscForm::kEvolvedAlpha;
  return ViscForm::kConstant;
}

// The shear-flow switch of one particle: |div v| / (|div v| + |curl v| + 1e-4 c/h), from the
// density-weighted divergence and curl.
inline double shear_switch(double divv, double curlv, double rho, double c, double h) {
  const double d = std::fabs(divv / rho);
  return d / (d + std::fabs(curlv / rho) + 1e-4 * c / h);
}

// The viscous pressure Q of an approaching pair (vr < 0) is qv * dW for each half, where dW is
// that half's gradient; qv carries (dW/2)/rho-bar = dW/(rho_a + rho_b). Receding pairs get none.
//   constant:      qv = (beta vr - alpha c-bar) vr / (rho_a + rho_b)
//   shear switch:  the same with mu = vr (f_a + f_b)/2 in place of vr
//   evolved alpha: qv = (2 vr - c-bar (alpha_a + alpha_b)/2) vr / (rho_a + rho_b)
inline double visc_constant(double vr, double cbar, double rhosum, double alpha, double beta) {
  return (beta * vr - alpha * cbar) * vr / rhosum;
}
inline double visc_shear(double vr, double cbar, double rhosum, double alpha, double beta,
                         double fa, double fb) {
  const double mu = vr * (fa + fb) * 0.5;
  return (beta * mu - alpha * cbar) * mu / rhosum;
}
inline double visc_evolved(double vr, double cbar, double rhosum, double alpha_a, double alpha_b) {
  return (2.0 * vr - cbar * (alpha_a + alpha_b) * 0.5) * vr / rhosum;
}

// Viscous force on a through a half with viscous pressure Q: -m_b Q r-hat; its heating term
// m_b Q vr (of which the energy equation takes half).
inline double visc_coef(double mb, double q, double rinv) { return -mb * q * rinv; }
inline double visc_heating(double mb, double q, double vr) { return mb * q * vr; }

// ---- gas drag on solids ------------------------------------------------------------------------

// Drag between gas and a solid through the gas particle's half, with drag coefficient cd and
// drag kernel kd: force -m_b cd K vr r-hat, heating 2 m_b cd K vr^2.
inline double drag_coef(double mb, double cd, double kd, double vr, double rinv) {
  return -mb * cd * kd * vr * rinv;
}
inline double drag_heating(double mb, double cd, double kd, double vr) {
  return 2.0 * mb * cd * kd * vr * vr;
}

// ---- sink shadow -------------------------------------------------------------------------------

// True when the point s lies strictly inside the sphere whose diameter is the segment ab:
// (s - a) . (s - b) < 0. Such a pair exerts no pressure, viscosity or drag.
inline bool inside_diameter_sphere(const double* s, const double* a, const double* b) {
  return (s[0] - a[0]) * (s[0] - b[0]) + (s[1] - a[1]) * (s[1] - b[1]) +
             (s[2] - a[2]) * (s[2] - b[2]) <
         0.0;
}

}  // namespace nubis
