// The options of an isothermal, self-gravitating run with artificial viscosity, for the programs
// that write the start of an "evolution" run for tests: the run's name and first dump, internal
// energy as the state variable, isothermal gas (gamma 1) with gravity, pressure and viscosity
// (alpha 1, beta 2), the "d" domain layout, fixed accretion radii, tolerances of 1e-3 and the
// reference density 1. Blocks must be allocated; the caller sets the steps and the times.
#pragma once

#include <string>

#include "common/options.h"
#include "common/process.h"
#include "control/units.h"

namespace nubis::test {

inline void set_isothermal_run(const std::string& run, const std::string& first_dump) {
  using namespace nubis::blocks;
  actio.namerun = run;
  actio.namenext = run;
  files.dumpfiles(1) = first_dump;
  varet.statevar = "intener";
  cgas.encal = "i";
  cgas.gamma = 1.0;
  typef.igrav = 1;
  typef.ipres = 1;
  typef.ivisc = 1;
  numpa.alphavisc = 1.0;
  numpa.betavisc = 2.0;
  mpichar.mpitype = "d";
  ptbin.accradmode = "f";
  integ.tolgas = integ.tolptm = integ.tolh = 1e-3;
  polyk2.rhozero = 1.0;
}

}  // namespace nubis::test
