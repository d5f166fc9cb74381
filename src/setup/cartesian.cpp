// Variations of box-shaped set-ups: the sine-wave and region densities of the particle
// distribution, the gradient and stepped mass weights, the region pressures and the region
// velocities.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "common/collectives.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/random.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/regions.h"
#include "setup/stdin_input.h"
#include "setup/variations.h"
#include "setup/weights.h"
#include "tree/domain.h"

namespace nubis {

inline namespace blocks {
Regloc regloc;
Nonidealv nonidealv;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::regloc, blocks::nonidealv);
}  // namespace

bool in_region(int r, double x, double y, double z) {
  const Regloc& g = regloc;
  // Both faces of the box count as inside, so a point on a face shared by two regions lies in
  // both.
  return x >= g.xmin(r) && x <= g.xmax(r) && y >= g.ymin(r) && y <= g.ymax(r) && z >= g.zmin(r) &&
         z <= g.zmax(r);
}

int first_region(int nreg, double x, double y, double z) {
  // Where regions overlap the lowest number wins, so the order in which they are entered matters.
  // The result 0 means outside all of them, and callers must test for it before indexing regloc.
  for (int r = 1; r <= nreg; ++r)
    if (in_region(r, x, y, z)) return r;
  return 0;
}

namespace {

// How a region dialogue asks for its value.
struct RegionValue {
  const char* number_format;   // edit of the region number in the bound and value prompts
  const char* value_prompt;    // "   Enter relative ... of region "
  const char* value_suffix;    // after the number ("" or " (0.0 to 1.0)")
  double upper;                // accepted values 0 .. upper
  // A reference, so the dialogue writes straight into the regloc array that the caller names.
  FArray<double, kMaxRegions>& value;
};

int ask_region_count() {
  int nreg = 0;
  do {
    sayf("(' Enter number of different regions (max 10)')");
    answer_values(nreg);
  } while (nreg > kMaxRegions);
  return nreg;
}

void ask_bounds(int i, const char* number_format) {
  Regloc& g = regloc;
  // Paired with the names below by position, so both lists must keep the same order or a prompt
  // would fill the wrong bound.
  FArray<double, kMaxRegions>* bound[6] = {&g.xmin, &g.xmax, &g.ymin, &g.ymax, &g.zmin, &g.zmax};
  const char* name[6] = {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"};
  for (int b = 0; b < 6; ++b) {
    sayf(std::string("('   Enter ") + name[b] + " of region '," + number_format + ")", i);
    answer_values((*bound[b])(i));
  }
}

// True for "y", false for "n"; any other answer repeats the question.
bool region_confirmed(int i) {
  for (;;) {
    sayf("(' Is region ',I2,' correct (y/n)? ')", i);
    const char c = answer_letter();
    if (c == 'y') return true;
    if (c == 'n') return false;
  }
}

// The shared region dialogue: count, bounds, value (asked again outside 0 .. upper), confirmation.
int region_dialogue(const RegionValue& v) {
  const int nreg = ask_region_count();
  for (int i = 1; i <= nreg; ++i) {
    do {
      ask_bounds(i, v.number_format);
      // Builds a Fortran-style edit string. With "I5" and a suffix it reads ('   Enter relative
      // density of region ',I5,' (0.0 to 1.0)'); an empty suffix closes the bracket right after
      // the number.
      const std::string prompt = std::string("('") + v.value_prompt + "'," + v.number_format +
                                 (*v.value_suffix ? std::string(",'") + v.value_suffix + "')" : ")");
      double d = 0;
      do {
        sayf(prompt, i);
        answer_values(d);
      } while (d < 0 || d > v.upper);
      // Stored before the confirmation; answering "n" asks for the bounds and the value again and
      // overwrites them.
      v.value(i) = d;
    } while (!region_confirmed(i));
  }
  return nreg;
}

// Compresses the lattice along one axis into the density 1 - A sin(k (c - lo)), one full wave.
void sine_wave_distribution() {
  sayl("Enter amplitude of sine wave ");
  const double amp = stdin_real();
  sayl("Enter direction of sine wave (x,y,z) ");
  const char dir = stdin_letter();
  int axis = 0;
  double lo = 0, hi = 0;
  if (dir == 'x') axis = 1, lo = rbnd.xmin, hi = rbnd.xmax;
  else if (dir == 'y') axis = 2, lo = rbnd.ymin, hi = rbnd.ymax;
  else if (dir == 'z') axis = 3, lo = rbnd.zmin, hi = rbnd.zmax;
  else setup_stop(" Invalid wave direction");
  const double len = hi - lo;
  const double k = kTwoPi / len;
  // The integral of the density over the whole box. As k len is 2 pi, the cosine is 1 and this
  // equals len apart from rounding, so total mass is unchanged.
  const double target_len = (std::cos(k * len) - 1) * (amp / k) + len;
  for (long i = 1; i <= part.npart; ++i) {
    const double s = part.xyzmh(axis, i) - lo;
    const double t = (s / len) * target_len;
    double x = s;
    for (int it = 1;; ++it) {
      if (it >= 100) setup_stop(" Error: soundwave - too many iterations");
      // g is the mass between lo and x for the wanted density, and Newton's method looks for the x
      // where it equals t, the particle's share in the even lattice. With len = 1, amp = 0.5 and s
      // = 0.25, g is 0.17 and the first step moves x to about 0.41, away from the thin quarter of
      // the wave.
      const double g = x + (amp / k) * (std::cos(k * x) - 1);
      // The divisor is the density with its sign turned, matched by t - g in place of g - t. It
      // stays clear of zero as long as the amplitude is below 1 in size.
      const double xnew = x - (t - g) / (amp * std::sin(k * x) - 1);
      const bool done = std::fabs(xnew - x) <= 1e-5;
      x = xnew;
      if (done) break;
    }
    part.xyzmh(axis, i) = x + lo;
  }
}

// Re-places np gas particles at random in the regions, each candidate accepted with its region's
// relative density; smoothing lengths follow the local spacing.
void region_distribution(int igeom, int np, double psep) {
  const long first = ptmass.nptmass + 1;
  // Tested before npart changes, and added as long so that the sum cannot overflow an int. Entries
  // up to nptmass are not touched by this routine.
  if (static_cast<long>(ptmass.nptmass) + np > idim)
    setup_stop(free_line("ERROR - npart+np.GT.idim", ptmass.nptmass, np, idim));
  part.npart = ptmass.nptmass + std::max(np, 0);
  const double rin2 = diskbd.rdiskin * diskbd.rdiskin;
  const double rmax2 = rbnd.rmax * rbnd.rmax;
  const double rcyl2 = rbnd.rcyl * rbnd.rcyl;
  const Rbnd& b = rbnd;

  const int nreg = region_dialogue({"I5", "   Enter relative density of region ", " (0.0 to 1.0)", 1.0,
                                    regloc.density});
  double sum = 0;
  for (long i = first; i <= part.npart; ++i) {
    // Draws until one candidate passes every test. Candidates lost to the shape, the regions or
    // another process's domain all count towards kMaxDraws, which turns an endless search into a
    // stop.
    for (long draws = 1;; ++draws) {
      if (draws > kMaxDraws)
        setup_stop(free_line("ERROR - cartdis: no random position accepted in", kMaxDraws,
                             "draws; do the regions cover the cloud with a density above 0?"));
      const double x = b.xmin + ran1(1) * (b.xmax - b.xmin);
      const double y = b.ymin + ran1(1) * (b.ymax - b.ymin);
      const double z = b.zmin + ran1(1) * (b.zmax - b.zmin);
      const double rxy2 = x * x + y * y;
      // The box is trimmed by igeom: 2 keeps a cylinder of radius rcyl, 3 a sphere of radius rmax,
      // and 4 the part of the cylinder outside rdiskin.
      if (igeom == 2 && rxy2 > rcyl2) continue;
      if (igeom == 3 && rxy2 + z * z > rmax2) continue;
      if (igeom == 4 && (rxy2 > rcyl2 || rxy2 < rin2)) continue;
      const double u = ran1(1);
      const int r = first_region(nreg, x, y, z);
      // The density serves as the chance of acceptance: in a region of density 0.25 about one
      // candidate in four is kept, which makes particle numbers follow the relative densities.
      if (r == 0 || u > regloc.density(r)) continue;
      // Every process keeps the particles of its own domain.
      const double xyz[3] = {x, y, z};
      if (mpiall.numproc > 1 && classify('d', xyz) != mpiall.iproc) continue;
      part.xyzmh(1, i) = x;
      part.xyzmh(2, i) = y;
      part.xyzmh(3, i) = z;
      // Only the relative spacing for now, 2 for a density of 0.125, because the mean density
      // needed for the scale is known only after all particles are placed.
      part.xyzmh(5, i) = std::cbrt(1 / regloc.density(r));
      sum += regloc.density(r);
      break;
    }
  }
  // The mean over the particles of every process.
  const double count = all_sum(static_cast<double>(std::max(np, 0)));
  // Leaves only after both processes' sums of the count have been taken, and avoids dividing by
  // zero when no process placed a particle.
  if (count == 0) return;
  const double dbar = all_sum(sum) / count;
  sayl(dbar);
  // With this scale a region at the mean density gets exactly psep: for psep = 0.1 and density and
  // mean both 0.5, the two cube roots cancel.
  const double scale = psep * std::cbrt(dbar);
  for (long i = first; i <= part.npart; ++i) part.xyzmh(5, i) *= scale;
}

}  // namespace

void cartdis(int igeom, int idistrib, int np, double psep) {
  if (idistrib == 1 || idistrib == 2) sine_wave_distribution();
  else region_distribution(igeom, np, psep);
  // cartmas multiplies into sortkey instead of setting it, so the weights need this neutral start.
  for (long i = ptmass.nptmass + 1; i <= part.npart; ++i) sort.sortkey(i) = 1.0;
}

void cartmas() {
  const long first = ptmass.nptmass + 1;
  say(" Do you want a density gradient, or stepped density(g/s)?");
  const char c = answer_letter();
  double sum = 0;
  // Any answer other than "g" leads to the stepped densities.
  if (c == 'g') {
    say(" Enter fractional gradient over 1 unit length");
    double gx = 0, gy = 0, gz = 0;
    say("   In x-direction:");
    answer_values(gx);
    say("   In y-direction:");
    answer_values(gy);
    answer_values(gz);
    for (long i = first; i <= part.npart; ++i) {
      double& w = sort.sortkey(i);
      // The weight is a product of one linear factor per axis, each equal to 1 at the origin: gx =
      // 0.1 at x = 2 gives 1.2. A factor turns negative where the gradient times the coordinate
      // falls below -1.
      w *= (1 + gx * part.xyzmh(1, i)) * (1 + gy * part.xyzmh(2, i)) * (1 + gz * part.xyzmh(3, i));
      sum += w;
    }
  } else {
    const int nreg = region_dialogue({"I5", "   Enter relative density of region ", "", HUGE_VAL,
                                      regloc.density});
    for (long i = first; i <= part.npart; ++i) {
      const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
      const int r = first_region(nreg, x, y, z);
      if (r == 0) {
        sayl(x, y, z);
        continue;
      }
      sort.sortkey(i) *= regloc.density(r);
      sum += sort.sortkey(i);
    }
  }
  normalise_weights(first, sum);
}

void cartpres() {
  const int nreg = region_dialogue({"I2", "   Enter relative pressure of region ", " (0.0 to 1.0)", 1.0,
                                    regloc.pressure});
  double sum = 0;
  for (long i = 1; i <= part.npart; ++i) {
    const int r = first_region(nreg, part.xyzmh(1, i), part.xyzmh(2, i), part.xyzmh(3, i));
    if (r == 0) continue;
    // Assigned, not multiplied as in cartmas, so earlier weights are lost inside the regions; a
    // particle outside keeps its old sortkey and adds nothing to the sum.
    sort.sortkey(i) = regloc.pressure(r);
    sum += regloc.pressure(r);
  }
  normalise_weights(1, sum);
}

namespace {

// A sine-wave velocity region: amplitudes (units of the mean sound speed) and wave numbers (units
// of 2 pi over the region's width).
struct Wave {
  bool wave = false;
  double ax = 0, ay = 0, az = 0, wx = 0, wy = 0, wz = 0;
};

void ask_velocity_region(int i, int nreg, Wave& w) {
  Regloc& g = regloc;
  char global = 'n';
  // Only a single region may take over the whole box; with several, global stays "n" and the
  // bounds are asked for.
  if (nreg == 1) {
    say("   Is region global (y/n)?");
    global = answer_item_letter();
  }
  if (global == 'y') {
    g.xmin(i) = rbnd.xmin, g.xmax(i) = rbnd.xmax;
    g.ymin(i) = rbnd.ymin, g.ymax(i) = rbnd.ymax;
    g.zmin(i) = rbnd.zmin, g.zmax(i) = rbnd.zmax;
  } else {
    FArray<double, kMaxRegions>* bound[6] = {&g.xmin, &g.xmax, &g.ymin, &g.ymax, &g.zmin, &g.zmax};
    const char* name[6] = {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"};
    for (int b = 0; b < 6; ++b) {
      sayl(std::string("   Enter ") + name[b] + " of region ", i);
      answer_values((*bound[b])(i));
    }
  }
  char type = ' ';
  do {
    sayl("   Constant velocity in region", i, "(c)");
    sayl("   Sin-wave velocity in region", i, "(w)");
    type = answer_item_letter();
  } while (type != 'c' && type != 'w');
  // Set on every pass, so a region first entered as a wave and then corrected to constant is
  // treated as constant; its old amplitudes remain but are not read.
  w.wave = type == 'w';
  const char* axis[3] = {"x", "y", "z"};
  if (!w.wave) {
    double* v[3] = {&g.vx(i), &g.vy(i), &g.vz(i)};
    for (int a = 0; a < 3; ++a) {
      sayl(std::string("   Enter ") + axis[a] + " velocity of region ", i, " in units of av. sound speed");
      answer_values(*v[a]);
    }
  } else {
    double* amp[3] = {&w.ax, &w.ay, &w.az};
    for (int a = 0; a < 3; ++a) {
      sayl(std::string("   Enter ") + axis[a] + "-velocity amplitude of region ", i,
           " in units of av. sound speed");
      answer_values(*amp[a]);
    }
    double* num[3] = {&w.wx, &w.wy, &w.wz};
    for (int a = 0; a < 3; ++a) {
      sayl(std::string("   Enter ") + axis[a] + " wavenumber of region ", i, " in units 2pi/L");
      answer_values(*num[a]);
    }
  }
}

// The confirmation of a velocity region: true for "y", false for "n", asked again otherwise.
bool region_confirmed_free(int i) {
  for (;;) {
    sayl(" Is region ", i, " correct (y/n)? ");
    const char c = answer_letter();
    if (c == 'y') return true;
    if (c == 'n') return false;
  }
}

// Mean sound speed of the particles of every process, from the thermal state of the set-up.
double mean_sound_speed() {
  const char e = cgas.encal[0];
  const double gamma = cgas.gamma;
  // The polytropic case needs no particle data, so it returns before the sums over processes.
  if (e == 'p') return std::sqrt(gamma * (2.0 / 3.0) * std::pow(polyk2.rhozero, gamma - 1) * polyk2.RK2);
  if (e != 'i' && e != 'a' && e != 'c') setup_stop(" NOT IMPLEMENTED");
  double sum = 0;
  for (long i = 1; i <= part.npart; ++i) {
    const double u = part.vxyzu(4, i);
    // Case "i" takes the isothermal speed, the others the adiabatic one: with gamma = 5/3 the
    // factor is 10/9, so u = 0.9 gives a speed of 1.
    sum += e == 'i' ? std::sqrt((2.0 / 3.0) * u) : std::sqrt(gamma * (gamma - 1) * u);
  }
  const double total = all_sum(sum);
  const double count = all_sum(static_cast<double>(part.npart));
  return count > 0 ? total / count : 0.0;
}

}  // namespace

void cartvel() {
  constexpr double kUnset = 1.0e10;  // vx of a particle no region has reached yet
  int nreg = 0;
  do {
    sayf("(' Enter number of different regions (max 10)')");
    answer_values(nreg);
  } while (nreg > kMaxRegions);
  // One extra element, because regions are numbered from 1.
  Wave wave[kMaxRegions + 1];
  for (int i = 1; i <= nreg; ++i) {
    do {
      ask_velocity_region(i, nreg, wave[i]);
    } while (!region_confirmed_free(i));
  }

  // Needed before the particle loop, since the entered velocities and amplitudes are multiples of
  // this speed.
  const double cs = mean_sound_speed();
  sayl("Average sound speed is ", cs);
  nonidealv.vsoundavg = cs;

  const Regloc& g = regloc;
  for (long i = 1; i <= part.npart; ++i) {
    double& vx = part.vxyzu(1, i);
    double& vy = part.vxyzu(2, i);
    double& vz = part.vxyzu(3, i);
    vx = kUnset;
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    for (int r = 1; r <= nreg; ++r) {
      if (!in_region(r, x, y, z)) continue;
      double v[3];
      if (!wave[r].wave) {
        v[0] = cs * g.vx(r), v[1] = cs * g.vy(r), v[2] = cs * g.vz(r);
      } else {
        const Wave& w = wave[r];
        // A wave number of 1 fits one full wave across the region: a width of 2 gives kx = pi. The
        // phase is measured from the coordinate origin, not from the region's edge, and the region
        // must have a width above zero on each axis.
        const double kx = kTwoPi / std::fabs(g.xmax(r) - g.xmin(r)) * w.wx;
        const double ky = kTwoPi / std::fabs(g.ymax(r) - g.ymin(r)) * w.wy;
        const double kz = kTwoPi / std::fabs(g.zmax(r) - g.zmin(r)) * w.wz;
        const double s = std::sin(kx * x + ky * y + kz * z);
        v[0] = cs * s * w.ax, v[1] = cs * s * w.ay, v[2] = cs * s * w.az;
        if (vx != kUnset) say("This is called.  Find out what this is");
      }
      if (vx == kUnset) {
        vx = v[0], vy = v[1], vz = v[2];
      } else {
        // Unlike first_region, every region holding the particle counts, and each later one is
        // averaged with the result so far. Velocities 1, 2 and 4 give 1.5 and then 2.75, not their
        // mean, so later regions weigh more.
        vx = (vx + v[0]) * 0.5, vy = (vy + v[1]) * 0.5, vz = (vz + v[2]) * 0.5;
      }
    }
    // A particle outside every region stays at rest.
    if (vx == kUnset) vx = vy = vz = 0;
  }
}

}  // namespace nubis
