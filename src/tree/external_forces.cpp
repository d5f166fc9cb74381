// External fields, the rotating frame, the spiral-arm potential and the soft wall.
#include "tree/external_forces.h"

#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/list_input.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/units.h"
#include "mhd/mhd.h"
#include "planets/planet_orbit.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Trunits trunits;
}  // namespace blocks
const bool blocks_registered = register_blocks(blocks::trunits);

namespace {

// The radial pull of a point mass m at separation (dx, dy, dz) (particle minus mass), softened
// only by the 1e-20 in r^2; returns the distance.
double point_mass(double m, double dx, double dy, double dz, double taper, double& fx, double& fy,
                  double& fz) {
  // At zero separation r is 1e-10 rather than 0, so g stays finite, the pull is zero, and callers
  // can divide by the returned distance.
  const double r2 = dx * dx + dy * dy + dz * dz + 1e-20, r = std::sqrt(r2);
  const double g = m * taper / (r2 * r);
  fx -= g * dx;
  fy -= g * dy;
  fz -= g * dz;
  return r;
}

// The planet's pull is tapered inside twice its radius b: by 1 - ((2b - d)/b)^4 (zero at d = b,
// repulsive closer in).
double planet_taper(double d, double b, bool tapered) {
  // The taper joins the untapered pull smoothly at d = 2b, where the fourth power is zero. At d =
  // 1.5b it gives 1 - 0.5^4 = 0.9375, and at d = 0.5b it gives 1 - 1.5^4 = -4.0625, a push.
  if (!tapered || d > 2 * b) return 1.0;
  return 1.0 - std::pow((2 * b - d) / b, 4);
}

void lower(float& poten, double by) { poten = static_cast<float>(static_cast<double>(poten) - by); }

}  // namespace

// Errors are collected in `failure` rather than stopping at once, because each process must still
// reach the collective calls below; one that left early would keep the others waiting.
void read_potpar(const std::string& path) {
  std::string failure;
  std::vector<double> values(16);
  try {
    ListReader& in = open_text_in(19, path);
    std::vector<LTarget> targets(values.begin(), values.end());
    in.read_items(targets);
  } catch (const std::exception& e) {
    failure = free_line("ERROR - external force 8 (galactic potential) needs its sixteen "
                        "parameters in the file", path, ":", e.what());
  }
  close_channel(19);
  // Skipped when reading already failed, and ends at the first non-finite value, so the message
  // names the earliest bad parameter, counted from 1.
  for (std::size_t k = 0; failure.empty() && k < values.size(); ++k)
    if (!std::isfinite(values[k]))
      failure = free_line("ERROR - parameter", static_cast<int>(k + 1), "of", path,
                          "is not a finite number");
  // Every process read the same file: the refusal is printed once, before any process stops.
  int bad = failure.empty() ? 0 : 1, anybad = bad;
  // The maximum of the flags gives every process the same verdict, so either all of them stop or
  // all go on to store the values.
  if (mpi_active()) MPI_Allreduce(&bad, &anybad, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (anybad != 0) {
    if (bad != 0 && mpiall.iproc == 0) put_line(kScreen, failure);
    std::fflush(nullptr);
    if (mpi_active()) MPI_Barrier(MPI_COMM_WORLD);
    quit(1);
  }
  // The shared block is written only after all processes agree, so a refused file leaves it
  // untouched; `loaded` is what lets option 8 run.
  for (int k = 1; k <= 16; ++k) trunits.word(k) = values[static_cast<std::size_t>(k - 1)];
  trunits.loaded = true;
}

ExternalField external_field(double t) {
  ExternalField f;
  f.iexf = typef.iexf;
  f.ibound = typef.ibound;
  f.irotpot = typef.irotpot;
  f.ifcor = typef.ifcor;
  f.t = t;
  f.xmass = xforce.xmass;
  f.planetmass = xforce.planetmass;
  f.hzero = xforce.hzero;
  // An acceleration takes two factors of utime and a speed one. With udist = 1e10 and utime = 1e3,
  // gz = 1e4 * 1e6 / 1e10 = 1.
  f.gz = 1e4 * units.utime * units.utime / units.udist;
  f.clight = 2.997924e10 * units.utime / units.udist;
  f.prdrag = prdrag.lprdrag;
  f.betapr = prdrag.betapr;
  f.rdiskin = diskbd.rdiskin;
  f.migrate = pxpy.imigrate == 1 && t < pxpy.migdist;
  f.pmrate = pxpy.pmrate;
  f.bplanet = planet2.rplanet * planet2.radfacpm(1);
  // planetpotential works on the shared pxpy block, so this function must not run on several
  // threads at once in this case. Only px and py are copied, as option 5 takes the planet to lie
  // at z = 0.
  if (f.iexf == 5 && f.irotpot == 1) {
    // All particles of one evaluation see the planet at the same time t: placed once here.
    planetpotential(pxpy.px, pxpy.py, pxpy.pz, pxpy.imigrate, pxpy.migdist, pxpy.pmrate,
                    pxpy.rorbit_orig, t);
    f.px = pxpy.px;
    f.py = pxpy.py;
  } else if (f.iexf == 7) {
    // Option 7 in external_acceleration writes the separation as x - 1 itself, so a change of
    // position has to be made there too.
    f.px = 1;
    f.py = 0;
  }
  f.f0 = 10 * (2.0 / 3.0) * cgas.gamma * polyk2.RK2 * std::pow(polyk2.rhozero, cgas.gamma - 1);
  f.omega = rotat.omega;
  double rate = 0;
  scaling(t, f.a, f.adot, rate);
  // This is a copy, so read_potpar has to finish before the field is gathered for option 8.
  f.galaxy = trunits;
  return f;
}

// Everything is added to the caller's totals, never assigned. Only options 5, 6 and 7 change
// poten, and a number without a case, such as 2, adds nothing.
void external_acceleration(const ExternalField& f, int iphase, const double* xyzmh,
                           const double* vxyzu, float rho, double& fx, double& fy, double& fz,
                           float& poten, DeferredFailure& failure) {
  const double x = xyzmh[0], y = xyzmh[1], z = xyzmh[2], h = xyzmh[4];
  switch (f.iexf) {
    case 1:
      fz -= f.gz;
      break;
    // The centrifugal part 0.64/R^3 is that of a constant specific angular momentum of 0.8. At (1,
    // 0, 0) the sum is -0.9999 + 0.64 = -0.3599, a net inward pull.
    case 3: {
      const double rc2 = x * x + y * y, r = std::sqrt(rc2 + z * z), r3 = r * r * r;
      const double rc4 = rc2 * rc2;
      fx += -0.9999 * x / r3 + 0.64 * x / rc4;
      fy += -0.9999 * y / r3 + 0.64 * y / rc4;
      fz += -0.9999 * z / r3;
      break;
    }
    case 4:
      // The factor 0.36 is the square of an angular rate of 0.6; beyond unit cylindrical radius
      // the term drops to nothing.
      if (x * x + y * y <= 1) {
        fx += 0.36 * x;
        fy += 0.36 * y;
      }
      break;
    case 5: {
      const double r = point_mass(f.xmass, x, y, z, 1.0, fx, fy, fz);
      lower(poten, f.xmass / r);
      const double r2 = r * r;
      // The outward push is weakened by the radial motion vr, and the -v/clight part drags against
      // the velocity. For a grain at rest with betapr = 0.1, the push cancels a tenth of the
      // star's pull.
      if (f.prdrag && iphase == 11) {
        const double vr = (x * vxyzu[0] + y * vxyzu[1] + z * vxyzu[2]) / r;
        const double g = f.betapr * f.xmass / r2;
        fx += g * ((1 - vr / f.clight) * x / r - vxyzu[0] / f.clight);
        fy += g * ((1 - vr / f.clight) * y / r - vxyzu[1] / f.clight);
        fz += g * ((1 - vr / f.clight) * z / r - vxyzu[2] / f.clight);
      }
      if ((f.ibound == 102 || f.ibound == 103) && iphase == kPhaseGas) {
        // The inner disc wall pushes gas outwards within 0.01 of rdiskin - 0.01.
        const double s = r - (f.rdiskin - 0.01);
        // The push is w times the star's gravity: zero at s = 0.01, equal to gravity at s = 0.005
        // (w = 1), 16 times gravity at s = 0, and still growing further in.
        if (s <= 0.01) {
          const double w = std::pow((0.01 - s) / 0.005, 4);
          const double g = w * f.xmass / r2;
          fx += g * x / r;
          fy += g * y / r;
          fz += g * z / r;
        }
      }
      if (f.migrate && is_sink(iphase)) {
        // The push is tangential, along (-y, x). On a nearly circular orbit in the z = 0 plane,
        // half of pmrate times the Keplerian rate changes the radius at speed pmrate, outwards
        // when it is positive and the orbit runs anticlockwise.
        const double omk = std::sqrt(f.xmass / (r2 * r));
        fx -= 0.5 * f.pmrate * omk * y / r;
        fy += 0.5 * f.pmrate * omk * x / r;
      }
      if (f.irotpot == 1) {
        const double dx = x - f.px, dy = y - f.py;
        // Uses the same 1e-20 as point_mass, so taper, pull and potential share one distance. Only
        // gas feels the taper here, whereas option 7 applies it to every particle type.
        const double d = std::sqrt(dx * dx + dy * dy + z * z + 1e-20);
        point_mass(f.planetmass, dx, dy, z, planet_taper(d, f.bplanet, iphase == kPhaseGas), fx, fy,
                   fz);
        lower(poten, f.planetmass / d);
      }
      break;
    }
    case 6: {
      // A point mass at (0, 0, 40): every component of the pull points at it.
      const double dz = z - 40;
      const double d = point_mass(f.xmass, x, y, dz, 1.0, fx, fy, fz);
      lower(poten, f.xmass / d);
      break;
    }
    case 7: {
      const double r = point_mass(f.xmass, x, y, z, 1.0, fx, fy, fz);
      lower(poten, f.xmass / r);
      const double dx = x - 1;
      const double d = std::sqrt(dx * dx + y * y + z * z + 1e-20);
      point_mass(f.planetmass, dx, y, z, planet_taper(d, f.bplanet, true), fx, fy, fz);
      lower(poten, f.planetmass / d);
      break;
    }
    case 8: {
      const Trunits& g = f.galaxy;
      // The failure is recorded rather than raised because the caller may be inside a parallel
      // region; the particle's totals stay as they were.
      if (!g.loaded) {
        failure.record("ERROR - external force 8: the galactic potential parameters were not read");
        break;
      }
      const double rc = g.word(9), clog = g.word(8), rh = g.word(15), kh = g.word(16);
      const double r = std::sqrt(x * x + y * y + z * z);
      // dd is the argument of the logarithm in the disc potential. Its z derivative is 2z/0.49,
      // which is where the 0.49 in the z force comes from.
      const double dd = x * x + y * y + rc * rc + (z / 0.7) * (z / 0.7);
      // The halo is spherical: its pull is radial, so it acts along z as well.
      const double halo = kh * (rh / r) * (rh / r) * (r - rh * std::atan(r / rh)) / r;
      // `halo` is the pull divided by r, so multiplying by a coordinate gives that component. At r
      // = rh it equals kh (1 - pi/4), about 0.215 kh.
      fx -= 2 * clog * x / dd + x * halo;
      fy -= 2 * clog * y / dd + y * halo;
      fz -= 2 * clog * z / (0.49 * dd) + z * halo;
      // The arm force is a one-sided difference of the potential over a thousandth of the
      // smoothing length, so h must be positive. It costs four potential evaluations per particle.
      const double delta = h / 1000;
      const double phi0 = spiral_potential(g, x, y, z, f.t);
      fx -= (spiral_potential(g, x + delta, y, z, f.t) - phi0) / delta;
      fy -= (spiral_potential(g, x, y + delta, z, f.t) - phi0) / delta;
      fz -= (spiral_potential(g, x, y, z + delta, f.t) - phi0) / delta;
      break;
    }
    case 9: {
      double gx = 0, gy = 0, gz = 0;
      fexternalb(x, y, z, h, rho, gx, gy, gz, failure);
      fx += gx;
      fy += gy;
      fz += gz;
      break;
    }
    case 10: {
      const double rc = std::sqrt(x * x + y * y);
      const double wall = fbound(rc, 1.0, f.hzero, f.f0, failure);
      // fbound returns zero or a negative value, so multiplying by the outward direction pushes
      // inwards. On the axis the direction is undefined and the wall adds nothing.
      const double rc1 = rc > 1e-20 ? 1.0 / rc : 0.0;
      fx += wall * x * rc1;
      fy += wall * y * rc1;
      break;
    }
    default:
      break;
  }
}

void rotating_frame_acceleration(const ExternalField& f, const double* xyzmh, const double* vxyzu,
                                 double& fx, double& fy, double& fz) {
  // With a = 1 and adot = 0 these are the usual Coriolis and centrifugal terms. For w = 0.5 at x =
  // 2 with vy = 1, fx gains 1 + 0.5 = 1.5. Option 2 is the same with (x, y) replaced by (y, z).
  const double w = f.omega, a = f.a, adot = f.adot;
  const double a2 = a * a, a3 = a2 * a;
  const double x = xyzmh[0], y = xyzmh[1], z = xyzmh[2];
  if (f.ifcor == 1) {
    fx += 2 * w * a3 * vxyzu[1] + 2 * w * adot * a2 * y + w * w * a3 * x;
    fy += -2 * w * a3 * vxyzu[0] - 2 * w * adot * a2 * x + w * w * a3 * y;
  } else if (f.ifcor == 2) {
    fy += 2 * w * a3 * vxyzu[2] + 2 * w * adot * a2 * z + w * w * a3 * y;
    fz += -2 * w * a3 * vxyzu[1] - 2 * w * adot * a2 * y + w * w * a3 * z;
  }
}

void externf(int i, int n, double t, const PArrayN<double, 5>& xyzmh,
             const PArrayN<double, 4>& vxyzu, double& fx, double& fy, double& fz,
             const PArray<float>& rho, int iexf, int ibound, int irotpot, DeferredFailure& failure) {
  if (i > n || iexf < 1 || iexf > 10) return;
  // The arguments override the stored options only after the field is gathered, so the planet's
  // placement still follows typef; the two should agree.
  ExternalField f = external_field(t);
  f.iexf = iexf;
  f.ibound = ibound;
  f.irotpot = irotpot;
  external_acceleration(f, phase.iphase(i), xyzmh.at(i), vxyzu.at(i), rho(i), fx, fy, fz,
                        ener1.poten(i), failure);
}

void coriol(int i, int n, double t, const PArrayN<double, 5>& xyzmh,
            const PArrayN<double, 4>& vxyzu, double& fx, double& fy, double& fz) {
  if (i > n) return;
  rotating_frame_acceleration(external_field(t), xyzmh.at(i), vxyzu.at(i), fx, fy, fz);
}

double spiral_potential(const Trunits& g, double x, double y, double z, double t) {
  constexpr double kPi = 3.141592653589, kHalfPi = 1.5707963267945;
  const double r0 = g.word(1), narms = g.word(2), pitch = g.word(3), rs = g.word(4);
  const double rho0 = g.word(5), omegap = g.word(6), hs = g.word(7);
  const double c[3] = {g.word(11), g.word(12), g.word(13)};
  double phi;
  // atan covers only the right half plane, so pi is added for x < 0: (-1, 1) gives 3pi/4. The
  // angle jumps by 2pi across the negative y axis, which the cosines below do not notice for a
  // whole number of arms.
  if (x != 0 && y != 0) {
    phi = std::atan(y / x) + (x < 0 ? kPi : 0.0);
  } else if (x == 0) {
    phi = y > 0 ? kHalfPi : y < 0 ? -kHalfPi : 0.0;
  } else {
    phi = x > 0 ? 0.0 : kPi;
  }
  // gamma is constant along a logarithmic spiral, so the arms are its level lines, turning with
  // time at the pattern speed.
  const double rc = std::sqrt(x * x + y * y);
  const double gamma =
      narms * (phi - std::log(rc / r0) / std::tan(pitch) + omegap * (t + 3.153e15 / units.utime));
  double sum = 0;
  // Each harmonic n has wavenumber kn; beta and dn set its vertical falloff and depth. For kh = 1,
  // beta = 1.4 and dn = 2.3/1.3, about 1.77. The last factor is 1 at z = 0.
  for (int n = 1; n <= 3; ++n) {
    const double kn = n * narms / (rc * std::sin(pitch));
    const double kh = kn * hs;
    const double beta = kh * (1 + 0.4 * kh);
    const double dn = (1 + kh + 0.3 * kh * kh) / (1 + 0.3 * kh);
    sum += c[n - 1] / (kn * dn) * std::cos(n * gamma) * std::pow(1 / std::cosh(kn * z / beta), beta);
  }
  return -12.566370614356 * rho0 * hs * std::exp(-(rc - r0) / rs) * sum;
}

// Uses the shared parameters without looking at `loaded`, so read_potpar must have run first.
void potential(double x, double y, double z, double t, double& phi) {
  phi = spiral_potential(trunits, x, y, z, t);
}

double fbound(double r, double R, double h0, double f0, DeferredFailure& failure) {
  if (h0 <= 0) {
    failure.record("Stop, hzero.LE.0 in fbound", kScreen);
    return 0;
  }
  const double s = std::fabs(r - R), q = s / h0;
  double w;
  // The pieces meet without a jump: both sides give 2/3 at q = 2/3, 0.5 at q = 1 and 0 at q = 2.
  if (q < 2.0 / 3.0) {
    w = 2.0 / 3.0;
  } else if (q < 1) {
    w = 2 * q - 1.5 * q * q;
  } else if (q < 2) {
    w = 0.5 * (2 - q) * (2 - q);
  } else {
    w = 0;
  }
  // The 1e-14 avoids a division by zero on the wall itself. For r = 0.9, R = 1 and h0 = 0.1, w =
  // 0.5 and the result is about -0.5 f0.
  const double result = 0.1 * f0 * w / (-1e-14 - s);
  if (r > R)
    failure.record({"ERROR! particle crossed boundary", free_line("rr = ", r, R, f0, result)}, kScreen);
  return result;
}

}  // namespace nubis
