// What a gravity walk hands to the column sum of its walker: the sources of the walker's gravity,
// in list order, with the values the column sum reads of each, packed as the walk met them so
// that the sum streams through them instead of looking every source up by number.
#pragma once

#include <cstdint>

#include "common/storage.h"

namespace nubis {

// Sightlines of the column sum at most (the sky is divided into 48 equal cones).
inline constexpr int nsightlinesmax = 48;

struct ColumnSources {
  // Particles summed directly: slots, positions, mass that counts in gravity (mass times
  // igravmass), h, molecular-hydrogen fraction, and 1 where the particle adds to the columns.
  int na = 0;
  const int* lista = nullptr;
  const double *px = nullptr, *py = nullptr, *pz = nullptr, *pm = nullptr, *ph = nullptr;
  const float* ph2 = nullptr;
  const std::uint8_t* pcounts = nullptr;
  // Nodes accepted: numbers, centres of mass, masses, sizes and molecular-hydrogen fractions.
  int nn = 0;
  const int* listn = nullptr;
  const double *nx = nullptr, *ny = nullptr, *nz = nullptr, *nm = nullptr;
  const float *nsize = nullptr, *nh2 = nullptr;
  // Where the columns of an own particle go: null, its stored columns; otherwise 2 nsightlinesmax floats
  // (the gas columns, then the H2 columns), the stored columns (what other processes returned for
  // it) plus those of this walk, for a caller that turns them into the particle's field at once.
  // The columns of an imported copy are always stored, to be returned to their owner.
  float* out = nullptr;
};

// Whether tree particle `slot` adds to the columns of others: it carries tree mass (ghosts, point
// masses and removed particles carry none) and is not a point mass (iphase 1 .. 10).
inline bool adds_to_columns(int slot, int ntreepart, const std::int8_t* igravmass,
                            const std::int8_t* iphase) {
  if (slot <= ntreepart && igravmass[slot - 1] == 0) return false;
  const int ip = iphase[slot - 1];
  return !(ip >= 1 && ip <= 10);
}

// The column-density code of the interstellar chemistry, called by the walk for each gas particle
// i it walks with gravity, with that particle's sources. Nothing is installed until that code
// exists; the walk then skips the call.
using ColumnDensityFn = void (*)(int i, int itime, int ntot, const ColumnSources& sources,
                                 PArrayN<double, 5>& xyzmh);
// Whether gas particle i's columns are due at integer time itime: the group walk packs the values
// of the column sum only for members whose columns are due (without it: every gas member).
using ColumnsDueFn = bool (*)(int i, int itime);
void set_column_density(ColumnDensityFn fn, ColumnsDueFn due = nullptr);

}  // namespace nubis
