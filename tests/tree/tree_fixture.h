// Particle sets and brute-force references for the tree tests.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "sph/kernel.h"
#include "tree/gravity.h"
#include "tree/tree.h"

namespace nubis::treetest {

using namespace nubis::blocks;

enum class Dist { Uniform, Plummer, Lattice };

inline const char* dist_name(Dist d) {
  switch (d) {
    case Dist::Uniform: return "Uniform";
    case Dist::Plummer: return "Plummer";
    case Dist::Lattice: return "Lattice";
  }
  return "?";
}

// Fresh storage of the given capacity with every block zero and the kernel constants set. The
// tests run on one thread unless they are about threads (they then say how many): the suite runs
// many test programs at once, and checks against brute force need no threads of their own.
inline void fresh_storage(long capacity) {
  omp_set_num_threads(1);
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  // One process of rank 0 reporting on the screen, whatever identity and report channel an
  // earlier test left behind (a reset of the blocks keeps the identity).
  mpiall.numproc = 1;
  mpiall.iproc = 0;
  logun.iprint = kScreen;
  // The kernel block survives a release of the arrays but not a reset of every block, which
  // other tests of this program make: the tables are made again whenever they are not set.
  if (kerne.radkern != 2.0 || table.wkern[0] != 1.0) ktable();
  ptmass.nptmass = ptmass.nptmasslocal = 0;
  curlist.ncurrent = 0;
  active.nactive = 0;
  parms = Parms{};
  neighbor.numoverflow = neighbor.numoverflowmax = 0;
  gravi.igravflag = 0;
  typef.igrav = 0;
  btree.tolbtree = 0.5;
  ptsoft = Ptsoft{};
}

inline double* rec(long e) { return dum.dumxyzmh.at(e); }

inline void put(long e, double x, double y, double z, double m, double h) {
  double* r = rec(e);
  r[0] = x;
  r[1] = y;
  r[2] = z;
  r[3] = m;
  r[4] = h;
}

// Fills slots 1 .. n with gas particles of total mass 1 and smoothing lengths for about fifty
// neighbours, scattered by +-30 % so that the neighbour rule's max(h_i, h_j) matters. Returns n
// (the lattice rounds n to a cube).
inline int place(Dist d, int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  auto scatter = [&] { return 0.7 + 0.6 * u01(rng); };
  if (d == Dist::Lattice) {
    const int side = static_cast<int>(std::lround(std::cbrt(static_cast<double>(n))));
    n = side * side * side;
    const double dx = 1.0 / side;
    int k = 0;
    for (int ix = 0; ix < side; ++ix)
      for (int iy = 0; iy < side; ++iy)
        for (int iz = 0; iz < side; ++iz)
          put(++k, (ix + 0.5) * dx, (iy + 0.5) * dx, (iz + 0.5) * dx, 1.0 / n, 1.2 * dx);
  } else if (d == Dist::Uniform) {
    const double h = 1.2 * std::cbrt(1.0 / n);
    for (int k = 1; k <= n; ++k) put(k, u01(rng), u01(rng), u01(rng), 1.0 / n, h * scatter());
  } else {
    // Plummer sphere of unit scale radius, h following the local density.
    const double h0 = 1.2 * std::cbrt(4.18879 / n);
    for (int k = 1; k <= n; ++k) {
      const double m = 0.95 * u01(rng) + 1e-6;
      const double r = 1.0 / std::sqrt(std::pow(m, -2.0 / 3.0) - 1.0);
      const double cost = 2 * u01(rng) - 1, sint = std::sqrt(1 - cost * cost);
      const double ph = 2 * 3.141592653589793 * u01(rng);
      put(k, r * sint * std::cos(ph), r * sint * std::sin(ph), r * cost, 1.0 / n,
          h0 * std::pow(1 + r * r, 5.0 / 6.0) * scatter());
    }
  }
  for (int k = 1; k <= n; ++k) phase.iphase(k) = 0;
  part.npart = n;
  return n;
}

// Own particles and ghosts of a test scene.
struct Scene {
  int npart;
  int ntot;
};

// Slots 1 .. n as gas particles of unit mass along the x axis at x = spacing * k, all with
// smoothing length h.
inline void line_of(int n, double spacing, double h) {
  for (int k = 1; k <= n; ++k) {
    put(k, spacing * k, 0, 0, 1.0, h);
    phase.iphase(k) = 0;
  }
}

// Mirrors the particles with x below `width` (from the lowest x) into ghost slots after npart;
// returns ntot.
inline int add_ghosts(int npart, double width) {
  double xmin = 1e300;
  for (int k = 1; k <= npart; ++k) xmin = std::min(xmin, rec(k)[0]);
  int ntot = npart;
  for (int k = 1; k <= npart; ++k) {
    const double* r = rec(k);
    if (phase.iphase(k) != 0 || r[0] - xmin >= width) continue;
    ++ntot;
    put(ntot, 2 * xmin - r[0], r[1], r[2], r[3], r[4]);
    phase.iphase(ntot) = 0;
  }
  return ntot;
}

// Makes slot k a point mass (sink type t) with smoothing length h.
inline void make_sink(int k, int type, double h) {
  phase.iphase(k) = static_cast<std::int8_t>(type);
  rec(k)[4] = h;
  ++ptmass.nptmass;
  ptmass.nptmasslocal = ptmass.nptmass;
  ptmass.listpm(ptmass.nptmass) = k;
  ptmass.listrealpm(k) = static_cast<std::int16_t>(ptmass.nptmass);
}

inline bool gas_or_solid(int ip) { return ip == 0 || ip >= 10; }
inline bool point_mass(int ip) { return ip >= 1 && ip <= 9; }

inline double dist2(long a, long b) {
  const double* ra = rec(a);
  const double* rb = rec(b);
  const double dx = rb[0] - ra[0], dy = rb[1] - ra[1], dz = rb[2] - ra[2];
  return dx * dx + dy * dy + dz * dz;
}

// Neighbours of particle i by the walk's rule, over every live slot 1 .. ntot, sorted.
inline std::vector<int> brute_neighbours(int i, int ntot) {
  std::vector<int> out;
  if (point_mass(phase.iphase(i))) return out;
  const double hi = rec(i)[4];
  for (int j = 1; j <= ntot; ++j) {
    if (j == i || !gas_or_solid(phase.iphase(j))) continue;
    const double hj = rec(j)[4];
    const double reach = current.iscurrent(j) ? 2.0 * hi : 2.0 * std::max(hi, hj);
    if (dist2(i, j) < reach * reach) out.push_back(j);
  }
  return out;
}

// Walks particle i and returns its sorted neighbour list (and the gravity results).
struct WalkResult {
  std::vector<int> neigh;
  double fx = 0, fy = 0, fz = 0, epot = 0;
};
inline WalkResult walk(int i, int npart, int ntot, int igrav, double tol, bool sorted = true) {
  WalkResult w;
  treef(i, 0, npart, ntot, dum.dumxyzmh, tol, igrav, w.fx, w.fy, w.fz, w.epot);
  const NeighList nl = neighlist();
  w.neigh.assign(nl.data(), nl.data() + nlim.nneigh(i));
  if (sorted) std::sort(w.neigh.begin(), w.neigh.end());
  return w;
}

// Acceleration and potential (negative) of particle i.
struct Accel {
  double ax = 0, ay = 0, az = 0, pot = 0;
};

// Adds the unsoftened pull of slot j on slot i.
inline void add_pull(int i, int j, double& ax, double& ay, double& az, double& pot) {
  const double* ri = rec(i);
  const double* rj = rec(j);
  const double dx = rj[0] - ri[0], dy = rj[1] - ri[1], dz = rj[2] - ri[2];
  const double r2 = dx * dx + dy * dy + dz * dz + 1e-20;
  const double r = std::sqrt(r2);
  ax += rj[3] * dx / (r2 * r);
  ay += rj[3] * dy / (r2 * r);
  az += rj[3] * dz / (r2 * r);
  pot -= rj[3] / r;
}

// Unsoftened direct sum over every other massive slot (gas and solids of 1 .. npart).
inline Accel direct_gravity(int i, int npart) {
  Accel a;
  for (int j = 1; j <= npart; ++j)
    if (j != i && gas_or_solid(phase.iphase(j))) add_pull(i, j, a.ax, a.ay, a.az, a.pot);
  return a;
}

}  // namespace nubis::treetest
