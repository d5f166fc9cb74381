// Working storage shared by the tree's own files: the packed node records the walks stream
// through, and the per-thread stacks and lists of the walks.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/storage.h"
#include "tree/tree.h"

namespace nubis::treeimpl {

// Rounds a size up to the next 32-bit value, so that the stored size still encloses every
// particle below the node (a size rounded to the nearest value can fall short of the farthest
// particle by part of a unit in the last place and hide it from a walk).
inline float size_up(double s) {
  float f = static_cast<float>(s);
  if (static_cast<double>(f) < s) f = std::nextafter(f, 3.0e38f);
  return f;
}

// Mass fractions of a node's two children.
struct Fractions {
  double fa, fb;
};

// The values of a node from those of its children a and b: its mass (a slot's mass counts through
// igravmass), centre of mass and largest h into the node's position record pm, and its size and
// second moments about the centre of mass into its sizequad values qm. The build measures the
// centre from a and the plain separation; the revision (`kRevision`) measures the centre from the
// heavier child and adds 1e-20 to the separation. Both values are the same centre of mass.
template <bool kRevision>
inline Fractions combine_children(int a, int b, int ntreepart, const double* xyz, double* pm,
                                  float* qm) {
  Datums& D = datums;
  const double* pa = xyz + 5L * (a - 1);
  const double* pb = xyz + 5L * (b - 1);
  double ma = pa[3];
  if (a <= ntreepart) ma *= D.igravmass(a);
  double mb = pb[3];
  if (b <= ntreepart) mb *= D.igravmass(b);
  const double mass = ma + mb;
  double fa = 0.5, fb = 0.5;
  if (mass != 0.0) {
    fa = ma / mass;
    fb = mb / mass;
  }
  const double mu = mass * fa * fb;
  const double dx = pb[0] - pa[0];
  const double dy = pb[1] - pa[1];
  const double dz = pb[2] - pa[2];
  if (kRevision && fa <= fb) {
    pm[0] = pb[0] - fa * dx;
    pm[1] = pb[1] - fa * dy;
    pm[2] = pb[2] - fa * dz;
  } else {
    pm[0] = pa[0] + fb * dx;
    pm[1] = pa[1] + fb * dy;
    pm[2] = pa[2] + fb * dz;
  }
  pm[3] = mass;
  pm[4] = pa[4] > pb[4] ? pa[4] : pb[4];

  double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (kRevision) dist += 1.0e-20;
  const float* qa = D.sizequad.at(a);
  const float* qb = D.sizequad.at(b);
  const double sa = qa[0] + fb * dist;
  const double sb = qb[0] + fa * dist;
  qm[0] = size_up(sa > sb ? sa : sb);
  // Second moments of the pair about its centre of mass, then those of each child that is a node
  // (in 32-bit arithmetic, a's before b's).
  qm[1] = static_cast<float>(mu * dx * dx);
  qm[2] = static_cast<float>(mu * dy * dy);
  qm[3] = static_cast<float>(mu * dz * dz);
  qm[4] = static_cast<float>(mu * dx * dy);
  qm[5] = static_cast<float>(mu * dy * dz);
  qm[6] = static_cast<float>(mu * dx * dz);
  if (a > ntreepart)
    for (int k = 1; k < 7; ++k) qm[k] += qa[k];
  if (b > ntreepart)
    for (int k = 1; k < 7; ++k) qm[k] += qb[k];
  return {fa, fb};
}

// What a walk needs of a node to open or accept it, packed in one record per node so that a walk
// touches one cache line per node instead of three arrays: the centre of mass, the largest h
// below, the size and both children. The records lie in depth-first order (a node's first child
// right after it, each subtree in one piece), so that a walk through one region of space reads
// one region of memory. Written after every build and revision from the node's entries of the
// position array and of `datums`, whose values they repeat.
//
// Walks work on entries coded as one integer: a record position p > 0 for a node, minus the slot
// number for a particle.
struct WalkNode {
  double x, y, z, h;
  float size;
  int child[2];  // coded entries of the daughter and of the daughter's sibling
  int node;      // the node's number
};
static_assert(sizeof(WalkNode) == 48);

// What the gravity sum needs of an accepted node besides its centre: its mass and second moments
// (xx, yy, zz, xy, yz, xz), at the same record position.
struct GravNode {
  double mass;
  float quad[6];
};
static_assert(sizeof(GravNode) == 32);

struct TreeCache {
  PArray<WalkNode> node{ext_idim()};  // records, position 1 .. number of nodes
  PArray<GravNode> grav{ext_idim()};  // gravity records at the same positions
  PArray<int> nodepos{ext_idim()};    // record position of node e at index e - ntreepart
  // Position of each listed slot in the same depth-first walk (1 .. nlisttree; 0 for a slot not
  // in the tree): neighbouring positions are neighbours in space.
  PArray<int> leafrank{ext_idim()};
  // Scratch of the walk loop: the current list in tree order, and counts per position.
  PArray<int> walkorder{ext_idim2()};
  PArray<int> rankcount{[] { return idim + 2; }};
};
extern TreeCache cache;

// Coded walk entry of slot or node e.
inline int code_of(int e) {
  const int ntp = parms.ntreepart;
  return e > ntp ? cache.nodepos.data()[e - ntp - 1] : -e;
}

// Lays out the walk records and the leaf positions in depth-first order (after a build).
void index_tree(const double* xyzmh);

// Refreshes the records of node m from its documented values (after a revision of m):
// xyzmh_m its position record, quad its seven sizequad values.
void refresh_walk_node(int m, const double* xyzmh_m, const float* quad);

// The node sum of gforsn over the records at positions pos[0 .. n-1] (the same values, read from
// the depth-first records instead of the node arrays).
void gforsn_records(int i, int ntot, int n, const int* pos, const double* xyzmh, double& fx,
                    double& fy, double& fz, double& epot);

// Fills cache.walkorder(1 .. n) with the positions k = 1 .. n of `list` ordered by the tree
// position of list(k) (slots outside the tree last, in list order). Walking particles in this
// order lets each walk find the nodes and particles of the previous one still in the cache.
void order_by_tree(int n, const int* list);

// Per-thread work storage of the walks; reused from call to call.
struct WalkWork {
  int* stack = nullptr;       // treef's stack (ntreestack entries and a margin)
  int* stack_aux = nullptr;   // the stack of getneighi, getneigh_los and treelist
  int* partlist = nullptr;    // particles summed directly (idim entries)
  int* nodelist = nullptr;    // nodes accepted (idim entries)
  int* nodepos = nullptr;     // their record positions (idim entries)
  int* neighlist = nullptr;   // neighbours (idim entries)
  long capacity = 0;          // idim when allocated
  int stack_capacity = 0;     // ntreestack when allocated
};

// The calling thread's work storage (allocated on the thread's first use for this capacity).
WalkWork& walk_work();

// Reports a walk stack that would overflow: "<message>" with (entries + 2) and the capacity on the
// report channel, then ends the run.
[[noreturn]] void stack_overflow(const char* message, int entries);

}  // namespace nubis::treeimpl
