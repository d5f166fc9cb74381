// The lattice and random placer of the set-up.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/random.h"
#include "setup/dialogue.h"
#include "setup/placer.h"
#include "setup/setup_blocks.h"
#include "tree/domain.h"

namespace nubis {

namespace {

constexpr double kEps = 0.0001;  // tolerance on the upper box bounds
constexpr double kRingStep = 0.5711929523022662;

// The domain layout of the set-up's ownership test.
int owner(double x, double y, double z) {
  mpichar.mpitype = "d";
  const double xyz[3] = {x, y, z};
  return classify('d', xyz);
}

// The site in Cartesian geometry terms: the geometry test of `iexcludepart`.
bool outside_geometry(int igeom, int ibound, double x, double y, double z, double rxy2, double r2,
                      double xmax, double ymax, double zmax, double rcyl2, double rmax2,
                      double zmax2, double rin2) {
  switch (igeom) {
    case 1: return x > xmax + kEps || y > ymax + kEps || z > zmax + kEps;
    case 2: return rxy2 > rcyl2;
    case 3: return r2 > rmax2;
    case 4: return rxy2 < rin2 || rxy2 > rcyl2;
    case 5:
      return rxy2 / rcyl2 + z * z / zmax2 > 1 ||
             rxy2 / rin2 + z * z / (zmax2 * (rin2 / rcyl2)) < 1;
    case 6: {
      if (r2 > rmax2 || r2 < rin2) return true;
      // Kept where the radial pull of the central mass is at least the centrifugal acceleration.
      const double w = ibound == 90 ? setbin.setbinomega
                       : ibound == 91 ? setbin.setbinomega * rxy2 / r2
                                      : 0.0;
      const double rr = std::sqrt(rxy2);
      const double omega = w / rxy2;
      return (setbin.setbinmass / r2) * std::sin(std::atan2(rr, std::fabs(z))) < rr * omega * omega;
    }
    case 7: return r2 > rmax2 || r2 < rin2;
    case 8: return r2 <= rmax2 || x > xmax + kEps || y > ymax + kEps || z > zmax + kEps;
    default: return false;
  }
}

// Appends the particles of one placement; a full particle array asks the user what to do.
class Filler {
 public:
  Filler(double psep) : h_(psep) {}

  // Stores a kept site (clamped to the upper bounds when `clamp`); false when the arrays are
  // full and the placement ends.
  bool store(double x, double y, double z, bool clamp) {
    if (part.npart + 1 > idim) {
      part.npart = static_cast<int>(idim);
      say(" dimensions too small ! ");
      say(" choices  : 1  =  change dimensions and recompile");
      say("            2  =  change input parameters");
      int choice = 0;
      answer_values(choice);
      if (choice == 1) setup_stop("");
      flag.flag = 1;
      return false;
    }
    const int i = ++part.npart;
    if (clamp) {
      x = std::min(x, rbnd.xmax);
      y = std::min(y, rbnd.ymax);
      z = std::min(z, rbnd.zmax);
    }
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
    part.xyzmh(5, i) = h_;
    return true;
  }

 private:
  double h_;
};

struct Radii {
  double rmax2, zmax2, rcyl2, rin2;
};

// Walks the counters of a lattice over np sites: ix fastest, then iy, then iz with the layer
// index k; nz grows when the walk runs past it. `site(ix, iy, iz, k)` handles one site and
// returns false to end the walk.
template <class Site>
void walk_lattice(int np, int nx, int ny, int& nz, Site&& site) {
  int ix = 0, iy = 1, iz = 1, k = 0;
  for (int n = 1; n <= np; ++n) {
    ++ix;
    if (ix > nx) {
      ix = 1;
      ++iy;
      if (iy > ny) {
        iy = 1;
        ++iz;
        ++k;
        if (iz > nz) ++nz;
      }
    }
    if (!site(ix, iy, iz, k)) return;
  }
}

}  // namespace

int iexcludepart(int igeom, int ibound, double x, double y, double z, double rxy2, double r2,
                 double xmax, double ymax, double zmax, double rcyl2, double rmax2, double zmax2,
                 double rin2) {
  if (owner(x, y, z) != mpiall.iproc) return 1;
  return outside_geometry(igeom, ibound, x, y, z, rxy2, r2, xmax, ymax, zmax, rcyl2, rmax2, zmax2,
                          rin2)
             ? 1
             : 0;
}

void unifdis(int igeom, int idist, int np, double psep, double fx, double fy, double fz,
             double rowshift, double layershift, int nx, int ny, int& nz, int ibound) {
  flag.flag = 0;
  const Rbnd& b = rbnd;
  const Radii r{b.rmax * b.rmax, b.zmax * b.zmax, b.rcyl * b.rcyl,
                diskbd.rdiskin * diskbd.rdiskin};
  const int nstart = std::max(part.npart, ptmass.nptmass);
  double hole = 0;

  if (idist == 3 && igeom == 2) {
    say("Do you want the centre of the disk to be empty?");
    if (answer_letter() == 'y') {
      say("What radius for inner boundary (in code units)?");
      answer_values(hole);
    }
  }

  // Keeps a candidate of this process inside the geometry.
  auto kept = [&](double x, double y, double z) {
    const double rxy2 = x * x + y * y, r2 = rxy2 + z * z;
    return iexcludepart(igeom, ibound, x, y, z, rxy2, r2, b.xmax, b.ymax, b.zmax, r.rcyl2,
                        r.rmax2, r.zmax2, r.rin2) == 0;
  };

  Filler fill(psep);
  part.npart = nstart;
  const double dx = fx * psep, dy = fy * psep, dz = fz * psep;

  if (idist == 3) {
    // Random: every process places np particles of its own domain.
    if (static_cast<long>(nstart) + np > idim)
      setup_stop(free_line("ERROR - npart+np.GT.idim", nstart, np, idim));
    part.npart = nstart + std::max(np, 0);
    for (int i = nstart + 1; i <= part.npart; ++i) {
      long draws = 0;
      for (;;) {
        if (++draws > kMaxDraws)
          setup_stop(free_line("ERROR - unifdis: no random position of this process accepted in",
                               kMaxDraws, "draws"));
        const double x = (ran1(1) * b.xmax - b.xmax / 2) * 2;
        const double y = (ran1(1) * b.ymax - b.ymax / 2) * 2;
        const double z = (ran1(1) * b.zmax - b.zmax / 2) * 2;
        if (owner(x, y, z) != mpiall.iproc) continue;
        const double rxy2 = x * x + y * y, r2 = rxy2 + z * z;
        if (outside_geometry(igeom, ibound, x, y, z, rxy2, r2, b.xmax, b.ymax, b.zmax, r.rcyl2,
                             r.rmax2, r.zmax2, r.rin2))
          continue;
        if (hole > 0 && rxy2 < hole * hole) continue;
        part.xyzmh(1, i) = x;
        part.xyzmh(2, i) = y;
        part.xyzmh(3, i) = z;
        part.xyzmh(5, i) = psep;
        break;
      }
    }
  } else if (idist == 6) {
    // Rings: concentric rings of radius ir*psep in layers along z, about 11*ir points each.
    const int nr = static_cast<int>(b.rmax / psep);
    nz = static_cast<int>(2 * b.rmax / psep);
    const double dzr = nz > 0 ? 2 * b.rmax / nz : 0.0;
    sayl("nr = ", nr, " nz = ", nz);
    bool full = false;
    for (int ir = 1; ir <= nr && !full; ++ir) {
      sayl("ir = ", ir);
      const double rr = ir * psep;
      const int ntheta = static_cast<int>(kTwoPi * rr / (psep * kRingStep));
      sayl("ntheta = ", ntheta);
      for (int iz = 1; iz <= nz && !full; ++iz)
        for (int it = 1; it <= ntheta && !full; ++it) {
          const double z = (iz - 0.5) * dzr - b.rmax;
          const double phi = (it - 0.5) * kRingStep / ir;
          const double x = rr * std::cos(phi), y = rr * std::sin(phi);
          if (kept(x, y, z)) full = !fill.store(x, y, z, false);
        }
    }
  } else if (idist == 5) {
    // Custom: the left half of the box holds cell-centred sites, the right half sites shifted by
    // half a step in y and z.
    const int half = np / 2;
    const int nxh = nx / 2;
    bool full = false;
    walk_lattice(half, nxh, ny, nz, [&](int ix, int iy, int, int k) {
      const double x = b.xmin + dx / 2 + (ix - 1) * dx;
      const double y = b.ymin + dy / 2 + (iy - 1) * dy;
      const double z = b.zmin + dz / 2 + k * dz;
      if (kept(x, y, z)) full = !fill.store(x, y, z, true);
      return !full;
    });
    if (!full)
      walk_lattice(half, nxh, ny, nz, [&](int ix, int iy, int, int k) {
        const double x = (b.xmin + b.xmax) / 2 + dx / 2 + (ix - 1) * dx;
        const double y = b.ymin + (iy - 1) * dy;
        const double z = b.zmin + k * dz;
        if (kept(x, y, z)) full = !fill.store(x, y, z, true);
        return !full;
      });
  } else {
    // The lattices: cubic (1), close packed (2), body centred (4), diamonds (7).
    auto centred = [](double lo, double hi, double step) {
      return (lo + hi + step) / 2 - std::trunc(std::fabs((hi - lo) / 2 / step) + 0.5) * step;
    };
    walk_lattice(np, nx, ny, nz, [&](int ix, int iy, int iz, int k) {
      double x0 = 0, y0 = 0, z0 = 0;
      switch (idist) {
        case 1:
        case 7:
          x0 = centred(b.xmin, b.xmax, dx);
          y0 = centred(b.ymin, b.ymax, dy);
          z0 = (b.zmin + b.zmax) / 2 - std::trunc(std::fabs((b.zmax - b.zmin) / 2 / dz) + 0.5) * dz;
          if (idist == 1) z0 += dz / 2;
          break;
        case 4:
          x0 = b.xmin + dx / 2;
          y0 = b.ymin + layershift + (ix % 2 == 0 ? dy / 2 : 0.0);
          z0 = b.zmin + (ix % 2 == 0 ? dz / 2 : 0.0);
          break;
        case 2: {
          // Three-layer stacking with alternate rows shifted by the row shift.
          const double bx = b.xmin + 0.125 * rowshift, by = b.ymin + 0.25 * layershift;
          z0 = b.zmin + dz / 2;
          const int c = iz % 3, p = iy % 2;
          if (c == 1) {
            y0 = by;
            x0 = p == 0 ? bx + rowshift : bx;
          } else if (c == 2) {
            y0 = by + layershift;
            x0 = p == 1 ? bx + rowshift : bx;
          } else {
            y0 = by + 2 * layershift;
            x0 = p == 0 ? bx + rowshift : bx;
          }
          break;
        }
        default:
          setup_stop(free_line("weird choice of idist in unifdis") + "\n" +
                     free_line("means xstart is used uninitialised"));
      }
      double x = x0 + (ix - 1) * dx;
      double y = y0 + (iy - 1) * dy;
      if (idist == 7) {
        // Alternate layers shifted by half a cell, wrapped back into the box.
        const int q = iz % 2;
        x += q * dx / 2;
        y += q * dy / 2;
        if (igeom != 3) {
          if (x > b.xmax) x -= b.xmax - b.xmin;
          if (y > b.ymax) y -= b.ymax - b.ymin;
        }
      }
      const double z = z0 + k * dz;
      if (!kept(x, y, z)) return true;
      return fill.store(x, y, z, true);
    });
  }

  for (int i = nstart + 1; i <= part.npart; ++i) sort.sortkey(i) = 1.0;
  sayl(mpiall.iproc, nstart, part.npart);
}

}  // namespace nubis
