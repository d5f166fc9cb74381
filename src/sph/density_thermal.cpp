// The thermal work for a gas particle that has converged in the density pass: its pressure and
// sound speed at the new density.
#include <string_view>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/error_catalogue.h"
#include "control/units.h"
#include "sph/density_internal.h"
#include "sph/eos.h"

namespace nubis::gradh {

namespace {

constexpr double kRadiationConstant = 7.5646e-15;  // erg cm^-3 K^-4

// Energy-equation letters that have an equation of state.
bool has_equation_of_state(char letter) {
  return std::string_view("vxitacrmp").find(letter) != std::string_view::npos ||
         varet.statevar == "entropy";
}

}  // namespace

ThermalConstants thermal_constants(int itime) {
  ThermalConstants c;
  c.itime = itime;
  c.icall = call.icall;
  c.encal = cgas.encal[0];
  c.radconst = units.uergcc != 0 ? kRadiationConstant / units.uergcc : 0.0;
  refuse_unserved_energy_equation();
  return c;
}

void refuse_unserved_energy_equation() {
  const char letter = cgas.encal[0];
  if (!has_equation_of_state(letter)) {
    writef(logun.iprint, "('encal = ',A1)", cgas.encal);
    error("eospg  ", 1);
  }
  if (letter == 'r') {
    put_line(kScreen,
             "ERROR - the radiative energy equation needs the implicit radiation solver and the "
             "opacity look-up, which this program does not have yet");
    quit(1);
  }
}

bool equation_of_state(int i, PArrayN<double, 4>& vxyzu, float rho, PArray<float>& pr,
                       PArray<float>& vsound) {
  double& u = vxyzu(4, i);
  if (u <= 0) return false;
  eospg_particle(i, u, rho, pr(i), vsound(i));
  return true;
}

std::string nonpositive_energy_message(int i, double u) {
  return free_line("ERROR - vxyzu(4,ipart).LE.0 ", u, i);
}

bool thermal_work(int i, const ThermalConstants& /*c*/, PArrayN<double, 4>& vxyzu,
                  PArrayN<double, 5>& /*ekcle*/) {
  return equation_of_state(i, vxyzu, densi.rho(i), eosq.pr, eosq.vsound);
}

}  // namespace nubis::gradh
