// The time loop of an "evolution" run and its stop tests.
#include "control/evolution.h"

#include "common/storage.h"

#include <mpi.h>

#include <algorithm>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sink_state.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "control/error_catalogue.h"
#include "control/full_step.h"
#include "control/parameter_file.h"
#include "control/reductions.h"
#include "control/random.h"
#include "control/reports.h"
#include "control/run_end.h"
#include "control/run_preparation.h"
#include "dump/dump.h"
#include "dump/frames.h"
#include "radiation/cooling_curve.h"
#include "sph/step.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Stop stop;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::stop);
}  // namespace

namespace {

constexpr int kMaxFullSteps = 1000000;
constexpr int kFreshSeed = -4357;

// Particles accreted over the whole run, the same on every process: each process's count holds
// the total restored from the start dump plus what it accreted since, so the restored total is
// counted once.
int accreted_total() {
  return all_sum(binary.naccrete - (mpiall.iproc == 0 ? 0 : headertotals.naccrete));
}

// Per-run state of the particles and sinks that no dump carries.
void reset_run_state() {
  const long n = part.npart;
  active.nactive = 0;
  sync.rhomaxsync = 0;
  for (long i = 1; i <= n; ++i) {
    const int type = phase.iphase(i);
    if (is_live(type)) active.nactive += 1;
    if (is_gas(type)) sync.rhomaxsync = std::max(sync.rhomaxsync, densi.rho(i));
  }
  // Cleared arrays give their pages back (they read as zero), so slots never used stay free.
  current.iscurrent.zero();
  timei.it1.zero();
  ptmass.listrealpm.zero();
  for (long i = 1; i <= idim; ++i)
    accrem.iremove(i) = -1;  // no particle may be accreted until the accretion routine allows it
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    const int j = ptmass.listpm(k);
    ptmass.listrealpm(j) = static_cast<std::int16_t>(k);
    const double m = part.xyzmh(4, j);
    accurpt.accm(k) = m;
    accurpt.accpx(k) = m * part.vxyzu(1, j);
    accurpt.accpy(k) = m * part.vxyzu(2, j);
    accurpt.accpz(k) = m * part.vxyzu(3, j);
    accurpt.accdm(k) = accurpt.accdpx(k) = accurpt.accdpy(k) = accurpt.accdpz(k) = 0;
  }
}

}  // namespace

void evol() {
  // The integer clock.
  timei.itmax = 1 << 30;
  timei.itfull = 1 << 29;

  // Options and the start of the run.
  options();
  preset(0);

  // A run that starts at time 0 draws a fresh random sequence; a restart continues the one
  //    stored in its dump.
  if (gtime.gt == 0) {
    ran1(kFreshSeed);
    writel(logun.iprint, "Random seed: ", kFreshSeed);
  }

  reset_run_state();

  // Tables of the energy option: the equilibrium cooling curve.
  if (typef.ipdv == 3) thermeq();

  // The parameter report.
  header("evol");

  // Run counters.
  tming.nstepcount = 0;
  btree.nsavecall = 0;
  ptdump.nptdumpdone = 0;
  nextmpt.listchanged = 0;
  acclist.nlstacc = 0;
  recor.nwdump = 0;
  accstat = Accstat{};

  // The time loop.
  for (int n = 0; n < kMaxFullSteps; ++n) {
    integs();
    save();
  }
}

void save() {
  tming.nstepcount += 1;
  btree.nsavecall += 1;
  const double used = getused();

  // Wall time: the time left is shorter than the last full step plus a second.
  if (1.0 + tming.tstepwall > 60.0 * tming.tmaxwall - used) stop.istop = 1;
  // End time.
  if (gtime.gt > tming.tstop) stop.istop = 1;
  // Accretion limit of the accreting boundary.
  const bool accreting = typef.ibound == 8;
  const int naccreted = accreting ? accreted_total() : 0;
  if (accreting && naccreted > binary.nstop) stop.istop = 1;
  // Each process measured its own wall time: all stop together when any one must.
  stop.istop = all_max(stop.istop);

  // Dump cadence.
  if (tming.nstep - tming.nstepcount < 1) {
    tming.nstepcount = 0;
    if (accreting && naccreted > binary.nstop - binary.nstopmargin) tming.nstep = 1;
  }

  // Reports and dumps in the physical frame.
  chanref(1);
  inform("save");
  chanref(2);

  if (stop.istop == 1) endrun();
}

}  // namespace nubis
