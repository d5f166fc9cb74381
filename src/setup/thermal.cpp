// Thermal state of the new run: the evolved thermal variable, the initial thermal value, the
// equation of state with its parameters, and the specific internal energy of every particle
// (uniform, from region pressures, in pressure balance between a sphere and its box, or the
// temperature law of a planet disc); the external pressure of boundary 7.
#include <cmath>
#include <string>

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/physics_tables.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"
#include "setup/variations.h"
#include "sph/eos.h"

namespace nubis {

namespace {

constexpr double kGasConstantOverMu = 3.49188e7;
// Equals 1.5 * kGasConstantOverMu * 10^6, so isothermal_report turns this energy back into 10^6 K;
// the two constants must change together.
constexpr double kMillionKelvinEnergy = 5.23782e13;  // erg/g of gas at 10^6 K
// Divides cs^2 to give u, because cs^2 = gamma (gamma - 1) u for an ideal gas; it holds for gamma
// = 5/3 only.
constexpr double kAdiabaticSoundFactor = 1.1111111111111114;  // gamma (gamma - 1), gamma = 5/3
constexpr double kFiveThirds = 1.6666666666666667;
constexpr double kTwoThirds = 2.0 / 3.0;

// These boundaries skip the questions on the state variable and the starting value, and
// thermal_state accepts them only with geometries 9 and 10.
bool disc_boundary(int ib) { return ib >= 102 && ib <= 105; }

double physical_speed() { return units.udist / units.utime; }

// Takes u and cs in code units. The temperature follows from p = 2/3 u rho, so T = 2/3 u / (R/mu)
// once uergg has turned u into erg/g.
void isothermal_report(double u, double cs) {
  sayl("isothermal temperature = ", kTwoThirds * u * units.uergg / kGasConstantOverMu);
  sayl("sound speed = ", cs, " (physical units=", cs * physical_speed(), ")");
}

// Pressure and sound speed of slot i at density rho. A slot beyond this process's particles (the
// box of a sphere in a box may lie wholly on other processes) is evaluated with the energy u.
void eos_at(long i, float rho, double u) {
  // The density goes into the array first because eospg is handed the whole of densi.rho. Both
  // branches leave their results in eosq, so callers read slot i either way.
  densi.rho(i) = rho;
  if (i <= part.npart) {
    eospg(static_cast<int>(i), part.vxyzu, densi.rho, eosq.pr, eosq.vsound, radtrans.ekcle,
          dustfluid.dustfluidarr);
  } else {
    eospg_particle(static_cast<int>(i), u, rho, eosq.pr(i), eosq.vsound(i));
  }
}

// The tabulated equations of state look the gas up in the gas tables, which are otherwise read
// only when the run is prepared, after the thermal state is set.
void tables_for_eos() {
  // The flag limits the read to one per process. encal must already hold the chosen letter, so
  // this may only be called after equation_of_state.
  static bool read = false;
  if (cgas.encal == "r" && !read) {
    read_gas_tables(table_directory());
    read = true;
  }
}

void set_all_energies(double u) {
  for (long i = 1; i <= part.npart; ++i) part.vxyzu(4, i) = u;
}

// Specific internal energy of the equation of state `encal` (intener), from the entered value.
double equation_of_state(SetupState& s) {
  const double rz = polyk2.rhozero;
  const bool by_speed = s.energy_entry == 's';
  const double cs2 = s.cs_entered * s.cs_entered;
  char e = ' ';
  // Asks again until the letter is a known one. The letters c, x and t are accepted although the
  // menu does not list them: c and x share the adiabatic branch, t the isothermal one.
  for (;;) {
    sayf(R"f((" Equation of state/Energy calculation:",/,"   Isothermal,     p=2/3*u*rho   (i)",/,"   Adiabatic,      p=2/3*u*rho   (a)",/,"   Polytropic,     p=A*rho^gamma (p)",/,"   Radiative,      p=R*rho*u/Cv  (r)",/,"   Variable gamma, p=A*rho^gamma (v)",/,"      critical rho (s) = ",1P,E14.5,1P,E14.5,1P,E14.5))f",
         polyk2.rhocrit1 * units.udens, polyk2.rhocrit2 * units.udens,
         polyk2.rhocrit3 * units.udens);
    e = answer_letter();
    if (std::string_view("acitprvx").find(e) != std::string_view::npos) break;
  }
  cgas.encal = std::string(1, e);

  double u = new_.newvalue;
  const int ib = typef.ibound;
  // Must be tested before the general 'i' branch. Gamma stays 5/3 here, so gamma - 1 is 2/3 and
  // the disc temperature law in uniform_energies can divide by it; with gamma = 1 that law stops
  // the set-up.
  if (e == 'i' && (ib == 100 || disc_boundary(ib))) {
    cgas.gamma = kFiveThirds;
  } else if (e == 'a' || e == 'c' || e == 'x' || e == 'r') {
    cgas.gamma = kFiveThirds;
    // For example, an entered sound speed of 1 gives u = 0.9.
    if (by_speed) u = cs2 / kAdiabaticSoundFactor;
    // RK2 is the coefficient in u = RK2 rho^(gamma - 1), fixed here at rhozero. With rhozero = 8
    // the power is 4, so u = 2 gives RK2 = 0.5.
    polyk2.RK2 = u / std::pow(rz, kTwoThirds);
    if (e == 'r') {
      say(" Enter radiative transfer integration tolerance: ");
      answer_values(integ.tolrt);
      sayf(R"f((" Enter radiation boundary temperature (in K)"," and density (in code units)",/,"   at which it is assumed"," that the matter becomes optically thin:"))f");
      answer_values(rbnd.boundtemp, rbnd.bounddens);
      sayf(R"f((" Choose an opacity denominator (typically 1.0).",/,"   (This is an arbitrary number to divide"," the opacities by)"))f");
      answer_values(rbnd.opdivisor);
      sayf(R"f((" Choose an opacity model (typically 11)",/,"   Low-T:  (0 or 1=Pollack et al. 1985)",/,"   High-T: (0=Alexander 1975)",/,"           (10=Ferguson et al. 2005)",/,"   Values are ADDED to give low-T & high-T opacities"))f");
      answer_values(rbnd.iopmodel);
      say(" Enter metallicity relative to solar (e.g. 1.0)");
      answer_values(rbnd.metallicity);
      sayl("Setting initial conditions to be purely ", "molecular");
      cheml.latomic = false;
      for (long i = 1; i <= part.npart; ++i) chem.h2frac(i) = 0.5f;
    }
  } else if (e == 'i' || e == 't') {
    cgas.gamma = 1.0;
    // With p = 2/3 u rho the isothermal speed obeys cs^2 = 2/3 u. An entered speed of 2 gives u =
    // 6, and the report below returns sqrt(4) = 2.
    if (by_speed) u = 1.5 * cs2;
    polyk2.RK2 = u;
    isothermal_report(u, std::sqrt(kTwoThirds * u));
  } else if (e == 'v') {
    cgas.gamma = kFiveThirds;
    if (by_speed) u = 1.5 * cs2;
    polyk2.RK2 = u / std::pow(rz, kTwoThirds);
    // The powers of rhozero cancel, so the speed reported is sqrt(2/3 u), as in the isothermal
    // case.
    isothermal_report(u, std::sqrt(polyk2.RK2 * kTwoThirds * std::pow(rz, kTwoThirds)));
  } else {  // 'p'
    say(" Enter gamma");
    answer_values(cgas.gamma);
    say(" Do you want to specify the polytropic K? (y/n)");
    say("(otherwise uses initial temp/internal energy/vsound)");
    const char c = answer_item_letter();
    if (c == 'y' || c == 'Y') {
      say(" Enter polytropic K:");
      double k = 0;
      answer_values(k);
      // Setting K rho^gamma equal to 2/3 u rho gives u = 1.5 K rho^(gamma - 1), hence the factor:
      // K = 2 is stored as RK2 = 3.
      polyk2.RK2 = 1.5 * k;
      sayl("RK2 = ", polyk2.RK2);
    } else {
      polyk2.RK2 = new_.newvalue / std::pow(rz, cgas.gamma - 1);
    }
  }
  // From here on newvalue is an energy and no longer a speed; uniform_energies and the pressure
  // variations both use it as one.
  if (by_speed) new_.newvalue = u;
  return u;
}

// Uniform energies, or the sphere-in-a-box balance, or the disc temperature laws.
void uniform_energies(SetupState& s) {
  const double nv = new_.newvalue;
  if (s.igeom_entered == 8) {
    const int n1 = bodys.n1;
    // Slots 1 to n1 hold the sphere and the slots after them the box.
    for (long i = 1; i <= n1; ++i) part.vxyzu(4, i) = nv;
    const bool balance = s.pressure_equilibrium == 'Y' || s.pressure_equilibrium == 'y';
    // Pressure goes as rho u, so a box thinner by the contrast needs an energy higher by the same
    // factor: nv = 2 and a contrast of 10 give ubox = 20.
    const double ubox = balance ? nv * s.contrast : nv;
    polyk2.uzero_n2 = ubox;
    for (long i = n1 + 1; i <= part.npart; ++i) part.vxyzu(4, i) = ubox;
    // The tables must be in place before the first eos_at call. Slots 1 and n1 + 1 then stand for
    // the whole sphere and the whole box in the printed comparison.
    tables_for_eos();
    eos_at(1, static_cast<float>(polyk2.rhozero), nv);
    eos_at(n1 + 1, static_cast<float>(polyk2.rhozero / s.contrast_placed), ubox);
    const double vb = eosq.vsound(n1 + 1);
    sayl("pr(sphere) = ", eosq.pr(1), eosq.vsound(1), "pr(box) =", eosq.pr(n1 + 1), eosq.vsound(n1 + 1));
    // The printed ratio is cs^2 R / (G M), with G = 1 in code units.
    sayl("vsound**2/GM/R = ", vb * vb * rbnd.rmax / setbf.totalmass);
    sayl("sound speed in medium = ", vb, "(in physical units = ", vb * physical_speed(), ")");
    // Leaving here keeps the two-zone energies from being overwritten by the uniform value below.
    return;
  }
  set_all_energies(nv);
  const int ig = s.igeom;
  if (ig != 9 && ig != 10) return;
  const double g1 = cgas.gamma - 1;
  // Tested before the loop, since a zero gamma - 1 would make the energies infinite.
  if (g1 == 0)
    setup_stop(" ERROR - the disc temperature law divides by gamma - 1, which is 0 for this "
               "isothermal choice: use an isothermal disc boundary or an adiabatic equation of state");
  const double hr2 = planet2.HoverR * planet2.HoverR;
  for (long i = 1; i <= part.npart; ++i) {
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const double r = std::sqrt(x * x + y * y + z * z);
    // The first form scales as r^tprof, the second as 1/r. With HoverR = 0.05 and gamma = 5/3 the
    // second gives u = 0.00375 at r = 1 and half of that at r = 2. Here r is the full distance
    // from the origin, z included.
    part.vxyzu(4, i) = ig == 10 && planetl.ltprof ? std::pow(r, planet2.tprof) * hr2 / g1
                                                  : hr2 / (g1 * r);
  }
}

// Boundary 7: the gas at rhozero sets or checks the external pressure.
void external_pressure(const SetupState& s) {
  for (long i = 1; i <= part.npart; ++i) densi.rho(i) = static_cast<float>(polyk2.rhozero);
  tables_for_eos();
  eos_at(1, static_cast<float>(polyk2.rhozero), part.vxyzu(4, 1));
  const double p1 = eosq.pr(1);
  // A negative text asks for the pressure to be derived from the gas. Otherwise the given pext is
  // kept and only compared, with a relative tolerance of 1e-5; a mismatch warns but does not stop.
  if (s.text < 0) {
    presb.pext = p1;
    sayl("setting external pressure =", presb.pext);
  } else if (std::fabs(p1 - presb.pext) / presb.pext > 1e-5) {
    sayl(" WARNING!! P_EXT.NE.PR = ", eosq.pr(1), presb.pext);
  }
}

}  // namespace

// Runs in a fixed order: first the state variable and starting value, then the equation of state,
// which may convert that value, and last the particle energies, which need both.
void thermal_state(SetupState& s) {
  const int ib = typef.ibound;
  s.cs_entered = 0;
  // The default 'u' means no conversion from a speed; it stays in force on the paths that never
  // ask for the kind of entry.
  s.energy_entry = 'u';
  if (disc_boundary(ib)) {
    if (s.igeom != 9 && s.igeom != 10)
      setup_stop(" ERROR - the disc boundaries 102 to 105 take their energies from the disc "
                 "temperature law: use them with the planet-in-disc geometries 9 and 10");
    if (initpt.initialptm == 5) {
      sayf(R"f(("For migration with a planet surface, momentum",/,"conservation near the sink particle is key.",/,"This is improved by setting a uniform timestep",/,"for particles in the region.",/,"Please choose the fraction of the Hill radius",/,"out to which timesteps will all be the minimum:"))f");
      answer_values(planet2.rhill);
      planet2.rhill2 = planet2.rhill * planet2.rhill;
    }
    varet.statevar = "intener";
  } else {
    sayf(R"f((" What is the equation of state variable:",/," specific internal energy :  intener (i)",/," specific entropy         :  entropy (e)"))f");
    const std::string v = answer_text(7);
    // Any answer other than these two selects intener.
    if (text_equal(v, "entropy") || text_equal(v, "e")) {
      varet.statevar = "entropy";
      say(" Value of specific entropy (code units)");
      answer_values(new_.newvalue);
    } else {
      varet.statevar = "intener";
      if (polytropes.poly_const != 0) {
        // With a non-zero poly_const the starting energy is fixed at that of 10^6 K and no
        // question is asked.
        new_.newvalue = kMillionKelvinEnergy / units.uergg;
      } else {
        char c = ' ';
        do {
          sayf(R"f((" Do you want to enter: ",/,"    value of initial average temperature in kelvin: (t) ",/,"    initial average sound speed (code units)      : (s) ",/,"    initial average internal energy (code units)  : (u) ?"))f");
          c = answer_letter();
        } while (c != 't' && c != 's' && c != 'u');
        s.energy_entry = c;
        if (c == 't') {
          say(" Value of initial average temperaturein kelvin:");
          double t = 0;
          answer_values(t);
          new_.newvalue = kThreeHalvesGasConstant * t / kMeanMolecularWeight / units.uergg;
        } else if (c == 'u') {
          say(" Value of internal energy (code units)");
          answer_values(new_.newvalue);
        } else {
          sayf(R"f((" Value of sound speed in units of ",1P,E11.4,"cm/s"))f", physical_speed());
          answer_values(new_.newvalue);
          // The speed is kept because its conversion to an energy depends on the equation of
          // state, which is chosen later.
          s.cs_entered = new_.newvalue;
        }
      }
    }
  }

  double u = new_.newvalue;
  // The entropy variable skips the equation of state menu and asks for gamma alone.
  if (varet.statevar == "intener") {
    u = equation_of_state(s);
  } else {
    say(" Enter polytropic gamma");
    answer_values(cgas.gamma);
  }
  sayl("specific internal energy in code units =", u);

  char c = ' ';
  do {
    sayf(R"f((/," Do you want pressure variations (y/n)"))f");
    c = answer_letter();
  } while (c != 'y' && c != 'n');
  if (c == 'y') {
    menu_number(R"f((" Coords for pressure variations: Cartesian (1)",/,"NOTE: cylindrical and spherical not implemented."))f", 1, 1);
    cartpres();
    // sortkey serves as a factor on the mean energy, so cartpres has to run first: a key of 1.1
    // with newvalue = 2 gives 2.2. The return below bypasses uniform_energies and
    // external_pressure.
    for (long i = 1; i <= part.npart; ++i) part.vxyzu(4, i) = sort.sortkey(i) * new_.newvalue;
    return;
  }
  uniform_energies(s);
  // Comes after the energies are set, because it reads the energy of particle 1.
  if (ib == 7) external_pressure(s);
}

}  // namespace nubis
