// The binary tree of one process: every neighbour search and all self-gravity go through it.
//
// Particle slots and tree nodes share one numbering. Slots 1 .. ntreepart are particles (own
// particles 1 .. npart, then ghosts); nodes follow from ntreepart + 1, level after level, and the
// root is the last node made. Node values live in the caller's position array: xyzmh(1:3, node)
// is the centre of mass, xyzmh(4, node) the mass and xyzmh(5, node) the largest smoothing length
// below it. The caller passes the predicted positions `dumxyzmh`, whose entries ntot + 1 .. 2 ntot
// hold the nodes and whose entries from 2 ntot + 3 on hold particles imported from other
// processes (the imported particle numbered i > ntot at entry ntot + i + 2).
//
// The tree is made bottom-up by pairing entries that are each other's nearest neighbour (`mtree`),
// refreshed for moved particles on the same topology (`revtree`) and walked once per particle
// (`treef`), which sorts what it meets into SPH neighbours, particles summed directly and nodes
// summed by their mass and second moments. `insulate` is the interface the rest of the program
// calls.
#pragma once

#include <cstdint>

#include "common/limits.h"
#include "common/storage.h"

namespace nubis {

// ---- capacities -------------------------------------------------------------------------------

// Particle slots and nodes together (8,002,002 for the documented idim).
inline long ntreemax() { return 2 * (idim + 1); }

// Levels of the tree, cells per axis of the pairing grid and entries of a walk stack. Variables so
// that tests can reach the limits with small fixtures; a run uses these values.
inline constexpr int kNlevelmaxDefault = 1000;
inline constexpr int kNgridmaxDefault = 330;
inline constexpr int kTreeStackDefault = 200;
inline int nlevelmax = kNlevelmaxDefault;
inline int ngridmax = kNgridmaxDefault;
inline int ntreestack = kTreeStackDefault;

// Entries of a point mass's list of nearby gas particles.
inline constexpr int kListPtNeighMax = 100000;

// ---- data blocks ------------------------------------------------------------------------------

struct Datums {
  // Per node: (1) size, the radius about the centre of mass enclosing every particle below;
  // (2..7) the second moments xx, yy, zz, xy, yz, xz of the mass below about the centre of mass.
  // All seven are 0 for a particle.
  PArrayN<float, 7> sizequad{[] { return ntreemax(); }};
  // Per particle or node: (1) sibling (0 for the root and unpaired entries), (2) daughter, the
  // first child (0 for a particle; the second child is the daughter's sibling), (3) parent.
  PArrayN<int, 3> ilinktree{[] { return ntreemax(); }};
  // List positions of the current level in ascending x, y, z; afterwards scratch space.
  PArray<int> ixorder{ext_idim()};
  PArray<int> iyorder{ext_idim()};
  PArray<int> izorder{ext_idim()};
  PArray<int> icellnode{ext_idim()};                      // grid cell of each list position
  PArray<int> ifirstcell{[] { return ntreemax(); }};      // first entry of each grid cell
  PArray<int> listlevel{[] { return ntreemax(); }};       // entries still to pair at this level
  PArray<int> inearnode{[] { return ntreemax(); }};       // nearest other list position (0: none)
  PArray<int> listintree{ext_idim()};                     // particle slots of the tree, ascending
  PArray<int> ilevelfirst{[] { return static_cast<long>(nlevelmax) + 1; }};
  PArray<int> listparent{ext_idim()};                     // nodes out of date (time integrator)
  PArray<std::int8_t> inparentlist{[] { return ntreemax(); }};  // node already in listparent
  PArray<std::int8_t> igravmass{ext_idim()};  // 1 when the slot's mass counts in the node masses
  PArray<std::int16_t> ilevelnode{[] { return ntreemax(); }};   // level at which a node was made

  int& sibling(long e) { return ilinktree(1, e); }
  int& daughter(long e) { return ilinktree(2, e); }
  int& parent(long e) { return ilinktree(3, e); }
};
extern Datums datums;

struct Parms {
  int ntreepart = 0;      // particle slots the tree covers
  int nlevel = 0;         // levels
  int nlisttree = 0;      // entries of listintree
  int iroot = 0;          // the root (ntreepart when no node was made)
  int numberparents = 0;  // lengths of the lists the integrator and the density pass keep in
  int numberupdated = 0;  // listparent
};
extern Parms parms;

// Neighbour-list overflow bookkeeping, cleared and carried by the walk.
struct Neighbor {
  PArray<int> ineighslot{ext_idim()};
  PArray2<int> listneighslot{ext_fixed(150), ext_fixed(10)};
  int numoverflow = 0;
  int numoverflowmax = 0;
};
extern Neighbor neighbor;

// Gas particles within each point mass's smoothing length, by the point mass's number in listpm.
struct Nearmpt {
  PArray2<int> listptneigh{ext_fixed(kListPtNeighMax), ext_fixed(iptdim)};
  FArray<int, iptdim> iptneigh;
};
extern Nearmpt nearmpt;

// The neighbour list of the last walk made by the calling thread: entries 1 .. nneigh(i) of the
// particle i walked last (one copy per thread; `neighlist(k)`).
class NeighList {
 public:
  int operator()(long k) const { return p_[k - 1]; }
  const int* data() const { return p_; }

 private:
  friend NeighList neighlist();
  explicit NeighList(const int* p) : p_(p) {}
  const int* p_;
};
NeighList neighlist();

// Wall-clock seconds spent in the tree since the last timing report, the accumulators behind the
// timing-table lines " insulate     time: ", "  TRE mtree   time: ", "  TRE treef   time: ",
// "  TRE revtree time: ", "  TRE    rt-1 time: " and " gforspt      time: ".
struct TreeTimes {
  double insulate = 0;
  double mtree = 0;
  double treef = 0;
  double revtree = 0;
  double rt1 = 0;
  double gforspt = 0;
};
extern TreeTimes treetimes;

// ---- interface --------------------------------------------------------------------------------

// Builds the tree over slots 1 .. ntot (own particles 1 .. npart, then ghosts); removed slots
// (iphase -1) are left out. Writes the nodes into xyzmh after entry ntot and their molecular
// hydrogen fractions into h2frac. Failures stop the run.
void mtree(int ntot, int npart, PArrayN<double, 5>& xyzmh);

// Recomputes every node from the current positions and mass flags on the topology of the last
// build, which must have covered the same slots.
void revtree(int ntot, int npart, PArrayN<double, 5>& xyzmh);

// The tree interface: itype 1 build, 2 revise, 3 walk the current list with gravity (potential
// into poten, accelerations into dvxyzu(1:3)), 5 walk the current list for its lists only.
void insulate(int itype, int itime, int ntot, int npart, PArrayN<double, 5>& xyzmh,
              PArrayN<double, 4>& dvxyzu);

// Walks the tree for particle i: its neighbours (nneigh(i) and this thread's neighlist), for a
// point mass its nearmpt list, and the gravitational acceleration and potential (negative) of
// everything that is not a neighbour when gravity applies.
void treef(int i, int itime, int npart, int ntot, PArrayN<double, 5>& xyzmh, double tolbtree,
           int igrav, double& fx, double& fy, double& fz, double& epot);

// Brute-force search: appends to list (list(k) is list[k-1]) every gas or solid slot j = 1..n,
// j != i, strictly within radkern*h of particle i; nlist is not cleared first.
void getneigh(int i, int n, double h, PArrayN<double, 5>& xyzmh, int unused, int& nlist, int nmax,
              int* list);

// Tree search from the leaf of particle i for the gas and solid particles strictly within r of
// (x, y, z); list[0 .. nneigh-1].
void getneighi(int i, double x, double y, double z, double r, int& nneigh, int* list,
               PArrayN<double, 5>& xyzmh);

// Gas particles whose kernel sphere is cut by the segment from particle i to (x, y, z), with
// q2 = (b/h)^2 for each, b its distance from the line; list[0 .. nneigh-1], q2 likewise.
void getneigh_los(int i, double x, double y, double z, int ntot, int& nneigh, int* list, double* q2,
                  PArrayN<double, 5>& xyzmh);

// Every gas and solid particle of the tree in walk order, then the removed slots 1..npart;
// list[0 .. npart-1].
void treelist(int npart, int* list);

// The column-density code of the interstellar chemistry, called by the walk for each gas particle
// with its two gravity lists (lista[0 .. na-1] particles summed directly, listn[0 .. nn-1] nodes
// accepted). Nothing is installed until that code exists; the walk then skips the call.
using ColumnDensityFn = void (*)(int i, int itime, int ntot, int na, const int* lista, int nn,
                                 const int* listn, PArrayN<double, 5>& xyzmh);
void set_column_density(ColumnDensityFn fn);

// Per-thread work storage of the walks, allocated once for the current capacity and the largest
// thread count (called by insulate; a run may call it at start-up).
void allocate_tree_workspace();

}  // namespace nubis
