#include "sph/column_schedule.h"

#include <algorithm>

#include "common/channels.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "radiation/sightlines.h"
#include "radiation/stop.h"
#include "sph/parallel_runs.h"

namespace nubis {

using namespace blocks;

void start_column_schedule(int i, int ntot) {
  optimise_column_density(i, 0, ntot);
  // The interval of one step would place the update in the middle of the first step, a tick at
  // which the particle is not walked: its columns would then be found overdue at its first walk.
  extinc2.icolumnnext(i) = timeextra.it2(i);
}

void rebase_column_time(int i) {
  extinc2.icolumninterval(i) = std::max(extinc2.icolumninterval(i), timei.isteps(i));
  extinc2.icolumnnext(i) = extinc2.icolumninterval(i);
}

void column_density_schedule(int itime, int ntot) {
  const int n = curlist.ncurrent2;
#pragma omp parallel for schedule(runtime)
  for (long u = 0; u < run_count(1, n); ++u)
  for (const int k : run_positions(u, 1, n)) {
    const int i = curlist.listcurrent(k);
    if (!is_gas(phase.iphase(i))) continue;
    int& next = extinc2.icolumnnext(i);
    const int steps = timei.isteps(i);
    if (itime < next) {
      // An update that the new step would step over is moved to the end of the step.
      if ((next - itime) % steps != 0) {
        writel(kScreen, "NEEDED TO CHANGE icolumnnext ", i, next, itime, steps, timeextra.it2(i));
        next = timeextra.it2(i);
      }
      continue;
    }
    if (itime > next) writel(kScreen, "ERROR - itime.GT.icolumnnext(ipart)3 ", itime, next, i);
    optimise_column_density(i, itime, ntot);
    int& interval = extinc2.icolumninterval(i);
    interval = std::max(interval, steps);
    next = std::min(timei.itfull, std::max(timeextra.it2(i), itime + interval));
  }
  stop_if_radiation_failed();
}

}  // namespace nubis
