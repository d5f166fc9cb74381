// Column densities along fixed sightlines.
//
// Every gas particle keeps, for each of up to 48 directions on the sky, the gas column and the
// molecular-hydrogen column of the cone of sky around that direction: the shielding that decides
// its interstellar heating, photoelectric heating, extinction and H2 self-shielding. The columns
// ride on the gravity tree walk: the walk hands each gas particle's gravity lists (particles
// summed directly and accepted nodes) to `column_density`, which turns every contributor into a
// disc on the sky and adds the part of the disc that falls into each cone. A per-particle
// schedule (`optimise_column_density`) recomputes a particle's columns as often as its
// attenuated field changes: from every particle step to once per full step.
//
// Slots follow the tree walk: 1 .. n own particles (and ghosts), a slot m above n an imported
// copy whose position sits at entry m + n + 2 of the walk's position array.
#pragma once

#include <algorithm>
#include <cmath>

#include "common/limits.h"
#include "common/storage.h"
#include "radiation/inverse_trig.h"
#include "tree/column_sources.h"

namespace nubis {

// The cones as the column sum sees them, derived from the directions: the directions by
// component (NaN beyond those in use), the cone's solid angle over pi (ik = 4/n_s) and its
// angular radius k = sqrt(ik).
struct SightlineCones {
  int nsightlines = 0;
  alignas(64) double sx[nsightlinesmax] = {}, sy[nsightlinesmax] = {}, sz[nsightlinesmax] = {};
  double ik = 0, k = 0, cosk = 1, sink = 0;
};

// Sightline directions, read once by `buildsightlines`, and what the column sum derives from them.
struct Sightlines {
  // sightdir(1..3, k): x, y, z of sightline k, as read (unit vectors; never normalised).
  double sightdir_[3 * nsightlinesmax] = {};
  int nsightlines = 0;  // sightlines in use
  SightlineCones cones;  // built for cones.nsightlines directions

  double& sightdir(int c, int k) { return sightdir_[(c - 1) + 3 * (k - 1)]; }
  double sightdir(int c, int k) const { return sightdir_[(c - 1) + 3 * (k - 1)]; }
};
inline namespace blocks {
extern Sightlines sightlines;
}  // namespace blocks

// Columns of every slot, code mass per code area: columnsight(k, 1, m) the gas column of the cone
// of sightline k seen from slot m; columnsight(k, 2, m) the H2 column of the same cone (each
// contributor weighted by twice its h2frac, so that a fully molecular contributor counts whole).
// Slots above the own particles hold the columns computed here for imported copies. The gas and
// the H2 columns lie in arrays of their own, and zeros are never written over zeros in the H2
// array: a run without molecular hydrogen never touches its pages, which then cost no memory.
inline constexpr int kColumnsPerSlot = 2 * nsightlinesmax;
struct Colstore {
  PArrayN<float, nsightlinesmax> gas_columns{[] { return idim3 + 1; }};
  PArrayN<float, nsightlinesmax> h2_columns{[] { return idim3 + 1; }};

  float& columnsight(int k, int j, long m) { return (j == 1 ? gas_columns : h2_columns)(k, m); }
  float columnsight(int k, int j, long m) const {
    return (j == 1 ? gas_columns : h2_columns)(k, m);
  }
  // The 48 gas columns and the 48 H2 columns of slot m.
  float* gas(long m) { return gas_columns.at(m); }
  float* h2(long m) { return h2_columns.at(m); }
};
inline namespace blocks {
extern Colstore colstore;
}  // namespace blocks

// The update schedule.
struct Extinc2 {
  // (1, m) = heatingISR(1, m) and (2, m) = heatingISR(4, m) at the last schedule update.
  PArrayN<float, 2> heatingISRold{[] { return idim + 1; }};
  // Ticks between column updates of particle m, between isteps(m) and itfull.
  PArray<int> icolumninterval{[] { return idim + 1; }};
  // Tick of the next column update of slot m; imported copies carry their owner's value.
  PArray<int> icolumnnext{[] { return idim2 + 1; }};
};
inline namespace blocks {
extern Extinc2 extinc2;
}  // namespace blocks

// Reads the sightlines from "healpixtbl_48" in the table directory: the count on the first
// record, then x, y, z of one sightline per record. More than 48 prints
// "ERROR - nsightlines.GT.nsightlinesmax", a file that ends early
// "ERROR - buildsightlines end of file"; both stop every process. A count of 0 or less reads no
// direction.
void buildsightlines();

// Derives `sightlines.cones` from the directions in use (called by `buildsightlines`; without it
// the column sum derives them at every call).
void build_sightline_cones();

// The cone constants of n_s directions of `sightlines`.
SightlineCones sightline_cones(int ns);

// Columns of slot m from the sources of its gravity walk, handed over by the walk in list order:
// the particles summed directly (point masses included) and the accepted tree nodes (with their
// centre of mass and mass); xyzmh the walk's position array, which holds m's own position. Does
// nothing for a particle that is not gas or whose update is not due (itime below icolumnnext(m));
// for an own particle the columns are added to columnsight(., ., m) (or, with sources.out, the
// sums go to sources.out and columnsight is only read), for an imported copy they replace it. Called by the tree walk for every gas particle it walks with gravity; safe on many
// threads for different particles.
void column_density(int m, int itime, int n, const ColumnSources& sources,
                    PArrayN<double, 5>& xyzmh);

// Whether the columns of slot m are due at integer time itime (itime has reached icolumnnext(m)):
// the walk hands a gas particle's sources to `column_density` only then.
inline bool column_update_due(int m, int itime) { return itime >= extinc2.icolumnnext(m); }

// The same from the lists by number: lista[0 .. na-1] particle slots, listn[0 .. nn-1] node
// numbers, every value read from xyzmh, sizequad, h2frac, igravmass and iphase.
void column_density(int m, int itime, int n, int na, const int* lista, int nn, const int* listn,
                    PArrayN<double, 5>& xyzmh);

// Sets the next column update of own particle m after its attenuated field was recomputed: at
// itime 0 the interval is the particle's step; later the interval doubles (on the clock's
// alignment) while heatingISR(1) and heatingISR(4) changed by less than 5 % since the last
// update, stays up to 10 % and halves above, always between isteps(m) and itfull. A zero saved
// heating (no dust) keeps the interval. m above ntot stops the run with "ERROR - m.GT.ntot".
void optimise_column_density(int m, int itime, int ntot);

// Fraction of a sightline cone of angular radius k (ik = k^2, the cone's solid angle over pi)
// covered by a disc of angular radius h whose centre lies at angle o from the cone's axis, in the
// flat geometry of two overlapping circles; the caller has ruled out o >= h + k. Overlap cosines
// within 1e-8 of [-1, 1] and an overlap product above -1e-8 are rounding at tangency and are
// clamped; anything further out sets ok = false, with `which` (1 cosine R, 2 cosine V, 3 product
// W) and `value` naming it.
struct ConeOverlap {
  double p;  // covered fraction, 0 .. 1
  bool ok;
  int which;
  double value;
};

inline ConeOverlap cone_overlap(double o, double h, double k, double ik) {
  constexpr double pi = 3.141592653589;
  constexpr double slack = 1e-8;
  const double h2 = h * h;
  if (k >= h + o) return {h2 / ik, true, 0, 0.0};  // disc wholly inside the cone
  if (h >= k + o) return {1.0, true, 0, 0.0};      // disc covers the cone
  const double o2 = o * o;
  double r = (h2 - ik + o2) / (2.0 * h * o);
  double v = (o2 - h2 + ik) / (2.0 * k * o);
  double w = (h + k - o) * (o + h - k) * (o - h + k) * (o + h + k);
  if (!(std::fabs(r) <= 1.0 + slack)) return {0.0, false, 1, r};
  if (!(std::fabs(v) <= 1.0 + slack)) return {0.0, false, 2, v};
  if (!(w >= -slack)) return {0.0, false, 3, w};
  r = std::clamp(r, -1.0, 1.0);
  v = std::clamp(v, -1.0, 1.0);
  w = std::max(w, 0.0);
  const double p = (arccos(r) * h2 + arccos(v) * ik - 0.5 * std::sqrt(w)) * (1.0 / (pi * ik));
  return {p > 0.0 ? p : 0.0, true, 0, 0.0};
}

// The covered fractions of n pairs of a disc and a cone at once (n a multiple of the lane count):
// cone radius k (ik = k^2), disc radii h[j], cosines c[j] (at least 0) of the disc centres with
// the cone axis, and the kind of each pair in pair[j] >> kPairKindShift (the bits below are the
// caller's): by angles, p[j] as `cone_overlap` gives it or 0 where the disc does not reach the
// cone or the overlap fails its checks; clear, a disc that the caller found wholly inside the cone
// (p = h^2/ik where h < k) or covering it (p = 1); a point, a contributor of no extent (p = 1
// where its centre lies inside the cone, else 0). Returns the number of pairs by angles whose
// overlap failed. The column sum uses eight lanes where the processor has AVX-512, four where it
// has AVX2, two otherwise; `cone_fractions_of_width` gives each (null when the processor cannot
// run it).
inline constexpr int kPairKindShift = 12;
inline constexpr int kByAngles = 0, kClear = 1, kPoint = 2;  // kinds of pair
using FractionsFn = int (*)(int n, const double* c, const double* h, const int* pair, double k,
                            double ik, double* p);
FractionsFn cone_fractions_of_width(int lanes);

// The whole column sum on `width` vector lanes (2, 4 or 8) instead of the widest the processor runs
// (0: back to the widest); false, with nothing changed, for a width it cannot run. Every width
// gives the same columns bit for bit.
bool use_column_lanes(int width);

// The column sum tests a contributor against the few sightlines of its cell of the sky where its
// disc is narrow enough (on, the default) or against every sightline (off); both find the same
// sightlines and give the same columns bit for bit.
void use_sightline_cells(bool on);

}  // namespace nubis
