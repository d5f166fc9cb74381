// Staging of the implicit radiation solve of the radiative energy equation (letter "r"): the
// radiation energy and the internal energy of every active gas particle at the start of the
// implicit step are kept in `radstore`, where the solver reads them, and the solver advances both
// for all active particles. The implicit solver itself is not part of the program yet: a run with
// the radiative energy equation stops here with a message.
#pragma once

#include "common/storage.h"

namespace nubis {

// For the gas particles at positions nlst_in .. nlst_end of `list`: eustart(1, i) = ekcle(1, i),
// eustart(2, i) = vxyzu(4, i); then the implicit solve over dt at tick itime (positions xyzmh,
// densities rho, viscosity parameters alpha), which fills the radiation-energy gradient dedxyz.
void ass(int nlst_in, int nlst_end, const PArray<int>& list, double dt, int itime, int npart,
         int ntot, const PArrayN<double, 5>& xyzmh, const PArrayN<double, 4>& vxyzu,
         PArrayCols<double, 5>& ekcle, const PArray<float>& rho, PArrayN<double, 3>& dedxyz,
         const PArray<float>& alpha);

}  // namespace nubis
