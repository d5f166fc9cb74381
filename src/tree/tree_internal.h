// Working storage shared by the tree's own files: the node values of a pair, the walk records the
// walks stream through, the packed particle records of the group walks, the per-thread stacks and
// lists, and the deferred stop of a walk that fails inside a parallel region.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/particles.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "tree/tree.h"

namespace nubis::treeimpl {

// Particle types come from common/particles.h: gas and solids carry mass and are neighbours;
// point masses carry no tree mass and have no neighbours.
inline constexpr int kPlanet = 5;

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
inline Fractions combine_children(int a, int b, int ntreepart, const PArrayN<double, 5>& xyzmh,
                                  double* pm, float* qm) {
  Datums& D = datums;
  const double* pa = xyzmh.at(a);
  const double* pb = xyzmh.at(b);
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
  // A particle's seven values are all zero: they are not read, so that the particle part of
  // sizequad is never touched and costs no memory.
  static constexpr float kZero[7] = {0, 0, 0, 0, 0, 0, 0};
  const float* qa = a > ntreepart ? D.sizequad.at(a) : kZero;
  const float* qb = b > ntreepart ? D.sizequad.at(b) : kZero;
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

// ---- failures of a walk -----------------------------------------------------------------------

// Thrown by a walk that meets a limit; caught by the walk's entry point, which then stops the run
// (outside a parallel region) or leaves the stop to the master thread after the region.
struct WalkFailure {};

// A failure of a walk or a sum: outside a parallel region the line is printed on `unit` and the
// run stops here; inside one the first failure is kept for `stop_after_tree_walks` and the call
// returns.
void defer_stop(int unit, const std::string& line);
// The same for the error catalogue's entry of a walk asked for a removed particle.
void defer_removed_walker();

// A walk limit was met: the message line (free format). Outside a parallel region the line is
// printed on the report channel and the run stops here; inside one the first failure is kept for
// `stop_after_tree_walks` and the walk is abandoned.
[[noreturn]] void walk_limit(const std::string& line);

// Reports a walk stack that would overflow: "<message>" with (entries + 2) and the capacity.
[[noreturn]] void stack_overflow(const char* message, int entries);

// True once a walk of the current parallel region has failed (the remaining walks may skip work).
bool walk_failed();

// ---- walk records -----------------------------------------------------------------------------
//
// Walks work on entries coded as one integer: a record position p > 0 for a node, minus the
// particle's tree position (its rank in a depth-first listing of the tree's particles,
// 1 .. nlisttree) for a particle slot.

// What a walk needs of a node to open or accept it, and to move on from it, in one cache line: the
// centre of mass, the largest h below, the size, both children, the sibling and the parent. The
// records lie in the order in which a walk pops them (a node, then the subtree of its daughter's
// sibling, then the subtree of its daughter), so that opening a node reads the next line. Written
// after every build and revision from the node's entries of the position array and of `datums`,
// whose values they repeat.
struct alignas(64) WalkNode {
  double x, y, z, h;
  float size;
  int child[2];   // coded entries of the daughter and of the daughter's sibling (popped first)
  int sibling;    // coded entry of the node's sibling (0 for the root)
  int parent;     // record position of the parent (0 for the root)
  int node;       // the node's number
  int first;      // tree positions of the particles below: first .. last
  int last;
};
static_assert(sizeof(WalkNode) == 64);

// What a gravity walk reads of a node it accepts beyond its record, from the tree's own entries of
// the node, which alone hold them: the mass that counts in gravity (in the node's position record
// of the array the tree was built or revised on) and the second moments about the centre of mass
// (xx, yy, zz, xy, yz, xz, after the size in sizequad). The entries lie in node order, not in the
// order a walk meets them: a walk that accepts many nodes fetches them ahead.
struct TreeMoments {
  const PArrayN<double, 5>* xyzmh;
  const PArrayN<float, 7>* sizequad;
  static TreeMoments of_tree();
  double mass(int m) const { return xyzmh->at(m)[3]; }
  const float* second(int m) const { return sizequad->at(m) + 1; }
  void fetch(int m) const {
    __builtin_prefetch(xyzmh->at(m) + 3);
    __builtin_prefetch(sizequad->at(m) + 1);
    __builtin_prefetch(sizequad->at(m) + 6);
  }
  // put(k, mass, moments) for k = 0 .. n-1 of node number node(k) (nothing where it is 0), each
  // node's entries asked for a few nodes ahead, so that the misses overlap.
  template <class NodeOf, class Put>
  void gather(int n, NodeOf node, Put put) const {
    constexpr int kAhead = 8;
    for (int k = 0; k < kAhead && k < n; ++k)
      if (const int m = node(k)) fetch(m);
    for (int k = 0; k < n; ++k) {
      if (k + kAhead < n)
        if (const int m = node(k + kAhead)) fetch(m);
      if (const int m = node(k)) put(k, mass(m), second(m));
    }
  }
};

// A tree particle as the group walks read it, at its tree position: the predicted position, h,
// the mass that counts in gravity (mass times igravmass) and the flags of the neighbour test.
// Written by `pack_tree_leaves` from the live arrays.
struct LeafRecord {
  double x, y, z, h, m;
  int slot;
  int flags;  // kLeafGasOrSolid, kLeafCurrent, kLeafPointMass
};
inline constexpr int kLeafGasOrSolid = 1;
inline constexpr int kLeafCurrent = 2;
inline constexpr int kLeafPointMass = 4;

struct TreeCache {
  PArray<WalkNode> node{ext_idim()};  // records, position 1 .. number of nodes
  PArray<int> nodepos{ext_idim()};    // record position of node e at index e - ntreepart
  PArray<int> leafrank{ext_idim()};   // tree position of each slot (0: not in the tree)
  PArray<int> leafslot{ext_idim()};   // slot at each tree position
  PArray<LeafRecord> leaf{ext_idim()};  // packed particles, by tree position
  // Groups of nearby tree positions for the group walks: group g holds the positions
  // groupfirst(g) .. groupfirst(g+1) - 1, the particles of one subtree.
  PArray<int> groupfirst{[] { return idim + 1; }};
  int ngroups = 0;
  // Scratch of the walk loop: the current list in tree order and its groups.
  PArray<int> walkorder{ext_idim2()};
  PArray<int> walkgroup{[] { return idim2 + 1; }};
  // Counts by tree position while `group_walk_list` orders a list (no memory otherwise).
  PArray<int> rankcount{[] { return idim + 2; }};
  bool leaves_packed = false;  // leaf records written since the last build
  // The walk records given back (`release_walk_records`) and not yet written again from the
  // tree's own entries of `records_from` (the position array of the last build or revision) and
  // of `datums`.
  std::atomic<bool> records_out{false};
  const PArrayN<double, 5>* records_from = nullptr;
  // A build left due (`defer_tree_build`) and the slots it covers.
  bool build_due = false;
  int due_ntot = 0, due_npart = 0;
};
extern TreeCache cache;

// Writes the walk records again after `release_walk_records` gave them back.
void refill_walk_records();
// Walks, revisions and the packing of leaves call this first: the records are written again on
// first use after a release (by one thread; the others wait for it).
inline void need_walk_records() {
  if (cache.records_out.load(std::memory_order_acquire)) refill_walk_records();
}

// Coded walk entry of slot or node e (0 for a slot that is not in the tree).
inline int code_of(int e) {
  const int ntp = parms.ntreepart;
  return e > ntp ? cache.nodepos.data()[e - ntp - 1] : -cache.leafrank.data()[e - 1];
}

// Sibling code and parent record position of walk entry c (a node's record position or a
// particle's code); 0, 0 for a particle without a sibling.
struct Links {
  int sibling, parent;
};
inline Links links_of(int c) {
  if (c > 0) {
    const WalkNode& w = cache.node.data()[c - 1];
    return {w.sibling, w.parent};
  }
  const int slot = cache.leafslot.data()[-c - 1];
  const int* link = datums.ilinktree.data() + 3L * (slot - 1);
  if (link[0] == 0) return {0, 0};
  return {code_of(link[0]), cache.nodepos.data()[link[2] - parms.ntreepart - 1]};
}

// The first entries of a walk that starts at the root: the root's two children on the stack
// (the daughter's sibling on top), or the one particle of a tree without nodes. Returns the
// number of entries.
inline int push_root_children(int* stack) {
  const Parms& P = parms;
  if (P.iroot > P.ntreepart) {
    const WalkNode& root = cache.node.data()[0];
    stack[0] = root.child[0];
    stack[1] = root.child[1];
    return 2;
  }
  if (P.nlisttree == 1) {
    stack[0] = -1;
    return 1;
  }
  return 0;
}

// Walks outward from entry c (0: only what is on the stack) towards the root, up to but not
// beyond entry `stop` (0: the root): at each step the sibling of c is pushed and `drain(nst)`
// empties the stack (nst its entries), then c climbs to its parent; an entry without a sibling
// ends the walk.
template <class Drain>
inline void climb_steps(int c, int stop, int* stack, int nst, Drain drain) {
  for (;;) {
    int parent = 0;
    if (c != 0) {
      const Links l = links_of(c);
      if (l.sibling == 0) break;
      stack[nst++] = l.sibling;
      parent = l.parent;
    }
    drain(nst);
    if (c == 0 || parent == stop) break;
    c = parent;
  }
}

// The walk of climb_steps in which a node taken from the stack is opened, its daughter and then
// the daughter's sibling pushed, when `open_node(record)` says so, and a particle goes to
// `particle(tree position)`. A node taken while more than ntreestack - 2 entries are left on the
// stack ends the walk with `overflow`.
template <class OpenNode, class Particle>
inline void climb(int c, int stop, int* stack, int nst, const char* overflow, OpenNode open_node,
                  Particle particle) {
  const WalkNode* nodes = cache.node.data();
  const int stack_guard = ntreestack - 2;
  climb_steps(c, stop, stack, nst, [&](int& nst) {
    while (nst > 0) {
      const int e = stack[--nst];
      if (e > 0) {
        if (nst > stack_guard) stack_overflow(overflow, nst);
        const WalkNode& nd = nodes[e - 1];
        if (open_node(nd)) {
          stack[nst++] = nd.child[0];
          stack[nst++] = nd.child[1];
        }
      } else {
        particle(-e);
      }
    }
  });
}

// Whether listed slot k (iphase ip) keeps its molecular-hydrogen fraction in a build: a gas
// particle of the process; ghosts, point masses and solids have none.
inline bool keeps_h2frac(int k, int npart, int ip) { return k <= npart && is_gas(ip); }

// ---- the build's sorts and counts -------------------------------------------------------------

// A coordinate of a list position, sorted with it.
#pragma pack(push, 4)
struct SortKey {
  double key;
  int p;
};
#pragma pack(pop)
static_assert(sizeof(SortKey) == 12);

// Orders keys[0 .. n-1] by key exactly as the partition sort of indexx orders the list positions
// 1 .. n by their keys (equal keys included), sharing the work among the threads of the team when
// called from a single section of a parallel region. Parts of at least sort_task_min entries are
// handed to other threads (a variable so that tests can reach the shared path with short lists).
void sort_keys(SortKey* keys, int n);
extern int sort_task_min;

// Levels of at least bucket_select_min entries find their slabs through buckets of keys, the
// shorter ones (and any level after equal keys have lain across a cut) by the partition sort; both
// give the same slabs. A variable so that tests can reach either way with short lists.
extern int bucket_select_min;

// The slabs of one level of the build over the list positions 1 .. n (slots list[0 .. n-1]) with
// g slabs per axis, through buckets (`by_buckets`) or by sorting, as the build finds them: the slab
// (0-based) of list position p along axis a in slab[a][p-1], the cut after slab c (1 .. g-1) in
// cut[a][c-1]. Called by every thread of a team (or outside parallel regions). Returns false when
// the buckets were not used or not usable (equal keys across a cut): the slabs are then sorted.
bool level_slabs(const int* list, int n, int g, const PArrayN<double, 5>& xyzmh, bool by_buckets,
                 std::int16_t* const* slab, double* const* cut);

// Puts keys[0 .. n-1] into g slabs of equal counts along their order without sorting them: slab c
// (1 .. g) holds positions floor((c-1) n / g) + 1 .. floor(c n / g), none of its keys larger than a
// key of a later slab; lo[c-1] and hi[c-1] receive its smallest and largest key. Called like
// sort_keys. Returns false when equal keys lie on both sides of a cut: which of them belong to
// which slab then depends on the order of equal keys, and the keys must be sorted exactly.
bool select_slabs(SortKey* keys, int n, int g, double* lo, double* hi);

// Particles and nodes below each node (m itself included among the nodes), written by the build
// when node m is made, at index m - ntreepart - 1; scratch of the build.
struct CountsBelow {
  int* leaves;
  int* nodes;
};
inline void count_below(const CountsBelow& below, int m, int a, int b, int ntp) {
  int* nleaf = below.leaves;
  int* nnode = below.nodes;
  const int la = a > ntp ? nleaf[a - ntp - 1] : 1, lb = b > ntp ? nleaf[b - ntp - 1] : 1;
  const int na = a > ntp ? nnode[a - ntp - 1] : 0, nb = b > ntp ? nnode[b - ntp - 1] : 0;
  nleaf[m - ntp - 1] = la + lb;
  nnode[m - ntp - 1] = 1 + na + nb;
}

// Lays out the walk records, the tree positions and the groups (after a build) from the counts
// below each node; `scratch` holds 2 nlisttree ints of the build's scratch.
void index_tree(const PArrayN<double, 5>& xyzmh, const CountsBelow& below, int* scratch);

// Refreshes the record of node m from its values (after a revision of m): pm its position
// record, qm its sizequad values (the size first).
inline void refresh_walk_node(int m, const double* pm, const float* qm) {
  WalkNode& w = cache.node.data()[code_of(m) - 1];
  w.x = pm[0];
  w.y = pm[1];
  w.z = pm[2];
  w.h = pm[4];
  w.size = qm[0];
}

// The tree's entries of the nodes' masses and moments.
inline TreeMoments TreeMoments::of_tree() { return {cache.records_from, &datums.sizequad}; }

// ---- gravity lists ----------------------------------------------------------------------------

// The sources of one walker, in walk order, laid out for the vector sums: particles (position and
// the mass that counts) and nodes (centre, mass and second moments xx, yy, zz, xy, yz, xz).
struct GravityLists {
  int np = 0, nn = 0;
  double *px, *py, *pz, *pm;
  double *nx, *ny, *nz, *nm;
  float* nq[6];
};

// A node as the gravity sums of the group walks read it, in one record: centre, mass that counts
// and second moments (xx, yy, zz, xy, yz, xz), with the node's number and size.
struct alignas(64) NodeSource {
  double x, y, z, m;
  float q[6];
  int node;
  float size;
};
static_assert(sizeof(NodeSource) == 64);

// Sum of the nodes nodes[index[0]], .., nodes[index[n-1]] for a walker at (xi, yi, zi) that is
// not a point mass, added to fx .. epot as gforsn adds them: the same bits as the node part of
// sum_gravity_lists over the same nodes in the same order. Uses the processor's vector unit where
// it has one; the result is the same bit for bit.
void sum_gravity_nodes(const NodeSource* nodes, const int* index, int n, double xi, double yi,
                       double zi, double& fx, double& fy, double& fz, double& epot);
// The same sum one node at a time (the reference of the vector sum).
void sum_gravity_nodes_scalar(const NodeSource* nodes, const int* index, int n, double xi,
                              double yi, double zi, double& fx, double& fy, double& fz,
                              double& epot);

// Sum of the particles and then the nodes of `g` for a walker at (xi, yi, zi) that is not a point
// mass, none of the particles being one: the acceleration and +phi, added to fx .. epot in the
// order gforsa and gforsn add them. Uses the processor's vector unit where it has one; the result
// is the same bit for bit.
void sum_gravity_lists(const GravityLists& g, double xi, double yi, double zi, double& fx,
                       double& fy, double& fz, double& epot);
// The same sums one source at a time (the reference of the vector sums).
void sum_gravity_lists_scalar(const GravityLists& g, double xi, double yi, double zi, double& fx,
                              double& fy, double& fz, double& epot);
// The gravity of walker i from its lists (partlist and nodelist the slots and node numbers of the
// entries of g), as gforsa and then gforsn give it: the vector sums unless the walker or one of
// the particles is a point mass.
void walker_gravity(int i, int ntot, bool point_mass_source, const GravityLists& g,
                    const int* partlist, const int* nodelist, PArrayN<double, 5>& xyzmh,
                    double& fx, double& fy, double& fz, double& epot);
// True when the vector sums run on this processor.
bool vector_sums_available();

// ---- per-thread storage -----------------------------------------------------------------------

// A group's shared walk, recorded once and replayed by every member. The particles met lie in
// walk order in the columns of `SeqParticles`; the nodes recorded lie in walk order in `SeqNode`
// entries: a node that some member may open (`kSeqTest`, its subtree's particles and nodes ending
// where `pend` and `nnext` say), one that every member accepts (`kSeqClosed`), or one at which
// every member that reaches it overflows its stack (`kSeqOverflow`, the stack's entries in `ref`).
// `pfirst` is the number of particles recorded before the node.
struct SeqNode {
  double x, y, z, h, m;  // centre, largest h below, mass that counts in gravity
  float size;
  int kind;
  int pfirst, pend, nnext;
  int ref;  // the node's number
};
inline constexpr int kSeqTest = 0;
inline constexpr int kSeqClosed = 1;
inline constexpr int kSeqOverflow = 2;

// The particles of a recorded walk, one column per value. `reach` is what the neighbour test
// compares with the member's own radius: radkern h, 0 when only the member's sphere counts (a
// particle being updated, in treef's walk), or NaN for a particle that no member can have as a
// neighbour (it then fails the test max(b, reach)^2 > d^2 whatever b is, and is only a source of
// gravity).
//
// In a walk without gravity a member tests the recorded nodes above a particle only when the
// particle is its neighbour within the rounding of the tests (`check_every_hit`, for tests: for
// every neighbour).
extern bool check_every_hit;
// The widest vector forms the group walks may use to test, sweep and sum (0 none, 1 AVX2, 2
// AVX-512; the processor's own limit applies): tests lower it to run the narrower forms, which give
// the same walks.
extern int group_walk_vectors;
struct SeqParticles {
  double *x = nullptr, *y = nullptr, *z = nullptr, *reach = nullptr, *m = nullptr;
  int* slot = nullptr;
  int* flags = nullptr;  // LeafRecord flags
  // A member's marks of the particles it skips: +1 where a skipped subtree's particles begin, -1
  // where they end (one more entry than particles).
  int* skip = nullptr;
};

struct WalkWork {
  int* stack = nullptr;      // treef's stack (ntreestack entries and a margin)
  int* stack_aux = nullptr;  // the stack of getneighi, getneigh_los, treelist and group walks
  int* partlist = nullptr;   // particles summed directly (idim entries)
  int* nodelist = nullptr;   // nodes accepted (idim entries)
  int* neighlist = nullptr;  // neighbours (idim entries)
  GravityLists grav;         // the sources of the current walker (idim entries each)
  SeqNode* seq = nullptr;    // a group's shared walk: its nodes (idim entries)
  float* seqquad = nullptr;  // second moments of its nodes (6 per entry)
  SeqParticles seqpart;      // and its particles (idim entries each)
  long capacity = 0;         // idim when allocated
  int stack_capacity = 0;    // ntreestack when allocated
};

// Joins consecutive groups of group_walk_list (members[first[g] .. first[g+1]-1], g = 0 ..
// ngroups-1) whose members all lie below one node of at most 64 tree particles: their gravity
// walks beyond that node are then recorded once. Rewrites first[] with the joined groups and
// returns their number.
int merge_walk_groups(const int* members, int* first, int ngroups);

// The calling thread's work storage (allocated on the thread's first use for this capacity).
WalkWork& walk_work();

}  // namespace nubis::treeimpl
