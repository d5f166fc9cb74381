// Cloud geometry with the bounds of the region to fill, and the boundary type with its questions.
#include <cmath>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"

namespace nubis {

namespace {

// Turns the geometry and boundary answers into the global bounds that the placers read.
// `cloud_geometry` picks the shape, clears the radii and calls `cloud_bounds`, which asks for the
// numbers of that shape, fills `rbnd` and derives the extents in the state from it.
// `boundary_type` has to follow, because two of its choices replace the inner radius set by the
// geometry. Lengths are entered in code units, and the prompts only show what one unit is in cm.
constexpr double kGravity = 6.672041e-8;

constexpr const char* kGeometryMenu =
    R"f((/,/," INITIAL CLOUD GEOMETRY ",/,/,"                       cube : 1 ",/,"                   cylinder : 2 ",/,"                     sphere : 3 ",/,"             accretion disc : 4 ",/,"                  ellipsoid : 5 ",/,"  constant angular momentum : 6 ",/,"           sphere with hole : 7 ",/,"            sphere in a box : 8 ",/,"             planet in disc : 9 ",/,"       planet in whole disc : 10 "))f";

constexpr const char* kBoundaryMenu =
    R"f((/,/," Do you want boundaries?",/,"                               0 : no boundaries",/,"   Reflective constant volume boundries with ghosts:",/,"                               1 : cartesian boundaries",/,"                               2 : cylindrical boundaries",/,"                               3 : spherical boundaries",/,"   Constant pressure boundaries - subtract pressure:",/,"                               7 : cons. pres. boundaries",/,"   Cartesian periodic boundaries with ghosts:",/,"                              11 : periodic boundaries",/,"   Cylindrical boundaries with ghosts:",/,"                              12 : force-free B &",/," viscous boundaries",/,"   Dead particle boundaries:",/,"                               8 : constant N particles",/,"                              90 : constant N infall,"," constant angular momentum",/,"                              91 : constant N infall,"," constant omega",/,"   Disc boundaries:",/,"                             100 : planet in disc section"," with injection in phi",/,"                             102 : planet in whole disc",/,"                             103 : planet in whole disc"," (sub-Kep in/out)",/,"                             104 : disc section, periodic"," in phi",/,"                             105 : whole disc"," no boundary, except inner kill"))f";

constexpr const char* kBoxBounds =
    R"f((/,/," PARTICLE SET UP ",/,/," Bounds of particle distribution in units of ",1P,E14.5," (cm):  xmin, xmax, ymin, ymax, zmin, zmax"))f";
constexpr const char* kSphereBounds =
    R"f((/,/," PARTICLE SET UP ",/,/," Bounds of particle distribution in units of ",1P,E14.5,"(cm):  rmax"))f";
constexpr const char* kDiscBounds =
    R"f((/,/," PARTICLE SET UP ",/,/," Maximum and minimum radius of disk",/," in units of ",1P,E14.5,"(cm): rmaxd, rmind,",/," and the disk height to radius ratio, h/r"))f";

bool boundary_accepted(int ib) {
  return (ib >= 0 && ib <= 11) || ib == 90 || ib == 91 || ib == 100 || (ib >= 102 && ib <= 105);
}

// Box of a cylinder or disc of radius rcyl and height ratio hr about the origin.
void cylinder_box(double hr) {
  Rbnd& b = rbnd;
  b.xmax = b.ymax = b.rcyl;
  b.zmax = hr * b.rcyl;
  b.xmin = b.ymin = -b.rcyl;
  b.zmin = -b.zmax;
  // `rmax` reaches the rim of the end faces, so the sphere of that radius encloses the whole
  // cylinder: `rcyl` 2 and `hr` 0.5 give `zmax` 1 and `rmax` 2.236.
  b.rmax = std::sqrt(b.zmax * b.zmax + b.rcyl * b.rcyl);
}

// Expects `rmax` to have been read already, and derives the cube around the sphere from it.
void sphere_box() {
  Rbnd& b = rbnd;
  b.xmax = b.ymax = b.zmax = b.rcyl = b.rmax;
  b.xmin = b.ymin = b.zmin = -b.rmax;
}

// The exponent is stored with its sign, so -0.5 means a density falling outwards. `disc_radius`
// adds 2 to it for the mass integral and changes to a logarithmic form when the sum is practically
// 0.
void surface_density_exponent() {
  say(" Enter exponent, n, for surface density profile  Sigma propto r^n (e.g. -0.5)");
  answer_values(planet2.sdprof);
}

// Radius factors of the planet's surface, shrinking from 1 % above the planet's radius.
void planet_radius_factors(double rp) {
  xforce.hzero = rp / 5;
  inactive.nlistinactive = 0;
  // The 0.01 is a length in code units, not a share of `rp`: `rp` = 0.05 at time 0 gives (0.01 +
  // 0.05) / 0.05 = 1.2. The extra term fades by a factor e in each pi/4 of time. A zero radius
  // gets factor 0, which avoids the division.
  for (int k = 1; k <= iptdim; ++k)
    planet2.radfacpm(k) = rp == 0 ? 0.0 : (0.01 * std::exp(-4 * gtime.gt / kPi) + rp) / rp;
  // The report shows radius times factor, the effective surface radius, so the example above
  // prints 0.06 for each entry.
  std::vector<FValue> items{FValue("RPLANET = ")};
  for (int k = 1; k <= iptdim; ++k) items.emplace_back(rp * planet2.radfacpm(k));
  say(free_format(items));
}

}  // namespace

void cloud_geometry(SetupState& s) {
  // Both fields start equal, but `cloud_bounds` rewrites `igeom` for the sphere in a box;
  // `igeom_entered` keeps the menu number.
  s.igeom = s.igeom_entered = menu_number(kGeometryMenu, 1, 10);
  // Not every geometry sets all three radii (the cube and plain sphere leave `rdiskin` alone), so
  // values from an earlier choice must be cleared here. `cloud_bounds` does not do it when called
  // by itself.
  rbnd.rmax = rbnd.rcyl = diskbd.rdiskin = 0;
  cloud_bounds(s);
}

void cloud_bounds(SetupState& s) {
  Rbnd& b = rbnd;
  const double ud = units.udist;
  switch (s.igeom) {
    case 1:
      sayf(kBoxBounds, ud);
      answer_values(b.xmin, b.xmax, b.ymin, b.ymax, b.zmin, b.zmax);
      b.rcyl = std::sqrt((b.xmax / 2) * (b.xmax / 2) + (b.ymax / 2) * (b.ymax / 2));
      b.rmax = std::sqrt((b.zmax / 2) * (b.zmax / 2) + b.rcyl * b.rcyl);
      break;
    case 2: {
      sayf(R"f((/,/," PARTICLE SET UP ",/,/," Bounds of particle distribution in units of ",1P,E14.5,"(cm): rcyl, L/D"))f", ud);
      double ld = 0;
      answer_values(b.rcyl, ld);
      // L/D works directly as the height ratio because half the length over the radius is the same
      // number: `rcyl` 2 with L/D 3 gives `zmax` 6, a length of 12 on a diameter of 4.
      cylinder_box(ld);
      break;
    }
    case 3:
    case 7:
    case 8:
      sayf(kSphereBounds, ud);
      answer_values(b.rmax);
      sphere_box();
      if (s.igeom == 7) {
        say(" Inner hole radius:  rmind");
        answer_values(diskbd.rdiskin);
      }
      if (s.igeom == 8) {
        sayf(R"f((/,/," BOX SET UP ",/,/," Bounds of particle distribution in units of ",1P,E14.5," (cm):  xmin, xmax, ymin, ymax, zmin, zmax"))f", ud);
        // The box limits stay in the state; `rbnd` goes on describing the sphere alone, and so do
        // the extents computed at the end.
        answer_values(s.box[0], s.box[1], s.box[2], s.box[3], s.box[4], s.box[5]);
        say(" Enter density contrast between sphere and box");
        answer_values(s.contrast);
        say(" Do you want pressure equilibrium or not (y/n)?");
        s.pressure_equilibrium = answer_letter();
        // From here on the object counts as a plain sphere. If the bounds are asked again, only
        // the sphere's radius is read and the box answers stay as they were.
        s.igeom = 3;
      }
      break;
    case 4:
    case 5: {
      if (s.igeom == 4)
        sayf(kDiscBounds, ud);
      else
        sayf(R"f((/,/," PARTICLE SET UP ",/,/," Maximum and minimum radius of ellipsoid",/," in units of ",1P,E14.5,"(cm): rmaxd, rmind,",/," and the ellipsoid height to radius ratio, h/r"))f", ud);
      double hr = 0;
      answer_values(b.rcyl, diskbd.rdiskin, hr);
      cylinder_box(hr);
      break;
    }
    case 6: {
      sayf(R"f((/,/," PARTICLE SET UP ",/,/," Maximum radius of cloud",/," in units of ",1P,E14.5,"(cm): rmax,"))f", ud);
      answer_values(b.rmax);
      sphere_box();
      // The accretion radius serves as the inner edge of the cloud.
      diskbd.rdiskin = ptmass.hacc;
      // Angular velocity of a circular orbit at radius 1 about the point masses.
      setbin.setbinomega = std::sqrt(kGravity * setbin.setbinmass * units.umass / (ud * ud * ud));
      sayf(R"f((/," Angular velocity in rad/s at radius=1 is ",1P,E14.6," for circular orbit"))f", setbin.setbinomega);
      sayf(R"f((/," Enter angular velocity at radius=1 in fraction ","of above units"))f");
      double f = 0;
      answer_values(f);
      // The value in rad/s was only for the report. It is replaced by the code-unit one, where G =
      // 1 and radius 1 leave sqrt(mass): mass 4 and fraction 0.5 give 1.0.
      setbin.setbinomega = f * std::sqrt(setbin.setbinmass);
      sayf(R"f((/," Enter radial velocity in fraction of free-fall         units"))f");
      answer_values(binary.fracrad);
      break;
    }
    case 9: {
      sayf(R"f((/,/," PARTICLE SET UP ",/,/," Variation of radius of disk",/," in units of ",1P,E14.5,"(cm): variation,",/," and the disk height to radius ratio, h/r, and the phirange"))f", ud);
      // `radvar` is the half-width about radius 1, so 0.2 means a disc from 0.8 to 1.2. `phirange`
      // is a half-angle in radians: `section_candidate` draws azimuths between -`phirange` and
      // +`phirange`.
      answer_values(planet2.radvar, planet2.HoverR, planet2.phirange);
      surface_density_exponent();
      say("Enter radius for planet");
      answer_values(planet2.rplanet);
      const double rout = 1 + planet2.radvar;
      b.xmax = b.ymax = b.rcyl = rout;
      // The placer draws Gaussian heights of width r * `HoverR`, so the box reaches ten widths at
      // the outer edge: 0.05 and `radvar` 0.2 give 0.6.
      b.zmax = 10 * planet2.HoverR * rout;
      b.xmin = b.ymin = -rout;
      b.zmin = -b.zmax;
      b.rmax = std::sqrt(rout * rout + b.zmax * b.zmax);
      diskbd.rdiskin = 1 - planet2.radvar;
      // Set without a question; `section_candidate` applies its radial limits and planet exclusion
      // only for this value.
      typef.iexf = 7;
      planet_radius_factors(planet2.rplanet);
      break;
    }
    case 10: {
      sayf(kDiscBounds, ud);
      double hr = 0;
      answer_values(b.rcyl, diskbd.rdiskin, hr);
      // The ratio is needed twice: `cylinder_box` takes it for the bounds, the disc placer reads
      // `HoverR` as the relative thickness.
      planet2.HoverR = hr;
      cylinder_box(hr);
      surface_density_exponent();
      // Reset before the question, so that answering u on a second pass undoes an earlier t.
      planetl.ltprof = false;
      char c = ' ';
      do {
        say(" Use standard u propto r^-0.5 initial disc");
        say(" (u) or set a specific temperature profile (t)?");
        c = answer_letter();
      } while (c != 't' && c != 'u');
      if (c == 't') {
        planetl.ltprof = true;
        say("Please choose a temperature profile for the disc");
        say("i.e. T propto r^tprof, where tprog = -1");
        // The exponent also shapes the thickness, which `whole_disc_candidate` scales as r^(1 + (1
        // + `tprof`)/2): -1 gives a constant height ratio, 0 gives r^1.5.
        answer_values(planet2.tprof);
      }
      say("Enter radius for planet");
      answer_values(planet2.rplanet);
      typef.iexf = 5;
      // A single point mass is the planet: with a surface (type 5) it keeps the planet radius,
      // otherwise the entered radius becomes its accretion radius.
      double rp = planet2.rplanet;
      if (s.npointmasses == 1) {
        const bool surface = initpt.initialptm == 5;
        if (surface) {
          ptmass.hacc = ptmass.haccin = 1e-8;
        } else {
          // With `rp` at 0, `planet_radius_factors` sets `hzero` and the factors to 0. An entered
          // radius of 0.03 thus survives only as the accretion radius.
          rp = 0;
          ptmass.hacc = ptmass.haccin = planet2.rplanet;
          planet2.rplanet = 0;
        }
        // `npointmasses` counts over all processes while `nptmass` is local, so only the process
        // holding the point mass updates its particle entry.
        if (ptmass.nptmass == 1) part.xyzmh(5, ptmass.listpm(1)) = ptmass.hacc;
      }
      planet_radius_factors(rp);
      break;
    }
    default:
      break;
  }
  s.dx = b.xmax - b.xmin;
  s.dy = b.ymax - b.ymin;
  s.dz = b.zmax - b.zmin;
}

void boundary_type(SetupState& s) {
  int ib = 0;
  do {
    sayf(kBoundaryMenu);
    answer_values(ib);
  } while (!boundary_accepted(ib));
  typef.ibound = ib;

  if (ib == 7) {
    sayf(R"f((/,"   What is the external temperature (units K) ",/,"   (-ve=use setup values)?"))f");
    answer_values(s.text);
    // Restores the default before the questions, since the density is asked for only when the
    // temperature is positive.
    s.rhoext = 1.0;
    if (s.text > 0) {
      // Specific energy in erg/g, then in code units: 10 K gives 10 * 1.2471e8 / 2.381, about
      // 5.24e8 erg/g, before the division by `uergg`.
      s.uext = s.text * kThreeHalvesGasConstant / kMeanMolecularWeight / units.uergg;
      sayf(R"f((/,"   External density (gm/cc) (-ve=use rhozero)?"))f");
      answer_values(s.rhoext);
      if (s.rhoext > 0) {
        s.rhoext /= units.udens;
        // The factor 2/3 is gamma - 1 for gamma = 5/3. The density must already be in code units:
        // `uext` 3 and `rhoext` 0.5 give a pressure of 1.0.
        presb.pext = 2.0 / 3.0 * s.uext * s.rhoext;
      }
    }
  } else if (ib == 8) {
    sayf(R"f((/,"   What is the dead particle radius?"))f");
    answer_values(binary.rdead);
    sayf(R"f((/,"   How many particles to accrete before stopping?"))f");
    answer_values(binary.nstop);
    sayf(R"f((/,"   How many particles from end start fast dumping?"))f");
    answer_values(binary.nstopmargin);
  } else if (ib == 90 || ib == 91) {
    sayf(R"f((/,"   What is the dead particle radius?"))f");
    answer_values(binary.rdead);
    sayf(R"f((/,"   How many particles in shell near outer boundary?"))f");
    answer_values(crpart.nshell);
    sayf(R"f((/,"   What is the minimum radius of the shell?"))f");
    answer_values(crpart.rshell);
    // The shell's inner radius overrides the `rdiskin` that the geometry questions left.
    diskbd.rdiskin = crpart.rshell;
  }
  binary.anglostx = binary.anglosty = binary.anglostz = 0;
  binary.nreassign = binary.naccrete = binary.nkill = 0;
}

}  // namespace nubis
