// The derivative pass: one evaluation of every time derivative of the particles of the current
// active list (`listcurrent` 1 .. `ncurrent`). In order: the radius factors of planet sinks, the
// grad-h density iteration, the velocity divergence and curl, the energy update of the radiative
// or locally isothermal energy equations with a renewed equation of state, the pair-force loop
// with the energy equation, and the dissipation switch and chemistry sources.
//
// Collective: every process calls it in the same substep, also with an empty active list.
#pragma once

#include "common/storage.h"

namespace nubis {

// dt is the full-step length (code time), itime the tick of the integer clock; xyzmh and vxyzu
// the predicted state (`dumxyzmh`, `dumvxyzu`); the results go to dvxyzu (accelerations and du/dt)
// and dha (dh/dt and dalpha/dt) of the derivative set being filled; npart and ntot count the own
// particles and own plus ghost slots; alpha holds the predicted viscosity parameters (`dumalpha`)
// and ekcle the radiation records (`ekcle`, or the working copy `dumekcle` of the set-up).
void derivi(double dt, int itime, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
            PArrayN<double, 4>& dvxyzu, PArrayN<float, 2>& dha, int npart, int ntot,
            PArray<float>& alpha, PArrayCols<double, 5>& ekcle);

}  // namespace nubis
