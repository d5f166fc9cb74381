// Restart preparation: sink smoothing lengths, the restart sort, unit and step checks, the frame.
#include "dump/restart.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particle_arrays.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "control/error_catalogue.h"
#include "control/sorts.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/frames.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kLog10Of2 = 0.3010299956639812;

void say(const std::string& line) { put_line(kScreen, line); }

void sort_particles() {
  const int n = part.npart;
  double xlo = 1e30, xhi = -1e30;
  for (int i = 1; i <= n; ++i) {
    xlo = std::min(xlo, part.xyzmh(1, i));
    xhi = std::max(xhi, part.xyzmh(1, i));
  }
  const double xrange = xhi - xlo;
  for (int i = 1; i <= n; ++i) curlist.listcurrent(i) = i;

  const double gt = gtime.gt;
  int istepmin = timei.itmax;
  for (int i = 1; i <= n; ++i) {
    const bool dead = phase.iphase(i) == kPhaseRemoved;
    sort.sortkey(i) = restart_sort_key(part.xyzmh(1, i), xlo, xrange, timei.isteps(i), dead, gt,
                                       timei.itmax);
    if (!dead) istepmin = std::min(istepmin, timei.isteps(i));
  }
  int gmin = istepmin;
  if (mpi_active()) MPI_Allreduce(&istepmin, &gmin, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  // Sinks take at most the smallest step of any live particle (the keys were formed before).
  for (int i = 1; i <= n; ++i)
    if (is_sink(phase.iphase(i))) timei.isteps(i) = std::min(timei.isteps(i), gmin);

  indexx(n, curlist.listcurrent.data(), sort.sortkey.data(), sort.iorder.data());
  for (int j = 1; j <= n; ++j) sort.isort(sort.iorder(j)) = j;

  // Every carried array follows its particle (the identifiers stay in dump order); the keys are
  // no longer needed, so their array is the scratch space.
  permute_particles(sort.iorder.data(), n, sort.sortkey.data());

  for (int k = 1; k <= ptmass.nptmass; ++k) ptmass.listpm(k) = sort.isort(ptmass.listpm(k));
  for (int k = 1; k <= inactive.nlistinactive; ++k) {
    const int slot = sort.isort(inactive.listinactive(k));
    inactive.listinactive(k) = slot;
    const int type = phase.iphase(slot);
    if (type != kPhaseRemoved) fatal_on(kScreen, free_line("ERROR - sorting listinactive ", k, type, slot));
  }
}

void check_units() {
  const double udist = units.udist, umass = units.umass;
  if (unitsin.udistin < 0.99999 * udist || unitsin.udistin > 1.00001 * udist) {
    say(free_line("ERROR - dump file distance units:", unitsin.udistin, udist));
    fatal_error("rdump_w", 1);
  } else if (unitsin.umassin < 0.99999 * umass || unitsin.umassin > 1.00001 * umass) {
    fatal_error("rdump_w", 2);  // the catalogue names the mass unit
  }
}

void change_frame() {
  if (typef.iexpan != 0) {
    chanref(2);
  } else if (typef.ifcor == 1 || typef.ifcor == 2) {
    if (!(typef.ibound == 100 && gtime.gt == 0)) chanref(2);
  } else if (typef.ifcor > 2) {
    // 3 and 4: a run rotating about z or x whose dump is already in the rotating frame.
    typef.ifcor -= 2;
  }
}

}  // namespace

double restart_sort_key(double x, double xlo, double xrange, int isteps, bool dead, double gt,
                        int itmax) {
  if (dead) return std::log(static_cast<double>(itmax)) / kLn2;
  // All particles at one x (one particle alone included): the x term is 0 for every one.
  double key = xrange > 0 ? (x - xlo) / xrange : 0.0;
  if (gt != 0 && isteps != 0) key += std::log(static_cast<double>(isteps)) / kLn2;
  return key;
}

void rescale_steps(double dtmax, double dtmaxin) {
  const double ratio = std::log10(dtmax / dtmaxin) / kLog10Of2;
  const long long itfull = timei.itfull;
  // 2^|n| beyond one full step of the integer clock cannot be represented by the steps.
  if (!std::isfinite(ratio) || std::fabs(ratio) >= 62 ||
      (1LL << static_cast<int>(std::fabs(ratio))) > itfull) {
    fatal_on(kScreen, free_line("ERROR - dump file dtmax", dtmaxin, "and run dtmax", dtmax,
                                "differ by a factor the integer clock cannot hold (at most 2**",
                                static_cast<int>(std::log2(static_cast<double>(itfull))), "either way)"));
  }
  const int n = static_cast<int>(ratio);  // truncated toward zero
  if (n == 0) return;
  const int k = 1 << std::abs(n);
  const int q = static_cast<int>(itfull / k);
  const int npart = part.npart;
  for (int i = 1; i <= npart; ++i) {
    if (phase.iphase(i) == kPhaseRemoved) continue;
    int& s = timei.isteps(i);
    if (n < 0) {
      s = std::min(s, q) * k;  // the same physical step where it fits, at most one full step
    } else {
      s = s / k;
      if (s < 2) {
        say(free_line("ERROR - rdump_wrapper: the step of particle", i,
                      "falls below 2 ticks when the run's dtmax is", k, "times the dump's"));
        fatal_error("rdump_w", 4);
      }
    }
  }
}

void rdump_wrapper(int iunit, int& ierr, int nalready) {
  // The dump (a one-block dump is already split over the processes).
  rdump(iunit, ierr, nalready);

  // Every sink's smoothing length is its accretion radius.
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    const int i = ptmass.listpm(k);
    say(free_line("Setting ", k, i, part.xyzmh(5, i), ptmass.hacc, static_cast<int>(phase.iphase(i))));
    part.xyzmh(5, i) = ptmass.hacc;
  }

  // A disc section starting at time 0 takes out the gap factor from its masses.
  if (gtime.gt == 0 && typef.ibound == 100) {
    if (planet2.gapfac == 0)
      fatal_on(kScreen, free_line("ERROR - rdump_wrapper: the dump's gap factor gapfac is 0; the "
                                  "disc-section start (ibound 100) divides every mass by it"));
    for (int i = 1; i <= part.npart; ++i) part.xyzmh(4, i) /= planet2.gapfac;
  }

  // The restart sort.
  gtdble.gtd = gtime.gt;
  perform.timers(66) = getused();
  sort_particles();

  // Sort timing.
  perform.timers(67) = getused();
  perform.timers(68) += perform.timers(67) - perform.timers(66);
  perform.timers(71) = 0;

  // Units and capacity.
  check_units();
  if (part.npart > idim) fatal_error("rdump_w", 3);

  // A changed synchronisation step rescales the integer steps.
  if (gtime.gt != 0) {
    const double dtmax = stepopt.dtmax, din = dtmaxin.dtmaxin;
    if (din < 0.9999 * dtmax || din > 1.0001 * dtmax) rescale_steps(dtmax, din);
  }

  // Into the integration frame.
  change_frame();

  say(free_line(mpiall.iproc, " EXITED RDUMP_WRAPPER"));
}

}  // namespace nubis
