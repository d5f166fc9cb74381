// Particle scenes for the density and divergence passes: fresh storage, a close-packed lattice in
// a periodic box, a random cloud with every kind of particle the pass meets, and the pass run on
// them the way the derivative pass runs it.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/density.h"
#include "sph/density_internal.h"
#include "sph/kernel.h"
#include "support/run_program.h"
#include "tree/ghost.h"
#include "tree/ghosts.h"
#include "tree/tree.h"

namespace nubis::denstest {

using namespace nubis::blocks;

// Fresh zero-filled storage for `capacity` particles (slots in their own order), the kernel and
// units, one thread, and the option and bookkeeping blocks a pass reads set to a plain isothermal
// run without gravity.
inline void fresh_storage(long capacity) {
  omp_set_num_threads(1);
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  static bool once = false;
  if (!once) {
    ktable();
    unit();
    once = true;
  }
  typef = Typef{};
  cgas = Cgas{};
  cgas.encal = "i";
  cgas.gamma = 1.0;
  btree.tolbtree = 0.5;
  ptsoft = Ptsoft{};
  rbnd = Rbnd{};
  ptmass.nptmass = ptmass.nptmasslocal = ptmass.nptmasstot = 0;
  ptmass.nptmasstotold = 0;
  ptmass.iptcreate = 0;
  ptmass.hacc = ptmass.radcrit = 0;
  parms = Parms{};
  ghost.nghost = 0;
  curlist.ncurrent = 0;
  call.icall = 3;
  nextmpt = Nextmpt{};
  accstat = Accstat{};
  outneigh = Outneigh{};
  mpiint = Mpiint{};
  gradh::walk_form = gradh::WalkForm::OncePerPass;
  // Every slot holds the particle of its own number, as after the sort at the start of a run:
  // identifiers are read through it (iunique(iorder(i))).
  for (long i = 1; i <= idim2; ++i) sort.iorder(i) = static_cast<int>(i);
}

// Sends the report channel to a file of the test's own folder; returns its path.
inline std::string quiet_report(const std::string& name) {
  const std::string path = test::fresh_dir(name) + "/report";
  open_text_out(77, path);
  logun.iprint = 77;
  return path;
}

inline void put(int i, double x, double y, double z, double m, double h) {
  double* r = dum.dumxyzmh.at(i);
  r[0] = x;
  r[1] = y;
  r[2] = z;
  r[3] = m;
  r[4] = h;
}

// Makes slot i an active gas particle at the start of its step (tick 0, step itfull) with u = 1.
inline void activate(int i) {
  phase.iphase(i) = 0;
  dum.dumvxyzu(4, i) = 1.0;
  timei.it0(i) = 0;
  timei.it1(i) = 0;
  timei.isteps(i) = timei.itfull;
  current.iscurrent(i) = 1;
  curlist.listcurrent(++curlist.ncurrent) = i;
}

// The own particles and ghosts of a scene.
struct Scene {
  int npart = 0;
  int ntot = 0;
  double rho0 = 0;  // density of the lattice, when there is one
};

// Ghosts of the periodic box [0, lx] x [0, ly] x [0, lz], then the tree over particles and ghosts.
inline int periodic_ghosts_and_tree(int npart, double lx, double ly, double lz) {
  typef.ibound = 11;
  rbnd.xmin = rbnd.ymin = rbnd.zmin = 0;
  rbnd.xmax = lx;
  rbnd.ymax = ly;
  rbnd.zmax = lz;
  int ntot = npart;
  ghostp(ntot, npart, dum.dumxyzmh, dum.dumvxyzu, radtrans.ekcle);
  for (int g = npart + 1; g <= ntot; ++g) current.iscurrent(g) = 0;
  mtree(ntot, npart, dum.dumxyzmh);
  return ntot;
}

// Close-packed (hexagonal) lattice of side^3 particles of total mass 1 in a periodic box (side
// even), every particle active, h off the consistent value by `hscale`.
inline Scene close_packed(int side, double hscale) {
  const double dx = 1.0 / side;
  const double dy = dx * std::sqrt(3.0) / 2.0;
  const double dz = dx * std::sqrt(6.0) / 3.0;
  const int n = side * side * side;
  const double m = 1.0 / n;
  Scene s;
  s.rho0 = m / (dx * dy * dz);
  const double h = kerne.hfact * std::cbrt(m / s.rho0) * hscale;
  int k = 0;
  for (int iz = 0; iz < side; ++iz)
    for (int iy = 0; iy < side; ++iy)
      for (int ix = 0; ix < side; ++ix) {
        const double x = (ix + 0.25 + 0.5 * ((iy + iz) % 2)) * dx;
        const double y = (iy + 0.25 + (iz % 2) / 3.0) * dy;
        const double z = (iz + 0.25) * dz;
        put(++k, x, y, z, m, h);
        activate(k);
      }
  part.npart = s.npart = n;
  s.ntot = periodic_ghosts_and_tree(n, side * dx, side * dy, side * dz);
  return s;
}

// A random cloud of n particles in the periodic unit box: smoothing lengths off by up to `spread`
// (35 %: several Newton-Raphson steps, some beyond the candidate radius) and, with `inactive`, a
// fifth of the particles outside the active list (the wider neighbour rule, the updated list);
// predicted divergences move h at the start of the pass. With `every_kind`, also one particle
// whose h is far too small and a few solids that see too few of their own kind (both bisect), and
// two point masses.
inline Scene random_cloud(int n, unsigned seed, bool every_kind, double spread = 0.35,
                          bool inactive = true) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  const double m = 1.0 / n;
  const double h0 = kerne.hfact * std::cbrt(1.0 / n);
  for (int i = 1; i <= n; ++i) {
    put(i, u01(rng), u01(rng), u01(rng), m, h0 * (1.0 - spread + 2.0 * spread * u01(rng)));
    dum.dumvxyzu(1, i) = u01(rng) - 0.5;
    dum.dumvxyzu(2, i) = u01(rng) - 0.5;
    dum.dumvxyzu(3, i) = u01(rng) - 0.5;
    if (inactive && i % 5 == 0) {
      phase.iphase(i) = 0;
      dum.dumvxyzu(4, i) = 1.0;
      densi.rho(i) = 1.0f;
      continue;
    }
    activate(i);
    divve.divv(i) = static_cast<float>((u01(rng) - 0.5) * n);
  }
  if (every_kind) {
    dum.dumxyzmh(5, 7) = 1e-3 * h0;
    for (int i = 11; i <= n; i += 97) phase.iphase(i) = 11;
    ptmass.hacc = 0.5 * h0;
    for (int i : {3, 4}) {
      phase.iphase(i) = 1;
      dum.dumxyzmh(5, i) = ptmass.hacc;
      ++ptmass.nptmass;
      ptmass.listpm(ptmass.nptmass) = i;
      ptmass.listrealpm(i) = static_cast<std::int16_t>(ptmass.nptmass);
    }
    ptmass.nptmasslocal = ptmass.nptmasstot = ptmass.nptmass;
    ptsoft.iptsoft = 1;
    ptsoft.hsoftpt = ptmass.hacc;
  }
  part.npart = n;
  Scene s;
  s.npart = n;
  s.ntot = periodic_ghosts_and_tree(n, 1, 1, 1);
  return s;
}

// The density pass over the whole active list, as the derivative pass calls it.
inline void run_density(const Scene& s, double dt = 0.01, int itime = 0) {
  densityiterate_gradh(dt, s.npart, s.ntot, dum.dumxyzmh, dum.dumvxyzu, f1.dvxyzu, 1,
                       curlist.ncurrent, curlist.listcurrent, itime, radtrans.ekcle);
}

inline void run_divergence(const Scene& s, double dt = 0.01, int itime = 0) {
  divv_gradhsoft(dt, s.npart, s.ntot, dum.dumxyzmh, dum.dumvxyzu, 1, curlist.ncurrent,
                 curlist.listcurrent, itime, radtrans.ekcle);
}

// What the density pass leaves for one particle.
struct ParticleResult {
  double h = 0;
  float rho = 0, dumrho = 0, gradh = 0, poten = 0;
  int nneigh = 0;
  double grav[4] = {0, 0, 0, 0};
  float isr[4] = {0, 0, 0, 0};  // its attenuated interstellar field (heatingISR)
  std::vector<int> neighbours;  // its stored list, in stored order
  bool operator==(const ParticleResult&) const = default;
};

struct PassResult {
  std::map<int, ParticleResult> particles;  // by slot
  std::vector<int> updated;                 // the updated list, sorted
  std::int64_t niter = 0;
  int maxiter = 0;
};

inline PassResult collect(const Scene& s) {
  PassResult r;
  for (int e = 1; e <= compact.ncompact; ++e) {
    const int* entry = compact.icompactentry.at(e);
    const int i = entry[2];
    ParticleResult& p = r.particles[i];
    p.h = dum.dumxyzmh(5, i);
    p.rho = densi.rho(i);
    p.dumrho = dumderivi.dumrho(i);
    p.gradh = gradhterms.gradhs(1, i);
    p.poten = ener1.poten(i);
    p.nneigh = nlim.nneigh(i);
    for (int k = 0; k < 4; ++k) p.grav[k] = f1.dvxyzu(k + 1, i);
    for (int k = 0; k < 4; ++k) p.isr[k] = extinc.heatingISR(k + 1, i);
    const int* list = compact.listcompactneigh.data() + entry[1];
    if (!is_sink(phase.iphase(i))) p.neighbours.assign(list, list + entry[0]);
  }
  for (int k = 1; k <= parms.numberupdated; ++k) r.updated.push_back(datums.listparent(k));
  std::sort(r.updated.begin(), r.updated.end());
  r.niter = outneigh.niterdens;
  r.maxiter = outneigh.maxiterdens;
  (void)s;
  return r;
}

}  // namespace nubis::denstest
