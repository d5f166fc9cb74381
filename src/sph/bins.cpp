/*
 * Sorts particles into bins of power-of-two steps on an integer clock and keeps those bins
 * consistent as the clock advances. build_all_bins files every live particle from tick 0;
 * build_active_list copies the bins that end at a given tick into listcurrent, and rebin_active
 * empties those bins and files the listed particles under their new steps.
 * sink_steps_and_planet_rule overrides isteps, so it has to run before rebin_active reads them.
 * Failed checks hand back a ClockFault instead of stopping, and the caller passes it to
 * stop_on_clock_fault.
 */
#include "sph/bins.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "sph/column_schedule.h"
#include "tree/ghost.h"

namespace nubis {

using namespace blocks;

namespace {

// Collects the lines of a fault in the order they are printed.
class FaultLines {
 public:
  template <class... A>
  FaultLines& screen(const A&... a) {
    f_.lines.push_back({true, free_line(a...)});
    return *this;
  }
  template <class... A>
  FaultLines& report(const A&... a) {
    f_.lines.push_back({false, free_line(a...)});
    return *this;
  }
  // The same line on the screen and on the report channel.
  template <class... A>
  FaultLines& both(const A&... a) {
    return screen(a...).report(a...);
  }
  ClockFault done() { return std::move(f_); }

 private:
  ClockFault f_;
};

int pow2(int b) { return 1 << b; }

}  // namespace

void stop_on_clock_fault(const ClockFault& fault) {
  const std::size_t n = fault.lines.size();
  // The condition is k + 1 < n because n - 1 would wrap round for an empty fault. Every line but
  // the last is a warning, and the last one ends the run.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const ClockFault::Line& l = fault.lines[k];
    warning_on(l.screen ? kScreen : logun.iprint, l.text);
  }
  if (n == 0) fatal(std::vector<std::string>{});
  fatal_on(fault.lines.back().screen ? kScreen : logun.iprint, fault.lines.back().text);
}

int bin_of_step(int isteps) {
  // A step of 1024 gives 3.0103 / 0.30103 + 0.5 = 10.5 and so bin 10. Steps that are not powers of
  // two are rounded as well, so the callers compare the bin's end afterwards.
  return static_cast<int>(std::log10(static_cast<double>(isteps)) / 0.30103 + 0.5);
}

std::optional<ClockFault> build_all_bins(bool end_of_full_step, const char* fault_suffix) {
  Timeextra& te = timeextra;
  for (int b = 1; b <= nbinmax; ++b) {
    te.nlstbins(b) = 0;
    te.it2bin(b) = pow2(b);
  }
  const char* suffix = fault_suffix ? fault_suffix : end_of_full_step ? " 5" : "";
  for (int i = 1; i <= part.npart; ++i) {
    if (is_removed(phase.iphase(i))) continue;
    const int steps = timei.isteps(i);
    timei.it0(i) = 0;
    te.it2(i) = steps;
    if (end_of_full_step && is_gas(phase.iphase(i))) rebase_column_time(i);
    // A step outside 2 .. itfull has no bin: it would be filed outside the bin table or never
    // come due within a full step.
    if (steps < 2 || steps > timei.itfull)
      return FaultLines()
          .both(std::string("ERROR - isteps.LT.2.OR.isteps.GT.itfull") + suffix, i, steps)
          .done();
    const int b = bin_of_step(steps);
    if (b > nbinmax) return FaultLines().both(std::string("ERROR - ibin.GT.nbinmax") + suffix).done();
    te.listbins(++te.nlstbins(b), b) = i;
    // Catches a step that is not a power of two: 6 rounds to bin 3, which ends at 8.
    if (steps != te.it2bin(b)) {
      if (fault_suffix) return FaultLines().both(std::string("ERROR - it2bin") + suffix).done();
      if (end_of_full_step) return FaultLines().screen("ERROR - it2bin 5").done();
      return FaultLines().both("ERROR - it2bin").done();
    }
  }
  return std::nullopt;
}

ActiveList build_active_list(int itime) {
  ActiveList out;
  int count = 0;
  for (int b = 1; b <= nbinmax; ++b) {
    if (timeextra.it2bin(b) != itime) continue;
    out.jmax = b;
    const int n = timeextra.nlstbins(b);
    for (int k = 1; k <= n; ++k) {
      const int p = timeextra.listbins(k, b);
      if (p > idim) {
        out.fault = FaultLines().both("ERROR - ipart.GT.idim 2").done();
        return out;
      }
      if (p < 1) {
        out.fault = FaultLines().both("ERROR - ipart.LE.0 2").done();
        return out;
      }
      if (is_removed(phase.iphase(p))) continue;
      if (timeextra.it2(p) != itime) {
        out.fault = FaultLines()
                        .both("ERROR - it2(ipart).NE.itime 2")
                        .screen(p, timeextra.it2(p), itime, timeextra.it2bin(b))
                        .screen(timeextra.it2(p), timei.it0(p))
                        .done();
        return out;
      }
      if (timei.it0(p) + timei.isteps(p) != itime) {
        const int pm1 = ptmass.listpm(1), pm2 = ptmass.listpm(2);
        out.fault = FaultLines()
                        .screen("ERROR - it0+istep.NE.itime 2")
                        .screen(p, timeextra.it2(p), itime, timeextra.it2bin(b))
                        .screen(timei.isteps(p), timei.it0(p), static_cast<int>(phase.iphase(p)))
                        .screen(pm1, pm2, mpiall.iproc)
                        .report("ERROR - it0+istep.NE.itime 2")
                        .done();
        return out;
      }
      if (count + 1 > idim) {
        out.fault = FaultLines().both("ERROR - jj.GT.idim 2").done();
        return out;
      }
      curlist.listcurrent(++count) = p;
      if (ghost.hasghost(p)) out.ghost = true;
    }
  }
  // A highest due bin of 5 gives 12 and one of 25 is capped at nbinmax; with nothing due it is 7.
  // A fault returns earlier and leaves ibinmax and ncurrent as they were.
  timeextra.ibinmax = std::min(out.jmax + 7, nbinmax);
  curlist.ncurrent = curlist.ncurrent2 = count;
  return out;
}

void sink_steps_and_planet_rule(int itime) {
  const int smin = init.istepmin;
  for (int j = 1; j <= ptmass.nptmass; ++j) timei.isteps(ptmass.listpm(j)) = smin;

  if (!((typef.ibound == 102 || typef.ibound == 103) && initpt.initialptm == 5 &&
        ptmass.nptmass > 0))
    return;
  for (int j = 1; j <= ptmass.nptmass; ++j) {
    const int s = ptmass.listpm(j);
    if (phase.iphase(s) != 5) continue;
    const double* p = part.xyzmh.at(s);
    // Square of the Hill radius, (m / 3M)^(2/3) times rhill2: a ratio m / 3M of 0.001 gives 0.01
    // rhill2.
    const double r2 = std::pow(p[3] / (3.0 * xforce.xmass), 2.0 / 3.0) * planet2.rhill2;
    for (int k = 1; k <= part.npart; ++k) {
      const int ph = phase.iphase(k);
      // Skips phases 1 to 10 and particles whose current step did not start at this tick.
      if ((ph >= 1 && ph <= 10) || timei.it0(k) != itime) continue;
      const double* q = part.xyzmh.at(k);
      const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
      if (dx * dx + dy * dy + dz * dz < r2) {
        timei.isteps(k) = smin;
        // The end tick moves with isteps to keep it2 = it0 + isteps, which the bin checks rely on.
        timeextra.it2(k) = timei.it0(k) + smin;
      }
    }
  }
}

std::optional<ClockFault> rebin_active(int itime) {
  Timeextra& te = timeextra;
  for (int b = 1; b <= nbinmax; ++b) {
    // A due bin is emptied and starts its next step here: bin 4 ending at 48 next ends at 64. Its
    // particles are still held in listcurrent.
    if (te.it2bin(b) == itime) {
      te.nlstbins(b) = 0;
      te.it2bin(b) = itime + pow2(b);
    } else if (te.it2bin(b) < itime) {
      te.it2bin(b) = itime + pow2(b);
      // A bin that ended earlier must be empty, or its particles have missed their substep.
      if (te.nlstbins(b) != 0) return FaultLines().both("ERROR - nlstbins(i).NE.0").done();
    }
  }
  const int n = curlist.ncurrent;
  for (int k = 1; k <= n; ++k) {
    const int i = curlist.listcurrent(k);
    // Cleared before the removal test, so a removed particle does not stay marked as current.
    if (i >= 1 && i <= idim) current.iscurrent(i) = 0;
    if (i > idim) return FaultLines().both("ERROR - i.GT.idim 4").done();
    if (i < 1) {
      FaultLines f;
      f.both("ERROR - i.LE.0 4").both(n, k, itime);
      for (int m = 1; m <= k; ++m) f.report(m, curlist.listcurrent(m));
      return f.done();
    }
    if (is_removed(phase.iphase(i))) continue;
    const int steps = timei.isteps(i);
    // A step below 2 ticks has no bin (the step choice never gives one).
    if (steps < 2) return FaultLines().both("ERROR - isteps.LT.2 4", i, steps).done();
    const int b = bin_of_step(steps);
    if (b > nbinmax) return FaultLines().both("ERROR - ibin.GT.nbinmax 4").done();
    if (te.nlstbins(b) + 1 > idim) return FaultLines().both("ERROR - nlstbins(ibin).GT.idim 4").done();
    te.listbins(++te.nlstbins(b), b) = i;
    // The particle's it2 must already describe the new step. The test also catches a longer step
    // begun out of phase: at tick 8 a step of 16 ends at 24, while bin 4 may end at 16.
    if (te.it2(i) != te.it2bin(b))
      return FaultLines()
          .screen("ERROR - it2bin 2", te.it2bin(b), te.it2(i), i, timei.it0(i), itime, steps)
          .done();
  }
  return std::nullopt;
}

}  // namespace nubis
