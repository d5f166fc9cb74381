// Mass of the gas: a total, a mass per particle, a mean density or a disc surface density; the
// reference density, the external pressure of boundary 7, the sink-creation density in code
// units, the gas particles' masses, and the count question.
#include <cmath>

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"

namespace nubis {

namespace {

constexpr double kSolarMass = 1.991e33;
// Mass of a disc of surface density 75 g/cm^2 over a unit dimensionless area (radius unit 5.2 AU).
constexpr double kDiscMassScale = 2.8517470835814576e30;
// Mass flux 75 g/cm^2 (5.2 AU)^2 sqrt(G Msun/(5.2 AU)^3) in g/s.
constexpr double kDiscFluxScale = 7.624190079118556e21;

// Integral of r^(p-1) dr times p between rin and rout: (rout^p - rin^p)/p, or ln(rout/rin).
double radial_integral(double p, double rin, double rout) {
  if (std::fabs(p) < 1e-20) return std::log(rout) - std::log(rin);
  return (std::pow(rout, p) - std::pow(rin, p)) / p;
}

// The gas particles of all processes: the particles less the point masses, which exist once.
double gas_particles(const SetupState& s, long long n) {
  const long long ngas = n - s.npointmasses;
  if (ngas <= 0)
    setup_stop(" ERROR - no gas particle was placed: the lattice has no site inside the object");
  return static_cast<double>(ngas);
}

}  // namespace

MassesNext masses_and_density(SetupState& s) {
  double mp = 0;
  const int ig = s.igeom_entered == 8 ? 8 : s.igeom;
  if (ig == 9 || ig == 10) {
    say(" Enter signorm (units of 75 g/cm^2) ");
    answer_values(planet2.sigma);
    const double p = planet2.sdprof + 2;
    if (ig == 10) {
      setbf.totalmass = kDiscMassScale * planet2.sigma *
                        radial_integral(p, diskbd.rdiskin, rbnd.rcyl) / units.umass;
      mp = setbf.totalmass / gas_particles(s, s.ntotal);
      // Smoothing lengths from a surface density falling as r^(-1/2) spread over 0.3 r.
      for (long i = ptmass.nptmass + 1; i <= part.npart; ++i) {
        const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
        const double r = std::sqrt(x * x + y * y + z * z);
        const double rhod = 75 * planet2.sigma * units.udist * units.udist / units.umass /
                            std::sqrt(r) / (0.3 * r);
        part.xyzmh(5, i) = 1.2 * std::cbrt(mp / rhod);
      }
    } else {
      const double rin = 1 - planet2.radvar, rout = 1 + planet2.radvar;
      setbf.totalmass = kDiscMassScale * planet2.sigma * radial_integral(p, rin, rout) /
                        (kPi / planet2.phirange) / units.umass;
      mp = setbf.totalmass / gas_particles(s, s.ntotal);
      planet2.flowrate = kDiscFluxScale *
                         (2.0 / 3.0 * (std::pow(rin, 1.5) + std::pow(rout, 1.5)) - 4.0 / 3.0 -
                          std::log(rin) - std::log(rout)) *
                         planet2.sigma * units.utime / (units.umass * mp);
    }
  } else {
    sayf(R"f((" Do you want to enter: Total mass of the system (1)",/,"                       Particle mass            (2)",/,"                       Mean density rhozero     (3)"))f");
    int choice = 0;
    answer_values(choice);
    const double solar = units.umass / kSolarMass;
    if (choice == 1) {
      sayf(R"f((" Enter total mass of system in units of ",1P,E14.5," solar masses"))f", solar);
      answer_values(setbf.totalmass);
      // For a sphere in a box the total is the sphere's; the box particles weigh the same.
      mp = setbf.totalmass / gas_particles(s, ig == 8 ? s.n1total : s.ntotal);
    } else if (choice == 2) {
      sayf(R"f((" Enter particle masses in units of ",1P,E14.5," solar masses"))f", solar);
      answer_values(mp);
      setbf.totalmass = gas_particles(s, s.ntotal) * mp;
    } else if (choice == 3) {
      sayf(R"f((" Enter rhozero in code units"))f");
      answer_values(polyk2.rhozero);
      setbf.totalmass = s.volume * polyk2.rhozero;
      mp = setbf.totalmass / gas_particles(s, s.ntotal);
    } else {
      return MassesNext::Rotate;
    }
  }
  planet2.partmass = mp;
  s.partmass = mp;

  polyk2.rhozero = setbf.totalmass / s.volume;
  if (!(polyk2.rhozero > 0) || !std::isfinite(polyk2.rhozero) || !std::isfinite(mp))
    setup_stop(" ERROR - the mean density rhozero must be positive and finite, not " +
               free_line(polyk2.rhozero) + ": check the mass and the bounds of the object");
  sayl(" rhozero = ", polyk2.rhozero, " rhozero(g/cc) = ", polyk2.rhozero * units.udens);

  if (typef.ibound == 7 && s.rhoext < 0) {
    presb.pext = polyk2.rhozero * (2.0 / 3.0) * s.uext;
    sayl(" setting external pressure = ", presb.pext);
  }

  if (ptmass.rhocrit < 0) {
    const double rc = std::fabs(ptmass.rhocrit) / units.udens;
    ptmass.rhocrit = rc / polyk2.rhozero;
    sayf(R"f((" Setting point mass creation density :",/,"                   (in rhozero): ",1P,E12.3,/,"                (in code units): ",1P,E12.3,/,"            (in physical units): ",1P,E12.3,/))f",
         ptmass.rhocrit, rc, rc * units.udens);
  }

  for (long i = ptmass.nptmass + 1; i <= part.npart; ++i) {
    phase.iphase(i) = kPhaseGas;
    densi.rho(i) = 0;
    ener3.potextra(i) = 0;
    part.xyzmh(4, i) = mp * sort.sortkey(i);
  }

  const int ngas = part.npart - ptmass.nptmass;
  sayf(R"f((1X,I8," particles have been set, is this ok? (y/n)"))f", ngas);
  if (ngas <= 0) setup_stop(" : ZERO PARTICLES SET");
  if (answer_letter() == 'n') {
    ask_change_code(s);
    if (s.change < 6) return MassesNext::Change;
  }
  return MassesNext::Go;
}

}  // namespace nubis
