// Radial profiles of centrally condensed spheres: the isothermal (Bonnor-Ebert) sphere and the
// polytrope, integrated from the centre out to a dimensionless radius xi_max. Both leave the
// sphere's cumulative mass against radius, each normalised to the last entry, in `bonnortbl`,
// which the central condensation inverts to place particles; process 0 also writes the table to
// a side file ("BonnorEbert.txt" or "Polytrope.txt").
#pragma once

#include <string>
#include <vector>

#include "common/storage.h"

namespace nubis {

// Entries of the profile table.
inline constexpr long kProfileEntries = 3000000;

// The last profile table. Entry k: (1, k) the radius divided by the radius of entry nbonnor,
// (2, k) the mass inside it divided by the mass of entry nbonnor; entry 1 is (0, 0) and entry
// nbonnor (1, 1), both columns non-decreasing. The Bonnor-Ebert builder also leaves at nbonnor+1
// the first stored point beyond xi_max, raw (integration units, not normalised).
struct Bonnortbl {
  PArrayN<float, 2> bonnorprof{ext_fixed(kProfileEntries)};
  int nbonnor = 0;
};
inline namespace blocks {
extern Bonnortbl bonnortbl;
}  // namespace blocks

// Integrates psi'' + (2/xi) psi' = -exp(psi) (density rho_c exp(psi)) out to xi_max = xi, fills
// `bonnortbl`, sets `rhocentre` and `rhoedge` of `bespheres` for unit mass and radius, prints the
// density contrast, extent, central density and equilibrium temperature for the sphere of
// radius rmax, and writes "BonnorEbert.txt" on process 0. An xi_max below the first table entry,
// or one the table cannot hold, stops the set-up.
void bonnorebert(double xi);

// Integrates theta'' + (2/xi) theta' = -theta^n (density rho_c theta^n) out to xi_max = xi, fills
// `bonnortbl`, sets `rhocentre` of `bespheres` and the polytropic constant `poly_const` for unit
// mass and radius, prints them, and writes "Polytrope.txt" on process 0. n = 0, an xi_max below
// the first table entry or beyond the polytrope's surface (theta = 0) stop the set-up.
void polytrope(double n, double xi);

// The tabulated profile exp[-3 x^2] of the condensation: g[j] (j = 1 .. 1001) is the fraction of
// the mass inside the radius (j-1)/1000 of the sphere, the third value of record j of the file (a
// file of 1001 records of three values). A missing or short file stops the set-up.
std::vector<double> read_gaussian_profile(const std::string& path);

}  // namespace nubis
