// Per-thread storage of the values a gravity walk hands to the column sum beside the gravity
// lists: for the walker's particle sources h, molecular fraction and whether each adds to the
// columns, for its node sources size and molecular fraction; and the same for the particles and
// nodes of a group's recorded walk, read once per group and copied by each member.
#pragma once

#include <cstdint>

#include "tree/column_sources.h"
#include "tree/tree_internal.h"

namespace nubis::treeimpl {

struct ColumnLists {
  // The walker's sources, by list position (idim entries each).
  double* ph = nullptr;
  float* ph2 = nullptr;
  std::uint8_t* pcounts = nullptr;
  float* nsize = nullptr;
  float* nh2 = nullptr;
  // A group's recorded walk: its particles and its nodes, by record position.
  double* qh = nullptr;
  float* qh2 = nullptr;
  std::uint8_t* qcounts = nullptr;
  float* sh2 = nullptr;
  long capacity = 0;
  // The columns of the last member of a group walk whose columns were summed.
  float columns[2 * nsightlinesmax] = {};
};

// The calling thread's column storage (reserved on first use for the current idim).
ColumnLists& column_lists();

// The sources of a walker from its gravity lists g (partlist and nodelist the slots and node
// numbers of their entries) and its column values c.
inline ColumnSources column_sources(const GravityLists& g, const int* partlist,
                                    const int* nodelist, const ColumnLists& c) {
  ColumnSources s;
  s.na = g.np;
  s.lista = partlist;
  s.px = g.px, s.py = g.py, s.pz = g.pz, s.pm = g.pm, s.ph = c.ph;
  s.ph2 = c.ph2;
  s.pcounts = c.pcounts;
  s.nn = g.nn;
  s.listn = nodelist;
  s.nx = g.nx, s.ny = g.ny, s.nz = g.nz, s.nm = g.nm;
  s.nsize = c.nsize;
  s.nh2 = c.nh2;
  return s;
}

}  // namespace nubis::treeimpl
