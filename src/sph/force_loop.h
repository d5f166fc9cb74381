// The pair-force loop of a derivative evaluation: for every entry of the stored neighbour lists
// (the active particles and the copies imported from other processes) the pressure force with
// grad-h terms, artificial viscosity, softened self-gravity of the neighbours with its grad-h
// correction, gas drag between gas and solids, and the external, rotating-frame, expanding-frame,
// damping and radiation forces; then the energy equation of every gas entry.
//
// Gravity of everything outside a particle's neighbour list comes from the tree walk of the
// density pass, already in the derivative set; this loop adds the neighbours' softened gravity so
// that every pair feels the average of its two kernel-softened forces. A pair with a sink
// strictly inside the sphere on their separation as diameter exerts no pressure, viscosity or
// drag. Ghost neighbours exert pressure and viscosity (the latter only for the boundary types
// 11, 12 and 104) but no gravity.
//
// How the pairs are shared out: each entry sums both halves of every pair in its own list (its
// own kernel's and the neighbour's), so that two active neighbours that list each other each
// gather their own total without writing to the other. Only where the neighbour's list lacks the
// entry (an active neighbour whose kernel does not reach back, or any active neighbour of an
// imported copy) is the entry's half also added to the neighbour, under the lock of the group of
// ten records its record belongs to. The result is that of adding every half to both particles
// of its pair.
#pragma once

#include "common/storage.h"

namespace nubis {

// Radiation-energy gradient of every slot, filled by the implicit radiation solve and read by the
// radiation force (three doubles per slot).
struct Radgrad {
  PArrayN<double, 3> dedxyz{ext_idim2()};
};
inline namespace blocks {
extern Radgrad radgrad;
}  // namespace blocks

// The pair-force loop over the stored-list entries 1 .. nlst_tot (nlst_end of them are active
// particles of this process, the rest imported copies), followed by the energy equation of the gas
// particles at list positions 1 .. nlst_tot of `list`. dt is the full-step length and itime the
// integer time of the evaluation; xyzmh, vxyzu the predicted state; dvxyzu the derivative set
// (accelerations accumulated on top of the tree gravity, du/dt assigned); rho, pr, vsound and
// alpha the densities, pressures, sound speeds and viscosity parameters of the evaluation; ekcle
// the radiation records and dedxyz the radiation-energy gradient (radiative runs).
void forcei(int nlst_in, int nlst_end, int nlst_tot, const PArray<int>& list, double dt, int itime,
            int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
            PArrayN<double, 4>& dvxyzu, const PArray<float>& rho, const PArray<float>& pr,
            const PArray<float>& vsound, const PArray<float>& alpha, const PArrayCols<double, 5>& ekcle,
            const PArrayN<double, 3>& dedxyz);

}  // namespace nubis
