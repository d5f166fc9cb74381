// What the files of the density pass share: the choice of walk form, the thermal work at
// convergence and the sink-candidate choice.
#pragma once

#include <string>

#include "common/storage.h"

namespace nubis::gradh {

// How the pass finds neighbours and gravity. OncePerPass (the program's way): one candidate walk
// per particle filtered in every step, one gravity walk at the converging step. EveryIteration: a
// full tree walk with gravity in every step (the same results at a multiple of the cost; the
// tests and the benchmark compare the two).
enum class WalkForm { OncePerPass, EveryIteration };
extern WalkForm walk_form;

// Constants of the thermal work of one pass.
struct ThermalConstants {
  int itime = 0;
  int icall = 0;
  char encal = ' ';
  double radconst = 0;  // radiation constant a in code units
  int nsightlines = 0;
  double column_to_number = 0;  // code mass column to particles per cm^2
  double bounddens = 0;         // column added on every sightline (cm^-2)
  double sigma_v = 0;           // dust cross-section at 0.55 micron (cm^2)
};

// Gathers the constants once per pass (master thread). Ends the run when the energy equation has
// no equation of state, before any thread would meet it.
ThermalConstants thermal_constants(int itime);

// Clears the first nsightlines gas and H2 columns of slot i before its sums.
void reset_columns(int i, int nsightlines);

// The interstellar field behind a gas column and an H2 column (both cm^-2) along one sightline,
// sigma_v the dust cross-section at 0.55 micron: dust heating and photoelectric field at the
// visual extinction 1.086 tau, the attenuation exp(-tau) and the H2 self-shielding factor.
struct ShieldedField {
  double heating, photoelectric, attenuation, shielding;
};
ShieldedField shielded_field(double column, double column_h2, double sigma_v);

// Ends the run, on the master thread, for an energy equation the passes cannot serve yet.
void refuse_unserved_energy_equation();

// The equation of state of gas particle i at density rho (pressure and sound speed into pr(i) and
// vsound(i)); false, with nothing evaluated, when its thermal variable is not positive.
bool equation_of_state(int i, PArrayN<double, 4>& vxyzu, float rho, PArray<float>& pr,
                       PArray<float>& vsound);

// The message of a non-positive thermal variable of particle i (screen), for the master thread.
std::string nonpositive_energy_message(int i, double u);

// The thermal work of gas particle i at convergence: the attenuated interstellar field from its
// sightline columns when they were renewed, the radiative equilibrium of a fresh radiative run,
// and the equation of state. Returns false, with nothing evaluated, when the particle's thermal
// variable is not positive (the caller ends the run after its parallel loop).
bool thermal_work(int i, const ThermalConstants& c, PArrayN<double, 4>& vxyzu,
                  PArrayN<double, 5>& ekcle);

// The sink-creation candidate among the list positions nlst_in .. nlst_end and its agreement
// over the processes (`nextmpt`, `tlist`, the creation-test counters).
void choose_sink_candidate(int nlst_in, int nlst_end, PArray<int>& listcurrent, int npart,
                           int itime, PArrayN<double, 5>& xyzmh);

}  // namespace nubis::gradh
