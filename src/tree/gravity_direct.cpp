// Direct gravity sums over particle, node and point-mass lists.
#include <cmath>
#include <cstdint>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "tree/gravity.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

using namespace blocks;

namespace {

using treeimpl::kPlanet;

// Position record of particle i (own, ghost or imported).
inline const double* record_of(const PArrayN<double, 5>& xyzmh, int i, int ntot) {
  return xyzmh.at(dum_entry(i, ntot));
}

// Radius factor of the planet with sink number s (0 when the slot has no sink number).
inline double radfac(int s) { return (s >= 1 && s <= iptdim) ? planet2.radfacpm(s) : 0.0; }

// An unknown softening option stops the run (after the parallel region when inside one).
void unknown_softening(const char* where) { treeimpl::defer_stop(kScreen, where); }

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
inline void add_particles(int n, const int* list, const PArrayN<double, 5>& xyzmh,
                          const double* ri, Kernel kernel, double& fx, double& fy, double& fz,
                          double& epot) {
  const std::int8_t* igravmass = datums.igravmass.data();
  double ax = 0, ay = 0, az = 0, pot = 0;
  for (int k = 0; k < n; ++k) {
    const int j = list[k];
    const double* rj = xyzmh.at(j);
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
inline void for_other_sinks(int i, const PArrayN<double, 5>& xyzmh, const double* ri, Term term) {
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    const int j = ptmass.listpm(k);
    if (j == i) continue;
    term(k, j, separation(ri, xyzmh.at(j)));
  }
}

}  // namespace

void gforsa(int i, int ntot, int n, const int* list, PArrayN<double, 5>& xyzmh, double& fx,
            double& fy, double& fz, double& epot) {
  if (n <= 0) return;
  const std::int8_t* iphase = phase.iphase.data();
  const double* ri = record_of(xyzmh, i, ntot);
  const int ipi = iphase[i - 1];
  const double eps = ptsoft.hsoftpt;
  const int iptsoft = ptsoft.iptsoft;

  // Softened source for a point-mass walker, or a point-mass source met by any walker.
  auto softened = [&](int j, double m, const Separation& d) {
    if (iphase[j - 1] == kPlanet)
      return grav_taper(m, d.r2, d.r, xyzmh(5, j) * radfac(ptmass.listrealpm(j)));
    PhiF g{0, 0};
    if (!grav_softened(iptsoft, m, d.r2, d.r, eps, g))
      unknown_softening(" ERROR: unknown softening option in gforsa_P");
    return g;
  };

  // The kind of walker decides the kernel for the whole list.
  if (!is_point_mass(ipi)) {
    add_particles(
        n, list, xyzmh, ri,
        [&](int j, double m, const Separation& d) {
          return is_point_mass(iphase[j - 1]) ? softened(j, m, d) : grav_point(m, d.r2, d.r);
        },
        fx, fy, fz, epot);
  } else if (ipi == kPlanet) {
    const double rp = ri[4] * radfac(ptmass.listrealpm(i));
    add_particles(
        n, list, xyzmh, ri,
        [&](int, double m, const Separation& d) { return grav_taper(m, d.r2, d.r, rp); }, fx, fy,
        fz, epot);
  } else {
    add_particles(n, list, xyzmh, ri, softened, fx, fy, fz, epot);
  }
}

void gforsn(int i, int ntot, int n, const int* list, PArrayN<double, 5>& xyzmh, double& fx,
            double& fy, double& fz, double& epot) {
  if (n <= 0) return;
  const double* ri = record_of(xyzmh, i, ntot);
  const double xi = ri[0], yi = ri[1], zi = ri[2];
  const bool softened_walker = is_point_mass(phase.iphase(i));
  const double eps = ptsoft.hsoftpt;
  double ax = 0, ay = 0, az = 0, pot = 0;
  for (int k = 0; k < n; ++k) {
    const int e = list[k];
    const double* re = xyzmh.at(e);
    const double dx = re[0] - xi, dy = re[1] - yi, dz = re[2] - zi;
    if (softened_walker) {
      const double r2 = dx * dx + dy * dy + dz * dz + 1.0e-20;
      if (r2 < eps * eps) {
        treeimpl::defer_stop(kScreen, free_line("ptsoft gforsn ", i, r2, eps));
        return;
      }
    }
    const QuadResult q = grav_quadrupole(re[3], datums.sizequad.at(e) + 1, dx, dy, dz);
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

namespace treeimpl {

void walker_gravity(int i, int ntot, bool point_mass_source, const GravityLists& g,
                    const int* partlist, const int* nodelist, PArrayN<double, 5>& xyzmh,
                    double& fx, double& fy, double& fz, double& epot) {
  if (!point_mass_source && !is_point_mass(phase.iphase(i))) {
    const double* ri = record_of(xyzmh, i, ntot);
    sum_gravity_lists(g, ri[0], ri[1], ri[2], fx, fy, fz, epot);
    return;
  }
  gforsa(i, ntot, g.np, partlist, xyzmh, fx, fy, fz, epot);
  gforsn(i, ntot, g.nn, nodelist, xyzmh, fx, fy, fz, epot);
}

}  // namespace treeimpl

void gforspt(int i, int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& fxyzp) {
  (void)npart;
  const double eps = ptsoft.hsoftpt;
  const int iptsoft = ptsoft.iptsoft;
  double ax = 0, ay = 0, az = 0;
  for_other_sinks(i, xyzmh, record_of(xyzmh, i, ntot), [&](int k, int j, const Separation& d) {
    const double m = xyzmh(4, j);
    PhiF g{0, 0};
    if (phase.iphase(j) == kPlanet)
      g = grav_taper(m, d.r2, d.r, planet2.radfacpm(k) * xyzmh(5, j));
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
  if (!is_point_mass(ipi)) {
    treeimpl::defer_stop(kScreen, "ERROR - gptfromgas called by non-sink");
    return;
  }
  const double* ri = record_of(xyzmh, i, ntot);
  const bool planet = ipi == kPlanet;
  const double rp = planet ? ri[4] * radfac(ptmass.listrealpm(i)) : 0.0;
  const std::int8_t* iphase = phase.iphase.data();
  double ax = 0, ay = 0, az = 0, pot = 0;
  for (int j = 1; j <= npart; ++j) {
    if (!is_gas_or_solid(iphase[j - 1])) continue;
    const double* rj = xyzmh.at(j);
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
  (void)npart;
  const double t0 = getused();
  const int ipi = phase.iphase(i);
  const double eps = ptsoft.hsoftpt;
  const int iptsoft = ptsoft.iptsoft;
  // Gas and solids feel the point masses unsoftened (a planet through its taper); point masses
  // feel each other through the softening option.
  const bool unsoftened = is_gas_or_solid(ipi) || iptsoft == 0;
  for_other_sinks(i, xyzmh, record_of(xyzmh, i, ntot), [&](int k, int j, const Separation& d) {
    const double m = xyzmh(4, j);
    PhiF g{0, 0};
    if (unsoftened) {
      g = phase.iphase(j) == kPlanet
              ? grav_taper(m, d.r2, d.r, planet2.radfacpm(k) * xyzmh(5, j))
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
