// Variations of spherical set-ups: radial stretching and azimuthal perturbation of the lattice,
// random placement against a radial profile or a gridded field, and radial, azimuthal and
// vertical mass weights.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/collectives.h"
#include "common/ftext.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "control/random.h"
#include "setup/dialogue.h"
#include "setup/placer.h"
#include "setup/setup_blocks.h"
#include "setup/spherical.h"
#include "setup/variations.h"
#include "setup/weights.h"
#include "tree/domain.h"

namespace nubis {

namespace {

constexpr int kGridChannel = 8;

// Both placement paths print this menu but act on different letters: the lattice path moves
// particles for 1 and c, the random path has profiles for 1, 2, e and v.
constexpr const char* kProfileMenu =
    R"f((" enter profile along r ",/,"                  r^-1 : 1",/,"                  r^-2 : 2",/,"           exponential : e",/,"             velocity  : v",/," cos(mtheta) perturbn. : c"))f";

// Cell index and offset of one axis: node i (1-based) lies at (i - H)/H rmax. Indices outside
// 1 .. N-1 are clamped to the end cell (offset 0 or 1), and `clamped` is set.
struct GridAxis {
  int i;
  double t;
};
// With n = 32 and rmax = 1, x = 0.53125 gives c = 24.5, hence cell 24 with offset 0.5. Node 1 lies
// at -15/16 rmax, so positions below that are clamped.
GridAxis grid_axis(int n, double x, bool& clamped) {
  const int h = n / 2;
  const double rmax = rbnd.rmax;
  const double c = x / rmax * h + h;
  // Written as a negation so that a NaN is clamped too instead of reaching the integer cast.
  if (!(c >= 1)) {
    clamped = true;
    return {1, 0.0};
  }
  if (!(c < n)) {
    clamped = true;
    return {n - 1, 1.0};
  }
  const int i = static_cast<int>(c);
  return {i, (x - static_cast<double>(i - h) / h * rmax) * h / rmax};
}

// Trilinear interpolation over the eight nodes of a cell: along x, then y, then z. `clamped` is
// set but not cleared here, so a caller can collect it over many calls.
double blend(int n, double x, double y, double z, const PArray<float>& grid, bool& clamped) {
  const GridAxis ax = grid_axis(n, x, clamped), ay = grid_axis(n, y, clamped), az = grid_axis(n, z, clamped);
  auto v = [&](int di, int dj, int dk) {
    return static_cast<double>(grid(Setloc::at(ax.i + di, ay.i + dj, az.i + dk)));
  };
  auto lerp = [](double a, double b, double t) { return a + t * (b - a); };
  const double y0 = lerp(lerp(v(0, 0, 0), v(1, 0, 0), ax.t), lerp(v(0, 1, 0), v(1, 1, 0), ax.t), ay.t);
  const double y1 = lerp(lerp(v(0, 0, 1), v(1, 0, 1), ax.t), lerp(v(0, 1, 1), v(1, 1, 1), ax.t), ay.t);
  return lerp(y0, y1, az.t);
}

// Reads one record of n^3 single-precision values, first index fastest, into the first corner of
// the first `setloc` grid.
void read_grid(const std::string& name, int n) {
  try {
    RecordReader& in = open_records_in(kGridChannel, name);
    // The cast comes first so that the product is formed in 64 bits. A longer record is accepted
    // and its remainder ignored.
    const std::uint64_t need = static_cast<std::uint64_t>(n) * n * n * sizeof(float);
    const std::uint64_t len = in.next();
    if (len < need)
      throw std::runtime_error("its first record holds " + std::to_string(len / sizeof(float)) +
                               " values, " + std::to_string(need / sizeof(float)) + " needed");
    // The record is packed, whereas rows of the cube lie kSetlocGrid elements apart, so each row
    // is read separately. With n = 32, values 33 to 64 go to elements 129 to 160.
    for (int k = 1; k <= n; ++k)
      for (int j = 1; j <= n; ++j)
        in.get_array(&setloc.velx(Setloc::at(1, j, k)), static_cast<std::size_t>(n));
    close_channel(kGridChannel);
  } catch (const std::exception& e) {
    close_channel(kGridChannel);
    setup_stop(" ERROR - gridded field file " + name + ": " + e.what());
  }
}

// Places a uniform lattice, then creates the density variation by moving particles. A letter that
// no branch below handles leaves the lattice as placed.
void lattice_variation(int igeom, int idistrib, int np, double psep, double fx, double fy, double fz,
                       double rowshift, double layershift, int nx, int ny, int& nz) {
  unifdis(igeom, idistrib, np, psep, fx, fy, fz, rowshift, layershift, nx, ny, nz, 0);
  sayf(kProfileMenu);
  const char c = answer_letter();
  const double rmax = rbnd.rmax;
  if (c == '1') {
    for (long i = 1; i <= part.npart; ++i) {
      const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
      const double r2 = x * x + y * y + z * z;
      // A particle at the origin has no direction to move in, and the factor would be 0/0.
      if (r2 == 0) continue;
      // The new radius is rmax (r/rmax)^1.5, so a uniform sphere ends with its mass inside r
      // growing as r^2, a density falling as 1/r. A particle at rmax/4 moves to rmax/8, which then
      // encloses 1/64 of the mass; rmax itself stays put.
      const double rnew = rmax * std::pow(r2 / (rmax * rmax), 0.75);
      const double f = rnew / std::sqrt(r2);
      part.xyzmh(1, i) = x * f;
      part.xyzmh(2, i) = y * f;
      part.xyzmh(3, i) = z * f;
    }
  } else if (c == 'c') {
    sayl("Warning: perturbation correct only for linear");
    sayf("(' Enter m, and density contrast ')");
    int m = 0;
    double a = 0;
    answer_values(m, a);
    if (m < 1) {
      setup_stop(" ERROR: m must be > 0");
    }
    sayl("Setting perturbation m = ", m, " ampl = ", a);
    for (long i = ptmass.nptmass + 1; i <= part.npart; ++i) {
      const double x = part.xyzmh(1, i), y = part.xyzmh(2, i);
      const double rxy = std::sqrt(x * x + y * y);
      double phi = std::atan2(y, x);
      // The shift compresses angles by 1 - a cos(m phi), so the density becomes 1/(1 - a cos(m
      // phi)), close to 1 + a cos(m phi) for small a: a = 0.1 gives a peak of 1.11 rather than
      // 1.10. Dividing by m keeps the contrast independent of m.
      phi -= a * std::sin(m * phi) / m;
      part.xyzmh(1, i) = rxy * std::cos(phi);
      part.xyzmh(2, i) = rxy * std::sin(phi);
    }
  } else if (c == '2' || c == 'e' || c == 'v') {
    setup_stop("NOT IMPLEMENTED");
  }
}

// Rejection sampling: uniform candidates from the box pass the gridded field, the geometry, the
// radial weight and the domain test in turn. The mean weight of the accepted ones then sets one
// common smoothing length.
void random_variation(int igeom, int np, double psep) {
  const long first = ptmass.nptmass + 1;
  // Checked in long arithmetic before npart changes, so the loops below cannot run past the
  // particle arrays.
  if (static_cast<long>(ptmass.nptmass) + np > idim)
    setup_stop(free_line("ERROR - npart+np.GT.idim", ptmass.nptmass, np, idim));
  part.npart = ptmass.nptmass + std::max(np, 0);
  const Rbnd& b = rbnd;
  const double rin2 = diskbd.rdiskin * diskbd.rdiskin;
  const double rcyl2 = b.rcyl * b.rcyl;
  const double rmax2 = b.rmax * b.rmax;

  sayf(kProfileMenu);
  const char c = answer_letter();
  const int cls = c == '1' ? 1 : c == '2' ? 2 : 0;
  const double power = cls / 2.0;

  int n = 0;
  double velmax = 0;
  if (c == 'v') {
    sayf("('Enter name of file')");
    const std::string name = FText<256>(answer_text(256)).trim();
    sayl("Enter size of velocity files (e.g.N=32^3)");
    answer_values(n);
    if (n > kSetlocGrid || n < 2)
      setup_stop(free_line("ERROR - a gridded field has 2 to", kSetlocGrid, "nodes per axis, not", n));
    read_grid(name, n);
    for (int k = 1; k <= n; ++k)
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) velmax = std::max(velmax, static_cast<double>(setloc.velx(Setloc::at(i, j, k))));
    sayl("velmax ", velmax);
    // The acceptance test divides by velmax, which therefore has to be positive.
    if (!(velmax > 0)) setup_stop(" ERROR - the gridded field has no positive value to place particles by");
  }

  bool clamped = false;
  double sum = 0;
  for (long i = first; i <= part.npart; ++i) {
    if (i % 1000 == 0) sayl(i);
    // Candidates count whichever test turns them down, so a region that can hardly be hit ends in
    // a stop instead of an endless loop.
    for (long draws = 1;; ++draws) {
      if (draws > kMaxDraws)
        setup_stop(free_line("ERROR - sphdis: no random position accepted in", kMaxDraws, "draws"));
      const double x = b.xmin + ran1(1) * (b.xmax - b.xmin);
      const double y = b.ymin + ran1(1) * (b.ymax - b.ymin);
      const double z = b.zmin + ran1(1) * (b.zmax - b.zmin);
      if (c == 'v') {
        const double u = ran1(1);
        // Accepts in proportion to the local field value; where the interpolated value is
        // negative, no candidate is accepted.
        if (u > blend(n, x, y, z, setloc.velx, clamped) / velmax) continue;
      }
      const double rxy2 = x * x + y * y, r2 = rxy2 + z * z;
      if (igeom == 2 && rxy2 > rcyl2) continue;
      if (igeom == 3 && r2 > rmax2) continue;
      if (igeom == 4 && (rxy2 > rcyl2 || rxy2 < rin2)) continue;
      if (igeom == 7 && (r2 > rmax2 || r2 < rin2)) continue;
      // Acceptance probability. At rmax/2 it is 0.02 for '1' and 0.04 for '2'; it reaches 1 at
      // 0.01 rmax and 0.1 rmax, and further in the accepted density no longer rises. Letters other
      // than 1, 2 and e have power 0 and a flat 0.01, which for 'v' comes on top of the field
      // test.
      const double w = c == 'e' ? std::exp(r2 / (-0.3364 * rmax2)) : std::pow(rmax2 / r2, power) * 0.01;
      if (ran1(1) > w) continue;
      // Every process keeps the particles of its own domain.
      const double xyz[3] = {x, y, z};
      if (mpiall.numproc > 1 && classify('d', xyz) != mpiall.iproc) continue;
      part.xyzmh(1, i) = x;
      part.xyzmh(2, i) = y;
      part.xyzmh(3, i) = z;
      // Provisional value; the common h needs the mean weight, known only after the loop.
      part.xyzmh(5, i) = 1.0;
      sum += w;
      break;
    }
  }
  if (clamped) warning_on(kScreen, "WARNING: candidates beyond the gridded field took the value of its nearest edge cell");
  // The mean over the particles of every process.
  const double count = all_sum(static_cast<double>(std::max(np, 0)));
  // The count is a global sum, so all processes return here together and none waits alone in the
  // next all_sum.
  if (count == 0) return;
  const double wbar = all_sum(sum) / count;
  sayl(wbar);
  // A mean weight of 0.008 has the cube root 0.2 and gives h = 0.2 psep.
  const double h = psep * std::cbrt(wbar);
  for (long i = first; i <= part.npart; ++i) part.xyzmh(5, i) = h;
}

}  // namespace

// Interpolates like the random placement, but the flag is local, so the warning is issued for each
// call with an outside position.
double velweight(int n, double x, double y, double z, const PArray<float>& grid) {
  bool clamped = false;
  const double v = blend(n, x, y, z, grid, clamped);
  if (clamped) warning_on(kScreen, "WARNING: velweight: position beyond the grid, the nearest edge cell used");
  return v;
}

// Distributions 1 and 2 start from a lattice, all others are random; the random path leaves nz
// unchanged.
void sphdis(int igeom, int idistrib, int np, double psep, double fx, double fy, double fz,
            double rowshift, double layershift, int nx, int ny, int& nz) {
  if (idistrib == 1 || idistrib == 2)
    lattice_variation(igeom, idistrib, np, psep, fx, fy, fz, rowshift, layershift, nx, ny, nz);
  else
    random_variation(igeom, np, psep);
  // sphmas multiplies its factors into these weights, so they start from 1.
  for (long i = ptmass.nptmass + 1; i <= part.npart; ++i) sort.sortkey(i) = 1.0;
}

// Leaves positions alone and varies the mass instead: each particle's weight is multiplied by a
// factor from its position, and normalise_weights receives the sum.
void sphmas() {
  const long first = ptmass.nptmass + 1;
  const Rbnd& b = rbnd;
  char c = ' ';
  for (;;) {
    sayf(R"f((" Do you want sinusoidal mass perturbations ? (s)",/,"                       or a r mass profile ? (p)",/,"                or a linear z mass profile ? (z)",/,"             or a cos(mtheta) perturbation ? (c)",/," or a cos(mtheta)exp(-(k(r-r1)/r1)^2 pert. ? (e)"))f");
    c = answer_letter();
    if (c == 's' || c == 'p' || c == 'z' || c == 'c' || c == 'e') break;
  }
  int n = 0, m = 0;
  double contrast = 0, a = 0, r1 = 0, k = 0;
  char profile = '0';
  if (c == 's') {
    say(" Enter number of perturbations and the density contrast");
    answer_values(n, contrast);
  } else if (c == 'p') {
    sayf(R"f((" Enter profile along r ",/,"                  r^-0 : 0",/,"                  r^-1 : 1",/,"                  r^-2 : 2",/,"           exponential : e"))f");
    profile = answer_letter();
  } else if (c == 'z') {
    sayf("(' Enter density contrast ')");
    answer_values(contrast);
  } else {
    sayf("(' Enter m, and density contrast ')");
    answer_values(m, a);
    if (c == 'e') {
      sayf("(' Enter r1 and k ')");
      answer_values(r1, k);
    }
  }
  // Profile letters other than 1, 2 and e give exponent 0, hence a factor of 1.
  const double cls = profile == '1' ? 1 : profile == '2' ? 2 : 0;

  double sum = 0;
  for (long i = first; i <= part.npart; ++i) {
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const double r2 = x * x + y * y + z * z;
    double f = 1;
    switch (c) {
      case 's': {
        // n humps along z that fade towards the cylinder's edge. With n = 1 and contrast 3 the
        // factor is 3 on the axis at mid-height and 1 at both ends and at rcyl.
        const double s = std::sin(n * kPi * (z - b.zmin) / (b.zmax - b.zmin));
        const double edge = 1 - std::sqrt(x * x + y * y) / b.rcyl;
        f = 1 + (contrast - 1) * s * s * edge * edge;
        break;
      }
      case 'p':
        // The exponential form drops by a factor e at r = 2/3 rcyl, from 10 at the centre to about
        // 3.7.
        f = profile == 'e' ? 10 * std::exp(-r2 / ((4.0 / 9.0) * b.rcyl * b.rcyl))
                           : std::pow(b.rcyl * b.rcyl / r2, cls / 2);
        break;
      // Linear from 1 at zmin to the contrast at zmax: contrast 3 gives 2 halfway.
      case 'z': f = 1 + (contrast - 1) * (z - b.zmin) / (b.zmax - b.zmin); break;
      case 'c': f = 1 + a * std::cos(m * std::atan2(y, x)); break;
      default: {
        // Only 'e' gets here, as the menu loop admits no other letter. r1 must not be 0. With r1 =
        // 1 and k = 2, the perturbation at r = 1.5 has q = 1 and 0.37 of its amplitude at r1.
        const double q = k * (std::sqrt(r2) - r1) / r1;
        f = 1 + a * std::cos(m * std::atan2(y, x)) * std::exp(-q * q);
        break;
      }
    }
    sort.sortkey(i) *= f;
    // Sums the updated weight, not f, so that earlier weights count in the normalisation.
    sum += sort.sortkey(i);
  }
  normalise_weights(first, sum);
}

}  // namespace nubis
