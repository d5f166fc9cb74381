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
#include "tree/column_sources.h"

namespace nubis {

// ---- capacities -------------------------------------------------------------------------------

// Particle slots and nodes together (8,002,002 for the run's idim).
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
  // The lists of the pairing (a level's entries, their nearest entries and grid cells) are scratch
  // of the build (tree_build.cpp), held only while it runs.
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
inline namespace blocks {
extern Datums datums;
}  // namespace blocks

struct Parms {
  int ntreepart = 0;      // particle slots the tree covers
  int nlevel = 0;         // levels
  int nlisttree = 0;      // entries of listintree
  int iroot = 0;          // the root (ntreepart when no node was made)
  int numberparents = 0;  // lengths of the lists the integrator and the density pass keep in
  int numberupdated = 0;  // listparent
};
inline namespace blocks {
extern Parms parms;
}  // namespace blocks

// Neighbour-list overflow bookkeeping, cleared and carried by the walk.
struct Neighbor {
  PArray<int> ineighslot{ext_idim()};
  PArray2<int> listneighslot{ext_fixed(150), ext_fixed(10)};
  int numoverflow = 0;
  int numoverflowmax = 0;
};
inline namespace blocks {
extern Neighbor neighbor;
}  // namespace blocks

// Gas particles within each point mass's smoothing length, by the point mass's number in listpm.
struct Nearmpt {
  PArray2<int> listptneigh{ext_fixed(kListPtNeighMax), ext_fixed(iptdim)};
  FArray<int, iptdim> iptneigh;
};
inline namespace blocks {
extern Nearmpt nearmpt;
}  // namespace blocks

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
inline namespace blocks {
extern TreeTimes treetimes;
}  // namespace blocks

// ---- interface --------------------------------------------------------------------------------

// Builds the tree over slots 1 .. ntot (own particles 1 .. npart, then ghosts); removed slots
// (iphase -1) are left out. Writes the nodes into xyzmh after entry ntot and their molecular
// hydrogen fractions into h2frac. Failures stop the run.
void mtree(int ntot, int npart, PArrayN<double, 5>& xyzmh);

// Leaves the tree due over slots 1 .. ntot (own particles 1 .. npart, then ghosts) at the
// predicted positions now in dum.dumxyzmh, instead of building it; the slots' molecular-hydrogen
// fractions are set as a build sets them. The tree is made by `build_due_tree`, or not at all when
// the next build comes first; a walk or revision asked for while it is due builds it first.
void defer_tree_build(int ntot, int npart);
// Builds a tree left due by `defer_tree_build` (as `insulate` operation 1 does) from
// dum.dumxyzmh, which must still hold the positions it was due for; does nothing otherwise.
void build_due_tree();
// True while a tree is due.
bool tree_build_due();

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

// The column sum of the walk: `ColumnSources`, `ColumnDensityFn` and `set_column_density` in
// tree/column_sources.h.

// Per-thread work storage of the walks, allocated once for the current capacity and the largest
// thread count (called by insulate; a run may call it at start-up).
void allocate_tree_workspace();

// ---- failures inside parallel loops -----------------------------------------------------------
//
// A walk (treef, the group walks, getneighi, getneigh_los) or a gravity sum that meets one of its
// limits inside an active parallel region does not stop the run from the worker thread: the first
// such failure is kept with its message, the failing walk is abandoned (its results are not
// valid) and the run stops when the master thread calls `stop_after_tree_walks` after the region.
// Outside parallel regions a failure stops the run at once. `insulate` does this itself; a caller
// that walks from a parallel loop of its own calls `stop_after_tree_walks` once after the loop.
void stop_after_tree_walks();

// ---- group walks ------------------------------------------------------------------------------
//
// One walk per group of nearby particles instead of one per particle, with exactly the results of
// the walks per particle: each member gets the same neighbours in the same order, and the same
// particles and nodes for gravity in the same order, so its gravity is the same bit for bit. The
// group decides once what every member would surely open or accept, and each member decides the
// rest with its own test.
//
// How to call them (the density pass, for example):
//  1. After the tree is built or revised, and again after any change of the positions, smoothing
//     lengths, types (iphase) or `iscurrent` flags of tree slots, call `pack_tree_leaves(xyzmh)`
//     on one thread, outside parallel regions (it runs its own parallel loop). The group walks
//     read the tree's particles from these packed records; the walker's own position and h are
//     read from xyzmh.
//  2. Cut the list of particles to walk into groups with `group_walk_list` (one thread).
//  3. Walk the groups, in a parallel loop if wished (schedule(runtime)): `treef_group` or
//     `candidates_group` for the members of one group. Each thread uses its own work storage (as
//     treef does); a walk writes only its members' entries (nneigh(i), for a point mass its
//     nearmpt list) and calls `done` on the calling thread once per member, in member order. The
//     lists passed to `done` live in the thread's storage and are overwritten by its next walk.
//  4. After the parallel loop, call `stop_after_tree_walks()` on the master thread.

// Most particles in one group.
inline constexpr int kWalkGroupMax = 16;

// Packs position, h, gravity mass and the neighbour-test flags of every tree particle in tree
// order for the group walks.
void pack_tree_leaves(const PArrayN<double, 5>& xyzmh);
// Gives back the memory of the packed records once the walks that read them are done (a pass's
// last group walk): they hold none until `pack_tree_leaves` writes them again.
void release_tree_leaves();
// Gives back the memory of the nodes' walk records while no walk needs them (the pair loops of
// the force pass read stored neighbour lists): the first walk, revision or packing of leaves
// after it writes them again from the tree's own entries.
void release_walk_records();

// Orders the slots list[0 .. n-1] by their place in the tree (slots outside the tree last, in
// list order) into members[0 .. n-1] and cuts them into groups of nearby particles: group g holds
// members[first[g] .. first[g+1]-1], for g = 0 .. (returned count) - 1. `members` holds n entries
// and `first` n + 1. Uses scratch space of the tree: one thread at a time.
int group_walk_list(int n, const int* list, int* members, int* first);

// The results of the walk of one particle, as treef gives them: its neighbours neigh[0 .. nneigh-1]
// in walk order (also nneigh(i) and this thread's neighlist), and, when gravity applies, the
// acceleration and potential (negative) of everything else.
struct TreeWalkResult {
  int i;
  int nneigh;
  const int* neigh;
  double fx, fy, fz, epot;
  // The member's sightline columns summed by this walk (gas columns of its nsightlinesmax sightlines,
  // then its H2 columns; the stored columns of other processes included), valid until the thread's next
  // walk; null when the walk summed none for it (not due, not gas, or stored with the slot).
  const float* columns = nullptr;
};
using TreeWalkFn = void (*)(void* context, const TreeWalkResult& result);

// treef for each of members[0 .. n-1] (any slots; members of one group of `group_walk_list` walk
// fastest), with the same arguments and the same effects, then done(context, result) per member.
//
// With `keep`, a member's walk may be discarded: keep(keep_context, result) is called first,
// before the sightline columns of a gas member walking in the group are summed; when it returns
// false the walk is dropped (no column sum, no call of done). A member outside the group's walk
// (walking through treef) has its columns summed before keep is asked.
using TreeWalkKeepFn = bool (*)(void* context, const TreeWalkResult& result);
void treef_group(const int* members, int n, int itime, int npart, int ntot,
                 PArrayN<double, 5>& xyzmh, double tolbtree, int igrav, TreeWalkFn done,
                 void* context, TreeWalkKeepFn keep = nullptr, void* keep_context = nullptr);
template <class F>
void treef_group(const int* members, int n, int itime, int npart, int ntot,
                 PArrayN<double, 5>& xyzmh, double tolbtree, int igrav, F& done) {
  treef_group(
      members, n, itime, npart, ntot, xyzmh, tolbtree, igrav,
      [](void* c, const TreeWalkResult& r) { (*static_cast<F*>(c))(r); }, &done);
}
template <class K, class F>
void treef_group(const int* members, int n, int itime, int npart, int ntot,
                 PArrayN<double, 5>& xyzmh, double tolbtree, int igrav, K& keep, F& done) {
  treef_group(
      members, n, itime, npart, ntot, xyzmh, tolbtree, igrav,
      [](void* c, const TreeWalkResult& r) { (*static_cast<F*>(c))(r); }, &done,
      [](void* c, const TreeWalkResult& r) { return (*static_cast<K*>(c))(r); }, &keep);
}

// Neighbour candidates for members[0 .. n-1] with radii radius[0 .. n-1]: for member i of radius
// r_i, the walk of treef without gravity in which radkern h_i is replaced by r_i. A node e is
// opened when (max(r_i, radkern h_e) + size_e)^2 > d^2 and a gas or solid particle j is kept when
// max(r_i, radkern h_j)^2 > d^2 (d its distance from i). With r_i >= radkern h_i the neighbours
// that treef finds for i with any smoothing length up to r_i / radkern are among the candidates,
// in the order in which treef finds them, so that filtering the candidates with treef's
// neighbour test in their order gives treef's list. done(i, count, candidates) per member.
using CandidateFn = void (*)(void* context, int i, int count, const int* candidates);
void candidates_group(const int* members, int n, const double* radius, int ntot,
                      const PArrayN<double, 5>& xyzmh, CandidateFn done, void* context);
template <class F>
void candidates_group(const int* members, int n, const double* radius, int ntot,
                      const PArrayN<double, 5>& xyzmh, F& done) {
  candidates_group(
      members, n, radius, ntot, xyzmh,
      [](void* c, int i, int count, const int* cand) { (*static_cast<F*>(c))(i, count, cand); },
      &done);
}

}  // namespace nubis
