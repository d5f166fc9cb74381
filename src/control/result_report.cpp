// The result report of a dump cycle (and of a particle modification).
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/channels.h"

#include "common/storage.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/radiation_state.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/energies.h"
#include "control/newrun.h"
#include "control/reductions.h"
#include "control/reports.h"
#include "control/units.h"
#include "dump/dump.h"
#include "setup/setup_blocks.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Trans trans;
}  // namespace blocks

namespace {
// Evaluating this constant during static initialisation is what registers the block. Within one
// source file such initialisers run in order of definition, so trans above is already constructed.
const bool blocks_registered = register_blocks(blocks::trans);
}  // namespace

namespace {

constexpr const char* kE = "1PE14.5";

bool root() { return mpiall.iproc == 0; }

// The central values of the process that holds the gas particle nearest to the centre (the
// smaller identifier on a tie), on rank 0.
void central_values(const ObjectStats& local, ObjectStats& g) {
  // Without MPI the arrays have one entry and the values are copied, so the selection below serves
  // both cases. With MPI this is a collective step: every process must get here.
  const int np = mpi_active() ? mpiall.numproc : 1;
  std::vector<double> vals(4 * static_cast<std::size_t>(np));
  std::vector<std::int64_t> ids(static_cast<std::size_t>(np));
  const double mine[4] = {local.d2cen, local.obrhocen, local.obtcen, local.obtradcen};
  if (mpi_active()) {
    MPI_Gather(mine, 4, MPI_DOUBLE, vals.data(), 4, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    // Identifiers travel as 64-bit integers rather than as a fifth double, which would stop being
    // exact above 2^53 and could spoil the tie-break.
    MPI_Gather(&local.idcen, 1, MPI_INT64_T, ids.data(), 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  } else {
    std::copy(mine, mine + 4, vals.begin());
    ids[0] = local.idcen;
  }
  if (!root()) return;
  // Starting from rank 0, a later rank wins only with a smaller distance, or an equal one and a
  // smaller identifier. Distances 4, 1, 1 with identifiers 7, 9, 5 move best from 0 to 1 and then
  // to 2.
  int best = 0;
  for (int r = 1; r < np; ++r) {
    const double d = vals[4 * r], db = vals[4 * best];
    if (d < db || (d == db && ids[r] < ids[best])) best = r;
  }
  g.d2cen = vals[4 * best];
  g.idcen = ids[best];
  g.obrhocen = vals[4 * best + 1];
  g.obtcen = vals[4 * best + 2];
  g.obtradcen = vals[4 * best + 3];
}

// Object statistics over all processes, on rank 0; `objmass` is this process's object mass.
ObjectStats reduce_object(const ObjectStats& o, double& objmass) {
  // The reductions below are collective, so all processes must run them in this same order, even
  // one that holds no particle of the object.
  ObjectStats g = o;
  int counts[2] = {o.obnpart, o.obngas};
  sum_to_root(counts, 2);
  // Means cannot be averaged over processes, so each is turned back into a sum by its own count:
  // density by particles, temperatures by gas particles. With 100 particles of mean density 2 and
  // 300 of mean 6, the sums 200 and 1800 give 2000 / 400 = 5, not 4.
  const double np = o.obnpart, ng = o.obngas;
  // Slots: 0 mass, 1-3 mass-weighted centre, 4-6 mass-weighted velocity, 7 density, 8-10
  // temperatures, 11 H_2 mass, which is already a sum. The unpacking below depends on these
  // positions.
  double sums[12] = {objmass,
                     o.obcm[0] * objmass, o.obcm[1] * objmass, o.obcm[2] * objmass,
                     o.obvcm[0] * objmass, o.obvcm[1] * objmass, o.obvcm[2] * objmass,
                     np * o.obrhomean, ng * o.obtmean, ng * o.obtradmean, ng * o.obtdustmean, o.obmh2};
  sum_to_root(sums, 12);
  double mins[3] = {o.obhmin, o.obrmin, o.obtdustmin};
  reduce_to_root(mins, 3, MPI_MIN);
  double maxs[6] = {o.obhmax, o.obrmax, o.obzmax, o.obtmax, o.obtradmax, o.obtdustmax};
  reduce_to_root(maxs, 6, MPI_MAX);
  float fmax[2] = {o.obrhomax, o.obalphamax};
  reduce_to_root(fmax, 2, MPI_MAX);
  float fmin = o.obalphamin;
  reduce_to_root(&fmin, 1, MPI_MIN);
  central_values(o, g);

  g.obnpart = counts[0];
  g.obngas = counts[1];
  objmass = sums[0];
  for (int k = 0; k < 3; ++k) {
    // An absent object has zero total mass; the raw sum is then kept, which avoids a division by
    // zero and a NaN in the report. The lambda mean treats a zero count the same way.
    g.obcm[k] = sums[0] != 0 ? sums[1 + k] / sums[0] : sums[1 + k];
    g.obvcm[k] = sums[0] != 0 ? sums[4 + k] / sums[0] : sums[4 + k];
  }
  auto mean = [](double sum, int n) { return n != 0 ? sum / n : sum; };
  g.obrhomean = mean(sums[7], g.obnpart);
  g.obtmean = mean(sums[8], g.obngas);
  g.obtradmean = mean(sums[9], g.obngas);
  g.obtdustmean = mean(sums[10], g.obngas);
  g.obmh2 = sums[11];
  g.obhmin = mins[0];
  g.obrmin = mins[1];
  g.obtdustmin = mins[2];
  g.obhmax = maxs[0];
  g.obrmax = maxs[1];
  g.obzmax = maxs[2];
  g.obtmax = maxs[3];
  g.obtradmax = maxs[4];
  g.obtdustmax = maxs[5];
  g.obrhomax = fmax[0];
  g.obalphamax = fmax[1];
  g.obalphamin = fmin;
  return g;
}

std::string e(double v) { return fmt(std::string("(") + kE + ")", v); }

void object_block(int out, int number, int count, const ObjectStats& o) {
  const bool tables = cgas.encal == "r" || cgas.encal == "m";
  writef(out, "(' Object number ',I1,' (',I10,' particles ) : ')", number, count);
  put_line(out, " center of mass  x :" + e(o.obcm[0]) + "  y :" + e(o.obcm[1]) + "  z :" + e(o.obcm[2]));
  put_line(out, " velocity cm    vx :" + e(o.obvcm[0]) + " vy :" + e(o.obvcm[1]) + " vz :" + e(o.obvcm[2]));
  put_line(out, " smoothing l.  min :" + e(o.obhmin) + " max:" + e(o.obhmax));
  put_line(out, " max. dist. cm   r :" + e(o.obrmax) + "  z :" + e(o.obzmax));
  put_line(out, " density      mean :" + e(o.obrhomean) + " max:" + e(o.obrhomax) + " cen:" + e(o.obrhocen));
  put_line(out, " visc. switch  min :" + e(o.obalphamin) + " max:" + e(o.obalphamax));
  put_line(out, " temperature  mean :" + e(o.obtmean) + " max:" + e(o.obtmax) + " cen:" + e(o.obtcen));
  if (tables) {
    put_line(out, " temper. rad. mean :" + e(o.obtradmean) + " max:" + e(o.obtradmax) + " cen:" +
                      e(o.obtradcen));
    put_line(out, " dust temper. mean :" + e(o.obtdustmean) + " max:" + e(o.obtdustmax) + " min:" +
                      e(o.obtdustmin));
    put_line(out, " H_2 total mass    :" + e(o.obmh2));
  }
}

// Dividing by the magnitude keeps the sign of a and drops that of b: the potential energy of a
// bound system is negative, so 2 over -5 gives 0.4. A denominator within 1e-20 of zero gives 0
// instead of infinity.
double ratio(double a, double b) { return std::fabs(b) <= 1e-20 ? 0.0 : a / std::fabs(b); }

// Solver and sink-creation counters of this process, printed on its own channel and cleared.
void process_counters() {
  // No reduction takes place here: each process prints its own counts, so the reports of different
  // ranks differ and have to be added up for a run total.
  const int out = logun.iprint;
  if (cgas.encal == "r") {
    Rtstat& r = rtstat;
    // The 1e-20 only matters when nothing succeeded: 0 iterations over 0 successes prints 0
    // instead of NaN, while for one success or more it is lost in rounding.
    writef(out, "(' Implicit R-T (GSIMPL) :',' Succeeded - ',I10,' Failed - ',I10,' Av. iter. - ',F12.4)",
           r.nrtsucc, r.nrtfail, r.nrtiter / (r.nrtsucc + 1e-20));
    writef(out, "(' Failures:','Almost N-C - ',I10,' N-C 1     - ',I10,'N-C 1-2    - ',I10,' Max iter. - ',I10)",
           r.nrtalmost, r.nrtnc1, r.nrtnc12, r.nrtmaxiter);
    rtstat = Rtstat{};
  }
  const Accstat& a = accstat;
  // The cast on the first term makes the left-to-right additions run in long. The sum serves only
  // to test whether a counter has moved; a quiet interval prints no sink block.
  const long sum = static_cast<long>(a.nfaildivv) + a.nfailalpha + a.nfailalphabeta + a.nfailetot +
                   a.nfaildt + a.nfailh + a.npassh + a.npassdt + a.ncreated + a.nmerged;
  if (sum > 0) {
    writef(out, "(' ptmass - created    : ',I10,' merged  : ',I10)", a.ncreated, a.nmerged);
    writef(out, "(' passed - h          : ',I10,' and dt  : ',I10)", a.npassh, a.npassdt);
    writef(out, "(' failed - h          : ',I10,' dt      : ',I10)", a.nfailh, a.nfaildt);
    writef(out, "('          divai      : ',I10,' alpha   : ',I10)", a.nfaildivv, a.nfailalpha);
    writef(out, "('          alpha+beta : ',I10,' total e : ',I10)", a.nfailalphabeta, a.nfailetot);
  }
  accstat = Accstat{};
  put_line(out, "");
  put_line(out, " ------------------------------------------------");
  put_line(out, "");
}

// The reductions come first and run on every process; rank 0 alone then prints. A reduction added
// below the rank test would leave rank 0 waiting for the others.
void inform_report() {
  // Totals over the processes.
  int ipart[2] = {part.npart, active.nactive};
  sum_to_root(ipart, 2);
  const Ener2& en = ener2;
  // Vectors are summed by component, and their lengths are taken after the reduction:
  // contributions (3,0,0) and (0,4,0) give a length of 5, where adding lengths would give 7.
  double esum[15] = {en.tkin, en.tgrav, en.tterm, en.tmag, en.trad, en.erotz, en.erotx,
                     angm.totang(1), angm.totang(2), angm.totang(3),
                     linm.totmom(1), linm.totmom(2), linm.totmom(3), fracg.escap, 0};
  sum_to_root(esum, 14);
  ptmass.nptmasstot = all_sum(ptmass.nptmass);
  const FArray<double, 6>& x = en.ener2extra;
  // Reordered for printing: slots 0 to 3 take elements 3 to 6 (kinetic, potential, internal,
  // magnetic) and slots 4 and 5 take elements 1 and 2 (rotation about z and x).
  double extra[6] = {x(3), x(4), x(5), x(6), x(1), x(2)};
  sum_to_root(extra, 6);
  // The removal counters hold the total restored from the start dump on every process: it is
  // counted once.
  const bool r0 = root();
  // With 100 restored on each of three processes and current counts of 102, 100 and 105, the terms
  // are 102, 0 and 5, so the sum is 107: the 100 once plus seven new removals.
  int removed[3] = {binary.nreassign - (r0 ? 0 : headertotals.nreassign),
                    binary.naccrete - (r0 ? 0 : headertotals.naccrete),
                    binary.nkill - (r0 ? 0 : headertotals.nkill)};
  sum_to_root(removed, 3);
  // reduce_object overwrites its mass argument, so copies are passed and bodys keeps this
  // process's share.
  double m1 = bodys.objmass1, m2 = bodys.objmass2;
  const ObjectStats g1 = reduce_object(out1, m1);
  const ObjectStats g2 = reduce_object(out2, m2);
  if (!r0) return;
  mpiint.nparttot = ipart[0];
  mpiint.nactivetot = ipart[1];
  mpireal.objmasstot(1) = m1;
  mpireal.objmasstot(2) = m2;

  const int out = logun.iprint;
  const double tkin = esum[0], tgrav = esum[1], tterm = esum[2], tmag = esum[3], trad = esum[4];
  const double erotz = esum[5], erotx = esum[6];

  // The cycle line.
  const int nstep = std::max(tming.nstep, 1);
  // With nstep 4, a count of 10 leaves k = 2 and prints 3 after the slash; a count of 12 leaves k
  // = 0, which prints 1 and the words about the dump on disk.
  const int k = tming.nstepcount % nstep;
  if (k == 0)
    writef(out, "(' ------> C Y C L E   N O  : ',I4,'/',I2,'  W R I T T E N   O N   D I S K <------')",
           recor.nbindump, 1);
  else
    writef(out, "(' ------> C Y C L E   N O  : ',I4,'/',I2,' <------')", recor.nbindump, k + 1);

  // Time.
  const double tff = std::sqrt(3 * 3.141592653589 / (32 * polyk2.rhozero));
  writef(out, "(' TIME  : ',1PE14.5,'   Free Fall Time  : ',1PE18.10)", gtime.gt, gtime.gt / tff);

  // The whole system.
  auto line = [&](const char* label, double v) { put_line(out, label + e(v)); };
  put_line(out, " General properties of system : ");
  line(" total energy                       : ", tkin + tgrav + tterm + tmag + trad);
  line(" kinetic energy                     : ", tkin);
  line(" rotational energy around z         : ", erotz);
  line(" rotational energy around x         : ", erotx);
  line(" potential energy                   : ", tgrav);
  line(" internal energy                    : ", tterm);
  line(" magnetic energy                    : ", tmag);
  line(" radiation energy                   : ", trad);
  line(" total angular momentum             : ", std::sqrt(esum[7] * esum[7] + esum[8] * esum[8] + esum[9] * esum[9]));
  line(" total linear momentum              : ", std::sqrt(esum[10] * esum[10] + esum[11] * esum[11] + esum[12] * esum[12]));
  const double alpha = ratio(tterm, tgrav);
  put_line(out, " evolutionary energy parmeters : ");
  line("                        alpha  : ", alpha);
  line("       (z)       beta parallel : ", ratio(erotz, tgrav));
  line("       (x)       beta perpend  : ", ratio(erotx, tgrav));
  line("                 Jeans number  : ", alpha <= 1e-20 ? 0.0 : 1.0 / alpha);
  line(" escapors (total mass)         : ", esum[13]);
  writef(out, "(' number of active particles    : ',I10,I8)", mpiint.nactivetot, ptmass.nptmasstot);

  // Removed particles and the planet's injection table.
  const int ibound = typef.ibound;
  if (ibound == 8 || (ibound >= 90 && ibound <= 99) || ibound == 100) {
    writef(out, "(' number of reassigned part.    : ',I10)", removed[0]);
    writef(out, "(' number of accreted part.      : ',I10)", removed[1]);
    writef(out, "(' number of killed particles    : ',I10)", removed[2]);
  }
  if (typef.iexf == 7) {
    line(" mass for zeus table           : ", rbnd.hmass);
    line(" radius of planet surface      : ", planet2.rplanet * planet2.radfacpm(1));
    line(" injection adjustment factor   : ", planet2.gapfac);
  }

  // Planets.
  if (ibound == 102 || ibound == 103) {
    // listpm turns point mass numbers 1..nptmass into particle indices, and element 5 of xyzmh is
    // scaled by that point mass's own factor. Otherwise a rotating potential has a single planet,
    // which uses the first factor.
    if (initpt.initialptm == 5) {
      for (int i = 1; i <= ptmass.nptmass; ++i)
        writef(out, std::string("(' radius of planet (',I2,') surface : ',") + kE + ")",
               i, part.xyzmh(5, ptmass.listpm(i)) * planet2.radfacpm(i));
    } else if (typef.irotpot == 1) {
      line(" radius of planet ", planet2.rplanet * planet2.radfacpm(1));
    }
  }
  // Both lines can appear: one for the planet of the rotating potential, one for the first point
  // mass. Each distance is taken from the origin in the x-y plane, without z.
  if (pxpy.imigrate == 1) {
    if (typef.irotpot == 1)
      put_line(out, " migrated to " + e(std::hypot(pxpy.px, pxpy.py)) + " from " + e(pxpy.rorbit_orig));
    if (ptmass.nptmass > 0) {
      const long j = ptmass.listpm(1);
      put_line(out, " migrated to " + e(std::hypot(part.xyzmh(1, j), part.xyzmh(2, j))) + " from " +
                        e(pxpy.rorbit_orig));
    }
  }

  // The objects.
  object_block(out, 1, bodys.n1, g1);
  // A zero n2 means there is no second object, so the extra energies and the second block are
  // skipped. Their reductions have run all the same, which keeps the collective calls matched.
  if (bodys.n2 != 0) {
    line(" E_kinetic              : ", extra[0]);
    line(" E_rotational_about_z   : ", extra[4]);
    line(" E_rotational_about_x   : ", extra[5]);
    line(" E_potential            : ", extra[1]);
    line(" E_internal             : ", extra[2]);
    line(" E_magnetic             : ", extra[3]);
    line(" alpha                  : ", ratio(extra[2], extra[1]));
    line(" beta_para (z)          : ", ratio(extra[4], extra[1]));
    line(" beta_perp (x)          : ", ratio(extra[5], extra[1]));
    line(" beta_mag               : ", ratio(extra[3], extra[1]));
    object_block(out, 2, bodys.n2, g2);
  }
}

// The equation of state of a new run, by its energy-equation letter (none for the others).
const char* equation_of_state_line(char encal) {
  // Letter p is not listed because its line needs gamma, which newrun_report adds itself. The null
  // result for other letters tells that caller to print nothing.
  switch (encal) {
    case 'i': return " Isothermal equation of state";
    case 't': return " Thermal instability equation of state";
    case 'a': return " Adiabatic equation of state";
    case 'c': return " Adiabatic equation of state with cooling";
    case 'v': return " Gamma variable equation of state";
    case 'x': return " Physical equation of state";
    case 'r': return " Implicit Radiation/Adiabatic equation of state";
    default: return nullptr;
  }
}

// The description of new initial conditions, this process's values.
void newrun_report() {
  const int out = logun.iprint;
  const std::string kind = task.inittype.trim();
  if (kind == "scratch" || kind == "s") {
    put_line(out, " New initial conditions defined from scratch");
    writef(out, "(' Particles distributed according to distribution no :',I3)", new_.idistrib);
    const char* name = varet.statevar.trim() == "entropy" ? "specific entropy" : "specific internal energy";
    writef(out, "(' Value of ',A24,' : ',1PE14.5)", std::string(name), new_.newvalue);
    const char encal = cgas.encal[0];
    if (encal == 'p')
      put_line(out, " Polytropic equation of state gamma is " + e(cgas.gamma));
    else if (const char* eos = equation_of_state_line(encal))
      put_line(out, eos);
    if (new_.idistrib > 0) {
      put_line(out, " Particles are in volume given by :");
      const char* labels[6] = {" xmax : ", " xmin : ", " ymax : ", " ymin : ", " zmax : ", " zmin : "};
      for (int k = 0; k < 6; ++k) put_line(out, labels[k] + e(latti.vollimits(k + 1)));
    }
  } else if (kind.starts_with("exist") || kind == "e") {
    writef(out, "(' new initial conditions made from file ',A7,' and ',A7)", files.dumpfiles(1), files.dumpfiles(2));
    auto object = [&](const char* which, int n, const FArray<double, 6>& off) {
      writef(out, "(A,I10,' particles with offsets : ')", std::string(which), n);
      put_line(out, "  x : " + e(off(1)) + "   y : " + e(off(2)) + "   z :" + e(off(3)));
      put_line(out, " vx : " + e(off(4)) + "  vy : " + e(off(5)) + "  vz :" + e(off(6)));
    };
    object(" first   object is made of ", bodys.n1, new_.offset1);
    object(" second  object is made of ", bodys.n2, new_.offset2);
    put_line(out, " total angular momentum of the system : " + e(angm.totang(4)));
  }
}

void trans_report() {
  const int out = logun.iprint;
  writef(out, "(' dumps no ',I4,' to ',I4,' copied from file ',A7,' to file ',A7)", trans.ndumpfrom,
         trans.ndumpto, files.dumpfiles(1), files.dumpfiles(2));
  if (trans.imodif == 0) {
    put_line(out, " no change done. ");
    return;
  }
  put_line(out, " the inner " + e(trans.fracmod) + " of the total number of particles");
  put_line(out, " have had their internal energy multiplied by: " + e(trans.dumod));
  // Multiplying by udist / utime turns a code velocity into cm/s: 0.5 with units of 1e16 cm and
  // 1e11 s prints 5.00000E+04. The radius needs only udist.
  if (trans.imodif == 2)
    put_line(out, " a homologous expansion of " + e(expan.vexpan * units.udist / units.utime) + " cm/s at " +
                      e(trans.valmod * units.udist) + " cm has been added");
}

}  // namespace

// Only the leading letters count, so a padded or longer name still matches, and a shorter one is
// compared without error. An inform call must be made by every process because of its reductions.
// An unknown name prints nothing but still flushes the channels.
void prout(std::string_view where) {
  if (where.substr(0, 6) == "inform") {
    inform_report();
    process_counters();
  } else if (where.substr(0, 6) == "newrun") {
    newrun_report();
  } else if (where.substr(0, 5) == "trans") {
    trans_report();
  }
  flush_channels();
}

}  // namespace nubis
