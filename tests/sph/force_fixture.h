// Particle sets for the force-loop tests, and a brute-force stand-in for what the density and
// divergence passes leave behind: self-consistent smoothing lengths and densities with their
// grad-h terms, the stored neighbour lists and far gravity of the real tree walk, the velocity
// divergence and curl and the softening term, and the equation of state.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "sph/density.h"
#include "control/units.h"
#include "sph/eos.h"
#include "sph/force_loop.h"
#include "sph/kernel.h"
#include "tree/ghost.h"
#include "tree/gravity.h"
#include "tree/tree.h"

namespace nubis::forcetest {

using namespace nubis::blocks;

inline double* rec(long e) { return dum.dumxyzmh.at(e); }

// Fresh zero storage for `capacity` particles with the kernel and units set, and the options of
// an adiabatic gas (gamma 5/3, PdV work) with pressure, no viscosity and no gravity.
inline void fresh(long capacity) {
  omp_set_num_threads(1);
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  unit();
  static bool kernel_ready = false;
  if (!kernel_ready) {
    ktable();
    kernel_ready = true;
  }
  typef = Typef{};
  typef.ipres = 1;
  typef.ipdv = 1;
  cgas = Cgas{};
  cgas.gamma = 5.0 / 3.0;
  cgas.encal = "a";
  varet.statevar = "intener";
  numpa.alphavisc = 1.0;
  numpa.betavisc = 2.0;
  numpa.alphamin = 0.1;
  presb = Presb{};
  dissi = Dissi{};
  expan = Expan{};
  gtime.gt = 0;
  planetesimal_l.lexpdrag = false;
  ptmass.nptmass = ptmass.nptmasslocal = ptmass.nptmasstot = 0;
  parms = Parms{};
  btree.tolbtree = 0.5;
  ptsoft = Ptsoft{};
  call.icall = 3;
  nlim.nlimmin = 30;
  nlim.nlimmax = 70;
  outneigh = Outneigh{};
  mpiint = Mpiint{};
}

inline void put(long e, double x, double y, double z, double m, double h) {
  double* r = rec(e);
  r[0] = x;
  r[1] = y;
  r[2] = z;
  r[3] = m;
  r[4] = h;
}

// Gas particles of mass m on a cubic lattice of `side`^3 points with spacing dx from `origin`;
// returns the number placed (slots 1 .. n).
inline int lattice(int side, double dx, double m, double origin = 0.0) {
  int k = 0;
  for (int ix = 0; ix < side; ++ix)
    for (int iy = 0; iy < side; ++iy)
      for (int iz = 0; iz < side; ++iz) {
        ++k;
        put(k, origin + (ix + 0.5) * dx, origin + (iy + 0.5) * dx, origin + (iz + 0.5) * dx, m,
            1.2 * dx);
        phase.iphase(k) = kPhaseGas;
      }
  return k;
}

// n gas particles of total mass 1 in a sphere of radius 1 centred on the origin, denser towards
// the centre when `concentration` > 0 (radius^(1 + concentration) of a uniform deviate), so that
// smoothing lengths differ between neighbours.
inline int cloud(int n, unsigned seed, double concentration) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  for (int k = 1; k <= n; ++k) {
    double x, y, z;
    do {
      x = 2 * u01(rng) - 1;
      y = 2 * u01(rng) - 1;
      z = 2 * u01(rng) - 1;
    } while (x * x + y * y + z * z > 1.0);
    const double r = std::sqrt(x * x + y * y + z * z);
    const double s = std::pow(r, concentration);
    put(k, x * s, y * s, z * s, 1.0 / n, 1.2 * std::cbrt(4.18879 / n));
    phase.iphase(k) = kPhaseGas;
  }
  return n;
}

// Sets velocities v(r) and the thermal variable u of slots 1 .. n.
inline void set_flow(int n, const std::function<std::array<double, 3>(const double*)>& v, double u) {
  for (int k = 1; k <= n; ++k) {
    const std::array<double, 3> w = v(rec(k));
    for (int c = 0; c < 3; ++c) dum.dumvxyzu(c + 1, k) = w[static_cast<std::size_t>(c)];
    dum.dumvxyzu(4, k) = u;
  }
}

// Copies real particle `src` into ghost slot `dst`, shifted by (sx, sy, sz).
inline void make_ghost(int dst, int src, double sx, double sy, double sz) {
  const double* r = rec(src);
  put(dst, r[0] + sx, r[1] + sy, r[2] + sz, r[3], r[4]);
  for (int c = 1; c <= 4; ++c) dum.dumvxyzu(c, dst) = dum.dumvxyzu(c, src);
  phase.iphase(dst) = phase.iphase(src);
  ghost.ireal(dst) = src;
}

// Ghosts of a periodic cube [0, box)^3 for slots 1 .. npart: every image within `width` of the
// box. Returns ntot.
inline int periodic_ghosts(int npart, double box, double width) {
  int ntot = npart;
  for (int k = 1; k <= npart; ++k) {
    for (int a = -1; a <= 1; ++a)
      for (int b = -1; b <= 1; ++b)
        for (int c = -1; c <= 1; ++c) {
          if (a == 0 && b == 0 && c == 0) continue;
          const double* r = rec(k);
          const double x = r[0] + a * box, y = r[1] + b * box, z = r[2] + c * box;
          auto near = [&](double v) { return v > -width && v < box + width; };
          if (near(x) && near(y) && near(z)) make_ghost(++ntot, k, a * box, b * box, c * box);
        }
  }
  return ntot;
}

// Marks slots 1 .. n active (all when `is_active` is empty) and lists them in slot order.
inline void activate(int n, const std::function<bool(int)>& is_active = {}) {
  int nact = 0;
  for (int k = 1; k <= n; ++k) {
    const bool a = !is_active || is_active(k);
    current.iscurrent(k) = a ? 1 : 0;
    if (a) curlist.listcurrent(++nact) = k;
  }
  curlist.ncurrent = curlist.ncurrent2 = nact;
}

inline double kernel_w(double q2) { return kernel_interp(table.wkern, kernel_index(q2)); }
inline double kernel_dw(double q2) { return kernel_interp(table.grwkern, kernel_index(q2)); }

// Position record of slot s (imported copies lie behind the tree nodes).
inline double* position(int s, int ntot) { return s <= ntot ? rec(s) : rec(s + ntot + 2); }

// Smoothing length and density of the gas slots `who` consistent with each other over the gas of
// slots 1 .. ntot (m (hfact/h)^3 = sum_j m_j W), by Newton-Raphson on h from the stored h, and
// the grad-h term 1/omega. Density goes to dumrho and rho.
inline void settle(const std::vector<int>& who, int ntot) {
  const double wnorm = kerne.wnorm, hfact = kerne.hfact;
  for (int i : who) {
    if (is_solid(phase.iphase(i))) {  // sparse solids keep their h and its own density
      const double* r = position(i, ntot);
      dumderivi.dumrho(i) = densi.rho(i) = static_cast<float>(r[3] * std::pow(hfact / r[4], 3));
      gradhterms.gradhs(1, i) = 1.0f;
    }
    if (phase.iphase(i) != kPhaseGas) continue;
    double* ri = position(i, ntot);
    double h = ri[4];
    double rho = 0, dsum = 0, lo = 0, hi = 1e300;
    for (int it = 0; it < 200; ++it) {
      rho = 0;
      dsum = 0;  // sum m dW/dh
      for (int j = 1; j <= ntot; ++j) {
        if (phase.iphase(j) != kPhaseGas) continue;
        const double* rj = rec(j);
        const double dx = ri[0] - rj[0], dy = ri[1] - rj[1], dz = ri[2] - rj[2];
        const double r2 = dx * dx + dy * dy + dz * dz;
        const double q2 = r2 / (h * h);
        if (q2 >= 4) continue;
        const double w = kernel_w(q2), dw = kernel_dw(q2);
        rho += rj[3] * wnorm * w / (h * h * h);
        dsum += rj[3] * wnorm * (-(3 * w + std::sqrt(q2) * dw) / (h * h * h * h));
      }
      if (i > ntot) {  // an imported copy: its own term is not among the slots
        rho += ri[3] * wnorm / (h * h * h);
        dsum += ri[3] * wnorm * (-3.0 / (h * h * h * h));
      }
      const double rhoh = ri[3] * std::pow(hfact / h, 3);
      const double f = rhoh - rho;
      const double df = -3 * rhoh / h - dsum;
      // Newton-Raphson inside the bracket [lo, hi] of the root (f > 0 below it).
      (f > 0 ? lo : hi) = h;
      double hnew = std::clamp(h - f / df, 0.8 * h, 1.2 * h);
      if (!(hnew > lo && hnew < hi)) hnew = hi < 1e300 ? 0.5 * (lo + hi) : 1.2 * h;
      const bool done = std::fabs(hnew - h) < 1e-12 * h;
      h = hnew;
      if (done) break;
    }
    ri[4] = h;
    const double omega = 1 + h * dsum / (3 * rho);
    dumderivi.dumrho(i) = static_cast<float>(rho);
    densi.rho(i) = static_cast<float>(rho);
    gradhterms.gradhs(1, i) = static_cast<float>(1 / omega);
  }
}

// Copies what the passes fill from each ghost's real particle.
inline void refresh_ghosts(int npart, int ntot) {
  for (int k = npart + 1; k <= ntot; ++k) {
    const int s = ghost.ireal(k);
    rec(k)[4] = rec(s)[4];
    dumderivi.dumrho(k) = dumderivi.dumrho(s);
    densi.rho(k) = densi.rho(s);
    for (int c = 1; c <= 2; ++c) gradhterms.gradhs(c, k) = gradhterms.gradhs(c, s);
    eosq.pr(k) = eosq.pr(s);
    eosq.vsound(k) = eosq.vsound(s);
    divve.divv(k) = divve.divv(s);
    divve.curlv(k) = divve.curlv(s);
    dum.dumalpha(k) = dum.dumalpha(s);
  }
}

// Builds the tree over slots 1 .. ntot and walks the active particles (listcurrent 1 .. ncurrent)
// and then `nimported` copies in slots ntot + 1 ...: their stored lists, in walk order, and the
// gravity of everything else in the derivative set and poten, as the density pass leaves them.
inline void store_lists(int npart, int ntot, int nimported, PArrayN<double, 4>& dvxyzu) {
  mtree(ntot, npart, dum.dumxyzmh);
  allocate_tree_workspace();
  const int nact = curlist.ncurrent;
  for (int j = 1; j <= nimported; ++j) curlist.listcurrent(nact + j) = ntot + j;
  int off = 0;
  for (int k = 1; k <= nact + nimported; ++k) {
    const int i = curlist.listcurrent(k);
    double fx = 0, fy = 0, fz = 0, epot = 0;
    treef(i, 0, npart, ntot, dum.dumxyzmh, btree.tolbtree, typef.igrav, fx, fy, fz, epot);
    const NeighList nl = neighlist();
    const int n = is_sink(phase.iphase(i)) ? 0 : nlim.nneigh(i);
    compact.icompactentry(1, k) = n;
    compact.icompactentry(2, k) = is_sink(phase.iphase(i)) ? 1 : off;
    compact.icompactentry(3, k) = i;
    for (int l = 1; l <= n; ++l) compact.listcompactneigh(off + l) = nl(l);
    off += n;
    dvxyzu(1, i) = fx;
    dvxyzu(2, i) = fy;
    dvxyzu(3, i) = fz;
    dvxyzu(4, i) = epot;
    if (ptmass.nptmass > 0) gforspt(i, npart, ntot, dum.dumxyzmh, dvxyzu);
    ener1.poten(i) = static_cast<float>(dvxyzu(4, i));
    ener1.dqvisc(i) = 0;
  }
  compact.ncompact = nact + nimported;
  compact.ncompactlocal = nact;
  mpiint.inumbertotal = nimported;
}

// Velocity divergence, curl and softening term of the listed entries over their stored lists,
// with the grad-h factors applied.
inline void divergence(int npart, int ntot) {
  const double wnorm = kerne.wnorm;
  for (int k = 1; k <= compact.ncompact; ++k) {
    const int i = compact.icompactentry(3, k);
    if (is_sink(phase.iphase(i))) continue;
    const double* ri = position(i, ntot);
    const double h = ri[4];
    double sdiv = 0, ssoft = 0, cx = 0, cy = 0, cz = 0;
    for (int l = 1; l <= compact.icompactentry(1, k); ++l) {
      const int j = compact.listcompactneigh(compact.icompactentry(2, k) + l);
      if (phase.iphase(j) != phase.iphase(i)) continue;
      const double* rj = rec(j);
      const double dx = ri[0] - rj[0], dy = ri[1] - rj[1], dz = ri[2] - rj[2];
      const double r2 = dx * dx + 1e-20 + dy * dy + dz * dz;
      const double q2 = r2 / (h * h);
      if (q2 >= 4) continue;
      const KernelIndex ix = kernel_index(q2);
      const double f = kernel_interp(table.grwkern, ix) / (h * h * h * h * std::sqrt(r2));
      const double ux = dum.dumvxyzu(1, i) - dum.dumvxyzu(1, j);
      const double uy = dum.dumvxyzu(2, i) - dum.dumvxyzu(2, j);
      const double uz = dum.dumvxyzu(3, i) - dum.dumvxyzu(3, j);
      sdiv -= rj[3] * (ux * dx + uy * dy + uz * dz) * f;
      ssoft -= rj[3] * kernel_interp(table.dphidhkern, ix) / (h * h);
      cx -= rj[3] * f * (dy * uz - dz * uy);
      cy -= rj[3] * f * (dz * ux - dx * uz);
      cz -= rj[3] * f * (dx * uy - dy * ux);
    }
    const double g = gradhterms.gradhs(1, i);
    divve.divv(i) = static_cast<float>(wnorm * sdiv * g);
    divve.curlv(i) = static_cast<float>(wnorm * std::sqrt(cx * cx + cy * cy + cz * cz) * g);
    if (i <= npart) ssoft -= ri[3] * table.dphidhkern[0] / (h * h);
    gradhterms.gradhs(2, i) =
        static_cast<float>(ssoft * (-h / (3.0 * dumderivi.dumrho(i))));
  }
}

// Pressure and sound speed of the gas slots `who`.
inline void eos(const std::vector<int>& who) {
  for (int i : who)
    if (phase.iphase(i) == kPhaseGas)
      eospg_particle(i, dum.dumvxyzu(4, i), dumderivi.dumrho(i), eosq.pr(i), eosq.vsound(i));
}

inline std::vector<int> slots(int first, int last) {
  std::vector<int> v;
  for (int k = first; k <= last; ++k) v.push_back(k);
  return v;
}

// Everything the force loop reads, for own particles 1 .. npart (with ghosts up to ntot, copied
// from their real particles) and `nimported` copies after ntot; the active particles must have
// been chosen with `activate`.
inline void prepare(int npart, int ntot, int nimported, PArrayN<double, 4>& dvxyzu) {
  std::vector<int> who = slots(1, npart);
  for (int s = ntot + 1; s <= ntot + nimported; ++s) who.push_back(s);
  refresh_ghosts(npart, ntot);
  settle(who, ntot);
  refresh_ghosts(npart, ntot);
  eos(who);
  refresh_ghosts(npart, ntot);
  store_lists(npart, ntot, nimported, dvxyzu);
  divergence(npart, ntot);
  refresh_ghosts(npart, ntot);
}

// The force loop over every stored entry, into f1's derivative set.
inline void run_forces(int npart, int ntot) {
  forcei(1, compact.ncompactlocal, compact.ncompact, curlist.listcurrent, 1.0, 0, npart, ntot,
         dum.dumxyzmh, dum.dumvxyzu, f1.dvxyzu, dumderivi.dumrho, eosq.pr, eosq.vsound,
         dum.dumalpha, radtrans.ekcle, radgrad.dedxyz);
}

}  // namespace nubis::forcetest
