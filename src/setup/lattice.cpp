// Particle distribution, spacing or number of particles, lattice step factors and site counts,
// the count question with its change menu, and the volume of the object.
#include <cmath>
#include <limits>
#include <string>

#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"

namespace nubis {

namespace {

// Both are layer ratios of close packing for unit spacing: rows lie sqrt(3)/2 apart within a
// layer, and layers lie sqrt(2/3) apart.
constexpr double kSqrt3Over2 = 0.8660254037844386;
constexpr double kSqrtTwoThirds = 0.8164965809277259;

void ask_spacing() {
  sayf(R"f((" Spacing between particles in ",1P,E14.5," (cm)?"))f", units.udist);
}

// Truncation of a count towards zero, refused when it cannot be held as a count.
long long whole(double v) {
  // The test comes before the cast because converting a NaN, an infinity or an out-of-range double
  // to long long is undefined. The limit also leaves ample room for callers that double or triple
  // the result and add to it.
  if (!std::isfinite(v) || std::fabs(v) > 1e15)
    setup_stop(" ERROR - the spacing gives no usable lattice for this object (spacing " +
               free_line(v) + " cells)");
  return static_cast<long long>(v);
}

int site_count(long long n) {
  if (n > std::numeric_limits<int>::max() || n < std::numeric_limits<int>::min())
    setup_stop(" ERROR - the lattice needs more sites than can be counted:" + free_line(n));
  return static_cast<int>(n);
}

// Callers form a product of site counts in double and pass it here, so it is checked against the
// range of int instead of overflowing during the multiplication.
int site_count(double v) { return site_count(whole(v)); }

// fx, fy and fz are multiples of psep, but the two shifts are lengths, so psep must be final
// before this call. Close packed with psep 2 gives rowshift 1 and layershift 0.577, a third of the
// row step 1.732.
void set_step_factors(SetupState& s) {
  switch (new_.idistrib) {
    case 1: case 3: case 5: case 6: case 7:
      s.fx = s.fy = s.fz = 1;
      s.rowshift = s.layershift = 0;
      break;
    case 4:
      s.fx = s.fy = 1;
      s.fz = 0.5;
      s.rowshift = s.layershift = 0;
      break;
    default:  // close packed, and numbers the placer will refuse
      s.fx = 1;
      s.fy = kSqrt3Over2;
      s.fz = kSqrtTwoThirds;
      s.rowshift = s.psep / 2;
      s.layershift = s.psep * kSqrt3 / 6;
      break;
  }
}

// Uses the factors from set_step_factors, so it must follow it. An extent of 10 with spacing 1
// gives a cubic lattice 11, 12 and 11 sites, and npartset becomes 1452, replacing an entered
// particle number.
void set_site_counts(SetupState& s) {
  const double p = s.psep;
  int nx = s.nx, ny = s.ny, nz = s.nz;
  switch (new_.idistrib) {
    case 1: case 2: case 7:
      nx = lattice_sites(s.dx, s.fx * p, 1);
      ny = lattice_sites(s.dy, s.fy * p, 2);
      nz = lattice_sites(s.dz, s.fz * p, 1);
      break;
    case 4: case 5:
      nx = lattice_sites(s.dx, s.fx * p, 1);
      ny = lattice_sites(s.dy, s.fy * p, 1);
      nz = lattice_sites(s.dz, s.fz * p, 2);
      break;
    case 6:
      nx = lattice_sites(s.dx, 2 * p, 1);
      // Enough sites for the circumference of a circle of diameter dx at spacing p.
      ny = lattice_sites(kPi * s.dx, p, 1);
      nz = lattice_sites(s.dz, p, 1);
      break;
    default:  // the random distribution keeps the entered number
      return;
  }
  s.nx = nx;
  s.ny = ny;
  s.nz = nz;
  new_.npartset = site_count(static_cast<double>(nx) * ny * nz);
}

// Even rows and a whole number of three-layer stacks fill the periodic box; the box is re-centred.
void periodic_adjustment(SetupState& s) {
  const double p = s.psep;
  // The step factors stay fixed and the box grows to fit, even when the extent already matches.
  // With p = 1 and extents of 10, nx = 2*5+2 = 12, ny = 2*5+2 = 12 and nz = 3*4+3 = 15, so dx
  // becomes 12, dy 10.39 and dz 12.25.
  s.nx = site_count(2 * whole(0.5 * s.dx / (s.fx * p)) + 2);
  s.ny = site_count(2 * whole(0.5 * s.dy / (s.fy * p)) + 2);
  s.nz = site_count(3 * whole(0.333333333 * s.dz / (s.fz * p)) + 3);
  s.dx = s.nx * s.fx * p;
  s.dy = s.ny * s.fy * p;
  s.dz = s.nz * s.fz * p;
  Rbnd& b = rbnd;
  // The limits must follow the new lengths, because the placer and the volume work from both. A
  // box from 0 to 10 that grows to 12 ends up from -6 to 6.
  b.xmax = s.dx / 2;
  b.xmin = -s.dx / 2;
  b.ymax = s.dy / 2;
  b.ymin = -s.dy / 2;
  b.zmax = s.dz / 2;
  b.zmin = -s.dz / 2;
  new_.npartset = site_count(static_cast<double>(s.nx) * s.ny * s.nz);
}

}  // namespace

// Whole steps that fit in the extent, plus extra sites: 10 / 4 with extra 1 gives 3. A zero step
// yields infinity or NaN and stops in whole.
int lattice_sites(double extent, double step, int extra) {
  return site_count(whole(extent / step) + extra);
}

void periodic_lattice_adjustment(SetupState& s, bool report_volume) {
  periodic_adjustment(s);
  sayl(s.nx, s.ny, s.nz, new_.npartset);
  const Rbnd& b = rbnd;
  sayl("adjusted ", b.xmin, b.xmax, b.ymin, b.ymax, b.zmin, b.zmax);
  if (report_volume) sayl("volume = ", s.dx * s.dy * s.dz);
}

// Code 3 and above stay within lattice_counts; lower codes make it return false so that its caller
// can handle the bounds again.
bool goes_to_bounds(int change) { return change < 3; }

void ask_change_code(SetupState& s) {
  sayf(R"f((" What do you want to change : all      = 1",/,"                              box size = 2",/,"                              distrib. = 3",/,"                              spacing  = 4",/,"                              npart    = 5"))f");
  answer_values(s.change);
}

// Returns true once the lattice is settled and false when the bounds must change. s.change selects
// the questions of each pass: 1 and 3 ask the distribution, 4 asks only the spacing, and the rest
// go straight to the spacing-or-number question.
bool lattice_counts(SetupState& s) {
  for (;;) {
    const int change = s.change;
    if (change == 1 || change == 3) {
      sayf(R"f((/," What distribution :  cubic lattice = 1",/,"                      close packed  = 2",/,"                      random        = 3",/,"                      body centred  = 4",/,"                      custom        = 5",/,"                      rings         = 6",/,"       (offset cubic) diamonds      = 7"))f");
      answer_values(new_.idistrib);
    }
    if (change != 4) {
      char c = ' ';
      do {
        sayf(R"f((" Do you want to enter the spacing between particles"," or the number of particles? (s/n)"))f");
        c = answer_letter();
      } while (c != 's' && c != 'S' && c != 'n' && c != 'N');
      if (c == 'n' || c == 'N') {
        sayf(R"f((/,/," Enter number of particles to use in "," the simulation "))f");
        answer_values(new_.npartset);
        if (new_.npartset <= 0)
          setup_stop(" ERROR - the number of particles must be positive, not " +
                     std::to_string(new_.npartset));
        // A cell holds two particles, so its edge is the cube root of 2V/N. Rounding the cell
        // count down widens the edge: a box of side 10 with 3000 particles gives 0.874, hence 11
        // cells and psep 0.909.
        if (new_.idistrib == 4) {
          // An integral number of body-centred cells across the smallest side.
          const double s0 = std::cbrt(2 * s.dx * s.dy * s.dz / new_.npartset);
          const double m = std::min({s.dx, s.dy, s.dz});
          const long long cells = whole(m / s0);
          if (cells < 1)
            setup_stop(" ERROR - fewer than one body-centred cell fits across the smallest side: "
                       "give more particles");
          s.psep = m / static_cast<double>(cells);
        } else {
          // One particle per psep cubed, over the enclosing box and not the object itself, so a
          // sphere receives fewer particles than were entered.
          s.psep = std::cbrt(s.dx * s.dy * s.dz / new_.npartset);
        }
        sayl("Particle spacing, h1 = ", s.psep);
      } else if (change == 1) {
        ask_spacing();
        answer_values(s.psep);
      }
    } else {
      ask_spacing();
      answer_values(s.psep);
    }
    // The negated comparison also rejects NaN. The random distribution needs a count instead of a
    // spacing, since set_site_counts leaves npartset as it is.
    const bool lattice = new_.idistrib != 3 && new_.idistrib >= 1 && new_.idistrib <= 7;
    if (lattice && !(s.psep > 0))
      setup_stop(" ERROR - the particle spacing must be positive, not " + free_line(s.psep));
    if (!lattice && new_.idistrib == 3 && new_.npartset <= 0)
      setup_stop(" ERROR - the random distribution places the number of particles given: "
                 "answer n and give that number");

    set_step_factors(s);
    set_site_counts(s);
    if (typef.ibound == 11 && new_.idistrib == 2) {
      sayl("Adjust boundaries for lattice periodicity?");
      const char c = answer_letter();
      if (c == 'y' || c == 'Y') periodic_lattice_adjustment(s, true);
    }

    // Exceeding idim only prompts a warning here, because npartset counts lattice sites and those
    // outside the geometry are not kept.
    if (new_.npartset > idim)
      sayf(R"f((" Total number of particles needed :",I10,/," this number EXCEEDS the dimensions set to ",I10,/," is this still ok? (y/n)"))f",
           new_.npartset, idim);
    else
      sayf(R"f((" Total number of particles needed :",I8,/," is that ok? (y/n)"))f", new_.npartset);
    if (answer_letter() == 'y') return true;
    ask_change_code(s);
    // Codes 3 to 5 fall through to another pass, while 6 or more accepts the lattice as it stands.
    if (goes_to_bounds(s.change)) return false;
    if (s.change >= 6) return true;
  }
}

double object_volume(const SetupState& s) {
  const Rbnd& b = rbnd;
  const double rin = diskbd.rdiskin;
  switch (s.igeom) {
    case 1: return s.dx * s.dy * s.dz;
    case 2: return kPi * b.rcyl * b.rcyl * s.dz;
    case 3: return b.rmax * 4 * kPi * b.rmax * b.rmax / 3;
    case 4: case 10: return s.dz * kPi * (b.rcyl * b.rcyl - rin * rin);
    case 5: {
      // A spheroid with semi-axes rcyl, rcyl and zmax, less a central sphere of radius rdiskin; a
      // large enough hole makes the difference negative.
      const double v = kFourPiOver3 * (b.zmax * b.rcyl * b.rcyl - rin * rin * rin);
      if (v <= 0) setup_stop(free_line("Negative volume"));
      return v;
    }
    case 6: return kFourPiOver3 * (b.rmax * b.rmax * b.rmax - ptmass.hacc * ptmass.hacc * ptmass.hacc);
    case 7: return kFourPiOver3 * (b.rmax * b.rmax * b.rmax - rin * rin * rin);
    case 9: {
      // A ring centred on radius 1: radvar 0.2 and HoverR 0.05 give 0.1 * pi * (1.44 - 0.64) =
      // 0.251.
      const double r1 = 1 + planet2.radvar, r0 = 1 - planet2.radvar;
      return planet2.HoverR * 2 * kPi * (r1 * r1 - r0 * r0);
    }
    default: setup_stop(free_line("ERROR igeom"));
  }
}

}  // namespace nubis
