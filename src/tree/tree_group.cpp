// Group walks: one walk of the tree for a group of nearby particles, with the results of a walk
// per particle for each of them.
//
// The walk of a particle climbs from its own leaf to the root, visiting the subtrees beside its
// path. For the members of a group below one subtree G, the part of that walk beyond G is the same
// sequence of subtrees for all of them; only which nodes each member opens differs. The group
// walks that part once, against a sphere holding every member: a node that every member surely
// opens is opened, one that no member opens is accepted by all, and any other node is recorded
// with the end of its subtree. Each member then takes its own walk inside G and replays the
// recorded sequence with its own tests, skipping the subtree of every recorded node it does not
// open. What a member meets, and the order in which it meets it, is therefore exactly what its own
// walk meets: the same neighbours, particles and nodes in the same order.
//
// "Surely" allows for rounding: the group's decisions use bounds that hold for every member with
// a relative margin of 1e-10, far beyond the rounding of the members' own tests.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "sph/kernel.h"
#include "tree/column_lists.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

namespace treeimpl {
extern ColumnDensityFn column_density_fn;
bool check_every_hit = false;
extern ColumnsDueFn columns_due_fn;
}

namespace {

using namespace treeimpl;

constexpr double kMargin = 1.0e-10;
constexpr double kHigh2 = (1 + kMargin) * (1 + kMargin);
constexpr double kLow2 = (1 - kMargin) * (1 - kMargin);
const char* const kStackMessage = "ERROR: stack too small in treef!";

// One walker of a group: its slot, position and base radius (radkern h for treef's walk, the
// candidate radius otherwise).
struct Member {
  int i;
  double x, y, z, b;
};

struct Params {
  bool candidates;  // the candidate walk (no gravity, no iscurrent rule)
  bool gravity;     // the opening tolerance applies and the gravity lists are kept
  double radkern, tol2;
  bool columns = false;  // with gravity: the values of the column sum are kept beside the lists
  int itime = 0;         // with columns: the time at which a member's columns may be due
};

// Whether member i's columns are summed after its walk: a gas particle whose columns are due.
bool columns_due(const Params& par, int i) {
  return par.columns && is_gas(phase.iphase(i)) &&
         (columns_due_fn == nullptr || columns_due_fn(i, par.itime));
}

// Where a sweep of recorded particles puts them: neighbours (or candidates) to `neigh`, and with
// gravity every other particle to `partlist` and the gravity lists.
struct SweepOut {
  int* neigh;
  int nneigh;
  int* partlist;
  int npart;
  GravityLists& g;
  ColumnLists* c;  // with the column sum's values: where they go
  bool point_mass;  // a point mass went to the particle list
  int skipped;      // running sum of the member's skip marks: 0 where a particle is reached
};

// Particle k of a sweep goes to the list its test chose, if the member reaches it. Both places are
// written and only the chosen count advances, so that the outcome costs no branch.
template <bool kGravity, bool kColumns>
inline void sweep_one(const SeqParticles& q, int k, bool hit, SweepOut& o) {
  o.skipped += q.skip[k];
  const bool reached = o.skipped == 0;
  o.neigh[o.nneigh] = q.slot[k];
  o.nneigh += hit & reached;
  if (kGravity) {
    const int n = o.npart;
    const bool source = reached & !hit;
    o.partlist[n] = q.slot[k];
    o.g.px[n] = q.x[k];
    o.g.py[n] = q.y[k];
    o.g.pz[n] = q.z[k];
    o.g.pm[n] = q.m[k];
    if (kColumns) {
      o.c->ph[n] = o.c->qh[k];
      o.c->ph2[n] = o.c->qh2[k];
      o.c->pcounts[n] = o.c->qcounts[k];
    }
    o.point_mass = o.point_mass || (source && (q.flags[k] & kLeafPointMass));
    o.npart = n + source;
  }
}

// The neighbour test of a walker at (xi, yi, zi) with radius b on particles p0 .. p1-1:
// max(b, reach)^2 > d^2.
template <bool kGravity, bool kColumns>
void sweep_scalar(const SeqParticles& q, int p0, int p1, double xi, double yi, double zi,
                  double b, SweepOut& o) {
  for (int k = p0; k < p1; ++k) {
    const double dx = q.x[k] - xi, dy = q.y[k] - yi, dz = q.z[k] - zi;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double r = q.reach[k];
    const double reach = b > r ? b : r;
    const bool hit = reach * reach > d2;
    sweep_one<kGravity, kColumns>(q, k, hit, o);
  }
}

// The squared distances d2 of recorded particles k .. k+3 from a member at (vx, vy, vz) and their
// reach max(b, reach) (max_pd(b, r) is b > r ? b : r, NaN included), with the operations of the
// scalar test in the same order (no fused multiply-adds), so that the vector tests decide exactly
// as the scalar ones.
struct Lanes {
  __m256d d2, reach;
};
__attribute__((target("avx2"))) inline Lanes lanes_at(const SeqParticles& q, int k, __m256d vx,
                                                      __m256d vy, __m256d vz, __m256d vb) {
  const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(q.x + k), vx);
  const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(q.y + k), vy);
  const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(q.z + k), vz);
  return {_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                        _mm256_mul_pd(dz, dz)),
          _mm256_max_pd(vb, _mm256_loadu_pd(q.reach + k))};
}

// The same test four particles at a time.
template <bool kGravity, bool kColumns>
__attribute__((target("avx2"))) void sweep_avx2(const SeqParticles& q, int p0, int p1, double xi,
                                                double yi, double zi, double b, SweepOut& o) {
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  const __m256d vb = _mm256_set1_pd(b);
  int k = p0;
  for (; k + 4 <= p1; k += 4) {
    const Lanes v = lanes_at(q, k, vx, vy, vz, vb);
    const int hits =
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_mul_pd(v.reach, v.reach), v.d2, _CMP_GT_OQ));
    for (int l = 0; l < 4; ++l) sweep_one<kGravity, kColumns>(q, k + l, (hits >> l) & 1, o);
  }
  sweep_scalar<kGravity, kColumns>(q, k, p1, xi, yi, zi, b, o);
}

using SweepFn = void (*)(const SeqParticles&, int, int, double, double, double, double,
                         SweepOut&);

// A walk without gravity reaches a particle when the member opens every recorded node above it;
// a member that has the particle as a neighbour opens each of those nodes anyway, up to rounding:
// the node holds the particle within its size and its h is the largest below, so its test passes
// by at least the particle's own margin, reach - d. A hit whose margin is larger than `slack`
// (bounding the rounding of the tests, of the node sizes and of the node centres) is therefore a
// neighbour without looking at the nodes; a hit within it asks `reached(k)`, which runs the node
// tests themselves. With reach >= d, reach^2 - d^2 > 2 reach slack implies reach - d > slack.
struct NeighbourSweep {
  int* neigh;
  int nneigh;
  double slack2;  // 2 slack; infinity sends every hit to `reached`
};

template <class Reached>
inline void take_hits(const SeqParticles& q, int k, int hits, int sure, NeighbourSweep& o,
                      Reached& reached) {
  if ((hits & ~sure) == 0) {
    for (int l = 0; l < 4; ++l) {
      o.neigh[o.nneigh] = q.slot[k + l];
      o.nneigh += (hits >> l) & 1;
    }
    return;
  }
  for (int l = 0; l < 4; ++l)
    if (((hits >> l) & 1) && (((sure >> l) & 1) || reached(k + l))) o.neigh[o.nneigh++] = q.slot[k + l];
}

// The neighbour test max(b, reach)^2 > d^2 of a member at (xi, yi, zi) on particles p0 .. p1-1,
// hits to o.neigh in walk order.
template <class Reached>
void sweep_neighbours_scalar(const SeqParticles& q, int p0, int p1, double xi, double yi,
                             double zi, double b, NeighbourSweep& o, Reached& reached) {
  for (int k = p0; k < p1; ++k) {
    const double dx = q.x[k] - xi, dy = q.y[k] - yi, dz = q.z[k] - zi;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double r = q.reach[k];
    const double reach = b > r ? b : r;
    const double r2 = reach * reach;
    if (!(r2 > d2)) continue;
    if (r2 - d2 > reach * o.slack2 || reached(k)) o.neigh[o.nneigh++] = q.slot[k];
  }
}

// The same four particles at a time, with the same operations in the same order.
template <class Reached>
__attribute__((target("avx2"))) void sweep_neighbours_avx2(const SeqParticles& q, int p0, int p1,
                                                           double xi, double yi, double zi,
                                                           double b, NeighbourSweep& o,
                                                           Reached& reached) {
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  const __m256d vb = _mm256_set1_pd(b), vs = _mm256_set1_pd(o.slack2);
  int k = p0;
  for (; k + 4 <= p1; k += 4) {
    const Lanes v = lanes_at(q, k, vx, vy, vz, vb);
    const __m256d r2 = _mm256_mul_pd(v.reach, v.reach);
    const int hits = _mm256_movemask_pd(_mm256_cmp_pd(r2, v.d2, _CMP_GT_OQ));
    if (hits == 0) continue;
    const int sure = _mm256_movemask_pd(
        _mm256_cmp_pd(_mm256_sub_pd(r2, v.d2), _mm256_mul_pd(v.reach, vs), _CMP_GT_OQ));
    take_hits(q, k, hits, sure, o, reached);
  }
  sweep_neighbours_scalar(q, k, p1, xi, yi, zi, b, o, reached);
}

template <bool kGravity, bool kColumns>
void sweep_particles(const SeqParticles& q, int p0, int p1, double xi, double yi, double zi,
                     double b, SweepOut& o) {
  static const SweepFn fn = vector_sums_available() ? sweep_avx2<kGravity, kColumns>
                                                    : sweep_scalar<kGravity, kColumns>;
  fn(q, p0, p1, xi, yi, zi, b, o);
}

class GroupWalk {
 public:
  GroupWalk(const Params& par, WalkWork& w, const PArrayN<double, 5>& xyzmh)
      : par_(par),
        w_(w),
        xyzmh_(xyzmh),
        columns_(par.columns ? &column_lists() : nullptr),
        col_(nullptr),
        nodes_(cache.node.data()),
        moments_(cache.moments.data()),
        leaf_(cache.leaf.data()),
        h2frac_(chem.h2frac.data()),
        tol_(std::sqrt(par.tol2)) {}

  // The group's sphere and radii from its members.
  void shape(const Member* m, int n) {
    double lo[3] = {m[0].x, m[0].y, m[0].z}, hi[3] = {lo[0], lo[1], lo[2]};
    bmin_ = bmax_ = m[0].b;
    for (int k = 1; k < n; ++k) {
      const double p[3] = {m[k].x, m[k].y, m[k].z};
      for (int c = 0; c < 3; ++c) {
        lo[c] = p[c] < lo[c] ? p[c] : lo[c];
        hi[c] = p[c] > hi[c] ? p[c] : hi[c];
      }
      bmin_ = m[k].b < bmin_ ? m[k].b : bmin_;
      bmax_ = m[k].b > bmax_ ? m[k].b : bmax_;
    }
    for (int c = 0; c < 3; ++c) centre_[c] = 0.5 * (lo[c] + hi[c]);
    double r2 = 0;
    for (int k = 0; k < n; ++k) {
      const double dx = m[k].x - centre_[0], dy = m[k].y - centre_[1], dz = m[k].z - centre_[2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      r2 = d2 > r2 ? d2 : r2;
    }
    radius_ = std::sqrt(r2) * (1 + kMargin);
    radius1_ = radius_ * (1 + kMargin);
    // The record keeps the column sum's values when some member's columns are due.
    group_columns_ = false;
    for (int k = 0; k < n && !group_columns_; ++k) group_columns_ = columns_due(par_, m[k].i);
    col_ = group_columns_ ? columns_ : nullptr;
  }

  // Records the walk beyond entry g (0: the walk of a particle outside the tree, from the root's
  // children).
  void record(int g) {
    SeqNode* seq = w_.seq;
    float* seqquad = w_.seqquad;
    int* stack = w_.stack_aux;
    const int mark = static_cast<int>(idim) + 2;  // stack entries <= -mark close a recorded node
    const int guard = ntreestack - 2;
    int nmark = 0;
    nseq_ = npseq_ = 0;
    overflow_ = false;
    double reach_max = 0;
    const int nst0 = g == 0 ? push_root_children(stack) : 0;
    climb_steps(g, 0, stack, nst0, [&](int& nst) {
      while (nst > 0) {
        const int e = stack[--nst];
        if (e <= -mark) {
          --nmark;
          const int k = -e - mark;
          SeqNode& s = seq[k];
          s.pend = npseq_;
          s.nnext = nseq_;
          continue;
        }
        if (e < 0) {
          add_particle(leaf_[-e - 1]);
          continue;
        }
        // A member that reaches this node has as many entries on its stack as the group has
        // without its markers.
        if (nst - nmark > guard) {
          SeqNode& s = seq[nseq_++];
          s.kind = kSeqOverflow;
          s.pfirst = npseq_;
          s.ref = nst - nmark;
          overflow_ = true;
          continue;
        }
        const WalkNode& nd = nodes_[e - 1];
        const int decision = decide(nd);
        if (decision == kSeqClosed && !par_.gravity) continue;
        if (decision != kOpen) {
          const int k = nseq_++;
          SeqNode& s = seq[k];
          s.x = nd.x;
          s.y = nd.y;
          s.z = nd.z;
          s.h = nd.h;
          s.size = nd.size;
          s.kind = decision;
          s.ref = nd.node;
          s.pfirst = npseq_;
          if (par_.gravity) {
            const WalkMoments& wm = moments_[e - 1];
            s.m = wm.m;
            for (int a = 0; a < 6; ++a) seqquad[6L * k + a] = wm.q[a];
            if (col_) col_->sh2[k] = h2frac_[nd.node - 1];
          }
          if (decision == kSeqClosed) continue;
          const double rkh = par_.radkern * nd.h;
          const double reach = (bmax_ > rkh ? bmax_ : rkh) + nd.size;
          reach_max = reach > reach_max ? reach : reach_max;
          stack[nst++] = -mark - k;
          ++nmark;
        }
        stack[nst++] = nd.child[0];
        stack[nst++] = nd.child[1];
      }
    });
    // The rounding of a recorded node's test is a few units in the last place of its reach; that
    // of its size and centre from the build grows with the tree's depth and, for the centre, with
    // the coordinates. A slack of 1e-11 of their sum bounds them all many times over.
    double cmax = 0;
    for (int c = 0; c < 3; ++c) cmax = std::max(cmax, std::fabs(centre_[c]));
    slack2_ = check_every_hit ? std::numeric_limits<double>::infinity() : 2e-11 * (2 * reach_max + cmax + radius1_);
  }

  // The walk of member m inside G (from its leaf up to G; nothing when G is its leaf) and then the
  // recorded walk beyond G. Returns the neighbour (or candidate) count; fills the member's
  // gravity lists when gravity applies.
  int walk_member(const Member& m, int leafcode, int g) {
    begin(m);
    col_ = group_columns_ && columns_due(par_, m.i) ? columns_ : nullptr;
    if (g != 0 && leafcode != g) {
      climb(
          leafcode, g, w_.stack, 0, kStackMessage,
          [&](const WalkNode& nd) {
            const int open = test_node(nd.x, nd.y, nd.z, nd.h, nd.size);
            if (!open && par_.gravity) {
              const WalkMoments& wm = moments_[&nd - nodes_];
              accept_node(nd.x, nd.y, nd.z, wm.m, wm.q, nd.node, nd.size,
                          col_ ? h2frac_[nd.node - 1] : 0.0f);
            }
            return open != 0;
          },
          [&](int r) { particle(leaf_[r - 1]); });
    }
    replay();
    return nneigh_;
  }

  int npartlist() const { return npart_; }
  // The last member walked has its column sum's values beside its lists.
  bool columns_kept() const { return col_ != nullptr; }
  int nnodelist() const { return nnode_; }
  bool point_mass_source() const { return ptm_source_; }

 private:
  static constexpr int kOpen = -1;

  // Decision for a node: every member opens it (kOpen), none does (kSeqClosed), or each decides
  // (kSeqTest). A member lies within the group's radius R of its centre, so its distance from the
  // node's centre lies between dc - R and dc + R (dc the centre's distance), each bound widened by
  // the margin. The tests compare squares, so that no square root is taken: a reach r beyond the
  // farthest member when r - R' > dc (1 + margin), one short of the nearest when
  // dc (1 - margin) > r + R' (R' = R (1 + margin)). With gravity the tolerance's reach is
  // size / tolerance.
  int decide(const WalkNode& nd) const {
    const double dc2 = centre_distance2(nd.x, nd.y, nd.z);
    const double rkh = par_.radkern * nd.h;
    const double size = nd.size;
    const double reach_lo = (bmin_ > rkh ? bmin_ : rkh) + size;
    if (beyond_farthest(reach_lo, dc2)) return kOpen;
    const double open_reach = par_.gravity ? size / tol_ : 0.0;
    if (par_.gravity && beyond_farthest(open_reach, dc2)) return kOpen;
    const double reach_hi = (bmax_ > rkh ? bmax_ : rkh) + size;
    if (short_of_nearest(reach_hi > open_reach ? reach_hi : open_reach, dc2)) return kSeqClosed;
    return kSeqTest;
  }

  double centre_distance2(double x, double y, double z) const {
    const double dx = x - centre_[0], dy = y - centre_[1], dz = z - centre_[2];
    return dx * dx + dy * dy + dz * dz;
  }
  bool beyond_farthest(double reach, double dc2) const {
    const double a = reach - radius1_;
    return a > 0 && a * a > dc2 * kHigh2;
  }
  bool short_of_nearest(double reach, double dc2) const {
    const double a = reach + radius1_;
    return dc2 * kLow2 > a * a;
  }

  // Appends a particle to the recorded walk, with the reach of the neighbour test (see
  // SeqParticles): one that no member can have as a neighbour is kept only for gravity.
  void add_particle(const LeafRecord& L) {
    const int flags = L.flags;
    double reach = par_.radkern * L.h;
    bool far = (flags & kLeafGasOrSolid) == 0;
    if (!far)
      far = short_of_nearest(bmax_ > reach ? bmax_ : reach, centre_distance2(L.x, L.y, L.z));
    if (far) {
      if (!par_.gravity) return;
      reach = std::numeric_limits<double>::quiet_NaN();
    } else if (!par_.candidates && (flags & kLeafCurrent)) {
      reach = 0;
    }
    SeqParticles& q = w_.seqpart;
    const int k = npseq_++;
    q.x[k] = L.x;
    q.y[k] = L.y;
    q.z[k] = L.z;
    q.reach[k] = reach;
    if (par_.gravity) q.m[k] = L.m;
    q.slot[k] = L.slot;
    q.flags[k] = flags;
    if (col_) column_values(L, col_->qh[k], col_->qh2[k], col_->qcounts[k]);
  }

  void begin(const Member& m) {
    xi_ = m.x;
    yi_ = m.y;
    zi_ = m.z;
    b_ = m.b;
    nneigh_ = npart_ = nnode_ = 0;
    ptm_source_ = false;
  }

  // The member's own test of a node: 1 open, 0 accept.
  int test_node(double x, double y, double z, double h, float fsize) const {
    const double dx = x - xi_, dy = y - yi_, dz = z - zi_;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double size = fsize;
    const double rkh = par_.radkern * h;
    const double reach = (b_ > rkh ? b_ : rkh) + size;
    if (reach * reach > d2) return 1;
    if (par_.gravity && size * size > par_.tol2 * d2) return 1;
    return 0;
  }

  // What the column sum reads of tree particle L.
  void column_values(const LeafRecord& L, double& h, float& h2, std::uint8_t& counts) const {
    h = L.h;
    h2 = h2frac_[L.slot - 1];
    counts = adds_to_columns(L.slot, parms.ntreepart, datums.igravmass.data(),
                             phase.iphase.data());
  }

  void accept_node(double x, double y, double z, double m, const float* q, int node, float size,
                   float h2) {
    if (!par_.gravity) return;
    if (nnode_ >= idim) walk_limit("ERROR - nlistgn.GT.idim");
    GravityLists& g = w_.grav;
    g.nx[nnode_] = x;
    g.ny[nnode_] = y;
    g.nz[nnode_] = z;
    g.nm[nnode_] = m;
    for (int a = 0; a < 6; ++a) g.nq[a][nnode_] = q[a];
    if (col_) {
      col_->nsize[nnode_] = size;
      col_->nh2[nnode_] = h2;
    }
    w_.nodelist[nnode_++] = node;
  }

  void to_partlist(const LeafRecord& L) {
    const double x = L.x, y = L.y, z = L.z, m = L.m;
    const int slot = L.slot, flags = L.flags;
    if (npart_ >= idim) walk_limit("ERROR - nlistga.GT.idim");
    GravityLists& g = w_.grav;
    g.px[npart_] = x;
    g.py[npart_] = y;
    g.pz[npart_] = z;
    g.pm[npart_] = m;
    if (flags & kLeafPointMass) ptm_source_ = true;
    if (col_) column_values(L, col_->ph[npart_], col_->ph2[npart_], col_->pcounts[npart_]);
    w_.partlist[npart_++] = slot;
  }

  // The member's own test of a particle: a neighbour (or candidate), or a source of gravity.
  void particle(const LeafRecord& L) {
    const double x = L.x, y = L.y, z = L.z, h = L.h;
    const int slot = L.slot, flags = L.flags;
    const double dx = x - xi_, dy = y - yi_, dz = z - zi_;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double rkh = par_.radkern * h;
    const double reach =
        (!par_.candidates && (flags & kLeafCurrent)) ? b_ : (b_ > rkh ? b_ : rkh);
    if (reach * reach > d2 && (flags & kLeafGasOrSolid)) {
      if (nneigh_ >= idim) walk_limit(free_line("nneigh exceeds ", idim));
      w_.neighlist[nneigh_++] = slot;
    } else if (par_.gravity) {
      to_partlist(L);
    }
  }

  // The recorded walk with the member's own tests: a node the member does not open is accepted
  // and the particles and nodes of its subtree skipped (the particles by marking where they begin
  // and end), then the particles it reaches are tested in one sweep.
  void replay() {
    if (!par_.gravity) {
      replay_neighbours();
      return;
    }
    const SeqNode* seq = w_.seq;
    const float* seqquad = w_.seqquad;
    int* skip = w_.seqpart.skip;
    std::fill(skip, skip + npseq_ + 1, 0);
    for (int k = 0; k < nseq_;) {
      const SeqNode& e = seq[k];
      if (e.kind == kSeqTest) {
        if (test_node(e.x, e.y, e.z, e.h, e.size)) {
          ++k;
        } else {
          accept_node(e.x, e.y, e.z, e.m, seqquad + 6L * k, e.ref, e.size,
                      col_ ? col_->sh2[k] : 0.0f);
          ++skip[e.pfirst];
          --skip[e.pend];
          k = e.nnext;
        }
      } else if (e.kind == kSeqClosed) {
        accept_node(e.x, e.y, e.z, e.m, seqquad + 6L * k, e.ref, e.size,
                      col_ ? col_->sh2[k] : 0.0f);
        ++k;
      } else {
        stack_overflow(kStackMessage, e.ref);
      }
    }
    // The member's neighbour test on the particles it reaches: neighbours to the neighbour list
    // and the others to the particle list, both in walk order. A walk meets each particle once,
    // so neither list can outgrow its idim entries.
    SweepOut out{w_.neighlist, nneigh_, w_.partlist, npart_, w_.grav, col_, false, 0};
    if (col_)
      sweep_particles<true, true>(w_.seqpart, 0, npseq_, xi_, yi_, zi_, b_, out);
    else
      sweep_particles<true, false>(w_.seqpart, 0, npseq_, xi_, yi_, zi_, b_, out);
    nneigh_ = out.nneigh;
    npart_ = out.npart;
    ptm_source_ = ptm_source_ || out.point_mass;
  }

  // The recorded walk without gravity: the member's neighbour test on every recorded particle,
  // the recorded nodes above a particle being tested only for a hit within the rounding slack
  // (see NeighbourSweep). A member that reaches a node at which the group's stack overflowed
  // overflows too.
  void replay_neighbours() {
    const SeqNode* seq = w_.seq;
    if (overflow_) {
      for (int k = 0; k < nseq_;) {
        const SeqNode& e = seq[k];
        if (e.kind == kSeqOverflow) stack_overflow(kStackMessage, e.ref);
        k = test_node(e.x, e.y, e.z, e.h, e.size) ? k + 1 : e.nnext;
      }
    }
    // Particle k is reached when the member opens every recorded node whose subtree holds it.
    auto reached = [&](int k) {
      for (int a = 0; a < nseq_ && seq[a].pfirst <= k; ++a) {
        const SeqNode& e = seq[a];
        if (e.kind == kSeqTest && k < e.pend && !test_node(e.x, e.y, e.z, e.h, e.size))
          return false;
      }
      return true;
    };
    NeighbourSweep out{w_.neighlist, nneigh_, slack2_};
    static const bool vector = vector_sums_available();
    if (vector)
      sweep_neighbours_avx2(w_.seqpart, 0, npseq_, xi_, yi_, zi_, b_, out, reached);
    else
      sweep_neighbours_scalar(w_.seqpart, 0, npseq_, xi_, yi_, zi_, b_, out, reached);
    nneigh_ = out.nneigh;
  }

  const Params& par_;
  WalkWork& w_;
  const PArrayN<double, 5>& xyzmh_;
  ColumnLists* columns_;  // where the column sum's values go (null without a column sum)
  ColumnLists* col_;      // the same while the record or member walked needs them, else null
  bool group_columns_ = false;  // some member of the group has its columns due
  const WalkNode* nodes_;
  const WalkMoments* moments_;  // beside nodes_
  const LeafRecord* leaf_;
  const float* h2frac_;
  double centre_[3] = {0, 0, 0};
  double radius_ = 0, radius1_ = 0, bmin_ = 0, bmax_ = 0;
  const double tol_;  // the opening tolerance
  int nseq_ = 0, npseq_ = 0;
  bool overflow_ = false;  // a node at which the stack overflows was recorded
  double slack2_ = 0;      // twice the rounding slack of a hit without gravity
  // The member being replayed.
  double xi_ = 0, yi_ = 0, zi_ = 0, b_ = 0;
  int nneigh_ = 0, npart_ = 0, nnode_ = 0;
  bool ptm_source_ = false;
};

// The smallest subtree holding the tree positions of the members: the entry of the first
// member's leaf, or of the lowest node above it whose positions cover all of them.
int common_subtree(const int* rank, int n) {
  int lo = rank[0], hi = rank[0];
  for (int k = 1; k < n; ++k) {
    lo = rank[k] < lo ? rank[k] : lo;
    hi = rank[k] > hi ? rank[k] : hi;
  }
  if (lo == hi) return -lo;
  const WalkNode* nodes = cache.node.data();
  int p = links_of(-rank[0]).parent;
  while (nodes[p - 1].first > lo || nodes[p - 1].last < hi) p = nodes[p - 1].parent;
  return p;
}

// The members of one block that walk as a group, with their tree positions.
struct Split {
  int ngroup = 0;
  Member member[kWalkGroupMax];
  int rank[kWalkGroupMax];
};

// Gathers the members of members[k0 .. k1-1] that walk as a group: slots in the tree for which
// `alone(i)` is false, with base radius base(k, h_i). Records the group's walk and returns the
// entry of its common subtree (0 when no member walks as a group).
template <class Alone, class Base>
int gather_group(GroupWalk& walk, const int* members, int k0, int k1, int ntot,
                 const PArrayN<double, 5>& xyzmh, Alone alone, Base base, Split& s) {
  const int* rank = cache.leafrank.data();
  const int ntp = parms.ntreepart;
  for (int k = k0; k < k1; ++k) {
    const int i = members[k];
    const int r = i <= ntot && i <= ntp ? rank[i - 1] : 0;
    if (r == 0 || alone(i)) continue;
    const double* p = xyzmh.at(i);
    s.member[s.ngroup] = {i, p[0], p[1], p[2], base(k, p[4])};
    s.rank[s.ngroup] = r;
    ++s.ngroup;
  }
  if (s.ngroup == 0) return 0;
  walk.shape(s.member, s.ngroup);
  const int g = common_subtree(s.rank, s.ngroup);
  walk.record(g);
  return g;
}

// Walks members[0 .. n-1] block by block: the members of a block that walk as a group are
// gathered and their walk recorded, then, in member order, visit(k, member, rank, g, split) is
// called for each, `member` being null for one that walks alone. A walk that fails inside a
// parallel region (or a visit that returns false) ends the whole call.
template <class Alone, class Base, class Visit>
void walk_blocks(GroupWalk& walk, const int* members, int n, int ntot,
                 const PArrayN<double, 5>& xyzmh, Alone alone, Base base, Visit visit) {
  for (int k0 = 0; k0 < n; k0 += kWalkGroupMax) {
    const int k1 = std::min(n, k0 + kWalkGroupMax);
    Split s;
    const int g = gather_group(walk, members, k0, k1, ntot, xyzmh, alone, base, s);
    int m = 0;
    for (int k = k0; k < k1; ++k) {
      const bool grouped = m < s.ngroup && s.member[m].i == members[k];
      try {
        if (!visit(k, grouped ? &s.member[m] : nullptr, grouped ? s.rank[m] : 0, g, s)) return;
      } catch (const WalkFailure&) {
        return;
      }
      if (grouped) ++m;
    }
  }
}

}  // namespace

void treef_group(const int* members, int n, int itime, int npart, int ntot,
                 PArrayN<double, 5>& xyzmh, double tolbtree, int igrav, TreeWalkFn done,
                 void* context, TreeWalkKeepFn keep, void* keep_context) {
  WalkWork& w = walk_work();
  const double radkern = kerne.radkern;
  const std::int8_t* iphase = phase.iphase.data();
  const Params par{false, igrav >= 1, radkern, tolbtree * tolbtree,
                   igrav >= 1 && column_density_fn != nullptr, itime};
  GroupWalk walk(par, w, xyzmh);
  // Point masses and removed particles walk alone, through treef.
  auto alone = [&](int i) { return is_removed(iphase[i - 1]) || is_point_mass(iphase[i - 1]); };
  auto base = [&](int, double h) { return radkern * h; };
  walk_blocks(walk, members, n, ntot, xyzmh, alone, base,
              [&](int k, const Member* m, int rank, int g, const Split&) {
                const int i = members[k];
                TreeWalkResult r{i, 0, w.neighlist, 0, 0, 0, 0};
                if (m) {
                  r.nneigh = walk.walk_member(*m, -rank, g);
                  nlim.nneigh(i) = r.nneigh;
                  if (par.gravity) {
                    GravityLists& gl = w.grav;
                    gl.np = walk.npartlist();
                    gl.nn = walk.nnodelist();
                    walker_gravity(i, ntot, walk.point_mass_source(), gl, w.partlist, w.nodelist,
                                   xyzmh, r.fx, r.fy, r.fz, r.epot);
                  }
                  r.epot = -r.epot;
                  if (keep && !keep(keep_context, r)) return true;
                  if (walk.columns_kept()) {
                    // An own member's columns stay with the thread for `done`, which turns
                    // them into its field at once; they need no storage of their own.
                    ColumnLists& cl = column_lists();
                    ColumnSources s = column_sources(w.grav, w.partlist, w.nodelist, cl);
                    if (i <= ntot) s.out = cl.columns;
                    column_density_fn(i, itime, ntot, s, xyzmh);
                    if (i <= ntot) r.columns = cl.columns;
                  }
                } else {
                  treef(i, itime, npart, ntot, xyzmh, tolbtree, igrav, r.fx, r.fy, r.fz, r.epot);
                  if (walk_failed()) return false;
                  r.nneigh = nlim.nneigh(i);
                  if (keep && !keep(keep_context, r)) return true;
                }
                done(context, r);
                return true;
              });
}

void candidates_group(const int* members, int n, const double* radius, int ntot,
                      const PArrayN<double, 5>& xyzmh, CandidateFn done, void* context) {
  WalkWork& w = walk_work();
  const Params par{true, false, kerne.radkern, 0.0};
  GroupWalk walk(par, w, xyzmh);
  auto alone = [](int) { return false; };
  auto base = [&](int k, double) { return radius[k]; };
  walk_blocks(walk, members, n, ntot, xyzmh, alone, base,
              [&](int k, const Member* m, int rank, int g, const Split& s) {
                const int i = members[k];
                int count = 0;
                if (m) {
                  count = walk.walk_member(*m, -rank, g);
                } else if (i > ntot) {
                  // A particle imported from another process walks from the root; the group's
                  // record is then made again for the members still to come.
                  const double* p = xyzmh.at(dum_entry(i, ntot));
                  const Member imported{i, p[0], p[1], p[2], radius[k]};
                  walk.shape(&imported, 1);
                  walk.record(0);
                  count = walk.walk_member(imported, 0, 0);
                  if (s.ngroup > 0) {
                    walk.shape(s.member, s.ngroup);
                    walk.record(g);
                  }
                }
                done(context, i, count, w.neighlist);
                return true;
              });
}

}  // namespace nubis
