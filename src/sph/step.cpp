#include "sph/step.h"

#include "common/storage.h"

#include <mpi.h>

#include <algorithm>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "control/error_catalogue.h"
#include "planets/removal.h"
#include "radiation/cooling_curve.h"
#include "radiation/sightlines.h"
#include "radiation/stop.h"
#include "sph/bins.h"
#include "sph/column_schedule.h"
#include "sph/density.h"
#include "sph/derivi.h"
#include "sph/eos.h"
#include "sph/leapfrog.h"
#include "sph/parallel_runs.h"
#include "sph/sink_handoff.h"
#include "sph/timestep.h"
#include "tree/boundaries.h"
#include "tree/ghost.h"
#include "tree/ghosts.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Sync sync;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::sync);
}  // namespace

namespace {

// State kept from one call to the next.
struct StepSaved {
  bool first = true;      // the start-up block has not run yet
  bool centring = false;  // the binary-sink rule has reset the binary's orbit
};
StepSaved saved;

// The derivative pass of the run: derivi into f1 at start-up and into f2 in substeps.
void derivi_pass(double dtmax, int itime, int ntot, bool startup) {
  if (startup)
    derivi(dtmax, itime, dum.dumxyzmh, dum.dumvxyzu, f1.dvxyzu, f1.dha, part.npart, ntot,
           dum.dumalpha, radtrans.ekcle);
  else
    derivi(dtmax, itime, dum.dumxyzmh, dum.dumvxyzu, f2.dvxyzunew, f2.dhanew, part.npart, ntot,
           dum.dumalpha, radtrans.ekcle);
}

DerivativePass derivative_pass = derivi_pass;

// A phase of the step driver timed into its accumulator of perform.timers (followed by the start
// and stop readings).
class PhaseTimer {
 public:
  explicit PhaseTimer(int acc) : acc_(acc) { perform.timers(acc_ + 1) = getused(); }
  ~PhaseTimer() {
    const double t = getused();
    perform.timers(acc_ + 2) = t;
    perform.timers(acc_) += t - perform.timers(acc_ + 1);
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  int acc_;
};

// Accumulators of the step driver's phases.
constexpr int kTimeAccrete = 60;
constexpr int kTimeItime = 72;
constexpr int kTimeActiveList = 78;
constexpr int kTimePredictor = 90;
constexpr int kTimePrediction = 93;
constexpr int kTimeRemoval = 96;
constexpr int kTimeDerivatives = 99;
constexpr int kTimeCorrector = 102;
constexpr int kTimeTimestep = 105;
constexpr int kTimeSinkSteps = 108;
constexpr int kTimeRebin = 111;
constexpr int kTimeFold = 114;
constexpr int kTimeAllBins = 117;

void stop_if(const std::optional<ClockFault>& fault) {
  if (fault) stop_on_clock_fault(*fault);
}

// The derivative evaluation of the start-up (into f1) or of a substep (into f2).
void evaluate_derivatives(double dtmax, int itime, int ntot, bool startup) {
  PhaseTimer t(kTimeDerivatives);
  call.icall = startup ? 1 : 3;
  derivative_pass(dtmax, itime, ntot, startup);
}

// The cooling-law relaxation of the energy source ipdv 3.
double cooling_law(double u, float rho, double dt) {
  coolcurve(u, rho, dt);
  return u;
}

LeapfrogParams substep_params(double dtmax, int itime) {
  LeapfrogParams p = leapfrog_params(dtmax, itime);
  p.cool = cooling_law;
  return p;
}

// Copies the state of slot i (a ghost copies the viscosity parameter of its real particle) into
// the predicted state.
void predict_as_stored(int i, int ireal_i) {
  for (int c = 1; c <= 5; ++c) dum.dumxyzmh(c, i) = part.xyzmh(c, i);
  for (int c = 1; c <= 4; ++c) dum.dumvxyzu(c, i) = part.vxyzu(c, i);
  if (typef.ivisc >= 6) dum.dumalpha(i) = numpa.alpha(ireal_i);
}

// The first call of a run: derivatives of every particle and, on a fresh start, the first steps.
int startup_block(double dtmax) {
  refuse_sinks_without_accrete();
  set_live_gas_counter([] { return active.nactive - ptmass.nptmass; });
  if (mpiall.iproc == 0) {
    put_line(logun.iprint, "Integrator: Leap-Frog");
    put_line(logun.iprint, "");
  }
  const int npart = part.npart;
  const bool fresh = gtime.gt == 0.0;
  if (!fresh) {
    int smin = timei.itmax, smax = -1;
    for (int i = 1; i <= npart; ++i) {
      if (is_removed(phase.iphase(i))) continue;
      smin = std::min(smin, timei.isteps(i));
      smax = std::max(smax, timei.isteps(i));
    }
    init.istepmin = smin;
    init.istepmax = smax;
  } else {
    for (int i = 1; i <= npart; ++i) timei.isteps(i) = 0;
  }
  for (int b = 1; b <= nbinmax; ++b) {
    timeextra.nlstbins(b) = 0;
    timeextra.it2bin(b) = 1 << b;
  }

  int n = 0;
  for (int i = 1; i <= npart; ++i) {
    const int ph = phase.iphase(i);
    if (is_removed(ph)) continue;
    timei.it0(i) = 0;
    timeextra.it2(i) = timei.isteps(i);
    if (fresh) {
      if (is_gas(ph)) chem.h2frac(i) = cheml.latomic ? 0.0f : 0.5f;
      chem.dh2dt(1, i) = chem.dh2dt(2, i) = 0;
    }
    predict_as_stored(i, i);
    extinc2.icolumnnext(i) = 0;
    curlist.listcurrent(++n) = i;
    current.iscurrent(i) = 1;
    fullstep.isfullstep(i) = 1;
  }
  curlist.ncurrent = curlist.ncurrent2 = n;

  int ntot = npart;
  ghostp(ntot, npart, part.xyzmh, part.vxyzu, radtrans.ekcle);
  for (int g = npart + 1; g <= ntot; ++g) predict_as_stored(g, ghost.ireal(g));

  const int itime = 0;
  insulate(1, itime, ntot, npart, dum.dumxyzmh, f1.dvxyzu);
  evaluate_derivatives(dtmax, itime, ntot, true);

  if (fresh) {
    n = 0;
    for (int i = 1; i <= npart; ++i) {
      if (is_removed(phase.iphase(i))) continue;
      timei.isteps(i) = timei.itfull;
      curlist.listcurrent(++n) = i;
    }
    curlist.ncurrent = curlist.ncurrent2 = n;
    parallel_runs(1, n, [](int k) {
      const int i = curlist.listcurrent(k);
      if (is_gas(phase.iphase(i)))
        eospg(i, part.vxyzu, densi.rho, eosq.pr, eosq.vsound, radtrans.ekcle, dustfluid.dustfluidarr);
    });
    timestep(dtmax, timei.itfull, curlist.ncurrent, curlist.listcurrent, f1.dvxyzu);
    sink_steps_and_planet_rule(itime);
  }
  stop_if(build_all_bins(false));

  float rhomax = 0;
#pragma omp parallel for schedule(runtime) reduction(max : rhomax)
  for (long u = 0; u < run_count(1, npart); ++u)
    for (const int i : run_positions(u, 1, npart)) {
      current.iscurrent(i) = 0;
      if (!is_gas(phase.iphase(i))) continue;
      rhomax = std::max(rhomax, densi.rho(i));
      start_column_schedule(i, ntot);
    }
  stop_if_radiation_failed();
  sync.rhomaxsync = rhomax;
  return ntot;
}

// The smallest end of a non-empty bin over all processes.
int next_substep_time() {
  PhaseTimer t(kTimeItime);
  int itime = timei.itmax;
  for (int b = 1; b <= nbinmax; ++b)
    if (timeextra.nlstbins(b) > 0) itime = std::min(itime, timeextra.it2bin(b));
  if (mpi_active() && mpiall.numproc > 1)
    MPI_Allreduce(MPI_IN_PLACE, &itime, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return itime;
}

// The stops at the end of a substep.
void substep_stop_tests() {
  if (ptmass.nptmasstot != 0 || nextmpt.icandglobal == 1) {
    if (typef.ibound / 10 == 9 && crpart.nshell > crpart.noutshell)
      fatal_on(kScreen, "Cannot use grad-h with shell boundaries");
    if (active.nactive - ptmass.nptmass < 50 && active.nactive != ptmass.nptmass) fatal_error("step   ", 1);
  }
  // An option of the run: every process stops here, the line printed once.
  if (typef.ibound == 100) stop_together(Failure("Cannot use grad-h with ibound=100", kScreen));
}

// One substep; returns its time.
int substep(double dtmax, int& ntot, int nthresh) {
  const int itime = next_substep_time();

  outneigh.nhsmall = outneigh.nhbig = outneigh.nhltmin = outneigh.nhgtmax = 0;
  outneigh.nneighmin = 10000;
  outneigh.nneighmax = -1;

  ActiveList active_list;
  {
    PhaseTimer t(kTimeActiveList);
    active_list = build_active_list(itime);
  }
  stop_if(active_list.fault);
  const int ncurrent = curlist.ncurrent;

  // The substep builds a new tree when many particles move, when particles with ghosts move, or
  // when a sink candidate waits (and when the boundaries move particles, below). Otherwise a tree
  // left due after the last full step is made now, from the positions it was due for, before the
  // predictor moves them.
  const bool new_tree = ncurrent > nthresh || active_list.ghost || nextmpt.icandlocal == 1;
  if (!new_tree) build_due_tree();

  const LeapfrogParams p = substep_params(dtmax, itime);
  {
    PhaseTimer t(kTimePredictor);
    outneigh.nhgtmax += predictor(p);
  }

  // Boundaries of the box, cylinder and sphere types move particles back inside; ghosts are
  // rebuilt when they did, or when particles with ghosts move in a large substep.
  int iflag = 0;
  const int ib = typef.ibound;
  if ((ib >= 1 && ib <= 6) || ib == 11)
    boundry(part.npart, curlist.listcurrent, ncurrent, part.xyzmh, part.vxyzu, iflag);
  if (iflag == 1 || (active_list.ghost && ncurrent > nthresh))
    ghostp(ntot, part.npart, part.xyzmh, part.vxyzu, radtrans.ekcle);

  const bool rebuild = new_tree || iflag == 1;
  const bool revise = !rebuild && !(ncurrent <= ptmass.nptmass && acclist.nlstacc == 0);

  {
    PhaseTimer t(kTimePrediction);
    parms.numberparents = 0;
    predict_inactive(p, timeextra.ibinmax >= 29);
    if (ghost.nghost > 0) predict_ghosts(p, revise);
    if (useles.hmax > 0.0) outneigh.nhgtmax += limit_predicted_h(ntot, useles.hmax);
  }
  if (rebuild)
    insulate(1, itime, ntot, part.npart, dum.dumxyzmh, f2.dvxyzunew);
  else if (revise)
    insulate(2, itime, ntot, part.npart, dum.dumxyzmh, f2.dvxyzunew);

  nextmpt.listchanged = nextmpt.icandlocal = 0;
  acclist.nlstacc = 0;

  evaluate_derivatives(dtmax, itime, ntot, false);
  {
    PhaseTimer t(kTimeCorrector);
    corrector(p);
  }

  const double tnow = itime * dtmax / timei.itfull + gtime.gt;
  const int imax = itime == timei.itfull ? timei.itfull : timei.itfull - itime;
  {
    PhaseTimer t(kTimeTimestep);
    timestep(dtmax, imax, ncurrent, curlist.listcurrent, f1.dvxyzu);
  }
  {
    PhaseTimer t(kTimeSinkSteps);
    sink_steps_and_planet_rule(itime);
  }
  {
    PhaseTimer t(kTimeRemoval);
    removal_loop(tnow);
  }
  finish_removals();
  column_density_schedule(itime, ntot);

  if (itime >= timei.itprint) {
    if (mpiall.iproc == 0) {
      writef(logun.iprint, "('Dynamic time = ',1PE17.10,' Step time = ',1PE12.5,' Moved ',I10)",
             gtime.gt + itime * dtmax / timei.itfull, itime * dtmax / timei.itfull, ncurrent);
      flush_channels();
    }
    timei.itprint = itime + timei.itfull / 8;
  }

  if (ptmass.nptmasstot != 0 || nextmpt.icandglobal == 1) {
    PhaseTimer t(kTimeAccrete);
    double dt = dtmax, tacc = tnow;
    int iwritept = sink_record_due(itime), it = itime;
    accrete_routine()(dt, tacc, iwritept, ntot, it);
  }
  {
    PhaseTimer t(kTimeRebin);
    stop_if(rebin_active(itime));
  }
  substep_stop_tests();
  {
    PhaseTimer t(kTimeFold);
    fold_pending_accretion(itime);
    binary_sink_rule(saved.centring);
  }
  return itime;
}

}  // namespace

void set_derivative_pass(DerivativePass fn) { derivative_pass = fn ? fn : derivi_pass; }

void restart_step_driver() { saved = StepSaved{}; }

void step(double& dtmax) {
  timei.istepflag = 1;
  timei.itprint = timei.itfull / 8;
  schedule_sink_records();
  gravi.igravflag = 0;
  const int nthresh = static_cast<int>(active.nactive / 10.0);
  writel(kScreen, mpiall.iproc, ": ENTERED STEP ", part.npart, mpiint.nparttot, ptmass.nptmasstot);

  int ntot;
  if (saved.first) {
    saved.first = false;
    ntot = startup_block(dtmax);
  } else {
    ntot = part.npart + ghost.nghost;
  }

  int itime;
  do {
    itime = substep(dtmax, ntot, nthresh);
  } while (itime < timei.itfull);

  {
    PhaseTimer t(kTimeAllBins);
    stop_if(build_all_bins(true));
  }
  std::int64_t sum = 0;
  for (int k = 1; k <= curlist.ncurrent; ++k) sum += nlim.nneigh(curlist.listcurrent(k));
  nlim.nneighsum = sum;
  writel(kScreen, mpiall.iproc, ": END OF STEP ", ptmass.nptmasstot);
}

}  // namespace nubis
