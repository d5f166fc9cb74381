/*
 * Records the starting energies of the listed gas particles in radstore, then ends in a fatal
 * message whatever the list holds.
 */
#include "sph/radiation_staging.h"

#include "common/channels.h"
#include "common/report.h"
#include "common/particles.h"
#include "common/sph_state.h"

namespace nubis {

using namespace blocks;

void ass(int nlst_in, int nlst_end, const PArray<int>& list, double /*dt*/, int /*itime*/,
         int /*npart*/, int /*ntot*/, const PArrayN<double, 5>& /*xyzmh*/,
         const PArrayN<double, 4>& vxyzu, PArrayCols<double, 5>& ekcle, const PArray<float>& /*rho*/,
         PArrayN<double, 3>& /*dedxyz*/, const PArray<float>& /*alpha*/) {
#pragma omp parallel for schedule(static)
  // Each pass writes only the slots of its own particle, so threads need no locking as long as the
  // list has no duplicates.
  for (int n = nlst_in; n <= nlst_end; ++n) {
    const int i = list(n);
    if (phase.iphase(i) != kPhaseGas) continue;
    radstore.eustart(1, i) = ekcle(1, i);
    radstore.eustart(2, i) = vxyzu(4, i);
  }
  fatal_on(kScreen, "ERROR - the implicit radiative transfer of the energy equation r "
                    "is not part of this program yet");
}

}  // namespace nubis
