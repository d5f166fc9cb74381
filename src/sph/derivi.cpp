#include "sph/derivi.h"

#include <cmath>
#include <optional>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "sph/density.h"
#include "sph/dissipation.h"
#include "sph/eos.h"
#include "sph/exchange.h"
#include "sph/force_loop.h"
#include "sph/parallel_runs.h"
#include "sph/radiation_staging.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kPi = 3.141592653589;

// Accumulator, start and stop slots of the phase timers of the pass.
constexpr int kTimerDensity = 16;
constexpr int kTimerForces = 19;
constexpr int kTimerEnergyUpdate = 63;  // start 63, stop 64, accumulator 65

// Runs `stage` between two wall-clock readings in slots acc+1 and acc+2 and adds the time to acc.
template <class F>
void timed(int acc, int start, int stop, F stage) {
  perform.timers(start) = getused();
  stage();
  perform.timers(stop) = getused();
  perform.timers(acc) += perform.timers(stop) - perform.timers(start);
}

// Radius factors of the planet sinks: a surface shrinking from 1 % above the planet's radius
// (or its smoothing length) to it on a time scale of 3 pi/4.
void planet_radius_factors(double t, const PArrayN<double, 5>& xyzmh) {
  const double s = 0.01 * std::exp(-4.0 * t / kPi);
  auto factor = [](double r, double s) {
    const double f = (r + s) / r;
    return f < 1.001 ? 1.0 : f;
  };
  if (planet2.rplanet > 1e-10) {
    planet2.radfacpm(1) = factor(planet2.rplanet, s);
  } else if (initpt.initialptm == 5) {
    for (int k = 1; k <= ptmass.nptmass; ++k) planet2.radfacpm(k) = factor(xyzmh(5, ptmass.listpm(k)), s);
  } else {
    planet2.radfacpm.fill(0.0);
  }
}

// Whether this evaluation changes the thermal variable after the divergence pass.
bool energy_update_applies() {
  if (cgas.encal == "r") return true;
  const int b = typef.ibound;
  return cgas.encal == "i" && (b == 100 || (b >= 102 && b <= 105));
}

// The thermal energy of a locally isothermal disc at the particle's distance r from the origin.
double disc_energy(double r) {
  const double m = planet2.centralmass, hr2 = planet2.HoverR * planet2.HoverR, g1 = cgas.gamma - 1.0;
  const int b = typef.ibound;
  if (b >= 102 && b <= 105 && planetl.ltprof) return m * hr2 * std::pow(r, planet2.tprof) / g1;
  return hr2 * m / (r * g1);
}

}  // namespace

void derivi(double dt, int itime, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
            PArrayN<double, 4>& dvxyzu, PArrayN<float, 2>& dha, int npart, int ntot,
            PArray<float>& alpha, PArrayCols<double, 5>& ekcle) {
  if (cgas.encal == "c" && ptmass.nptmasstot < 1)
    fatal_on(kScreen, "ERROR - energy equation c cools on the orbital time about the first sink, "
                      "and there is no sink");
  const int nlst_end = curlist.ncurrent;
  PArray<int>& list = curlist.listcurrent;

  if (typef.iexf == 7 || typef.ibound == 102 || typef.ibound == 103)
    planet_radius_factors(gtime.gt + itime * dt / timei.itfull, xyzmh);

  timed(kTimerDensity, 17, 18, [&] {
    densityiterate_gradh(dt, npart, ntot, xyzmh, vxyzu, dvxyzu, 1, nlst_end, list, itime, ekcle);
  });
  divv_gradhsoft(dt, npart, ntot, xyzmh, vxyzu, 1, nlst_end, list, itime, ekcle);

  // The record types of the exchanges live until the contributions have gone back.
  std::optional<ExchangeRecords> types(std::in_place);
  import_particles(*types, ntot, alpha, ekcle);

  // Particles imported from other processes join the evaluation behind the active ones.
  const int nimported = mpiint.inumbertotal;
  for (int j = 1; j <= nimported; ++j) {
    const int s = ntot + j;
    sort.iorder(s) = s;
    list(nlst_end + j) = s;
    for (int c = 1; c <= 3; ++c) dvxyzu(c, s) = 0.0;
    ener1.poten(s) = 0.0f;
    ener1.dqvisc(s) = 0.0f;
  }
  const int nlst_tot = nlst_end + nimported;
  if (nlst_tot != compact.ncompact)
    fatal_on(kScreen, free_line("ERROR - ncompact.NE.nlst_tot ", compact.ncompact, nlst_tot, nlst_end));
  if (compact.ncompactlocal != nlst_end)
    fatal_on(kScreen, free_line("ERROR - ncompactlocal.NE.nlst_end ", compact.ncompactlocal, nlst_end,
                                nlst_tot, compact.ncompact));

  timed(kTimerEnergyUpdate + 2, kTimerEnergyUpdate, kTimerEnergyUpdate + 1, [&] {
    if (energy_update_applies()) {
      if (cgas.encal == "r") {
        ass(1, nlst_end, list, dt, itime, npart, ntot, xyzmh, vxyzu, ekcle, dumderivi.dumrho,
            radgrad.dedxyz, alpha);
      } else {
        parallel_runs(1, nlst_end, [&](int k) {
          const int i = list(k);
          if (phase.iphase(i) != kPhaseGas) return;
          const double r = std::sqrt(xyzmh(1, i) * xyzmh(1, i) + xyzmh(2, i) * xyzmh(2, i) +
                                     xyzmh(3, i) * xyzmh(3, i));
          vxyzu(4, i) = disc_energy(r);
        });
      }
      parallel_runs(1, nlst_end, [&](int k) {
        const int i = list(k);
        if (phase.iphase(i) == kPhaseGas)
          eospg_particle(i, vxyzu(4, i), dumderivi.dumrho(i), eosq.pr(i), eosq.vsound(i));
      });
      refresh_imported(*types, ntot, vxyzu, ekcle);
    }
    // Every evaluation looks afresh for the gas particle nearest to each active planetesimal.
    if (planetesimal_l.lexpdrag) {
      parallel_runs(1, nlst_end, [&](int k) {
        const int i = list(k);
        if (phase.iphase(i) == 11) planetesimal.dgasplan(i) = 1.0e6;
      });
    }
  });

  // The force pass reads stored neighbour lists, not the tree: while its records take their
  // memory, the nodes' walk records give theirs back until the next walk or revision writes them
  // again (a pass over the nodes, like the revision that every step makes).
  release_walk_records();
  timed(kTimerForces, 20, 21, [&] {
    forcei(1, nlst_end, nlst_tot, list, dt, itime, npart, ntot, xyzmh, vxyzu, dvxyzu,
           dumderivi.dumrho, eosq.pr, eosq.vsound, alpha, ekcle, radgrad.dedxyz);
  });
  return_contributions(ntot, dvxyzu);
  types.reset();

  dissipative_source(1, nlst_end, npart, xyzmh, vxyzu, dha, dumderivi.dumrho, eosq.vsound, alpha,
                     ekcle);
}

}  // namespace nubis
