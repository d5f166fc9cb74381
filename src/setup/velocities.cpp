// Initial velocities of the gas of object 1: random or turbulent (from three velocity cubes)
// with rescaling, region velocities, or a rotation profile; point masses keep their own.
#include <cmath>
#include <exception>
#include <string>

#include "common/collectives.h"
#include "common/options.h"
#include "common/particles.h"
#include "control/random.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"
#include "setup/variations.h"
#include "tree/external_forces.h"

namespace nubis {

namespace {

constexpr int kVelocityChannel = 8;

// First and last gas slot of object 1 on this process.
long first_gas() { return ptmass.nptmass + 1; }
long last_gas() { return bodys.n1; }

struct VelocityStats {
  double ekin = 0, vrms = 0, cs = 0, s2 = 0;
};

// Sums over the local gas and then reduces over all processes, so every process has to call it,
// even one without gas. Point masses are left out of both the sums and the divisor of vrms. The
// sound speed comes from cgas.gamma and new_.newvalue alone, not from the particles: gamma 1 and
// newvalue 1.5 give 1.
VelocityStats velocity_stats(const SetupState& s) {
  double s2 = 0, k2 = 0;
  for (long i = first_gas(); i <= last_gas(); ++i) {
    const double v2 = part.vxyzu(1, i) * part.vxyzu(1, i) + part.vxyzu(2, i) * part.vxyzu(2, i) +
                      part.vxyzu(3, i) * part.vxyzu(3, i);
    s2 += v2;
    k2 += part.xyzmh(4, i) * v2;
  }
  s2 = all_sum(s2);
  k2 = all_sum(k2);
  VelocityStats st;
  st.s2 = s2;
  st.ekin = k2 / 2;
  st.vrms = std::sqrt(s2 / static_cast<double>(s.n1total - s.npointmasses));
  st.cs = std::sqrt(2.0 / 3.0 * cgas.gamma * new_.newvalue);
  return st;
}

void report_rescaled(const VelocityStats& st) {
  sayl("Kinetic energy = ", st.ekin);
  sayl("Root mean square velocity = ", st.vrms, " mach # = ", st.vrms / st.cs);
  sayl("Sound speed = ", st.cs);
}

void scale_gas_velocities(double f) {
  for (long i = first_gas(); i <= last_gas(); ++i)
    for (int k = 1; k <= 3; ++k) part.vxyzu(k, i) *= f;
}

// One component of the velocity cube at a position, by trilinear interpolation between the
// nodes j, j+1 of each axis (node j at (j - h - 0.5) d, d = L/h, h = N/2).
struct CubeAxis {
  int j;
  double w;
};

// Finds the cell that holds x and the weight of its upper node. With l = 1 and n = 32, h is 16 and
// x = 0 gives t = 16.5, j = 16 and w = 0.5, so the centre lies midway between nodes 16 and 17.
CubeAxis cube_axis(double x, double l, int n) {
  const int h = n / 2;
  const double d = l / h;
  const double t = x / l * h + h + 0.5;
  // Converting a NaN or a value beyond the range of int is undefined, so such positions pick an
  // end of the cube first.
  int j = std::isfinite(t) && std::fabs(t) < 1e9 ? static_cast<int>(t) : (t > 0 ? n : 1);
  // Node j + 1 must exist, hence the limit n - 1. Beyond the outermost nodes w leaves 0 .. 1 and
  // the result is extrapolated: x = l = 1 with n = 32 gives j = 31 and w = 1.5.
  j = std::min(std::max(j, 1), n - 1);
  return {j, (x - (j - h - 0.5) * d) / d};
}

double trilinear(const PArray<float>& cube, const CubeAxis& ax, const CubeAxis& ay,
                 const CubeAxis& az) {
  auto node = [&](int di, int dj, int dk) {
    return static_cast<double>(cube(Setloc::at(ax.j + di, ay.j + dj, az.j + dk)));
  };
  auto lerp = [](double a, double b, double w) { return a + w * (b - a); };
  // Collapses x first to four edge values, then y to two, then z to one.
  const double c00 = lerp(node(0, 0, 0), node(1, 0, 0), ax.w);
  const double c10 = lerp(node(0, 1, 0), node(1, 1, 0), ax.w);
  const double c01 = lerp(node(0, 0, 1), node(1, 0, 1), ax.w);
  const double c11 = lerp(node(0, 1, 1), node(1, 1, 1), ax.w);
  return lerp(lerp(c00, c10, ay.w), lerp(c01, c11, ay.w), az.w);
}

// One binary record of n^3 single-precision values, first index fastest, into the first corner
// of a 128^3 cube.
void read_cube(const std::string& name, int n, PArray<float>& cube) {
  try {
    RecordReader& in = open_records_in(kVelocityChannel, name);
    const std::uint64_t len = in.next();
    const std::uint64_t need = static_cast<std::uint64_t>(n) * n * n * sizeof(float);
    if (len < need)
      throw std::runtime_error("its first record holds " + std::to_string(len / sizeof(float)) +
                               " values, " + std::to_string(need / sizeof(float)) + " needed");
    // Rows of n values are contiguous in the file but not in a larger cube, so each row is read on
    // its own.
    for (int k = 1; k <= n; ++k)
      for (int j = 1; j <= n; ++j) in.get_array(&cube(Setloc::at(1, j, k)), static_cast<std::size_t>(n));
    close_channel(kVelocityChannel);
  } catch (const std::exception& e) {
    close_channel(kVelocityChannel);
    setup_stop(" ERROR - velocity file " + name + ": " + e.what());
  }
}

void cube_velocities(const SetupState& s) {
  sayl("Enter names of velocity files (x,y,z)");
  std::string names[3];
  for (std::string& nm : names) nm = FText<60>(answer_text(60)).trim();
  sayl("Enter size of velocity files (e.g.N=32^3)");
  int n = 0;
  answer_values(n);
  // Checked before any file is opened, because a larger cube would overrun the arrays velx, vely
  // and velz.
  if (n > kSetlocGrid) {
    setup_stop(fmt(R"f((" Dimensions of velocity arrays too small, had",I6," needed ",I6))f",
                   kSetlocGrid, n));
  }
  if (n < 2) setup_stop(free_line("ERROR - a velocity cube needs at least 2 nodes per axis, not", n));
  sayl("Enter amplitude");
  double a = 0;
  answer_values(a);
  sayl("Do you want fall off near edge?");
  const bool falloff = yes(answer_letter());
  read_cube(names[0], n, setloc.velx);
  read_cube(names[1], n, setloc.vely);
  read_cube(names[2], n, setloc.velz);

  const double l = s.igeom == 1 ? rbnd.xmax : rbnd.rmax;
  for (long i = first_gas(); i <= last_gas(); ++i) {
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const CubeAxis ax = cube_axis(x, l, n), ay = cube_axis(y, l, n), az = cube_axis(z, l, n);
    double f = a;
    if (falloff) {
      // Velocities fade to zero between 0.8 and 0.9 of the cube's half-width.
      const double rr = std::sqrt(x * x + y * y + z * z) / l;
      // At rr = 0.85 the factor is (0.9 - 0.85) * 10 = 0.5, and it meets 1 and 0 at the two
      // limits.
      f *= rr > 0.9 ? 0.0 : rr < 0.8 ? 1.0 : (0.9 - rr) * 10;
    }
    part.vxyzu(1, i) = f * trilinear(setloc.velx, ax, ay, az);
    part.vxyzu(2, i) = f * trilinear(setloc.vely, ax, ay, az);
    part.vxyzu(3, i) = f * trilinear(setloc.velz, ax, ay, az);
  }
}

// Random or turbulent velocities, the centre-of-mass velocity and the rescaling. Returns the last
// yes/no answer read.
char turbulent_velocities(SetupState& s) {
  sayl("Do you want random vels?");
  if (yes(answer_letter())) {
    sayl("Enter amplitude");
    double a = 0;
    answer_values(a);
    for (long i = first_gas(); i <= last_gas(); ++i) {
      double u1 = 0, u2 = 0, u3 = 0;
      long draws = 0;
      // Triples outside the unit sphere are redrawn, so no speed exceeds the amplitude. The draw
      // limit ends a loop that never gets an accepted triple.
      do {
        if (++draws > kMaxDraws) setup_stop(free_line("ERROR - no random velocity accepted in", kMaxDraws, "draws"));
        u1 = ran1(1);
        u2 = ran1(1);
        u3 = ran1(1);
      } while (u1 * u1 + u2 * u2 + u3 * u3 > 1);
      part.vxyzu(1, i) = a * u1;
      part.vxyzu(2, i) = a * u2;
      part.vxyzu(3, i) = a * u3;
    }
  } else {
    cube_velocities(s);
  }

  double p[3] = {0, 0, 0};
  // Starts at slot 1, not at first_gas, so point masses contribute to the momentum and are shifted
  // with the gas below.
  for (long i = 1; i <= bodys.n1; ++i)
    for (int k = 0; k < 3; ++k) p[k] += part.xyzmh(4, i) * part.vxyzu(k + 1, i);
  for (double& pk : p) pk = all_sum(pk) / s.m1total;
  sayl("Vel of centre of mass is: ", p[0], p[1], p[2]);
  sayf(R"f((" Do you want to set the centre of mass",/," velocity to zero ? (y/n) "))f");
  if (yes(answer_letter()))
    for (long i = 1; i <= bodys.n1; ++i)
      for (int k = 0; k < 3; ++k) part.vxyzu(k + 1, i) -= p[k];

  const VelocityStats st = velocity_stats(s);
  sayl("Root mean square velocity = ", st.vrms, st.s2);
  sayl("Sound speed = ", st.cs);
  sayl("Kinetic energy = ", st.ekin);
  sayl("Is this okay?");
  const char ok = answer_letter();
  if (yes(ok)) return ok;
  sayl("Do you want to enter RMS velocity, mach number or", " multiplicative factor or ekin (r/m/f/e)?");
  const char r = answer_letter();
  double v = 0;
  if (r == 'r' || r == 'R') {
    sayl("Enter new RMS velocity");
    answer_values(v);
    scale_gas_velocities(v / st.vrms);
  } else if (r == 'm' || r == 'M') {
    sayl("Enter new RMS mach number");
    answer_values(v);
    scale_gas_velocities(v * st.cs / st.vrms);
  } else if (r == 'f' || r == 'F') {
    sayl("Enter multiplicative factor");
    answer_values(v);
    scale_gas_velocities(v);
  } else if (r == 'e' || r == 'E') {
    sayl("Enter new kinetic energy in code units");
    answer_values(v);
    // Energy goes with the square of the speed: from 4 down to 1 the factor is sqrt(0.25) = 0.5.
    scale_gas_velocities(std::sqrt(v / st.ekin));
  } else {
    setup_stop(fmt(R"f((" Invalid input ",A1))f", std::string_view(&r, 1)));
  }
  report_rescaled(velocity_stats(s));
  return r;
}

// Angular velocity of the differential laws at squared distance r2 from the axis; another profile
// letter keeps the previous value.
double differential_omega(char profile, double w, double r2, double previous) {
  // At r2 = 4 the law r gives w / 2 and the law s gives w / 4; both equal w at r2 = 1, while e
  // equals w on the axis. At r2 = 0 the laws r and s divide by zero, so callers must discard the
  // result there.
  switch (profile) {
    case 'e': return w / std::exp(0.6667 * r2);
    case 'r': return w / std::sqrt(r2);
    case 's': return w / r2;
    default: return previous;
  }
}

// One Galactic velocity-dispersion component (km/s): a Gaussian of dispersion 5 km/s truncated
// at +-20 km/s, by rejection.
double dispersion_draw() {
  // The value a is uniform over +-20 and is kept with probability exp(-a^2 / 50), which is 0.61 at
  // 5 and 0.14 at 10. Each attempt takes two random numbers, so the count used per call varies.
  for (long draws = 1; draws <= kMaxDraws; ++draws) {
    const double a = 40 * (ran1(1) - 0.5);
    if (ran1(1) <= std::exp(-0.5 * (a / 5) * (a / 5))) return a;
  }
  setup_stop(free_line("ERROR - no velocity dispersion accepted in", kMaxDraws, "draws"));
}

// Reads the answers the chosen letter needs, in a fixed order, and then overwrites the velocity of
// each gas particle. A letter without a case below leaves v at zero, which is how n clears the
// gas.
void rotation(SetupState& s, char letter) {
  char profile = ' ';
  if (letter == 's' || letter == 'd' || letter == 'p') {
    if (s.igeom == 6) {
      if (binary.specang == 0)
        setup_stop(" ERROR - the constant-angular-momentum cloud rotates about its point masses: "
                   "it needs at least one point mass of non-zero mass");
      // The product of fractang and specang gives back setbinomega, which the loop uses as the
      // specific angular momentum j.
      binary.fractang = setbin.setbinomega / binary.specang;
      profile = 's';
    } else {
      say(" Enter angular velocity in rad/sec at radius=1");
      double omega = 0;
      answer_values(omega);
      setbin.setbinomega = omega * units.utime;
      if (letter == 'p' || letter == 'd') {
        sayf(R"f(("     What rotation profile (omega)?",/,"        omega ~ exponential (e) ?",/,"        omega ~    1 over r (r) ?",/,"        omega ~  1 over r^2 (s) ?"))f");
        profile = answer_letter();
      }
    }
  }
  char frame = 'n';
  const int iexf = typef.iexf;
  if (iexf == 5 || iexf == 6 || iexf == 7 || letter == 'k') {
    say(" Enter mass for external forces");
    answer_values(xforce.xmass);
    planet2.centralmass = xforce.xmass;
    // Scales the fourth component on point masses as well as gas; the loop at the end writes
    // components 1 to 3 only, so this factor stays.
    for (long i = 1; i <= part.npart; ++i) part.vxyzu(4, i) *= xforce.xmass;
    if (iexf == 7) {
      say(" Is the calculation in rotating reference frame?");
      frame = answer_letter();
      say(" Enter planet mass for external forces");
      answer_values(xforce.planetmass);
      rbnd.hmass = xforce.planetmass;
    } else {
      xforce.planetmass = 0;
    }
  } else {
    xforce.xmass = xforce.planetmass = 0;
  }
  double gradient = 0, offset = 0;
  if (letter == 's') {
    say(" Enter fractional rotation gradient along z per unit distance");
    answer_values(gradient);
    say(" Enter offset for rotation gradient along z");
    answer_values(offset);
  }

  // A particle on the rotation axis does not rotate.
  const double w = setbin.setbinomega;
  // Kept outside the loop so that an unknown profile letter or boundary type leaves them at 0 and
  // the gas at rest.
  double omega = 0, wam = 0;
  for (long i = first_gas(); i <= last_gas(); ++i) {
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const double r2 = x * x + y * y;
    double v[3] = {0, 0, 0};
    switch (letter) {
      case 'k': {
        if (r2 == 0) break;
        const double r = std::sqrt(r2), vk = std::sqrt(xforce.xmass / r);
        // In the rotating frame a rotation of unit angular velocity is taken off: with xmass = 1
        // the gas at r = 1 is then at rest.
        const double wf = yes(frame) ? 1.0 : 0.0;
        v[0] = -vk * y / r + wf * y;
        v[1] = vk * x / r - wf * x;
        trunits.word(3) = vk;
        break;
      }
      case 's': {
        // With gradient 0.1 and offset 1 the gas at z = 2 turns at 1.2 w. At a gradient of 0 or
        // below, the offset is ignored too and all gas turns at w.
        const double f = gradient > 1e-20 ? (z * gradient + offset) * w : w;
        v[0] = -y * f;
        v[1] = x * f;
        break;
      }
      case 'd':
        if (s.igeom == 6) {
          if (typef.ibound == 90)
            wam = binary.fractang;
          else if (typef.ibound == 91)
            wam = binary.fractang * r2 / (r2 + z * z);
          else
            sayl("ERROR - ibound");
          if (r2 == 0) break;
          // The tangential speed is j / r, so radius times speed is j at every radius. For
          // boundary type 91, j falls with height: at z^2 = r2 it is half the value in the plane z
          // = 0.
          const double j = wam * binary.specang;
          v[0] = -y * j / r2;
          v[1] = x * j / r2;
        } else {
          omega = differential_omega(profile, w, r2, omega);
          if (r2 == 0) break;
          v[0] = -y * omega;
          v[1] = x * omega;
        }
        break;
      case 'p': {
        const double rp2 = y * y + z * z;
        omega = differential_omega(profile, w, rp2, omega);
        if (rp2 == 0) break;
        v[1] = z * omega;
        v[2] = -y * omega;
        break;
      }
      case 'v': {
        const double vc = -std::sqrt(2 * trunits.word(8));
        setbin.setbinomega = vc;
        const double core = trunits.word(9);
        if (r2 + core * core > 0) {
          // The factor f rises from 0 on the axis towards 1 far outside the core and is 0.71 at a
          // radius equal to core. As vc is negative, the gas turns clockwise seen from positive z.
          const double f = std::sqrt(r2 / (r2 + core * core)), phi = std::atan2(y, x);
          v[0] = -std::sin(phi) * f * vc;
          v[1] = std::cos(phi) * f * vc;
        }
        // Converts km/s to code velocity. The draws are added to all three components, on the axis
        // too.
        const double kms = 1e5 * units.utime / units.udist;
        for (double& vk : v) vk += dispersion_draw() * kms;
        break;
      }
      default:
        break;
    }
    for (int k = 0; k < 3; ++k) part.vxyzu(k + 1, i) = v[k];
  }
}

}  // namespace

void velocity_field(SetupState& s) {
  sayf(R"f((" Do you want          rotation : (r)",/,"    or  a gaussian random P(k) : (p)",/,"    or         P(k) + rotation : (s)",/,"    or a velocity distribution : (v)",/,"    or           no velocities : (n)"))f");
  char v = answer_letter();
  const bool pk_rotation = v == 's';
  // The combined choice runs the turbulent branch first and adds its rotation at the end.
  if (pk_rotation) v = 'p';

  if (v == 'n') {
    // Still goes through rotation, which asks for the external-force mass when needed and zeroes
    // the gas velocities.
    rotation(s, 'n');
    return;
  }
  if (v == 'r') {
    char letter = 'd';
    if (s.igeom != 6) {
      sayf(R"f((" Do you want keplerian rotation :  (k)",/,"        or  solid body rotation :  (s)",/,"       or differential rotation :  (d)",/,"      or rotation perpendicular :  (p)",/,"      or Galactic rotation curve :  (v)",/,"        or no internal rotation :  (n)"))f");
      letter = answer_letter();
    }
    rotation(s, letter);
    return;
  }
  char last = ' ';
  if (v == 'p') {
    last = turbulent_velocities(s);
  } else {
    menu_number(R"f((" Coords for velocity variations: Cartesian    (1)",/,"NOTE: cylindrical and spherical not implemented."))f", 1, 1);
    cartvel();
  }
  if (!pk_rotation) return;
  // P(k) plus rotation: solid-body rotation added when the turbulent velocities were accepted.
  if (yes(last)) {
    say(" Enter angular velocity in rad/sec at radius=1");
    double omega = 0;
    answer_values(omega);
    setbin.setbinomega = omega * units.utime;
    const double w = setbin.setbinomega;
    for (long i = first_gas(); i <= last_gas(); ++i) {
      // Added to the turbulent field, not assigned as in rotation.
      part.vxyzu(1, i) += -part.xyzmh(2, i) * w;
      part.vxyzu(2, i) += part.xyzmh(1, i) * w;
    }
  }
  report_rescaled(velocity_stats(s));
}

}  // namespace nubis
