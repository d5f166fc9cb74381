// The parameter report: units, particle counts, options, boundary, equation of state, numerical
// constants and sink settings of the run.
#include <mpi.h>

#include <cmath>
#include <string>
#include <string_view>

#include "common/channels.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/radiation_state.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/error_catalogue.h"
#include "control/parameter_file.h"
#include "control/reductions.h"
#include "control/reports.h"
#include "control/units.h"
#include "radiation/thermal_balance.h"

namespace nubis {

using namespace blocks;

namespace {

// Divides lengths already in cm (code length times units.udist), so the sink radii labelled Rsun
// come out in solar radii.
constexpr double kSolarRadiusCm = 6.9595e10;
// Twelve decimals are enough here: the value enters just the free fall time, which is printed with
// seven decimals.
constexpr double kPi = 3.141592653589;

// Returns text so that a value can be joined into a longer line. For example 1234.5 becomes
// 1.2345E+03, padded on the left to twelve columns.
std::string e(double v) { return fmt("(1PE12.4)", v); }
// Seven columns with three decimals hold values from -99.999 to 999.999, so this suits box limits
// of moderate size in code units and not physical lengths in cm.
std::string f3(double v) { return fmt("(F7.3)", v); }

// Velocity and angular momentum units are formed here from the base units, as udist / utime and
// umass * udist^2 / utime; the others are printed as stored.
void units_block(int out) {
  const Units& u = units;
  put_line(out, " The computations are done in the following units");
  put_line(out, " units of :  mass       :" + e(u.umass) + "   distance    :" + e(u.udist));
  put_line(out, "             density    :" + e(u.udens) + "   time        :" + e(u.utime));
  put_line(out, "             velocity   :" + e(u.udist / u.utime) + "   energy/mass :" + e(u.uergg));
  put_line(out, "             ang. mom.  :" + e(u.umass * u.udist * u.udist / u.utime) + "   mag field   :" +
                    e(u.umagfd));
}

// Relies on header having filled mpiint and mpireal.objmasstot beforehand. Called on its own, it
// would show whatever totals the previous call left there.
void counts_block(int out) {
  // Any state variable other than "entropy" is reported as internal energy, so a new kind of state
  // variable needs its own case here.
  writef(out, "(' Variable of state used : density and ',A35)",
         varet.statevar == "entropy" ? "specific entropy" : "specific internal energy");
  writef(out, "(' idim                           : ',I10)", idim);
  writef(out, "(' Total number of particles used : ',I10)", mpiint.nparttot);
  writef(out, "(' Number of active particles     : ',I10)", mpiint.nactivetot);
  put_line(out, " Total mass                     :" + e(mpireal.objmasstot(1) + mpireal.objmasstot(2)));
  writef(out, "(' Distribution : object 1 :  number of particles : ',I10)", bodys.n1);
  put_line(out, "                            mass of object      : " + e(mpireal.objmasstot(1)));
  writef(out, "('                object 2 :  number of particles : ',I10)", bodys.n2);
  put_line(out, "                            mass of object      : " + e(mpireal.objmasstot(2)));
  // The free fall time sqrt(3 pi / (32 rho)) carries no gravitational constant, which means G is 1
  // in code units. With rhozero = 1 it gives about 0.5427 in code time; multiplying by utime gives
  // the first number printed. A rhozero of zero would make the result infinite.
  const double tff = std::sqrt(3 * kPi / (32 * polyk2.rhozero));
  writef(out, "(' The free fall time is  : ',1PE14.7,' in computational units : ',1PE14.7)", tff * units.utime, tff);
}

// The switches are printed as raw numbers first; the lines after them explain just the ones that
// are turned on. An unusual value therefore still shows up in the report even when no explanation
// follows.
void options_block(int out) {
  const Typef& t = typef;
  put_line(out, " The following options were set :");
  writef(out, "(' energy calculation     : ',A8)", cgas.encal);
  writef(out, "(' pressure gradients     : ',I8,'   self-gravity     : ',I8)", t.ipres, t.igrav);
  writef(out, "(' artificial viscosity   : ',I8,'   coriolis         : ',I8)", t.ivisc, t.ifcor);
  writef(out, "(' boundary type          : ',I8,'   external force   : ',I8)", t.ibound, t.iexf);
  writef(out, "(' energy conservation    : ',I8,'   shock heating    : ',I8)", t.ipdv, t.ishock);
  writef(out, "(' homologous exp.        : ',I8,'   general damping  : ',F8.1)", t.iexpan, dissi.damp);
  if (t.igrav == 1) {
    put_line(out, " Gravity calculated using: Binary Tree");
    put_line(out, "                           Kernel Softening");
    // The 1 is a literal, not a setting, so this line reads the same whenever gravity is on.
    writef(out, "(' Partial tree revision: ',I1)", 1);
  }
  if (t.iexpan != 0) {
    double a = 1, adot = 0, rate = 0;
    // scaling evaluates the expansion at the current time gtime.gt and returns its results through
    // the three references. Of these just adot is reported, converted from code velocity to cm/s
    // by udist / utime.
    scaling(gtime.gt, a, adot, rate);
    put_line(out, " Calculations done in a frame homologously expanding");
    put_line(out, " at " + e(adot * units.udist / units.utime) + " cm/s");
  }
  if (t.ifcor > 0) {
    put_line(out, " Calculations done in a frame in uniform rotation");
    // omega is an inverse time in code units, hence the division by utime where a time would be
    // multiplied.
    put_line(out, " at " + e(rotat.omega / units.utime) + " /s ");
  }
}

// Shared by the two forms of the whole disc boundary, with and without point masses. The caller
// passes the sigma label because the two forms spell it differently.
void whole_disc_block(int out, const char* sigma_label) {
  const Planet2& p = planet2;
  put_line(out, " Boundary type: whole disc  ");
  put_line(out, "  outer radius           : " + e(rbnd.rcyl));
  put_line(out, "  inner radius           : " + e(diskbd.rdiskin));
  put_line(out, sigma_label + e(p.sigma));
  put_line(out, "  disc density profile   : " + e(p.sdprof));
  put_line(out, "  disc temp profile      : " + e(p.tprof));
  put_line(out, "  disc H/R               : " + e(p.HoverR));
}

// Chooses the description from the boundary code. A code without a branch prints nothing here, and
// its number is then found just in the options block. The reflective limits are printed in code
// units, without conversion.
void boundary_block(int out) {
  const Rbnd& b = rbnd;
  const Planet2& p = planet2;
  const int ibound = typef.ibound;
  if (ibound == 1) {
    put_line(out, " Boundary type : reflective ");
    put_line(out, " position :  cartesian    :  xmin : " + f3(b.xmin) + "  xmax :" + f3(b.xmax));
    put_line(out, "                             ymin : " + f3(b.ymin) + "  ymax :" + f3(b.ymax));
    put_line(out, "                             zmin : " + f3(b.zmin) + "  zmax :" + f3(b.zmax));
  } else if (ibound == 2) {
    put_line(out, " Boundary type : cylindrical reflective ");
    put_line(out, "           rcyl : " + f3(b.rcyl));
    put_line(out, "           zmin : " + f3(b.zmin));
    put_line(out, "           zmax : " + f3(b.zmax));
    // An inner boundary of zero means there is none to report.
    if (diskbd.rdiskin != 0) put_line(out, " accretion disk inner boundary :" + f3(diskbd.rdiskin));
  } else if (ibound == 3) {
    put_line(out, " Boundary type : spherical reflective ");
    put_line(out, "          rmax : " + f3(b.rmax));
  } else if (ibound == 7) {
    put_line(out, " Boundary type: constant pressure");
    put_line(out, "          pressure: " + e(presb.pext));
  } else if (ibound == 8 || (ibound >= 90 && ibound <= 99)) {
    // Codes 90 to 99 are reported exactly like code 8; the options block shows which one was set.
    put_line(out, " Boundary type: dead particle");
    put_line(out, "            radius: " + e(binary.rdead));
    // The two adjacent literals are joined by the compiler into one label, which reads "spec. ang.
    // mom.".
    put_line(out, "   spe" "c. ang. mom.: " + e(binary.specang));
    put_line(out, "  frac. tangential: " + e(binary.fractang));
    put_line(out, "  frac. radial    : " + e(binary.fracrad));
  } else if (ibound == 100) {
    put_line(out, " Boundary type: planet/disc section ");
    put_line(out, "  radius variation: " + e(p.radvar));
    put_line(out, "  phi boundary    : " + e(p.phirange));
    put_line(out, "  flowrate        : " + e(p.flowrate));
    put_line(out, "  sigma normal.   : " + e(p.sigma));
    put_line(out, "  disc H/R        : " + e(p.HoverR));
    put_line(out, "  planet mass     : " + e(xforce.planetmass));
    put_line(out, "  planet radius   : " + e(p.rplanet));
  } else if (ibound == 104) {
    put_line(out, " Boundary type: disc section/periodic phi  ");
    put_line(out, "  radius variation: " + e(p.radvar));
    put_line(out, "  phi boundary    : " + e(p.phirange));
    put_line(out, "  sigma normal.   : " + e(p.sigma));
    put_line(out, "  disc H/R        : " + e(p.HoverR));
  } else if (ibound == 102 || ibound == 103) {
    // With point masses present, the planets are read from the particle arrays. Without them, a
    // single planet is described from xforce.planetmass and rplanet, provided initialptm is 0. In
    // the remaining case no disc lines appear, but the migration lines below still can.
    if (ptmass.nptmass >= 1) {
      whole_disc_block(out, "  sigma normal           : ");
      for (int i = 1; i <= ptmass.nptmass; ++i) {
        // listpm turns the point mass number, counted from 1, into its particle index. Entries 4
        // and 5 of xyzmh at that index supply the mass and radius.
        const long j = ptmass.listpm(i);
        writef(out, "('  planet (',I2,') mass     : ',1PE12.4)", i, part.xyzmh(4, j));
        writef(out, "('  planet (',I2,') radius   : ',1PE12.4)", i, part.xyzmh(5, j));
      }
      if (initpt.initialptm == 5) put_line(out, " uniform ts rad  : " + e(p.rhill));
    } else if (initpt.initialptm == 0) {
      whole_disc_block(out, "  sigma normal.          : ");
      put_line(out, "  planet mass            : " + e(xforce.planetmass));
      put_line(out, "  planet radius          : " + e(p.rplanet));
    }
    if (pxpy.imigrate == 1) {
      // pmrate is a code velocity. Dividing by utime / udist converts it to cm/s, and dividing by
      // the constant converts that to AU/Myr.
      const double r = pxpy.pmrate / kAuPerMyrInCmPerS / (units.utime / units.udist);
      put_line(out, "Imposed migration rate (AU/Myr)  :" + e(r));
      // migdist is used here as a duration in code time: utime / 3.1536e13 turns it into Myr, and
      // multiplying by r gives AU. With utime = 3.1536e13, migdist = 2 and r = 5 the line shows 10
      // AU.
      put_line(out, "Total migration distance (AU)    :" + e(units.utime / 3.1536e13 * pxpy.migdist * r));
    }
  }
}

void gas_block(int out) {
  if (typef.iplanetesimals > 0) {
    // The radius goes from code units to cm through udist and then to km: 1e6 cm is printed as 10
    // km. Just the first planetesimal entry is shown.
    put_line(out, " Planetesimal radius (km) : " + e(planetesimal.radplan(1) * units.udist / 100000));
    put_line(out, " Planetesimal density (g/cm^3) : " + e(planetesimal.rhoplan(1) * units.udens));
  }
  writef(out, "(' gamma                : ',1PE10.3)", cgas.gamma);
  // The weight is a literal printed as 2.381E+00; it does not follow any run setting.
  writef(out, "(' Mean molecular weight: ',1PE10.3)", 2.380952380952381);
  // Takes three values in order: gamma below the transition, gamma above it, and the density at
  // which it happens. Both equations of state with a varying gamma use it, so a change to the
  // format affects both tables.
  const char* range = "('           from ',G10.3,'to ',G10.3,': ',1PE12.4)";
  if (cgas.encal == "v") {
    put_line(out, " Critical densities for changing gamma ");
    // The first transition starts from a gamma of 1, and each later line starts from the gamma the
    // previous one ended on. Multiplying by udens turns the critical densities into physical ones.
    writef(out, range, 1.0, vargam.gamvar[0], polyk2.rhocrit1 * units.udens);
    writef(out, range, vargam.gamvar[0], vargam.gamvar[1], polyk2.rhocrit2 * units.udens);
    writef(out, range, vargam.gamvar[1], vargam.gamvar[2], polyk2.rhocrit3 * units.udens);
  } else if (cgas.encal == "x") {
    put_line(out, " Physical equation of state ");
    // The starting gamma is part of the text here, so this line needs its own format with two
    // values. The densities are taken from rhophys in the order 5, 3, 4 while gamphys runs 0, 1,
    // 2; keep the pairs together when editing.
    writef(out, "('           from 1.00    to ',G10.3,': ',1PE12.4)", physeos.gamphys[0],
           physeos.rhophys[5] * units.udens);
    writef(out, range, physeos.gamphys[0], physeos.gamphys[1], physeos.rhophys[3] * units.udens);
    writef(out, range, physeos.gamphys[1], physeos.gamphys[2], physeos.rhophys[4] * units.udens);
  }
  // The label is written at its own length, so the padding inside each label is what lines up the
  // colons.
  auto c3 = [&](const char* label, double v) { writef(out, "(A,1PE10.3)", label, v); };
  put_line(out, " Numerical constants used in this run :");
  c3(" artificial viscosity  alpha      : ", numpa.alphavisc);
  c3("                       beta       : ", numpa.betavisc);
  c3(" binary tree accuracy param.      : ", btree.tolbtree);
  c3(" RK2 tolerance - gas              : ", integ.tolgas);
  c3("               - point masses     : ", integ.tolptm);
  c3("               - smoothing length : ", integ.tolh);
}

// Mixes run settings with fixed text. The tolerance, opacity, metallicity and atomic or molecular
// start come from the run, whereas the heating, cooling and radiation field lines are literals
// that do not react to any setting.
void radiative_block(int out) {
  put_line(out, " Radiative transfer tolerance    : " + e(integ.tolrt));
  put_line(out, " Opacity Denominator             : " + e(rbnd.opdivisor));
  writef(out, "(' Opacity model                   :   ',I3)", rbnd.iopmodel);
  put_line(out, " Metallicity                     : " + e(rbnd.metallicity));
  put_line(out, " Diffuse ISM model used");
  put_line(out, "    Heating: Cosmic ray                   : T");
  put_line(out, "             Photoelectric                : T");
  put_line(out, "             H2 formation on dust grains  : T");
  put_line(out, "    Cooling: Molecular line (Goldsmith01) : T");
  put_line(out, "             Molecular depletion allowed  : T");
  put_line(out, "    Gas-Dust Thermal Coupling             : 2");
  put_line(out, "    Interstellar Radiation Field: Mid-IR  : T");
  put_line(out, "                                Draine UV : T");
  writef(out, "('                             Strength, G0 : ',F9.2)", 1.0);
  writef(out, "('                                 Redshift : ',F9.2)", 10.0);
  put_line(out, cheml.latomic ? "    Initial conditions : Fully Atomic" : "    Initial conditions : Fully Molecular");
  put_line(out, "    Column density optimisation : ON");
  put_line(out, " Low-mass stellar feedback not used");
}

// Interstellar heating, cooling and molecular hydrogen (energy option 4).
void interstellar_block(int out) {
  // The h2 distances are divided by this without a factor of udist, so they are held in cm:
  // 3.086e19 is printed as 10 pc.
  constexpr double kParsecCm = 3.086e18;
  put_line(out, "Heating/cooling and H2 formation is ON");
  put_line(out, " photoionisation distance (pc)       : " + e(h2.h2distphot / kParsecCm));
  put_line(out, " dist. for heating/cooling (pc)      : " + e(h2.h2disthc / kParsecCm));
  put_line(out, " dist. for HI col. density (pc)      : " + e(h2.h2disthi / kParsecCm));
  put_line(out, " Rconst, rate of formation parameter : " + e(h2.h2rconst));
  put_line(out, " extinction (cm-2)                   : " + e(h2.h2extinc));
  put_line(out, " unshielded dissociation rate        : " + e(h2.h2dissrate));
  put_line(out, " cosmic ray rate                     : " + e(h2.h2crrate));
  put_line(out, " dissociation parameter for CO       : " + e(h2.h2codiss));
}

void sink_block(int out) {
  const Ptmass& p = ptmass;
  if (p.iptcreate != 0) {
    writef(out, "(' Point mass creation ALLOWED, type ',I2)", p.iptcreate);
    put_line(out, "  minimum creation radius       : " + e(p.radcrit));
    // The creation density appears three times: as a multiple of rhozero, in code units, and in
    // physical units. The last two both come from nextmpt.rhocreate, which must be set before the
    // report.
    put_line(out, "  creation density (in rhozero) : " + e(p.rhocrit));
    put_line(out, "                (in code units) : " + e(nextmpt.rhocreate));
    put_line(out, "            (in physical units) : " + e(nextmpt.rhocreate * units.udens));
  } else {
    put_line(out, " Point mass creation NOT ALLOWED");
  }
  // Without creation and without point masses, the rest does not apply. Leaving here also keeps
  // the accretion radius checks below from raising an error in a run that has no use for those
  // radii.
  if (p.iptcreate == 0 && p.nptmass == 0) return;
  put_line(out, " Point masses done in GFORSPT/TREE");
  writef(out, "(' Number of point masses         : ',8X,I4)", p.nptmasstot);
  // rochefrac is printed for both variable modes, and any other mode is reported as fixed.
  if (ptbin.accradmode == "v")
    put_line(out, "  Accretion radii: VARIABLE ROCHE " + e(ptbin.rochefrac));
  else if (ptbin.accradmode == "s")
    writef(out, "('  Accretion radii: VARIABLE SEPARATION ',1PE13.5)", ptbin.rochefrac);
  else
    put_line(out, "  Accretion radii: FIXED ");
  // Zero is refused as well as a negative radius. The second argument tells the two checks apart,
  // 1 for the outer radius and 2 for the inner. Each check runs before its own line is printed, so
  // the report ends just ahead of the offending value.
  if (p.hacc <= 0) fatal_error("header ", 1);
  put_line(out, "  Outer accretion radius        : " + e(p.hacc));
  if (p.haccin <= 0) fatal_error("header ", 2);
  put_line(out, "  Inner accretion radius        : " + e(p.haccin));
  writef(out, "('  Gravity ptmass softening      : ',10X,I2)", ptsoft.iptsoft);
  if (ptsoft.iptsoft != 0)
    put_line(out, "  Ptmass softening radius (Rsun): " + e(ptsoft.hsoftpt * units.udist / kSolarRadiusCm));
  // The merger radius is stored squared, so the root is taken before the conversion. With
  // rmergept2 = 4 and udist equal to one solar radius, the line shows 2.
  put_line(out, "  Ptmass merger radius (Rsun)   : " + e(std::sqrt(ptsoft.rmergept2) * units.udist / kSolarRadiusCm));
}

}  // namespace

// Gathers totals over the processes, then writes the report on process 0 and clears the run
// statistics there. Every process must call it, since the sums need all of them to take part. A
// where beginning with "newrun" gives a short report of units, counts, smoothing length limits and
// input file name.
void header(std::string_view where) {
  // Totals over the processes.
  mpiint.nparttot = part.npart;
  // The local values are copied in again on each call because the sums replace them in place.
  // Without the copy, a second call would add up totals instead of local counts.
  mpiint.nactivetot = active.nactive;
  mpireal.objmasstot(1) = bodys.objmass1;
  mpireal.objmasstot(2) = bodys.objmass2;
  sum_to_root(&mpiint.nparttot, 1);
  sum_to_root(&mpiint.nactivetot, 1);
  sum_to_root(mpireal.objmasstot.data(), 2);
  // Unlike the sums to the root, this total is returned to each process, so it is set before the
  // others leave.
  ptmass.nptmasstot = all_sum(ptmass.nptmass);
  // Must stay after the reductions: a process that left earlier would keep the others waiting in
  // them.
  if (mpiall.iproc != 0) return;

  // The report.
  const int out = logun.iprint;
  units_block(out);
  counts_block(out);
  // substr shortens its count for a where of fewer than six characters, so short names are simply
  // unequal and get the full report.
  if (where.substr(0, 6) != "newrun") {
    options_block(out);
    boundary_block(out);
    gas_block(out);
    if (cgas.encal == "r")
      radiative_block(out);
    else if (cgas.encal == "c")
      put_line(out, " Cooling Rate                    : " + e(cgas.coolrate));
    else
      put_line(out, "");
    // This depends on the energy switch alone, so it can follow any of the three cases above.
    if (typef.ipdv == 4) interstellar_block(out);
    sink_block(out);
  }
  // A limit of zero counts as not set and is left out.
  if (useles.hmin != 0) put_line(out, " MINIMUM SMOOTHING LENGTH = " + e(useles.hmin));
  if (useles.hmax != 0) put_line(out, " MAXIMUM SMOOTHING LENGTH = " + e(useles.hmax));
  // Seven columns are written, so a longer file name shows just its first seven characters.
  writef(out, "(' Name of input file : ',A7)", files.dumpfiles(1));

  // Pushes out the finished report before the counters are cleared. Resetting rtstat and accstat
  // to their default state makes the statistics that follow start afresh after this report.
  flush_channels();
  rtstat = Rtstat{};
  accstat = Accstat{};
  plotinfo.iplotinfo = 0;
}

}  // namespace nubis
