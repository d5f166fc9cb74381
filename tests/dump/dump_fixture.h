// A deterministic particle set per process for the dump tests: every value encodes its process,
// its dump position and its field, so that a value read into the wrong slot, field or block is
// seen. Used by the unit tests (one process) and by the MPI round-trip program.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/energies.h"
#include "control/random.h"
#include "control/units.h"
#include "dump/dump.h"
#include "sph/kernel.h"

namespace nubis::test {

using namespace nubis::blocks;

// Value of field k of the particle at dump position j of process r's block. Multiples of 1/16
// below 2^12, so exact in single precision too.
inline double fv(int r, long j, int k) { return 1000.0 * r + 16.0 * static_cast<double>(j) + 0.0625 * k; }
inline float ff(int r, long j, int k) { return static_cast<float>(fv(r, j, k)); }

// Layout of process r's block in a run of `numproc` processes: the particle count, the types by
// dump position, the dead-slot list and the sink list (both as dump positions).
struct BlockPlan {
  int n = 0;
  std::vector<int> types;  // types[j - 1]
  std::vector<int> dead;   // dump positions, in list order
  std::vector<int> sinks;  // dump positions, in sink order
};

inline BlockPlan block_plan(int r, int numproc) {
  BlockPlan p;
  if (numproc == 1 || r == 0) {
    // Gas, sinks, a dead slot and a solid particle.
    p.n = numproc == 1 ? 9 : 7;
    p.types.assign(p.n, 0);
    p.types[1] = 1;
    p.types[4] = 3;
    p.types[2] = -1;
    p.types[3] = 11;
    p.dead = {3};
    p.sinks = {5, 2};
  } else if (r % 4 == 1) {
    p.n = 0;  // an empty process
  } else if (r % 4 == 2) {
    // Every particle dead: the stored list cannot hold the last one.
    p.n = 3;
    p.types.assign(3, -1);
    p.dead = {1, 2, 3};
  } else {
    p.n = 6;
    p.types = {1, -1, 0, 0, -1, 2};
    p.dead = {5, 2};
    p.sinks = {1, 6};
  }
  return p;
}

// The restart permutation of the fixture: slot 1 stays, the other slots are reversed.
inline long fixture_slot(long j, long n) { return j == 1 ? 1 : n + 2 - j; }

// Header values that the dump carries and the reader restores.
inline void set_restored_scalars(int r) {
  gtime.gt = 0.25;
  cgas.gamma = 1.6666666666666667;
  polyk2.rhozero = 1.0e-3;
  polyk2.RK2 = 0.37;
  polyk2.uzero_n2 = 0.02;
  xforce.hzero = 0.3;
  rbnd.hmass = 0.004;
  planet2.gapfac = 1.1;
  planet2.sdprof = -1.0;
  pxpy.rorbit_orig = 5.2;
  planetesimal.min_rplan = 0.5;
  planetesimal.max_rplan = 30.0;
  planetesimal.planetesimalmass = 1.0e-9;
  planet2.coremass_orig = 1.0e-5;
  planet2.coremass = 2.0e-5;
  bodys.n1 = 3;
  bodys.n2 = 2;
  typef.iplanetesimals = 1;
  typef.irotpot = 1;
  unique.iuniquemax = 500000 + r;
  savernd.idum = 12345 + r;
  savernd.iyr = 678 + r;
  for (int k = 1; k <= 32; ++k) savernd.iv(k) = 1000 * (r + 1) + k;
  // Per-process totals that the header sums.
  binary.nreassign = r + 1;
  binary.naccrete = 2 * r;
  binary.nkill = 3;
  binary.anglostx = 0.5 * r;
  binary.anglosty = 0.25;
  binary.anglostz = -0.125 * r;
  binary.specang = 0.75;
  binary.ptmassin = 1.5;
  ener2.tkin = 1.25 + r;
  ener2.tgrav = -2.0 - r;
  ener2.tterm = 0.5 * r;
  fracg.escap = 0.125 * r;
}

// Header values that the dump carries but the reader does not restore: the run's own settings.
inline void set_run_settings() {
  unit();
  stepopt.dtmax = 0.125;
  typef.ipdv = 4;
  typef.idragscheme = 2;
  plotinfo.iplotinfo = 0;
  presb.Bextx = 0.1;
  presb.Bexty = 0.2;
  presb.Bextz = 0.3;
  kerne.hfact = 1.2;
  rbnd.xmin = -1;
  rbnd.xmax = 1;
  rbnd.ymin = -2;
  rbnd.ymax = 2;
  rbnd.zmin = -3;
  rbnd.zmax = 3;
  rbnd.rmax = 4;
  rbnd.rcyl = 5;
  hy09dustprops = {1e-4, 1.0, 0.5, -3.5, 3.0, 0.01, 1.5};
  ener2.tmag = 0;
  tming.nfullevery = 1;
  mpichar.mpitype = "d";
}

// Fills this process's block of the fixture; the particles are held in the fixture's permuted
// slots (dump position j in slot fixture_slot(j, n)).
inline void fill_fixture(int r, int numproc) {
  set_run_settings();
  set_restored_scalars(r);
  const BlockPlan p = block_plan(r, numproc);
  const long n = p.n;
  part.npart = p.n;
  for (long j = 1; j <= n; ++j) {
    const long s = fixture_slot(j, n);
    sort.isort(j) = static_cast<int>(s);
    sort.iorder(s) = static_cast<int>(j);
    phase.iphase(s) = static_cast<std::int8_t>(p.types[j - 1]);
    unique.iunique(j) = 100000L * r + 7 * j + 1;
    timei.isteps(s) = 1 << (j % 5 + 1);
    for (int k = 1; k <= 5; ++k) part.xyzmh(k, s) = fv(r, j, k);
    for (int k = 1; k <= 4; ++k) part.vxyzu(k, s) = fv(r, j, 5 + k);
    abundances.h2ratio(s) = fv(r, j, 10);
    abundances.abHIq(s) = fv(r, j, 11);
    abundances.abhpq(s) = fv(r, j, 12);
    abundances.abeq(s) = fv(r, j, 13);
    abundances.abco(s) = fv(r, j, 14);
    densi.rho(s) = ff(r, j, 15);
    gradhterms.gradhs(1, s) = ff(r, j, 16);
    gradhterms.gradhs(2, s) = ff(r, j, 17);
    numpa.alpha(s) = ff(r, j, 18);
    for (int k = 1; k <= 5; ++k) radtrans.ekcle(k, s) = fv(r, j, 19 + k);
    for (int k = 1; k <= 2; ++k) raddust.dust(k, s) = fv(r, j, 24 + k);
    for (int k = 1; k <= 3; ++k) chem.chem(k, s) = ff(r, j, 26 + k);
    for (int k = 1; k <= 4; ++k) extinc.heatingISR(k, s) = ff(r, j, 29 + k);
    chem.h2frac(s) = ff(r, j, 34);
    chem.dh2dt(1, s) = ff(r, j, 35);
  }
  inactive.nlistinactive = static_cast<int>(p.dead.size());
  for (std::size_t k = 0; k < p.dead.size(); ++k)
    inactive.listinactive(static_cast<long>(k) + 1) = static_cast<int>(fixture_slot(p.dead[k], n));
  ptmass.nptmass = static_cast<int>(p.sinks.size());
  for (std::size_t k = 0; k < p.sinks.size(); ++k) {
    const long i = static_cast<long>(k) + 1;
    ptmass.listpm(i) = static_cast<int>(fixture_slot(p.sinks[k], n));
    FArray<double, iptdim>* spins[] = {&ptmass.spinx,   &ptmass.spiny,   &ptmass.spinz,
                                       &ptmass.angaddx, &ptmass.angaddy, &ptmass.angaddz,
                                       &ptmass.spinadx, &ptmass.spinady, &ptmass.spinadz};
    for (int m = 0; m < 9; ++m) (*spins[m])(i) = fv(r, i, 40 + m);
  }
}

// Forgets everything a read restores: the particle arrays and the restored header values.
inline void clear_restored() {
  release_blocks();
  allocate_blocks();
  part.npart = 0;
  ptmass.nptmass = 0;
  inactive.nlistinactive = 0;
  unique.iuniquemax = -7;
  gtime.gt = -7;
  cgas.gamma = polyk2.rhozero = polyk2.RK2 = polyk2.uzero_n2 = -7;
  xforce.hzero = rbnd.hmass = planet2.gapfac = planet2.sdprof = pxpy.rorbit_orig = -7;
  planetesimal.min_rplan = planetesimal.max_rplan = planetesimal.planetesimalmass = -7;
  planet2.coremass_orig = planet2.coremass = -7;
  bodys.n1 = bodys.n2 = -7;
  typef.iplanetesimals = typef.irotpot = -7;
  savernd = Savernd{};
  binary.nreassign = binary.naccrete = binary.nkill = -7;
  binary.anglostx = binary.anglosty = binary.anglostz = binary.specang = binary.ptmassin = -7;
  ener2.tkin = ener2.tgrav = ener2.tterm = fracg.escap = -7;
}

// Checks that slots off+1 .. off+n hold process r's block in dump order, with its dead slots
// listed from entry doff+1 and its sinks from entry soff+1. Returns the mismatches ("" if none).
inline std::string verify_block(int r, int numproc, long off, int doff, int soff) {
  std::ostringstream err;
  const BlockPlan p = block_plan(r, numproc);
  auto expect = [&](bool ok, const char* what, long j) {
    if (!ok) err << "block " << r << " position " << j << ": " << what << "\n";
  };
  for (long j = 1; j <= p.n; ++j) {
    const long s = off + j;
    expect(phase.iphase(s) == p.types[j - 1], "iphase", j);
    expect(unique.iunique(s) == 100000L * r + 7 * j + 1, "iunique", j);
    expect(timei.isteps(s) == 1 << (j % 5 + 1), "isteps", j);
    for (int k = 1; k <= 5; ++k) expect(part.xyzmh(k, s) == fv(r, j, k), "xyzmh", j);
    for (int k = 1; k <= 4; ++k) expect(part.vxyzu(k, s) == fv(r, j, 5 + k), "vxyzu", j);
    expect(abundances.h2ratio(s) == fv(r, j, 10) && abundances.abHIq(s) == fv(r, j, 11) &&
               abundances.abhpq(s) == fv(r, j, 12) && abundances.abeq(s) == fv(r, j, 13) &&
               abundances.abco(s) == fv(r, j, 14),
           "abundances", j);
    expect(densi.rho(s) == ff(r, j, 15), "rho", j);
    expect(gradhterms.gradhs(1, s) == ff(r, j, 16) && gradhterms.gradhs(2, s) == ff(r, j, 17),
           "gradhs", j);
    expect(numpa.alpha(s) == ff(r, j, 18), "alpha", j);
    for (int k = 1; k <= 5; ++k) expect(radtrans.ekcle(k, s) == fv(r, j, 19 + k), "ekcle", j);
    for (int k = 1; k <= 2; ++k) expect(raddust.dust(k, s) == fv(r, j, 24 + k), "dust", j);
    for (int k = 1; k <= 3; ++k) expect(chem.chem(k, s) == ff(r, j, 26 + k), "chem", j);
    for (int k = 1; k <= 4; ++k) expect(extinc.heatingISR(k, s) == ff(r, j, 29 + k), "heatingISR", j);
    expect(chem.h2frac(s) == ff(r, j, 34), "h2frac", j);
    expect(chem.dh2dt(1, s) == ff(r, j, 35), "dh2dt", j);
  }
  // The all-dead block's list is rebuilt in slot order; the others keep the stored order.
  for (std::size_t k = 0; k < p.dead.size(); ++k)
    expect(inactive.listinactive(doff + static_cast<long>(k) + 1) == off + p.dead[k], "listinactive",
           static_cast<long>(k) + 1);
  for (std::size_t k = 0; k < p.sinks.size(); ++k) {
    const long i = static_cast<long>(k) + 1;
    expect(ptmass.listpm(soff + i) == off + p.sinks[k], "listpm", i);
    const FArray<double, iptdim>* spins[] = {&ptmass.spinx,   &ptmass.spiny,   &ptmass.spinz,
                                             &ptmass.angaddx, &ptmass.angaddy, &ptmass.angaddz,
                                             &ptmass.spinadx, &ptmass.spinady, &ptmass.spinadz};
    for (int m = 0; m < 9; ++m) expect((*spins[m])(soff + i) == fv(r, i, 40 + m), "spins", i);
  }
  return err.str();
}

// Checks the restored header values against the fixture of `numproc` writing processes.
inline std::string verify_header(int numproc, double gt = 0.25) {
  std::ostringstream err;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) err << "header: " << what << "\n";
  };
  int ntot = 0, nreassign = 0, naccrete = 0, nkill = 0;
  double tkin = 0, tgrav = 0, tterm = 0, escap = 0, ax = 0, az = 0;
  for (int r = 0; r < numproc; ++r) {
    ntot += block_plan(r, numproc).n;
    nreassign += r + 1;
    naccrete += 2 * r;
    nkill += 3;
    tkin += 1.25 + r;
    tgrav += -2.0 - r;
    tterm += 0.5 * r;
    escap += 0.125 * r;
    ax += 0.5 * r;
    az += -0.125 * r;
  }
  (void)ntot;
  expect(gtime.gt == gt, "gt");
  expect(dtmaxin.dtmaxin == 0.125, "dtmax");
  expect(cgas.gamma == 1.6666666666666667 && polyk2.rhozero == 1.0e-3 && polyk2.RK2 == 0.37,
         "gamma, rhozero, RK2");
  expect(binary.nreassign == nreassign && binary.naccrete == naccrete && binary.nkill == nkill,
         "removal counters");
  expect(ener2.tkin == tkin && ener2.tgrav == tgrav && ener2.tterm == tterm && fracg.escap == escap,
         "energies");
  expect(binary.anglostx == ax && binary.anglosty == 0.25 * numproc && binary.anglostz == az,
         "anglost");
  expect(binary.specang == 0.75 * numproc && binary.ptmassin == 1.5 * numproc, "specang, ptmassin");
  expect(xforce.hzero == 0.3 && polyk2.uzero_n2 == 0.02 && rbnd.hmass == 0.004 &&
             planet2.gapfac == 1.1 && planet2.sdprof == -1.0 && pxpy.rorbit_orig == 5.2,
         "planet and boundary reals");
  expect(planetesimal.min_rplan == 0.5 && planetesimal.max_rplan == 30.0 &&
             planetesimal.planetesimalmass == 1.0e-9 && planet2.coremass_orig == 1.0e-5 &&
             planet2.coremass == 2.0e-5,
         "planetesimal reals");
  expect(bodys.n1 == 3 && bodys.n2 == 2, "n1, n2");
  expect(typef.iplanetesimals == 1 && typef.irotpot == 1, "iplanetesimals, irotpot");
  expect(unique.iuniquemax == 500000, "iuniquemax (rank 0's)");
  bool rnd = savernd.idum == 12345 && savernd.iyr == 678;
  for (int k = 1; k <= 32; ++k) rnd = rnd && savernd.iv(k) == 1000 + k;
  expect(rnd, "savernd (rank 0's)");
  expect(unitsin.udistin == units.udist && unitsin.umassin == units.umass &&
             unitsin.utimein == units.utime,
         "units");
  return err.str();
}

// The slots hold the particles in dump order after a read: the writer's permutation is the
// identity until the restart sort.
inline void identity_order() {
  for (long i = 1; i <= part.npart; ++i) {
    sort.iorder(i) = static_cast<int>(i);
    sort.isort(i) = static_cast<int>(i);
  }
}

}  // namespace nubis::test
