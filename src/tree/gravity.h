// Direct gravity sums: lists of particles, tree nodes or point masses turned into the acceleration
// and potential of one particle, in code units with G = 1.
//
// Every pair uses d = (position of the source) - (position of i), r^2 = |d|^2 + 1e-20 and
// r = sqrt(r^2). A source adds phi to the accumulated potential (the amount m/r for a point
// source) and F * d to the acceleration (F = m/r^3 for a point source). All routines accumulate
// into what the caller passes in. The position of particle i is entry i of xyzmh, or entry
// ntot + i + 2 for a particle imported from another process.
#pragma once

#include <cmath>

#include "common/storage.h"

namespace nubis {

// Potential and force factor of one source.
struct PhiF {
  double phi;
  double f;
};

// Unsoftened point source.
inline PhiF grav_point(double m, double r2, double r) { return {m / r, m / (r2 * r)}; }

// Cubic-spline softening with softening length eps (h = eps/2): the potential and force of a
// source whose mass is spread by the M4 kernel, exact point-source values from r = 2h on.
inline PhiF grav_spline(double m, double r2, double r, double eps) {
  const double h = 0.5 * eps;
  const double q = r / h;
  const double q2 = q * q;
  if (q2 >= 4.0) return grav_point(m, r2, r);
  const double q3 = q2 * q;
  const double q4 = q2 * q2;
  const double q5 = q4 * q;
  const double q6 = q3 * q3;
  const double r3 = r2 * r;
  if (q < 1.0) {
    return {(m / h) * (1.4 - (2.0 / 3.0) * q2 + 0.3 * q4 - 0.1 * q5),
            m * ((4.0 / 3.0) * q3 - 1.2 * q5 + 0.5 * q6) / r3};
  }
  return {(m / h) * (1.6 - (4.0 / 3.0) * q2 + q3 - 0.3 * q4 + q5 / 30.0) - m / (15.0 * r),
          m * ((8.0 / 3.0) * q3 - 3.0 * q4 + 1.2 * q5 - q6 / 6.0 - 1.0 / 15.0) / r3};
}

// Plummer softening.
inline PhiF grav_plummer(double m, double r2, double eps) {
  const double s2 = r2 + eps * eps;
  const double s = std::sqrt(s2);
  return {m / s, m / (s2 * s)};
}

// Softening by s = (r^4 + eps^4)^(1/4).
inline PhiF grav_quartic(double m, double r2, double eps) {
  const double e2 = eps * eps;
  const double r4e4 = r2 * r2 + e2 * e2;
  const double s = std::sqrt(std::sqrt(r4e4));
  return {m / s, m * r2 / (s * r4e4)};
}

// Planet taper with radius rp: the point-source potential, and a force that vanishes at rp, is
// repulsive inside it and is the full point-source force beyond 2 rp.
inline PhiF grav_taper(double m, double r2, double r, double rp) {
  double t = 0.0;
  if (r <= 2.0 * rp) t = (2.0 * rp - r) / rp;
  const double t2 = t * t;
  return {m / r, (1.0 - t2 * t2) * m / (r2 * r)};
}

// The point-mass softening chosen by iptsoft (0 none, 1 spline, 2 Plummer, 3 quartic) with
// softening length eps. Returns false for an unknown option.
inline bool grav_softened(int iptsoft, double m, double r2, double r, double eps, PhiF& out) {
  switch (iptsoft) {
    case 0: out = grav_point(m, r2, r); return true;
    case 1: out = grav_spline(m, r2, r, eps); return true;
    case 2: out = grav_plummer(m, r2, eps); return true;
    case 3: out = grav_quartic(m, r2, eps); return true;
    default: return false;
  }
}

// Quadrupole node of mass M and second moments (xx, yy, zz, xy, yz, xz) about its centre of mass
// at separation d: the acceleration
//   M d/r^3 - 3 (I d)/r^5 + 7.5 (d.I.d) d/r^7 - 1.5 tr(I) d/r^5
// and the potential whose gradient it is, M/r + 1.5 (d.I.d)/r^5 - 0.5 tr(I)/r^3.
struct QuadResult {
  double ax, ay, az, phi;
};
inline QuadResult grav_quadrupole(double mass, const float* quad, double dx, double dy, double dz) {
  const double ixx = quad[0], iyy = quad[1], izz = quad[2];
  const double ixy = quad[3], iyz = quad[4], ixz = quad[5];
  const double r2 = dx * dx + dy * dy + dz * dz + 1.0e-20;
  const double r = std::sqrt(r2);
  const double rinv = 1.0 / r;
  const double r2inv = rinv * rinv;
  const double r3inv = r2inv * rinv;
  const double r5inv = r3inv * r2inv;
  const double r7inv = r5inv * r2inv;
  const double idx = ixx * dx + ixy * dy + ixz * dz;
  const double idy = ixy * dx + iyy * dy + iyz * dz;
  const double idz = ixz * dx + iyz * dy + izz * dz;
  const double did = dx * idx + dy * idy + dz * idz;
  const double tr = ixx + iyy + izz;
  const double radial = mass * r3inv + 7.5 * did * r7inv - 1.5 * tr * r5inv;
  return {radial * dx - 3.0 * idx * r5inv, radial * dy - 3.0 * idy * r5inv,
          radial * dz - 3.0 * idz * r5inv, mass * rinv + 1.5 * did * r5inv - 0.5 * tr * r3inv};
}

// Adds the particles list[0 .. n-1] (mass counted through igravmass) to the acceleration and
// potential (+phi) of particle i.
void gforsa(int i, int ntot, int n, const int* list, PArrayN<double, 5>& xyzmh, double& fx,
            double& fy, double& fz, double& epot);

// Adds the tree nodes list[0 .. n-1] by their mass and second moments.
void gforsn(int i, int ntot, int n, const int* list, PArrayN<double, 5>& xyzmh, double& fx,
            double& fy, double& fz, double& epot);

// Adds the process's own point masses other than i: fxyzp(1:3, i) += acceleration,
// fxyzp(4, i) -= phi and poten(i) -= phi.
void gforspt(int i, int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& fxyzp);

// For a point mass i, adds every gas and solid particle 1 .. npart.
void gptfromgas(int i, int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& fxyzp);

// Adds the own point masses other than i to particle i.
void gpti(int i, int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& fxyzp);

}  // namespace nubis
