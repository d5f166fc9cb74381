// Direct gravity sums over particle, node and point-mass lists.
#include <cmath>
#include <cstdint>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "tree/gravity.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

namespace {

inline bool point_mass(int ip) { return ip >= 1 && ip <= 9; }
inline bool gas_or_solid(int ip) { return ip == 0 || ip >= 10; }
constexpr int kPlanet = 5;

// Position record of particle i: its own slot, or behind the tree nodes for an imported
// particle (i beyond `limit`).
inline const double* record_of(const double* xyz, int i, int limit, int ntot) {
  const long e = i > limit ? static_cast<long>(ntot) + i + 2 : i;
  return xyz + 5L * (e - 1);
}

// Radius factor of the planet with sink number s (0 when the slot has no sink number).
inline double radfac(int s) { return (s >= 1 && s <= iptdim) ? planet2.radfacpm(s) : 0.0; }

[[noreturn]] void unknown_softening(const char* where) {
  writel(kScreen, where);
  quit(1);
}

void add_timer(double t0) {
  const double dt = getused() - t0;
#pragma omp atomic
  treetimes.gforspt += dt;
}

// Separation of a source at rs from the particle at ri: d = rs - ri, r^2 = |d|^2 + 1e-20, r.
struct Separation {
  double dx, dy, dz, r2, r;
};
inline Separation separation(const double* ri, const double* rs) {
  Separation s;
  s.dx = rs[0] - ri[0];
  s.dy = rs[1] - ri[1];
  s.dz = rs[2] - ri[2];
  s.r2 = s.dx * s.dx + s.dy * s.dy + s.dz * s.dz + 1.0e-20;
  s.r = std::sqrt(s.r2);
  return s;
}

// Adds the particles list[0 .. n-1], each of mass xyzmh(4, j) igravmass(j), to the acceleration
// and potential (+phi) of the particle at ri; `kernel(j, m, separation)` gives phi and F.
template <class Kernel>
inline void add_particles(int n, const int* list, const double* xyz, const double* ri,
                          Kernel kernel, double& fx, double& fy, double& fz, double& epot) {
  const std::int8_t* igravmass = datums.igravmass.data();
  double ax = 0, ay = 0, az = 0, pot = 0;
  for (int k = 0; k < n; ++k) {
    const int j = list[k];
    const double* rj = xyz + 5L * (j - 1);
    const Separation d = separation(ri, rj);
    const PhiF g = kernel(j, rj[3] * igravmass[j - 1], d);
    pot += g.phi;
    ax += g.f * d.dx;
    ay += g.f * d.dy;
    az += g.f * d.dz;
  }
  fx += ax;
  fy += ay;
  fz += az;
  epot += pot;
}

// Visits the process's own point masses listpm(1 .. nptmass) other than slot i:
// `term(k, j, separation)` for the k-th, in slot j.
template <class Term>
inline void for_other_sinks(int i, const double* xyz, const double* ri, Term term) {
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    const int j = ptmass.listpm(k);
    if (j == i) continue;
    term(k, j, separation(ri, xyz + 5L * (j - 1)));
  }
}

}  // namespace

void gforsa(int i, int ntot, int n, const int* list, PArrayN<double, 5>& xyzmh, double& fx,
            double& fy, double& fz, double& epot) {
  if (n <= 0) return;
  const double* xyz = xyzmh.data();
  const std::int8_t* iphase = phase.iphase.data();
  const double* ri = record_of(xyz, i, ntot, ntot);
  const int ipi = iphase[i - 1];
  const double eps = ptsoft.hsoftpt;
  const int iptsoft = ptsoft.iptsoft;

  // Softened source for a point-mass walker, or a point-mass source met by any walker.
  auto softened = [&](int j, double m, const Separation& d) {
    if (iphase[j - 1] == kPlanet)
      return grav_taper(m, d.r2, d.r, xyz[5L * (j - 1) + 4] * radfac(ptmass.listrealpm(j)));
    PhiF g;
    if (!grav_softened(iptsoft, m, d.r2, d.r, eps, g))
      unknown_softening(" ERROR: unknown softening option in gforsa_P");
    return g;
  };

  // The kind of walker decides the kernel for the whole list.
  if (!point_mass(ipi)) {
    add_particles(
        n, list, xyz, ri,
        [&](int j, double m, const Separation& d) {
          return point_mass(iphase[j - 1]) ? softened(j, m, d) : grav_point(m, d.r2, d.r);
        },
        fx, fy, fz, epot);
  } else if (ipi == kPlanet) {
    const double rp = ri[4] * radfac(ptmass.listrealpm(i));
    add_particles(
        n, list, xyz, ri,
        [&](int, double m, const Separation& d) { return grav_taper(m, d.r2, d.r, rp); }, fx, fy,
        fz, epot);
  } else {
    add_particles(n, list, xyz, ri, softened, fx, fy, fz, epot);
  }
}

namespace {

// The node sum over n nodes, node k's centre, mass and moments given by `node(k)`.
template <class NodeOf>
void sum_nodes(int i, int ntot, int n, const double* xyz, NodeOf node, double& fx, double& fy,
               double& fz, double& epot) {
  if (n <= 0) return;
  const double* ri = record_of(xyz, i, ntot, ntot);
  const double xi = ri[0], yi = ri[1], zi = ri[2];
  const bool softened_walker = point_mass(phase.iphase(i));
  const double eps = ptsoft.hsoftpt;
  double ax = 0, ay = 0, az = 0, pot = 0;
  for (int k = 0; k < n; ++k) {
    double cx, cy, cz, mass;
    const float* quad;
    node(k, cx, cy, cz, mass, quad);
    const double dx = cx - xi, dy = cy - yi, dz = cz - zi;
    if (softened_walker) {
      const double r2 = dx * dx + dy * dy + dz * dz + 1.0e-20;
      if (r2 < eps * eps) {
        writel(kScreen, "ptsoft gforsn ", i, r2, eps);
        quit(0);
      }
    }
    const QuadResult q = grav_quadrupole(mass, quad, dx, dy, dz);
    ax += q.ax;
    ay += q.ay;
    az += q.az;
    pot += q.phi;
  }
  fx += ax;
  fy += ay;
  fz += az;
  epot += pot;
}

}  // namespace

void gforsn(int i, int ntot, int n, const int* list, PArrayN<double, 5>& xyzmh, double& fx,
            double& fy, double& fz, double& epot) {
  const double* xyz = xyzmh.data();
  const float* sizequad = datums.sizequad.data();
  sum_nodes(
      i, ntot, n, xyz,
      [&](int k, double& cx, double& cy, double& cz, double& mass, const float*& quad) {
        const int e = list[k];
        const double* re = xyz + 5L * (e - 1);
        cx = re[0];
        cy = re[1];
        cz = re[2];
        mass = re[3];
        quad = sizequad + 7L * (e - 1) + 1;
      },
      fx, fy, fz, epot);
}

namespace treeimpl {

void gforsn_records(int i, int ntot, int n, const int* pos, const double* xyzmh, double& fx,
                    double& fy, double& fz, double& epot) {
  const WalkNode* wn = cache.node.data();
  const GravNode* gn = cache.grav.data();
  sum_nodes(
      i, ntot, n, xyzmh,
      [&](int k, double& cx, double& cy, double& cz, double& mass, const float*& quad) {
        const int p = pos[k] - 1;
        cx = wn[p].x;
        cy = wn[p].y;
        cz = wn[p].z;
        mass = gn[p].mass;
        quad = gn[p].quad;
      },
      fx, fy, fz, epot);
}

}  // namespace treeimpl

void gforspt(int i, int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& fxyzp) {
  const double* xyz = xyzmh.data();
  const double eps = ptsoft.hsoftpt;
  const int iptsoft = ptsoft.iptsoft;
  double ax = 0, ay = 0, az = 0;
  for_other_sinks(i, xyz, record_of(xyz, i, npart, ntot), [&](int k, int j, const Separation& d) {
    const double m = xyz[5L * (j - 1) + 3];
    PhiF g;
    if (phase.iphase(j) == kPlanet)
      g = grav_taper(m, d.r2, d.r, planet2.radfacpm(k) * xyz[5L * (j - 1) + 4]);
    else if (!grav_softened(iptsoft, m, d.r2, d.r, eps, g))
      unknown_softening(" ERROR: unknown softening option in gforspt_P");
    ax += g.f * d.dx;
    ay += g.f * d.dy;
    az += g.f * d.dz;
    fxyzp(4, i) -= g.phi;
    ener1.poten(i) = static_cast<float>(ener1.poten(i) - g.phi);
  });
  fxyzp(1, i) += ax;
  fxyzp(2, i) += ay;
  fxyzp(3, i) += az;
}

void gptfromgas(int i, int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& fxyzp) {
  const double t0 = getused();
  const int ipi = phase.iphase(i);
  if (!point_mass(ipi)) {
    writel(kScreen, "ERROR - gptfromgas called by non-sink");
    quit(1);
  }
  const double* xyz = xyzmh.data();
  const double* ri = record_of(xyz, i, npart, ntot);
  const bool planet = ipi == kPlanet;
  const double rp = planet ? ri[4] * radfac(ptmass.listrealpm(i)) : 0.0;
  const std::int8_t* iphase = phase.iphase.data();
  double ax = 0, ay = 0, az = 0, pot = 0;
  for (int j = 1; j <= npart; ++j) {
    if (!gas_or_solid(iphase[j - 1])) continue;
    const double* rj = xyz + 5L * (j - 1);
    const Separation d = separation(ri, rj);
    const PhiF g = planet ? grav_taper(rj[3], d.r2, d.r, rp) : grav_point(rj[3], d.r2, d.r);
    ax += g.f * d.dx;
    ay += g.f * d.dy;
    az += g.f * d.dz;
    pot += g.phi;
  }
  fxyzp(1, i) += ax;
  fxyzp(2, i) += ay;
  fxyzp(3, i) += az;
  fxyzp(4, i) -= pot;
  add_timer(t0);
}

void gpti(int i, int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& fxyzp) {
  const double t0 = getused();
  const int ipi = phase.iphase(i);
  const double* xyz = xyzmh.data();
  const double eps = ptsoft.hsoftpt;
  const int iptsoft = ptsoft.iptsoft;
  // Gas and solids feel the point masses unsoftened (a planet through its taper); point masses
  // feel each other through the softening option.
  const bool unsoftened = gas_or_solid(ipi) || iptsoft == 0;
  for_other_sinks(i, xyz, record_of(xyz, i, npart, ntot), [&](int k, int j, const Separation& d) {
    const double m = xyz[5L * (j - 1) + 3];
    PhiF g;
    if (unsoftened) {
      g = phase.iphase(j) == kPlanet
              ? grav_taper(m, d.r2, d.r, planet2.radfacpm(k) * xyz[5L * (j - 1) + 4])
              : grav_point(m, d.r2, d.r);
    } else if (ipi < 0 || iptsoft < 1 || iptsoft > 3 ||
               !grav_softened(iptsoft, m, d.r2, d.r, eps, g)) {
      unknown_softening(" ERROR: unknown softening option in gpti");
    }
    fxyzp(1, i) += g.f * d.dx;
    fxyzp(2, i) += g.f * d.dy;
    fxyzp(3, i) += g.f * d.dz;
    fxyzp(4, i) -= g.phi;
  });
  add_timer(t0);
}

}  // namespace nubis
