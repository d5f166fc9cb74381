// The disc placer of the planet geometries: radii from a power-law surface density between the
// inner and outer disc radius, uniform azimuths, Gaussian heights with the disc's aspect ratio,
// and no particle inside the exclusion sphere of a planet or point mass.
#include <cmath>

#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/random.h"
#include "planets/gasdev.h"
#include "setup/dialogue.h"
#include "setup/variations.h"

namespace nubis {

namespace {

// Radius whose share of the disc mass, for Sigma ~ R^sdprof between rdiskin and rcyl, is u.
double disc_radius(double u) {
  const double rin = diskbd.rdiskin, rout = rbnd.rcyl;
  const double p = planet2.sdprof + 2;
  if (std::fabs(p) >= 1e-20) return std::pow((std::pow(rout, p) - std::pow(rin, p)) * u + std::pow(rin, p), 1 / p);
  return std::exp((std::log(rout) - std::log(rin)) * u + std::log(rin));
}

double distance(double x, double y, double z, double px, double py, double pz) {
  return std::sqrt((x - px) * (x - px) + (y - py) * (y - py) + (z - pz) * (z - pz));
}

// A candidate of the disc section about radius 1 (geometry 9); false to draw again.
bool section_candidate(double& x, double& y, double& z) {
  const Planet2& p = planet2;
  const double r = disc_radius(ran1(1));
  const double phi = 2 * p.phirange * (ran1(1) - 0.5);
  x = r * std::cos(phi);
  y = r * std::sin(phi);
  z = gasdev(1) * r * p.HoverR;
  if (typef.iexf != 7) return true;
  double d = 0;
  if (typef.ibound == 100) d = std::sqrt(x * x + y * y + z * z);
  else if (typef.ibound == 104) d = std::sqrt(x * x + y * y);
  else return true;
  if (d > 1 + p.radvar || d < 1 - p.radvar) return false;
  if (typef.ibound == 100 && distance(x, y, z, 1, 0, 0) <= 2.1 * p.rplanet * p.radfacpm(1)) return false;
  return true;
}

// A candidate of the whole disc (geometry 10); false to draw again.
bool whole_disc_candidate(double& x, double& y, double& z) {
  const Planet2& p = planet2;
  const double r = disc_radius(ran1(1));
  const double phi = (ran1(1) - 0.5) * kTwoPi;
  x = r * std::cos(phi);
  y = r * std::sin(phi);
  ran1(1);
  const double g = gasdev(1);
  z = planetl.ltprof ? g * std::pow(r, 1 + (1 + p.tprof) / 2) * p.HoverR : g * r * p.HoverR;
  if (ptmass.nptmass > 0) {
    for (int k = 1; k <= ptmass.nptmass; ++k) {
      const long j = ptmass.listpm(k);
      if (distance(x, y, z, part.xyzmh(1, j), part.xyzmh(2, j), part.xyzmh(3, j)) <=
          2.1 * part.xyzmh(5, j) * p.radfacpm(k))
        return false;
    }
  } else if ((typef.ibound == 102 || typef.ibound == 103) && typef.irotpot == 1) {
    if (distance(x, y, z, pxpy.rorbit_orig, 0, 0) <= 2.1 * p.rplanet * p.radfacpm(1)) return false;
  }
  return true;
}

}  // namespace

void cyldis(int igeom, int np) {
  if (igeom != 9 && igeom != 10) {
    setup_stop("NOT IMPLEMENTED");
  }
  // Every process would place the same whole disc: the disc is set up on one process, and the
  // first dump then restarts on any number of processes.
  if (mpiall.numproc > 1)
    setup_stop(free_line("ERROR - the disc placer puts the whole disc on every process: set up the disc"
                         " on one process (the first dump restarts on any number), not on",
                         mpiall.numproc));
  const long first = ptmass.nptmass + 1;
  if (static_cast<long>(ptmass.nptmass) + np > idim)
    setup_stop(free_line("ERROR - npart+np.GT.idim", ptmass.nptmass, np, idim));
  part.npart = ptmass.nptmass + std::max(np, 0);
  const long count = part.npart - ptmass.nptmass;

  const Planet2& p = planet2;
  const double outer = 1 + p.radvar, inner = 1 - p.radvar;
  const double h9 = 0.5 * std::cbrt(p.HoverR * kTwoPi * (outer * outer - inner * inner) / (kPi / p.phirange) /
                                    (static_cast<double>(count) / 50));
  for (long i = first; i <= part.npart; ++i) {
    double x = 0, y = 0, z = 0;
    for (long draws = 1;; ++draws) {
      if (draws > kMaxDraws)
        setup_stop(free_line("ERROR - cyldis: no disc position accepted in", kMaxDraws, "draws"));
      if (igeom == 9 ? section_candidate(x, y, z) : whole_disc_candidate(x, y, z)) break;
    }
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
    part.xyzmh(5, i) = igeom == 9 ? h9 : 0.1;
  }
  for (long i = first; i <= part.npart; ++i) sort.sortkey(i) = 1.0;
}

void cylmas() {
  setup_stop("NOT IMPLEMENTED");
}

}  // namespace nubis
