// Dump-cycle diagnostics: the statistics of the run's two objects, the re-centring of the
// dead-particle boundaries, the energies, the dump cadence and the parameter file.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/channels.h"

#include "common/storage.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/energies.h"
#include "control/parameter_file.h"
#include "control/reductions.h"
#include "control/reports.h"
#include "control/units.h"
#include "dump/dump.h"
#include "sph/gas_tables.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
ObjectStats out1;
ObjectStats out2;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::out1, blocks::out2);
}  // namespace

namespace {

constexpr double kMeanMolecularWeight = 2.380952380952381;
constexpr double kGasConstant = 8.314e7;

double radiation_constant() { return 7.5646e-15 / units.uergcc; }

std::int64_t identifier(long i) { return unique.iunique(sort.iorder(i)); }

// Running sums of one object over this process's particles.
struct ObjectSums {
  double mass = 0;
  double mx[3] = {}, mv[3] = {};
  double rhosum = 0, tsum = 0, tradsum = 0, tdustsum = 0;
};

void reset(ObjectStats& o) {
  o = ObjectStats{};
  o.obhmin = 1e30;
  o.obtdustmin = 1e10;
  o.obalphamin = 10.0f;
  o.obalphamax = -1.0f;
}

bool shell_boundary(int ibound) { return ibound == 8 || (ibound >= 90 && ibound <= 99); }

void add_particle(ObjectStats& o, ObjectSums& s, long i) {
  const double m = part.xyzmh(4, i);
  o.obnpart += 1;
  s.mass += m;
  for (int k = 0; k < 3; ++k) {
    s.mx[k] += m * part.xyzmh(k + 1, i);
    s.mv[k] += m * part.vxyzu(k + 1, i);
  }
  const double h = part.xyzmh(5, i);
  o.obhmin = std::min(o.obhmin, h);
  o.obhmax = std::max(o.obhmax, h);
  const float rho = densi.rho(i);
  s.rhosum += rho;
  o.obrhomax = std::max(o.obrhomax, rho);
  const float alpha = numpa.alpha(i);
  o.obalphamax = std::max(o.obalphamax, alpha);
  o.obalphamin = std::min(o.obalphamin, alpha);
  if (!is_gas(phase.iphase(i))) return;

  o.obngas += 1;
  const double t = gas_temperature(i, rho, part.vxyzu(4, i));
  s.tsum += t;
  o.obtmax = std::max(o.obtmax, t);
  if (cgas.encal == "r") {
    const double trad = std::pow(rho * radtrans.ekcle(1, i) / radiation_constant(), 0.25);
    s.tradsum += trad;
    o.obtradmax = std::max(o.obtradmax, trad);
    const double tdust = raddust.dust(1, i);
    s.tdustsum += tdust;
    o.obtdustmax = std::max(o.obtdustmax, tdust);
    o.obtdustmin = std::min(o.obtdustmin, tdust);
    o.obmh2 += 2 * m * chem.h2frac(i);
  }
}

void finish(ObjectStats& o, const ObjectSums& s, double& objmass) {
  objmass = s.mass;
  if (s.mass > 0) {
    for (int k = 0; k < 3; ++k) {
      o.obcm[k] = s.mx[k] / s.mass;
      o.obvcm[k] = s.mv[k] / s.mass;
    }
  }
  if (o.obnpart > 0) o.obrhomean = s.rhosum / o.obnpart;
  if (o.obngas > 0) {
    o.obtmean = s.tsum / o.obngas;
    o.obtradmean = s.tradsum / o.obngas;
    o.obtdustmean = s.tdustsum / o.obngas;
  }
}

// Extent about the decomposition centre and the gas particle nearest to it (ties go to the
// smaller identifier, so that the choice does not depend on how the particles are distributed).
template <class Member>
void distances(ObjectStats& o, Member member, bool central_temperatures) {
  const FArray<double, 3>& c = mpireal.centrempi;
  double d2max = 0;
  o.obzmax = 0;
  o.d2cen = 1e30;
  o.idcen = 0;
  long nearest = 0;
  for (long i = 1; i <= part.npart; ++i) {
    if (is_removed(phase.iphase(i)) || !member(i)) continue;
    const double dx = part.xyzmh(1, i) - c(1), dy = part.xyzmh(2, i) - c(2), dz = part.xyzmh(3, i) - c(3);
    const double d2 = dx * dx + dy * dy + dz * dz;
    o.obzmax = std::max(o.obzmax, std::fabs(dz));
    d2max = std::max(d2max, d2);
    if (!is_gas(phase.iphase(i))) continue;
    const std::int64_t id = identifier(i);
    if (d2 < o.d2cen || (d2 == o.d2cen && id < o.idcen)) {
      o.d2cen = d2;
      o.idcen = id;
      nearest = i;
    }
  }
  o.obrmax = std::sqrt(d2max);
  o.obrmin = std::sqrt(o.d2cen);
  o.obrhocen = 0;
  if (nearest > 0) {
    const float rho = densi.rho(nearest);
    o.obrhocen = rho;
    if (central_temperatures) {
      o.obtcen = gas_temperature(nearest, rho, part.vxyzu(4, nearest));
      if (cgas.encal == "r")
        o.obtradcen = std::pow(rho * radtrans.ekcle(1, nearest) / radiation_constant(), 0.25);
    }
  }
  if (part.npart < 1) {
    o.obrmax = 0;
    o.obrmin = 1e15;
    o.obzmax = 0;
    o.obrhocen = 0;
  }
}

// Moves the particles so that object 1's centre of mass is at rest at the origin.
void recentre() {
  writel(logun.iprint, "ZERO CENTRE OF MASS");
  double v[7] = {bodys.objmass1};
  for (int k = 0; k < 3; ++k) {
    v[1 + k] = out1.obcm[k] * bodys.objmass1;
    v[4 + k] = out1.obvcm[k] * bodys.objmass1;
  }
  sum_over_processes(v, 7);
  if (v[0] == 0) return;
  for (long i = 1; i <= part.npart; ++i) {
    if (is_removed(phase.iphase(i))) continue;
    for (int k = 0; k < 3; ++k) {
      part.xyzmh(k + 1, i) -= v[1 + k] / v[0];
      part.vxyzu(k + 1, i) -= v[4 + k] / v[0];
    }
  }
}

}  // namespace

double gas_temperature(long i, float rho, double u) {
  const char encal = cgas.encal[0];
  if (encal == 'r') return u / radtrans.ekcle(3, i);
  if (encal == 'm') return u / getcv(rho, u);
  const double scale = units.uergg * kMeanMolecularWeight / kGasConstant;
  if (cgas.gamma == 1) return scale * (2.0 / 3.0) * u;
  return scale * u * (cgas.gamma - 1);
}

void inform(std::string_view where) {
  const int n1 = bodys.n1, n2 = bodys.n2;
  auto in1 = [n1](long i) { return identifier(i) <= n1; };
  auto in2 = [n1, n2](long i) {
    const std::int64_t id = identifier(i);
    return id > n1 && id <= static_cast<std::int64_t>(n1) + n2;
  };

  // Object 1: gas and solids, then the sinks of this process (mass and motion only).
  reset(out1);
  reset(out2);
  bodys.objmass1 = bodys.objmass2 = 0;
  ObjectSums s1;
  for (long i = 1; i <= part.npart; ++i) {
    const int type = phase.iphase(i);
    if (is_gas_or_solid(type) && in1(i)) add_particle(out1, s1, i);
  }
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    const long j = ptmass.listpm(k);
    const double m = part.xyzmh(4, j);
    s1.mass += m;
    for (int c = 0; c < 3; ++c) {
      s1.mx[c] += m * part.xyzmh(c + 1, j);
      s1.mv[c] += m * part.vxyzu(c + 1, j);
    }
  }
  finish(out1, s1, bodys.objmass1);

  // The dead-particle boundaries keep object 1 at the origin.
  if (shell_boundary(typef.ibound)) recentre();

  // Object 2.
  if (n2 != 0) {
    ObjectSums s2;
    for (long i = 1; i <= part.npart; ++i)
      if (is_live(phase.iphase(i)) && in2(i)) add_particle(out2, s2, i);
    finish(out2, s2, bodys.objmass2);
  }

  // Extents and central values.
  distances(out1, in1, true);
  distances(out2, [n1](long i) { return identifier(i) > n1; }, false);

  toten();
  angmom();

  // A set-up reports only.
  if (where.substr(0, 6) == "newrun") {
    prout("inform");
    return;
  }

  // An evolution dumps every nstep full steps and keeps the parameter file current after a
  //     full dump.
  if (tming.nstep <= 1) tming.nstep = 1;
  if (tming.nstepcount % tming.nstep == 0) {
    if (mpiall.iproc == 0) file();
    wdump_wrapper(11);
  }
  prout("inform");
  if (recor.nsmalldump == 0) wrinsph();
}

}  // namespace nubis
