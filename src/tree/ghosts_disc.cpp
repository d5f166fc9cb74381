// Ghost builders of the planet-in-disc boundaries: a disc section between radii 1 - radvar and
// 1 + radvar and azimuths -phirange .. phirange, or a whole disc of radius rcyl. Ghosts move on
// Keplerian orbits about the central mass.
#include <cmath>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "sph/kernel.h"
#include "tree/ghost_maker.h"
#include "tree/ghosts.h"

namespace nubis {

using namespace blocks;

using ghostdetail::GhostMaker;

namespace {

// Keplerian velocity of a ghost at radius rg and azimuth phig about the central mass xmass, plus
// (y, -x) times `frame` for a frame rotating with unit angular velocity; vz = 0.
void kepler_velocity(GhostMaker& g, long s, double rg, double phig, double frame) {
  const double vk = std::sqrt(xforce.xmass / rg);
  g.vxyzu(1, s) = -std::sin(phig) * vk + frame * g.xyzmh(2, s);
  g.vxyzu(2, s) = std::cos(phig) * vk - frame * g.xyzmh(1, s);
  g.vxyzu(3, s) = 0;
}

// The locally isothermal internal energy of a radiative disc ghost at its distance from the
// origin: centralmass (H/R)^2 / (gamma - 1) / r, or r^tprof times it with a temperature profile.
double disc_energy(const GhostMaker& g, long s, bool profile) {
  const double x = g.xyzmh(1, s), y = g.xyzmh(2, s), z = g.xyzmh(3, s);
  const double rg = std::sqrt(x * x + y * y + z * z);
  const double c = planet2.centralmass * planet2.HoverR * planet2.HoverR / (cgas.gamma - 1);
  return profile ? std::pow(rg, planet2.tprof) * c : c / rg;
}

// A ghost on the same ray as particle i, at cylindrical factor f of its position.
long radial_ghost(GhostMaker& g, int i, double f, bool keep_type = false) {
  const long s = g.add(i, keep_type);
  if (s == 0) return 0;
  g.xyzmh(1, s) = g.xyzmh(1, i) * f;
  g.xyzmh(2, s) = g.xyzmh(2, i) * f;
  return s;
}

}  // namespace

void ghostp100(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
               PArrayCols<double, 5>& ekcle) {
  GhostMaker g(npart, xyzmh, vxyzu, ekcle);
  g.clear_hasghost();
  const double rin = 1 - planet2.radvar, rout = 1 + planet2.radvar, delta = planet2.phirange;
  diskbd.rdiskin = rin;
  const double radkern = kerne.radkern;
  int ninner = 0;
  for (int i = 1; i <= npart; ++i) {
    if (phase.iphase(i) != kPhaseGas) continue;
    const double x = xyzmh(1, i), y = xyzmh(2, i), z = xyzmh(3, i);
    const double rk = radkern * xyzmh(5, i);
    const double phi = std::atan2(y, x);
    const double r2 = x * x + y * y + z * z, r = std::sqrt(r2);
    auto finish = [&](long s, double rg, double phig) {
      kepler_velocity(g, s, rg, phig, 1.0);
      if (g.radiative) vxyzu(4, s) = disc_energy(g, s, false);
    };
    if (r > 0 && r2 > (rout - rk) * (rout - rk)) {
      const double rg = 2 * rout - r;
      if (const long s = radial_ghost(g, i, rg / r)) finish(s, rg, phi);
    }
    if (rin > 0 && r2 < (rin + rk) * (rin + rk) && 2 * rin - r > 0) {
      ++ninner;
      const double rg = 2 * rin - r;
      if (const long s = radial_ghost(g, i, rg / r)) finish(s, rg, phi);
    }
    // Mirror images in the two azimuthal edges of the section.
    auto azimuthal = [&](double phig) {
      ++ninner;
      const long s = g.add(i);
      if (s == 0) return;
      xyzmh(1, s) = r * std::cos(phig);
      xyzmh(2, s) = r * std::sin(phig);
      finish(s, r, phig);
    };
    if (phi > delta - rk / r) azimuthal(2 * delta - phi);
    if (phi < rk / r - delta) azimuthal(-(phi + 2 * delta));
  }
  if (ninner != 0) ghostdetail::report_inner_ghosts(ninner);
  g.finish("ghos100");
}

void ghostp102(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
               PArrayCols<double, 5>& ekcle) {
  GhostMaker g(npart, xyzmh, vxyzu, ekcle);
  g.clear_hasghost();
  const double rcyl = rbnd.rcyl;
  const double radkern = kerne.radkern;
  for (int i = 1; i <= npart; ++i) {
    if (phase.iphase(i) != kPhaseGas) continue;
    const double x = xyzmh(1, i), y = xyzmh(2, i), z = xyzmh(3, i);
    const double rk = radkern * xyzmh(5, i);
    const double r2 = x * x + y * y + z * z, r = std::sqrt(r2);
    if (!(r > 0 && r2 > (rcyl - rk) * (rcyl - rk))) continue;
    const double rg = 2 * rcyl - r;
    const long s = radial_ghost(g, i, rg / r);
    if (s == 0) continue;
    kepler_velocity(g, s, rg, std::atan2(y, x), 0.0);
    if (g.radiative) vxyzu(4, s) = disc_energy(g, s, planetl.ltprof);
  }
  g.finish("ghos102");
}

void ghostp104(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
               PArrayCols<double, 5>& ekcle) {
  if (typef.ifcor > 1) {
    writel(kScreen, "ERROR - ghostp104 with ifcor = ", typef.ifcor);
    quit(0);
  }
  GhostMaker g(npart, xyzmh, vxyzu, ekcle);
  g.clear_hasghost();
  const double rin = 1 - planet2.radvar, rout = 1 + planet2.radvar, delta = planet2.phirange;
  diskbd.rdiskin = rin;
  const double radkern = kerne.radkern;
  const double frame = typef.ifcor;
  int ninner = 0;
  for (int i = 1; i <= npart; ++i) {
    const int type = phase.iphase(i);
    if (type != kPhaseGas && !is_solid(type)) continue;
    const bool gas = type == kPhaseGas;
    const double x = xyzmh(1, i), y = xyzmh(2, i);
    const double rk = radkern * xyzmh(5, i);
    const double phi = std::atan2(y, x);
    const double rc2 = x * x + y * y, rc = std::sqrt(rc2);
    auto isothermal = [&](long s) {
      if (g.radiative && gas) vxyzu(4, s) = disc_energy(g, s, false);
    };
    auto radial = [&](double rg) {
      const long s = radial_ghost(g, i, rg / rc, true);
      if (s == 0) return;
      kepler_velocity(g, s, rg, phi, frame);
      isothermal(s);
    };
    if (rc > 0 && rc2 > (rout - rk) * (rout - rk)) radial(2 * rout - rc);
    if (rin > 0 && rc2 < (rin + rk) * (rin + rk) && 2 * rin - rc > 0) {
      ++ninner;
      radial(2 * rin - rc);
    }
    // Periodic images across the azimuthal edges: the particle turned by -2 delta or +2 delta
    // about the z axis, velocity turned with it.
    auto periodic = [&](double alpha) {
      ++ninner;
      const long s = g.add(i, true);
      if (s == 0) return;
      const double phig = phi + alpha, c = std::cos(alpha), sn = std::sin(alpha);
      xyzmh(1, s) = rc * std::cos(phig);
      xyzmh(2, s) = rc * std::sin(phig);
      vxyzu(1, s) = vxyzu(1, i) * c - vxyzu(2, i) * sn;
      vxyzu(2, s) = vxyzu(1, i) * sn + vxyzu(2, i) * c;
      isothermal(s);
    };
    if (phi > delta - rk / rc) periodic(-2 * delta);
    if (phi < rk / rc - delta) periodic(2 * delta);
  }
  if (ninner != 0) ghostdetail::report_inner_ghosts(ninner);
  g.finish("ghos104");
}

}  // namespace nubis
