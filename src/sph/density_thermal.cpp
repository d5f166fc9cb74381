// The thermal work for a gas particle that has converged in the density pass: the interstellar
// field attenuated by its renewed sightline columns, and its pressure and sound speed at the new
// density.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/error_catalogue.h"
#include "control/units.h"
#include "radiation/isr_tables.h"
#include "radiation/sightlines.h"
#include "sph/density_internal.h"
#include "radiation/thermal_balance.h"
#include "sph/eos.h"
#include "sph/gas_tables.h"
#include "sph/opacity.h"
#include "sph/planck.h"

namespace nubis::gradh {

using namespace nubis::blocks;

namespace {

constexpr double kRadiationConstant = 7.5646e-15;  // erg cm^-3 K^-4
constexpr double kColumnMass = 3.9761904761904765e-24;  // g per particle of a number column
constexpr double kShieldingColumn = 5e14;               // cm^-2, H2 self-shielding scale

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
  c.nsightlines = sightlines.nsightlines;
  if (c.nsightlines > 0) {
    c.column_to_number = units.umass / (units.udist * units.udist) / kColumnMass;
    c.bounddens = rbnd.bounddens;
    double q2;
    c.sigma_v = qv(kNuV, q2);
  }
  if (c.encal == 'r') c.opacity = opacity_model();
  refuse_unserved_energy_equation();
  return c;
}

void refuse_unserved_energy_equation() {
  const char letter = cgas.encal[0];
  if (!has_equation_of_state(letter)) {
    writef(logun.iprint, "('encal = ',A1)", cgas.encal);
    error("eospg  ", 1);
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

void reset_columns(int i, int nsightlines) {
  // Zeros are not written over zeros: stored columns that stay 0 (every own particle of a run on
  // one process, whose columns go straight into its field) leave their pages untouched.
  float* gas = colstore.gas(i);
  float* h2 = colstore.h2(i);
  for (int k = 0; k < nsightlines; ++k) {
    if (gas[k] != 0.0f) gas[k] = 0.0f;
    if (h2[k] != 0.0f) h2[k] = 0.0f;
  }
}

ShieldedField shielded_field(double column, double column_h2, double sigma_v) {
  const double tau = sigma_v * column;
  const double attenuation = std::exp(-tau);
  const double y = column_h2 / kShieldingColumn + 1.0;
  const double sy = std::sqrt(y);
  return {get_heatingisr(1.086 * tau), get_gphotoelectric(1.086 * tau), attenuation,
          std::pow(std::max(attenuation, 1e-8), 3.74) *
              (0.965 / (y * y) + 0.035 * std::exp(std::max(-0.00085 * sy, -60.0)) / sy)};
}

namespace {

// The interstellar field at gas particle i averaged over its sightlines: dust heating,
// photoelectric field, mean attenuation and H2 self-shielding (heatingISR). The columns are
// `columns` (gas columns, then H2 columns) when given, else the stored ones.
void interstellar_field(int i, const ThermalConstants& c, const float* columns) {
  const float* gas = columns ? columns : colstore.gas(i);
  const float* h2 = columns ? columns + nsightlinesmax : colstore.h2(i);
  double sum[4] = {0, 0, 0, 0};
  for (int k = 0; k < c.nsightlines; ++k) {
    const double n = gas[k] * c.column_to_number + c.bounddens;
    const double n2 = h2[k] * c.column_to_number + c.bounddens;
    const ShieldedField f = shielded_field(n, n2, c.sigma_v);
    sum[0] += f.heating;
    sum[1] += f.photoelectric;
    sum[2] += f.attenuation;
    sum[3] += f.shielding;
  }
  float* isr = extinc.heatingISR.at(i);
  for (int k = 0; k < 4; ++k) isr[k] = static_cast<float>(sum[k] / c.nsightlines);
}

// A particle of a radiative run that starts without radiation energy: a radiation field of 1 K,
// the dust and gas temperatures of the thermal balance, and the internal energy, heat capacity and
// opacity of that gas temperature.
void radiative_equilibrium(int i, const ThermalConstants& c, PArrayN<double, 4>& vxyzu,
                           PArrayCols<double, 5>& ekcle) {
  const float rho = densi.rho(i);
  double& u = vxyzu(4, i);
  ekcle(1, i) = c.radconst / rho;
  if (ekcle(3, i) <= 0) ekcle(3, i) = getcv(rho, u);
  double kappa, emission, hisr, exchange;
  const double td = dust_temperature(i, 0, c.radconst, ekcle(1, i), u, ekcle, rho, kappa, emission,
                                     hisr, exchange);
  double photoelectric, line, dust_exchange, cosmic, net, dnet;
  const double tg = gas_temperature_equilibrium(i, td, rho, photoelectric, line, dust_exchange,
                                                cosmic, net, dnet);
  u = getu(rho, tg);
  ekcle(3, i) = getcv(rho, u);
  raddust.dust(1, i) = dust_temperature(i, 0, c.radconst, ekcle(1, i), u, ekcle, rho, kappa,
                                        emission, hisr, exchange);
  raddust.dust(2, i) = kappa;
  ekcle(2, i) = getkappa(c.opacity, u, ekcle(3, i), rho);
}

}  // namespace

bool thermal_work(int i, const ThermalConstants& c, PArrayN<double, 4>& vxyzu,
                  PArrayCols<double, 5>& ekcle, const float* columns) {
  if (vxyzu(4, i) <= 0) return false;
  // Without sightlines there is nothing to average over.
  if (c.nsightlines > 0) {
    const int next = extinc2.icolumnnext(i);
    if (next <= c.itime) {
      if (next < c.itime) {
#pragma omp critical(writeiprint)
        writel(kScreen, "ERROR - itime.GT.icolumnnext(ipart) ", c.itime, next, i);
      }
      interstellar_field(i, c, columns);
    }
  }
  if (c.icall == 1 && c.encal == 'r' && ekcle(1, i) == 0) radiative_equilibrium(i, c, vxyzu, ekcle);
  return equation_of_state(i, vxyzu, densi.rho(i), eosq.pr, eosq.vsound);
}

}  // namespace nubis::gradh
