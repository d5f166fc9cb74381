// The end of the set-up: the synchronisation step from the free-fall time, the abundances of the
// interstellar chemistry, the run preparation, the smoothing lengths, the disc and stellar
// temperatures, and the run's parameter file.
#include <cmath>

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/parameter_file.h"
#include "control/run_preparation.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"
#include "sph/gas_tables.h"
#include "sph/hcalc.h"

namespace nubis {

namespace {

// Settles the last global values of a set-up and ends by handing them to `wrinsph`. `finish_setup`
// takes the synchronisation step first, then the abundances, `preset`, the optional `hcalc` pass
// and the temperature profiles. The smoothing answer is kept in the state because the stellar
// profile, which works from `densi.rho`, refuses to go on unless that pass was asked for.
void free_fall_step() {
  // This is sqrt(3 pi / (32 G rho)) with G = 1 in code units: `rhozero` = 1 gives about 0.543.
  const double tff = std::sqrt(kThreePi / (32 * polyk2.rhozero));
  sayl("The free-fall time in code units is ", tff);
  say(" Set dtmax as fraction of free-fall time? (y/n)");
  if (!yes(answer_letter())) return;
  say(" Enter fraction:");
  double f = 0;
  answer_values(f);
  stepopt.dtmax = f * tff;
  sayl("setting dtmax = ", stepopt.dtmax);
  // The first step may not be longer than the synchronisation step. With `dtmax` 0.01 and `dtini`
  // 0.05 the warning shows both, then `dtini` drops to 0.01; the print has to come before the
  // assignment to show the old value.
  if (init.dtini > stepopt.dtmax) {
    sayf(R"f((1X,"WARNING: dtmax<dtini, lowering dtini to match.",2G14.7))f", stepopt.dtmax,
         init.dtini);
    init.dtini = stepopt.dtmax;
  }
}

// Specific internal energies of a polytropic star from the densities of the smoothing-length
// pass: u = K rho^(1/3)/(gamma - 1).
void stellar_temperatures(const SetupState& s) {
  const double k = polytropes.poly_const;
  sayl("Do you want a stellar temperature", "distribution (y/n)?");
  // Only a lower-case y goes on here, whereas the disc question in `finish_setup` also takes Y.
  if (stdin_letter() != 'y') return;
  if (!yes(s.smoothing_answer))
    setup_stop(" ERROR - the stellar temperatures follow the densities of the smoothing-length "
               "pass: answer y to adjusting the smoothing lengths");
  sayl("Polytropic constant is ", k);
  if (cgas.encal == "r")
    setup_stop(" ERROR - stellar temperatures of a radiative run need the opacity look-up "
               "(getkappa), which is not built yet in this version");
  if (cgas.gamma == 1)
    setup_stop(" ERROR - stellar temperatures divide by gamma - 1, which is 0 for this "
               "equation of state");
  // With K = 0.5, a density of 8 and gamma = 4/3 this gives 0.5 * 2 / (1/3) = 3.
  for (long i = 1; i <= part.npart; ++i)
    part.vxyzu(4, i) = k * std::cbrt(static_cast<double>(densi.rho(i))) / (cgas.gamma - 1);
}

}  // namespace

void finish_setup(SetupState& s) {
  free_fall_step();
  active.nactive = part.npart;
  sayf(R"f((" Do you want to adjust smoothing length",/," to have similar number of neighbours ? (y/n) "))f");
  s.smoothing_answer = answer_letter();

  if (typef.ipdv == 4) {
    sayl("entering in abundances");
    for (long i = 1; i <= part.npart; ++i) {
      abundances.h2ratio(i) = 0;
      abundances.abHIq(i) = 0;
      abundances.abhpq(i) = 1.0;
      abundances.abeq(i) = 0;
      abundances.abco(i) = 0;
    }
  }

  preset(1);
  if (typef.ibound == 100)
    setup_stop(" ERROR - the planet gap factor (gapfactor) of boundary 100 is not built yet in "
               "this version");
  bodys.n1 = static_cast<int>(s.n1total);
  bodys.n2 = static_cast<int>(s.n2total);

  if (yes(s.smoothing_answer)) hcalc();

  if (s.igeom == 10 && planetl.ltprof && cgas.encal == "r") {
    sayl("Do you want to set equilibrium gas temperature", "profile for the disc (y/n)?");
    if (yes(stdin_letter())) uset();
  }
  if (polytropes.poly_const > 0) stellar_temperatures(s);

  presb.Bextx = presb.Bexty = presb.Bextz = 0;
  sayf(R"f((/,/," END OF SETUP"))f");
  wrinsph();
}

}  // namespace nubis
