// One full step of the time loop and its report.
#include "control/full_step.h"

#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/control_files.h"
#include "control/reductions.h"
#include "sph/step.h"
#include "radiation/sightlines.h"
#include "tree/balance.h"
#include "tree/ghost.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

namespace {

// integs calls the integrator through this pointer without checking it, so it must hold a valid
// routine at all times.
StepRoutine the_step = step;

// Halvings of dtmax in a step of dt, plus one: int(log10(dtmax/dt) log2(10) + 1.01).
int halvings_bin(int ticks, double dtmax, int itfull) {
  // Returning before the division keeps a zero or negative tick count out of the logarithm;
  // step_bin and column_bin both turn the result into bin nbinmax.
  if (ticks <= 0) return nbinmax + 1;  // no step at all: beyond the last bin
  const double dt = static_cast<double>(ticks) * dtmax / itfull;
  // With ticks = itfull / 4 the ratio is 4, so b is 2 + 1.01 = 3.01 and the result is 3. The extra
  // 0.01 keeps an exact power of two from being truncated to the bin below when the logarithm
  // rounds down.
  const double b = std::log10(dtmax / dt) * 3.3219281 + 1.01;
  // A dtmax of 0 gives 0/0 here, which is not a number and returns 0. These tests must come before
  // the cast, because converting a non-finite or too large double to int is undefined.
  if (!std::isfinite(b)) return b > 0 ? nbinmax + 1 : 0;
  if (b > nbinmax + 1) return nbinmax + 1;
  if (b < -1) return -1;
  return static_cast<int>(b);  // truncated towards zero
}

// Neighbour and smoothing-length statistics of the step (rank 0).
void print_neighbour_statistics() {
  const int out = logun.iprint;
  const Outneigh& o = outneigh;
  if (o.nhsmall != 0) writel(out, "h too small", o.nhsmall, " times");
  writel(out, "minimum no. of neigh ", o.nneighmin);
  writel(out, "minimum no. neigh for sync step", o.nneighminsync);
  writel(out, "maximum no. neigh for sync step", o.nneighmaxsync);
  if (o.nhbig != 0) writel(out, "h too big  ", o.nhbig, " times");
  writel(out, "maximum no. of neigh (not hmin) ", o.nneighmax);
  if (neighbor.numoverflowmax != 0) writel(out, "numoverflowmax ", neighbor.numoverflowmax);
  // integs renews outneigh before each step but not this maximum, so it is cleared once it has
  // been printed.
  neighbor.numoverflowmax = 0;
  if (o.nhltmin != 0) writel(out, "h less than ", useles.hmin, o.nhltmin, " times");
  if (useles.hmax != 0 && o.nhgtmax != 0) writel(out, "h greater than ", useles.hmax, o.nhgtmax, " times");
  // The means below divide by the number of density calls, so a step without calls prints none of
  // them.
  if (o.ncalldens > 0) {
    const double calls = static_cast<double>(o.ncalldens);
    writef(out, "(' mean    no. density iterations ',F8.4)", static_cast<double>(o.niterdens) / calls);
    writel(out, " maximum no. density iterations ", o.maxiterdens);
    writef(out, "(' mean    no. neighbour finds    ',F8.4)", static_cast<double>(o.nneighfind) / calls);
    writef(out, "(' mean    no. neighbour fixed pt ',1PE11.4)", static_cast<double>(o.nfixedpt) / calls);
  }
  // Sinks are taken out of the divisor: a sum of 5000 neighbours with 102 active particles and 2
  // sinks prints a mean of 50. The test below avoids a division by zero when only sinks are
  // active.
  const int live = active.nactive - ptmass.nptmass;
  if (live > 0)
    writef(out, "('Mean number of nneigh(i) = ',F8.4)", static_cast<double>(nlim.nneighsum) / live);
}

// integs calls this after its reductions, so on rank 0 the all, column and criteria counts cover
// the whole run. The gas and nongas counts are never summed, hence "Local" in the heading. The
// other ranks print a shorter table without criteria.
void print_distribution(const StepDistribution& d) {
  const int out = logun.iprint;
  const double dtmax = stepopt.dtmax;
  if (mpiall.iproc == 0) {
    put_line(out, "");
    writef(out, "('Timestep distribution ',I10,' number active ',I10)", mpiint.nparttot, mpiint.nactivetot);
    put_line(out, "Bin Timestep  All Types  Local Gas  Local Non-Gas Optimise Col");
    // The printed bin is the array index, which equals the number of halvings: row 3 is bin 3 + 1
    // of step_bin and shows a step of dtmax / 8.
    for (int j = 0; j < nbinmax; ++j)
      writef(out, "(I2,1PE12.4,4(1X,I10))", j, std::ldexp(dtmax, -j), d.all[j], d.gas[j], d.nongas[j],
             d.column[j]);
    put_line(out, "");
    put_line(out, "Distributions of timestep criteria - numbers are LOG10(n)");
    put_line(out, "Bin RK-x RK-v RK-u RK-h CR-2 CR-1 Cool Drag DuDt Ohm  Hall Ambi CCol etaB 1Dust");
    for (int j = 0; j < nbinmax; ++j) put_line(out, criteria_row(j, d.crit[j]));
  } else {
    writef(out, "('Timestep distribution ',I10,' number active ',I10)", part.npart, active.nactive);
    for (int j = 0; j < nbinmax; ++j) writef(out, "(I2,1PE12.4,I10)", j, std::ldexp(dtmax, -j), d.all[j]);
  }
}

}  // namespace

void set_step_routine(StepRoutine routine) { the_step = routine; }
StepRoutine step_routine() { return the_step; }

// Clamps to 1 .. nbinmax so that count_distribution can use the result minus one as an index. A
// step of 2 itfull ticks gives 0.01, truncated to 0, and is counted in bin 1.
int step_bin(int ticks, double dtmax, int itfull) {
  const int b = halvings_bin(ticks, dtmax, itfull);
  if (b > nbinmax) return nbinmax;
  if (b < 1) return 1;
  return b;
}

// Unlike step_bin, an interval longer than dtmax is not put in bin 1: 2 itfull ticks give 0 and
// land in the last bin, together with the intervals too short for the table and the non-positive
// ones.
int column_bin(int ticks, double dtmax, int itfull) {
  const int b = halvings_bin(ticks, dtmax, itfull);
  return b >= 1 && b <= nbinmax - 1 ? b : nbinmax;
}

StepDistribution count_distribution() {
  StepDistribution d;
  const double dtmax = stepopt.dtmax;
  const int itfull = timei.itfull;
  for (long k = 1; k <= part.npart; ++k) {
    // This only reports and counting goes on. It stands before the removal test, so removed
    // particles are checked as well.
    if (updated.iupdated(k)) writel(logun.iprint, "ERROR - iupdated true on full step ", k);
    const int type = phase.iphase(k);
    if (is_removed(type)) continue;
    const int b = step_bin(timei.isteps(k), dtmax, itfull) - 1;
    d.all[b] += 1;
    if (is_gas(type))
      d.gas[b] += 1;
    else
      d.nongas[b] += 1;
    int c = timecrit.itimecrit(k);
    // The number is used as an index into the 15 criteria columns, so a larger one is cut to 15,
    // and the cut value is also stored back in timecrit.
    if (c > 15) {
      writel(logun.iprint, "ERROR - numtimestepcrit too small");
      timecrit.itimecrit(k) = 15;
      c = 15;
    }
    // A criterion number of 0 or less is counted in no column, so a row of criteria can add up to
    // less than the particles in its bin.
    if (c >= 1) d.crit[b][c - 1] += 1;
    if (is_gas(type)) d.column[column_bin(extinc2.icolumninterval(k), dtmax, itfull) - 1] += 1;
  }
  return d;
}

// Each count becomes a field of five characters holding its logarithm: 1000 prints as 3.0 and 1 as
// 0.0, while zero, which has no logarithm, prints a dash. The row has 2 + 1 + 15 * 5 = 78
// characters before it is padded to 80.
std::string criteria_row(int j, const int counts[15]) {
  std::string row = fmt("(I2)", j) + " ";
  for (int c = 0; c < 15; ++c)
    row += counts[c] > 0 ? fmt("(1X,F4.1)", std::log10(static_cast<double>(counts[c]))) : "   - ";
  row.resize(80, ' ');
  return row;
}

// Only reads the accumulators, so it must run before clear_timers. Rows are not disjoint: indented
// ones are parts of an enclosing phase, and the shares need not add up to 100.
std::vector<std::string> timing_table(double tstepwall, double steponly, int nghosttot) {
  const FArray<double, 200>& t = perform.timers;
  const TreeTimes& tree = treetimes;
  std::vector<std::string> lines;
  lines.push_back(fmt("(' time used  : ',F8.3,' min. , ghosts : ',I10)", tstepwall / 60.0, nghosttot));
  lines.push_back(" TREE Timing:");
  // A share of `ref`; with no reference time the field shows the seconds themselves.
  auto line = [&](const char* label, double acc, double ref) {
    // With 30 s out of a reference of 120 s the row shows 0.500 min. and 25.00 %.
    const double pct = ref != 0 ? 100.0 * acc / ref : acc;
    lines.push_back(fmt("(A,F8.3,' min. ',F6.2,' %')", label, acc / 60.0, pct));
  };
  auto plain = [&](const char* label, double acc) {
    lines.push_back(fmt("(A,F8.3,' min. ')", label, acc / 60.0));
  };
  line(" step only    time: ", steponly, tstepwall);
  if (cgas.encal == "r" || cgas.encal == "m") line(" ass rad tran time: ", t(kTimerAssRad.acc), tstepwall);
  line(" densityi     time: ", t(kTimerDensityi.acc), tstepwall);
  line("  densit-1    time: ", t(kTimerDensit1.acc), tstepwall);
  line("  densit-2    time: ", t(kTimerDensit2.acc), tstepwall);
  line("  divv        time: ", t(kTimerDivv.acc), tstepwall);
  line(" forcei       time: ", t(kTimerForcei.acc), tstepwall);
  line(" gforspt      time: ", tree.gforspt, tstepwall);
  line(" accrete      time: ", t(kTimerAccrete.acc), tstepwall);
  line(" divBsubcycle time: ", t(kTimerDivB.acc), tstepwall);
  // Phases 9 to 12 and 16 have timer slots but get no row. Phase 13, for instance, reads
  // accumulator 72 + 3 * 12 = 108.
  for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 13, 14, 15}) {
    char label[32];
    std::snprintf(label, sizeof label, " step-%-2d      time: ", k);
    line(label, t(step_phase_timer(k).acc), tstepwall);
  }
  line(" insulate     time: ", tree.insulate, tstepwall);
  line("  TRE mtree   time: ", tree.mtree, tree.insulate);
  line("  TRE treef   time: ", tree.treef, tree.insulate);
  line("  TRE revtree time: ", tree.revtree, tree.insulate);
  // Stages 1 and 2 are shares of the whole revision, whereas stages 3 to 5 are shares of stage 2,
  // so they are printed only when stage 2 took time.
  if (tree.revtree != 0) {
    const double rt2 = t(kTimerRevtree2.acc);
    line("  TRE    rt-1 time: ", tree.rt1, tree.revtree);
    line("  TRE    rt-2 time: ", rt2, tree.revtree);
    if (rt2 > 0) {
      line("  TRE    rt-3 time: ", t(kTimerRevtree3.acc), rt2);
      line("  TRE    rt-4 time: ", t(kTimerRevtree4.acc), rt2);
      line("  TRE    rt-5 time: ", t(kTimerRevtree5.acc), rt2);
    }
  }
  plain(" sort         time: ", t(kTimerSort.acc));
  if (t(kTimerSort.acc) != 0) plain(" sort - mtree time: ", t(kTimerSortMtree.acc));
  return lines;
}

// Wipes the start readings too, so it must not run between timer_start and timer_stop: the stop
// would then add the whole clock reading to the accumulator.
void clear_timers() {
  perform.timers.fill(0.0);
  treetimes = TreeTimes{};
}

void integs() {
  // Fresh neighbour statistics.
  outneigh = Outneigh{};
  // The minima start high and the maximum below zero so that real counts can replace them; if none
  // is recorded, these starting values are what gets printed.
  outneigh.nneighmin = outneigh.nneighminsync = 10000;
  outneigh.nneighmax = -1;

  // The integrator.
  const double t0 = getused();
  // t1 to t2 brackets the integrator alone, while t0 also serves for the wall time that includes
  // the reports and load balancing.
  const double t1 = getused();
  // dtmax is passed by reference, so the time below advances by the value it holds after the call.
  the_step(stepopt.dtmax);
  const double t2 = getused();

  // The time of the full step.
  gtdble.gtd += stepopt.dtmax;
  // gtd is the accumulator and gt a copy refreshed here, so a change made to gt alone is lost at
  // the next full step.
  gtime.gt = gtdble.gtd;

  // Neighbour statistics.
  if (mpiall.iproc == 0) print_neighbour_statistics();

  // Distributions of the steps, of their criteria and of the column-update intervals.
  StepDistribution d = count_distribution();
  // Two tables are interleaved to be summed in one reduction: bin index 2 uses slots 4 and 5. All
  // processes must reach this and the following reductions in the same order.
  int pairs[2 * nbinmax];
  for (int b = 0; b < nbinmax; ++b) {
    pairs[2 * b] = d.all[b];
    pairs[2 * b + 1] = d.column[b];
  }
  sum_to_root(pairs, 2 * nbinmax);
  for (int b = 0; b < nbinmax; ++b) {
    d.all[b] = pairs[2 * b];
    d.column[b] = pairs[2 * b + 1];
  }
  // The total starts as the local count because the reduction works in place.
  mpiint.nactivetot = active.nactive;
  sum_to_root(&mpiint.nactivetot, 1);
  // The rows of crit are contiguous, so the whole table goes as one array of nbinmax * 15
  // integers.
  sum_to_root(&d.crit[0][0], nbinmax * 15);
  print_distribution(d);

  // Load balance between the processes.
  balance();

  // Wall time of the whole full step.
  tming.tstepwall = getused() - t0;

  // Run-time control files.
  mesop();

  // Timing table.
  int nghosttot = ghost.nghost;
  sum_to_root(&nghosttot, 1);
  // tstepwall was taken before mesop, so time spent on the control files is not in the total
  // shown.
  for (const std::string& l : timing_table(tming.tstepwall, t2 - t1, nghosttot)) put_line(logun.iprint, l);

  // Clearing after the table is printed makes each table cover a single full step.
  clear_timers();
}

}  // namespace nubis
