/*
 * Loops in parallel over the stored-list entries and writes each particle's rates from its
 * density, sound speed and velocity divergence. An entry that cannot be served is recorded and
 * skipped, and the run stops only after the loop, since a parallel loop cannot be left midway. The
 * density, sound speed and rho div v must therefore be final before the call.
 */
#include "sph/dissipation.h"

#include <algorithm>
#include <cmath>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/units.h"
#include "radiation/thermal_balance.h"
#include "sph/parallel_runs.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kMeanParticleMass = 3.984047619047619e-24;  // g: 1.6733e-24 / 0.42
// The gap to alphamin closes on the time h/(0.2 c): with h = 1 and c = 1 that is 5 time units.
constexpr double kSwitchDecay = 0.2;

}  // namespace

void dissipative_source(int nlst_in, int nlst_end, int npart, const PArrayN<double, 5>& xyzmh,
                        const PArrayN<double, 4>& vxyzu, PArrayN<float, 2>& dha,
                        const PArray<float>& rho, const PArray<float>& vsound,
                        const PArray<float>& alpha, const PArrayCols<double, 5>& ekcle) {
  const bool evolved_alpha = typef.ivisc >= 6;
  const double alphamin = numpa.alphamin;
  const double udens = units.udens, utime = units.utime;
  // Call 1 has its own rate component; call 2 and later ones share the second.
  const int component = std::min(call.icall, 2);
  DeferredFailure fail;

#pragma omp parallel for schedule(runtime)
  for (long u = 0; u < run_count(nlst_in, nlst_end); ++u)
  for (const int n : run_positions(u, nlst_in, nlst_end)) {
    const int i = compact.icompactentry(3, n);
    if (i == 0) {
      fail.record(free_line(" ERROR : ipart= ", i, "n = ", n, nlst_in), kScreen);
      continue;
    }
    if (i > npart) {
      fail.record(free_line("Error: dissipative_source called ", "for non-local particle ", i, npart));
      continue;
    }
    if (phase.iphase(i) == kPhaseRemoved) {
      fail.record("Error: Force for non-existant particle");
      continue;
    }
    // dh/dt is 0 and dalpha/dt stays 0 without the switch: no zeros written over zeros.
    set_if_changed(dha(1, i), 0.0f);
    set_if_changed(dha(2, i), 0.0f);
    // Sinks and other non-gas particles leave here with both zeros and an untouched H2 rate.
    if (phase.iphase(i) != kPhaseGas) continue;

    const double rhoi = rho(i);
    const double cv = ekcle(3, i);
    if (cv != 0) {
      const double t = vxyzu(4, i) / cv;
      const double nh = rhoi * udens / kMeanParticleMass;
      const double td = raddust.dust(1, i);
      const float r = static_cast<float>(h2_formation(i, t, td, nh) - h2_destruction(i, nh, true));
      // Equals utime r / (2 nh), as nh is rhoi udens / kMeanParticleMass: with nh = 100 and r =
      // 1e-14 the rate is 5e-17 per second before utime scales it.
      chem.dh2dt(component, i) = static_cast<float>(utime * kMeanParticleMass * r / (udens * 2.0 * rhoi));
    } else {
      chem.dh2dt(component, i) = 0.0f;  // no temperature without a heat capacity
    }
    if (evolved_alpha) {
      // Negative while alpha lies above alphamin: 0.1 against 0.6 with c = 1 and h = 0.5 gives
      // -0.2.
      const double relax = (alphamin - alpha(i)) * kSwitchDecay * std::fabs(vsound(i)) / xyzmh(5, i);
      // divv holds rho div v, hence the division: divv = -3 at rho = 2 adds 1.5, while expanding
      // flow adds nothing.
      const double source = -std::min(divve.divv(i) / rhoi, 0.0);
      dha(2, i) = static_cast<float>(relax + source);
    }
  }

  fail.stop_if_failed();
}

}  // namespace nubis
