// The last stage of a derivative evaluation: the time derivatives that are not forces. For each
// active particle dh/dt is zero (the density pass sets h), dalpha/dt relaxes the per-particle
// viscosity parameter towards alphamin on the time scale h/(0.2 c) and raises it in compressing
// flow by -div v, and for gas the molecular-hydrogen fraction changes by formation on grains and
// destruction by the shielded field and cosmic rays.
#pragma once

#include "common/storage.h"

namespace nubis {

// Over the stored-list entries nlst_in .. nlst_end (the active particles of this process): writes
// dha(1, i) = dh/dt = 0 and dha(2, i) = dalpha/dt (0 unless ivisc >= 6), and for gas the rate of
// the H2 fraction into dh2dt(min(icall, 2), i). xyzmh and vxyzu are the predicted state, rho,
// vsound and alpha the density, sound speed and viscosity parameter of the evaluation, ekcle the
// radiation records (component 3, the heat capacity, gives the gas temperature u/cv; a particle
// with cv = 0 gets no H2 rate).
void dissipative_source(int nlst_in, int nlst_end, int npart, const PArrayN<double, 5>& xyzmh,
                        const PArrayN<double, 4>& vxyzu, PArrayN<float, 2>& dha,
                        const PArray<float>& rho, const PArray<float>& vsound,
                        const PArray<float>& alpha, const PArrayCols<double, 5>& ekcle);

}  // namespace nubis
