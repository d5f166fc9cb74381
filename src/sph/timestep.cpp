/*
 * Turns the new derivatives of the current particles into their next integer steps. For each
 * particle, timestep divides the candidate steps by the current one, and choose_step turns the
 * smallest ratio into a halved, kept or doubled step, while smallest_criterion names the table
 * slot to record. Particles are handled in parallel and each writes its own entries, so failures
 * and extremes leave the loop through reductions. A process without a failure then agrees the
 * smallest and largest steps with the others, so all must make the call together.
 */
#include "sph/timestep.h"

#include <mpi.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "tree/boundaries.h"
#include "sph/parallel_runs.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

const std::array<const char*, numtimestepcrit> kTimestepCriterionLabels = {
    "RK-x", "RK-v", "RK-u", "RK-h", "CR-2", "CR-1", "Cool", "Drag",
    "DuDt", "Ohm",  "Hall", "Ambi", "CCol", "etaB", "1Dust"};

// The strict comparison lets the lowest slot win a tie and skips a NaN in a later slot. A table
// with no limit set therefore gives 1.
int smallest_criterion(const CriterionTable& t) {
  int best = 1;
  for (int k = 2; k <= numtimestepcrit; ++k)
    if (t[k] < t[best]) best = k;
  return best;
}

StepChoice choose_step(double m, int isteps, int imax, double dtmax, int itfull, int crit) {
  StepChoice c;
  c.steps = isteps;
  // Ratios from 0.97 up to 2 keep the step, so small fluctuations do not move a particle between
  // bins. A NaN ratio fails both tests and keeps it too.
  if (m < 0.97) {
    c.dtnew = m * (static_cast<double>(isteps) * dtmax / itfull);
    // The number of halvings of dtmax that give a step not above dtnew, plus one; a step of 0
    // (or less) has none and counts as below bin 0.
    if (!(c.dtnew > 0.0)) {
      c.bin = -1;
    } else {
      // With dtmax = 1, itfull = 1024, isteps = 256 and m = 0.4, dtnew is 0.1, q is 3.32 and bin
      // is 4, giving 64 ticks or 0.0625. The divisor lies slightly above log10(2), so an exact
      // eighth gives q just under 3 and bin 3, not one halving more.
      const double q = std::log10(dtmax / c.dtnew) / 0.30103;
      // The bounds are tested before the cast because converting an infinite or out-of-range
      // double to int is undefined.
      c.bin = q >= 1e9 ? 1000000000 : (q <= -3.0 ? -2 : static_cast<int>(q) + 1);
    }
    int bin = c.bin;
    if (bin < 0 || bin > 30) {
      c.diagnostic = true;
      if (bin < 0 || crit != kCritEnergy) {
        c.stop = true;
        return c;
      }
      bin = 30;
    }
    // The shift rounds down, so a bin deeper than the clock resolves gives 0 ticks; the caller
    // deals with results below 2.
    c.steps = static_cast<int>(static_cast<long long>(itfull) >> bin);
  } else if (m >= 2.0) {
    // With itfull = 1024 and a step of 128, time 384 leaves imax = 640, which is not a multiple of
    // 256, so the step stays. At time 512 the remaining 512 is a multiple and the step becomes
    // 256.
    if (imax % (2 * isteps) == 0) c.steps = 2 * isteps;
  }
  c.steps = std::min(c.steps, itfull);
  return c;
}

namespace {

// Squared distance from slot i to own sink j.
double sink_distance2(int i, int j) {
  const double* p = part.xyzmh.at(i);
  const double* q = part.xyzmh.at(ptmass.listpm(j));
  const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
  return dx * dx + dy * dy + dz * dz;
}

void report_sink_step(int i, const StepChoice& c, double m, int ncurrent) {
  const int iprint = logun.iprint;
  put_line(iprint, "STEP : Sink allowed to break TIme step");
  writel(iprint, i, sort.iorder(i), static_cast<int>(ptmass.listrealpm(i)), c.dtnew, c.bin);
  writel(iprint, m, ncurrent);
  // This is a squared distance, and it stays at kNoLimit when the process has no other sink.
  double rmin = kNoLimit;
  for (int j = 1; j <= ptmass.nptmass; ++j)
    if (ptmass.listpm(j) != i) rmin = std::min(rmin, sink_distance2(i, j));
  writel(iprint, "rmin ", rmin);
}

void report_small_step(int i, const CriterionTable& t, double m, const PArrayN<double, 4>& dvxyzu,
                       int ncurrent) {
  const int iprint = logun.iprint;
  const double* x = part.xyzmh.at(i);
  const double* v = part.vxyzu.at(i);
  const double* a = dvxyzu.at(i);
  put_line(iprint, "STEP : Step too small ! Nothing can help!");
  writel(iprint, i, sort.iorder(i), static_cast<int>(phase.iphase(i)), x[0], x[1], x[2]);
  writel(iprint, v[0], v[1], v[2], v[3], x[4]);
  writel(iprint, a[0], a[1], a[2]);
  writel(iprint, m, t[kCritCourant], timecrit.itimecrit(i));
  std::string slots;
  for (int k = 1; k <= numtimestepcrit; ++k) slots += free_line(t[k]);
  put_line(iprint, slots);
  writel(iprint, nlim.nneigh(i), densi.rho(i), ncurrent);
  double rmin = kNoLimit;
  for (int j = 1; j <= ptmass.nptmass; ++j) {
    if (ptmass.listpm(j) == i) continue;
    const double d2 = sink_distance2(i, j);
    rmin = std::min(rmin, d2);
    writel(iprint, "sink ", j, ptmass.listpm(j), nearmpt.iptneigh(j), d2);
    writel(iprint, ptmass.iptcreate, ptmass.hacc, ptmass.haccin, ptmass.rhocrit, ptmass.radcrit,
           part.xyzmh(5, ptmass.listpm(j)));
    for (int k = 1; k <= nearmpt.iptneigh(j); ++k) writel(iprint, "  ", k, nearmpt.listptneigh(k, j));
    put_line(iprint, "");
  }
  writel(iprint, "rmin ", rmin);
}

}  // namespace

void timestep(double dtmax, int imax, int ncurrent, const PArray<int>& listcurrent,
              const PArrayN<double, 4>& dvxyzu) {
  const int itfull = timei.itfull;
  const int itmax = timei.itmax;
  const bool radiative = cgas.encal == "r";
  const bool orbital = cgas.encal == "c";
  const bool evolve_alpha = typef.ivisc >= 6;
  // These starting values are neutral in the reductions, so a process with no current particles
  // does not affect the agreed extremes.
  int stepmin = itmax, stepmax = -1, gasmin = itmax;
  bool stop = false;

#pragma omp parallel for schedule(runtime) reduction(min : stepmin, gasmin) \
    reduction(max : stepmax) reduction(|| : stop)
  for (long u = 0; u < run_count(1, ncurrent); ++u)
  for (const int k : run_positions(u, 1, ncurrent)) {
    const int i = listcurrent(k);
    const int ph = phase.iphase(i);
    const double* x = part.xyzmh.at(i);
    const double* v = part.vxyzu.at(i);
    const double* a = dvxyzu.at(i);
    const double h = x[4];
    // Every ratio is divided by this, so isteps must be nonzero on entry; the start-up sets it to
    // itfull before calling.
    const double dti = static_cast<double>(timei.isteps(i)) * dtmax / itfull;
    CriterionTable t;
    t.fill(kNoLimit);
    double m = kNoLimit;
    auto set = [&](int slot, double c) {
      t[slot] = c / dti;
      m = std::min(m, t[slot]);
    };

    // Force.
    const double a2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    if (a2 != 0.0) {
      const double hf = is_sink(ph) && ptsoft.iptsoft == 1 ? ptsoft.hsoftpt : h;
      // The planetesimal factor takes precedence: with iplanetesimals equal to 1, a sink gets 0.3
      // and not the division by 10.
      double c = 0.3 * std::sqrt(hf / std::sqrt(a2));
      if (typef.iplanetesimals == 1)
        c *= 0.3;
      else if (is_sink(ph))
        c /= 10.0;
      else if (ph == 11)
        c *= 0.3;
      set(kCritForce, c);
    }

    // Courant, with the viscous signal speed of the viscosity form in use.
    double cs = 0, alpha_i = 0, denom = 0, ccourant = 0;
    if (is_gas(ph)) {
      const float rho = densi.rho(i);
      const float d = rho > 0.0f ? divve.divv(i) / rho : 0.0f;
      cs = eosq.vsound(i);
      const double hd = std::abs(d) * h;
      double q1, q2;
      if (!evolve_alpha) {
        q1 = cs * numpa.alphavisc;
        // The quadratic viscous term counts only in compression, where d is negative.
        q2 = d < 0.0f ? numpa.betavisc * hd : 0.0;
      } else {
        alpha_i = numpa.alpha(i);
        q1 = static_cast<float>(cs * alpha_i);
        q2 = d < 0.0f ? 2.0 * alpha_i * hd : 0.0;
      }
      denom = std::abs(cs) + 1.2 * (q1 + q2) + hd;
      ccourant = 0.3 * h / denom;
      set(kCritCourant, ccourant);
    }

    // Drag on solids. A solid without gas partners feels no drag and is not limited by it.
    if (ph >= 10) {
      const double sum = planetesimalr4.dragsum1(i);
      if (ph == 11 && planetesimal_l.lexpdrag && sum > 0.0) set(kCritDrag, 0.1 * sum);
    }

    // Heating of the radiative energy equation (cooling does not limit the step).
    if (radiative && a[3] > 1.0e-20) set(kCritEnergy, 0.1 * std::abs(v[3] / a[3]));

    // Orbital time about the first sink (orbital cooling law).
    if (is_gas(ph) && orbital && ptmass.listpm(1) >= 1 && ptmass.listpm(1) <= part.npart) {
      const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
      const double omega = std::sqrt(part.xyzmh(4, ptmass.listpm(1)) / (r2 * std::sqrt(r2)));
      set(kCritOrbital, 0.05 / omega);
    }

    // Approach to the boundary of the external force; it limits m but has no slot.
    if (is_gas(ph) && typef.iexf > 0) {
      // This comes after the other criteria because it is given m * dti, the shortest candidate
      // step found so far.
      const double c = dtcrossbound(x[0], x[1], x[2], v[0], v[1], v[2], a[0], a[1], a[2], m * dti);
      m = std::min(m, c / dti);
    }

    const int crit = smallest_criterion(t);
    timecrit.itimecrit(i) = crit;

    const StepChoice c = choose_step(m, timei.isteps(i), imax, dtmax, itfull, crit);
    if (c.diagnostic) {
      writel(kScreen, "ERROR - ibin.LT.0 .OR. ibin.GT.30 ", c.bin, c.dtnew, dtmax, timei.isteps(i),
             i, m, t[kCritCourant], t[kCritDrag], h, cs, alpha_i, denom, ccourant, ph, a2, crit);
    }
    if (c.stop) {
      // The flag defers the stop until the loop ends, so other particles can still be examined and
      // reported. This particle keeps its old isteps.
      stop = true;
      continue;
    }
    int steps = c.steps;
    // Two ticks is the smallest usable step: the bins start at 2^1, and half a step must be a
    // whole number of ticks. With itfull = 1024, bin 10 already gives 1 tick and lands here.
    if (steps < 2) {
      if (is_sink(ph)) {
#pragma omp critical(writeiprint)
        report_sink_step(i, c, m, ncurrent);
        steps = 2;
      } else {
#pragma omp critical(writeiprint)
        // Both reports use the same named critical section, so their lines do not mix between
        // threads.
        report_small_step(i, t, m, dvxyzu, ncurrent);
        // Only the energy criterion may continue at the minimum of 2 ticks; for a particle that is
        // not a sink, any other criterion stops the run.
        if (crit != kCritEnergy) {
          stop = true;
          continue;
        }
        steps = 2;
      }
    }
    timei.isteps(i) = steps;
    stepmax = std::max(stepmax, steps);
    stepmin = std::min(stepmin, steps);
    if (is_gas(ph)) gasmin = std::min(gasmin, steps);
  }
  if (stop) fatal(std::vector<std::string>{});  // the particle's report is printed above

  // The maximum is negated so that one MPI_MIN reduction serves all three values: steps of 64 and
  // 512 become -64 and -512, whose minimum gives back 512.
  int ext[3] = {-stepmax, stepmin, gasmin};
  if (mpi_active() && mpiall.numproc > 1)
    MPI_Allreduce(MPI_IN_PLACE, ext, 3, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  init.istepmax = -ext[0];
  init.istepmin = ext[1];
  // A value still at itmax means no process had a current gas particle, so istepmingas keeps its
  // earlier value.
  if (ext[2] != itmax) {
    init.istepmingas = ext[2];
    // Agreed over the processes: one line, every process stops.
    if (init.istepmingas < 2) stop_together(Failure(" ERROR - istepmingas.LT.2"));
  }
}

}  // namespace nubis
