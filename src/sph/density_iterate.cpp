// The density pass: iterations of the smoothing lengths and densities of the active particles
// until every one is consistent, rho_h = m (hfact/h)^3 equal to the SPH sum at h.
//
// Each iteration takes exactly one step for every particle that has not converged yet (so that the
// partial sums of every process for it can be gathered once per iteration). The neighbours a
// particle may have during the whole pass are found by one tree walk at a wider radius, the
// candidates, which every step filters with the tree walk's own neighbour test at the current h;
// the filtered list is, entry for entry and in the same order, what a walk at that h would give.
// Gravity, the potential and the sightline columns of the particle are taken by one walk at the h
// of the converging step, which gives the same interaction set as a walk in every step.
//
// Most particles converge in their first step when h was predicted well. For them the first step
// takes one walk with gravity at the predicted h: its neighbours give the step's sums, and when the
// step converges its gravity is kept and its columns summed; otherwise the walk is dropped before
// the column sum, and its neighbours serve as the candidates of smaller smoothing lengths. A
// particle that needed more than one step in the last pass starts with the candidate walk, and so
// does every particle of a thread whose first steps keep missing in this pass.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/collectives.h"
#include "common/exit.h"
#include "common/large_pages.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/run_settings.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "radiation/stop.h"
#include "sph/density.h"
#include "sph/density_internal.h"
#include "sph/density_step.h"
#include "sph/kernel.h"
#include "tree/ghost.h"
#include "tree/gravity.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

using namespace blocks;

namespace gradh {

WalkForm walk_form = WalkForm::OncePerPass;

}  // namespace gradh

namespace {

using namespace gradh;

// Largest number of iterations of one pass.
constexpr int kMaxIterations = 500;

// The candidates of a particle are the neighbours of a walk at kCandidateReach times its h: enough
// for the Newton-Raphson steps of a usual pass (each is limited to 1.2 h).
constexpr double kCandidateReach = 1.15;

// What every step reads or writes of its particle, in one record per slot: a step meets one line
// of it instead of one per value, and threads stepping other particles share fewer lines with it.
// The records, like the rest of a pass's working state, hold only for one pass: their pages are
// given back once every particle has converged.
struct alignas(32) SlotWork {
  double h0;          // h at the start of the pass (before the prediction)
  double hprev;       // h of the previous step
  int candnum;        // candidates kept from one step to the next (-1: none kept)
  int nneighkept;     // neighbour number over all processes, kept over a walk
  long candoff;       // offset of the kept candidates in the store
};
static_assert(sizeof(SlotWork) == 32);

// Working state of one pass, per own particle slot.
struct DensityWork {
  PArray<std::int8_t> state{ext_idim()};
  PArray<SlotWork> slot{ext_idim()};
  // Kept over passes: the particle needed more than one step the last time.
  PArray<std::int8_t> slow{ext_idim()};
  // Bisection bracket (written only while a particle bisects).
  PArray<float> hlo{ext_idim()};
  PArray<float> hhi{ext_idim()};
  // Kept candidates: the h up to which they hold, and the store.
  PArray<double> candh{ext_idim()};
  PArray<int> candidates{[] { return icompactmax(); }};
  PArray<int> worklist{ext_idim()};  // the unconverged particles, in list order
  // Groups of nearby particles for the walks: group g holds members(first(g)+1 .. first(g+1)).
  PArray<int> members{ext_idim()};
  PArray<int> groupfirst{[] { return idim + 1; }};

  // Takes the pass's working state in large pages, as its pages are given back after every pass.
  void prefer_large_pages() {
    auto advise = [](auto& a) { nubis::prefer_large_pages(a.data(), a.bytes()); };
    advise(state);
    advise(slot);
    advise(candh);
    advise(candidates);
    advise(worklist);
    advise(members);
    advise(groupfirst);
  }
  // Gives back the pages of the pass's working state (they read as zero again); `slow` is kept.
  // The candidate store gives back only the part the pass used.
  void release(long candidates_used) {
    state.zero();
    slot.zero();
    hlo.zero();
    hhi.zero();
    candh.zero();
    if (candidates_used > 0)
      rezero(candidates.data(), static_cast<std::size_t>(candidates_used) * sizeof(int));
    worklist.zero();
    members.zero();
    groupfirst.zero();
  }
};
DensityWork work;

// ---- the pass's counters ----------------------------------------------------------------------

struct Counters {
  int up = 0, down = 0, bisect = 0, converged = 0;
  long itersum = 0;
  int itermax = 0;
  long gravity_walks = 0, kept_walks = 0;  // first steps walking with gravity, converged ones
};

FirstStepWalks first_step_walks;  // of the last pass

// ---- stored lists -----------------------------------------------------------------------------

// Entry number and offset of the stored lists, claimed together by one atomic addition: the entry
// count in the upper 32 bits, the running total of stored neighbours in the lower.
std::atomic<std::int64_t> compact_claims{0};
constexpr std::int64_t kEntryUnit = std::int64_t{1} << 32;

// The own particles outside the active list that became neighbours: each listed once.
std::atomic<int> updated_count{0};

// Marks the own inactive particles among the neighbours list[0 .. n-1] as updated, each listed
// once in `listparent`.
void mark_updated(int n, const int* list, int npart, DeferredFailure& fail) {
  std::int8_t* iupdated = updated.iupdated.data();
  const flag32* iscurrent = current.iscurrent.data();
  int* listparent = datums.listparent.data();
  for (int k = 0; k < n; ++k) {
    const int j = list[k];
    if (j > npart || iscurrent[j - 1] || iupdated[j - 1]) continue;
    // Test and mark in one step, so that j is listed once.
    if (std::atomic_ref<std::int8_t>(iupdated[j - 1]).exchange(1) != 0) continue;
    const int m = updated_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (m > idim) {
      fail.record("ERROR - numberupdated.GT.idim", logun.iprint);
      return;
    }
    listparent[m - 1] = j;
  }
}

// Writes the stored-list entries of the claim `before` (the counts before it): for the k-th
// particle slot[k] its count[k] neighbours, read one list after the other from lists. A point
// mass stores no neighbours and the offset 1.
void write_entries(std::int64_t before, int nentries, const int* slot, const int* count,
                   const std::int8_t* pointmass, const int* lists, DeferredFailure& fail) {
  const int e = static_cast<int>(before >> 32) + 1;
  long o = static_cast<long>(before & (kEntryUnit - 1));
  for (int k = 0; k < nentries; ++k) {
    const int n = count[k];
    if (o + n > icompactmax()) {
      fail.record(free_line("ERROR - compact not large enough DI ", o, n, icompactmax()), kScreen);
      return;
    }
    int* entry = compact.icompactentry.at(e + k);
    entry[0] = n;
    entry[1] = pointmass[k] ? 1 : static_cast<int>(o);
    entry[2] = slot[k];
    std::copy(lists, lists + n, compact.listcompactneigh.data() + o);
    lists += n;
    o += n;
  }
}

// Claims a stored-list entry for particle i with n neighbours list[0 .. n-1] and, with `mark`,
// marks the own inactive ones among them.
void store_list(int i, int n, const int* list, int npart, bool pointmass, bool mark,
                DeferredFailure& fail) {
  const std::int64_t before = compact_claims.fetch_add(kEntryUnit + n, std::memory_order_relaxed);
  const std::int8_t pm = pointmass;
  write_entries(before, 1, &i, &n, &pm, list, fail);
  if (mark) mark_updated(n, list, npart, fail);
}

// The stored lists of one thread waiting for their entries: the lists of the particles of a group
// are claimed together, so that they lie side by side and the threads' claims meet once per
// group instead of once per particle.
class ListBatch {
 public:
  static constexpr int kEntries = 64;
  static constexpr int kNeighbours = 4096;

  // Adds particle i with n neighbours list[0 .. n-1] (see store_list); a list too long to wait
  // is stored at once.
  void add(int i, int n, const int* list, int npart, bool pointmass, bool mark,
           DeferredFailure& fail) {
    if (nentries_ == kEntries || nints_ + n > kNeighbours) flush(fail);
    if (n > kNeighbours) {
      store_list(i, n, list, npart, pointmass, mark, fail);
      return;
    }
    slot_[nentries_] = i;
    count_[nentries_] = n;
    pointmass_[nentries_] = pointmass;
    ++nentries_;
    std::copy(list, list + n, ints_ + nints_);
    nints_ += n;
    if (mark) mark_updated(n, list, npart, fail);
  }

  // Claims and writes the waiting entries.
  void flush(DeferredFailure& fail) {
    if (nentries_ == 0) return;
    const std::int64_t before =
        compact_claims.fetch_add(nentries_ * kEntryUnit + nints_, std::memory_order_relaxed);
    write_entries(before, nentries_, slot_, count_, pointmass_, ints_, fail);
    nentries_ = nints_ = 0;
  }

 private:
  int slot_[kEntries];
  int count_[kEntries];
  std::int8_t pointmass_[kEntries];
  int nentries_ = 0;
  int nints_ = 0;
  int ints_[kNeighbours];
};

// ---- per-thread scratch -----------------------------------------------------------------------

// A neighbour list per thread (the filtered list of the current step), idim entries each,
// allocated once for the current capacity and thread count.
struct ThreadLists {
  std::vector<int*> lists;
  long capacity = 0;
  std::vector<std::unique_ptr<ListBatch>> batches;  // one per thread

  void prepare() {
    const int nthreads = omp_get_max_threads();
    if (capacity != idim) {
      for (int* p : lists) release_zeroed(p, static_cast<std::size_t>(capacity) * sizeof(int));
      lists.clear();
      capacity = idim;
    }
    while (static_cast<int>(lists.size()) < nthreads)
      lists.push_back(static_cast<int*>(reserve_zeroed(static_cast<std::size_t>(idim) * sizeof(int))));
    while (static_cast<int>(batches.size()) < nthreads)
      batches.push_back(std::make_unique<ListBatch>());
  }
  int* mine() { return lists[static_cast<std::size_t>(omp_get_thread_num())]; }
  ListBatch& batch() { return *batches[static_cast<std::size_t>(omp_get_thread_num())]; }
};
ThreadLists thread_lists;

// ---- neighbours ---------------------------------------------------------------------------------

// The neighbour walk of particle i at smoothing length hwalk instead of its own (in the calling
// thread's neighlist, in walk order). Used outside parallel regions only.
int walk_candidates(int i, double hwalk, const PassConstants& c, PArrayN<double, 5>& xyzmh) {
  double& hi = xyzmh(5, i);
  const double h = hi;
  hi = hwalk;
  double fx, fy, fz, epot;
  treef(i, c.itime, c.npart, c.ntot, xyzmh, c.tolbtree, 0, fx, fy, fz, epot);
  hi = h;
  return nlim.nneigh(i);
}

// How many candidates ahead the filter fetches a candidate's records.
constexpr int kFetchAhead = 8;

// Filters the candidates cand[0 .. n-1] of particle i (phase ipi, at ri, smoothing length h) with
// the tree walk's neighbour test at h into out, and sums the density terms of the neighbours of
// its own phase. Returns the number of neighbours.
int filter_candidates(int ipi, const double* ri, double h, const int* cand, int n, int* out,
                      PairSums& sums, const double* xyz, const std::int8_t* iphase,
                      const flag32* iscurrent, double radkern) {
  const double xi = ri[0], yi = ri[1], zi = ri[2];
  const double rhi = radkern * h;
  const double hinv2 = 1.0 / (h * h);
  int nn = 0;
  DensityPairBlock pairs;
  for (int k = 0; k < n; ++k) {
    // The candidates lie anywhere in the particle arrays: their records are fetched a few
    // candidates ahead, so that the misses overlap.
    if (k + kFetchAhead < n) {
      const int a = cand[k + kFetchAhead];
      const double* ra = xyz + 5L * (a - 1);
      __builtin_prefetch(ra);
      __builtin_prefetch(ra + 4);
      __builtin_prefetch(iscurrent + (a - 1));
      __builtin_prefetch(iphase + (a - 1));
    }
    const int j = cand[k];
    const double* rj = xyz + 5L * (j - 1);
    const double dx = rj[0] - xi, dy = rj[1] - yi, dz = rj[2] - zi;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double hj = rj[4];
    const double reach = iscurrent[j - 1] ? rhi : radkern * (h > hj ? h : hj);
    if (!(reach * reach > d2)) continue;
    out[nn++] = j;
    if (iphase[j - 1] == ipi) pairs.add(sums, rj[3], d2 + 1e-20, hinv2);
  }
  pairs.flush(sums);
  return nn;
}

// Density sums of particle i (phase ipi, at ri, smoothing length h) over the neighbour
// list[0 .. n-1] of a walk at its h: the terms of the neighbours of its own phase. Without
// `kPhaseTest` every neighbour is taken to have the particle's phase (a gas particle in a pass
// without solids: its neighbours are all gas).
template <bool kPhaseTest>
PairSums sum_listed(int ipi, const double* ri, double h, const int* list, int n,
                    const double* xyz, const std::int8_t* iphase) {
  PairSums s;
  DensityPairBlock pairs;
  const double xi = ri[0], yi = ri[1], zi = ri[2];
  const double hinv2 = 1.0 / (h * h);
  for (int k = 0; k < n; ++k) {
    if (k + kFetchAhead < n) {
      const int a = list[k + kFetchAhead];
      const double* ra = xyz + 5L * (a - 1);
      __builtin_prefetch(ra);
      __builtin_prefetch(ra + 4);
      if (kPhaseTest) __builtin_prefetch(iphase + (a - 1));
    }
    const int j = list[k];
    if (kPhaseTest && iphase[j - 1] != ipi) continue;
    const double* rj = xyz + 5L * (j - 1);
    const double dx = rj[0] - xi, dy = rj[1] - yi, dz = rj[2] - zi;
    pairs.add(s, rj[3], dx * dx + dy * dy + dz * dz + 1e-20, hinv2);
  }
  pairs.flush(s);
  return s;
}

PairSums sum_neighbours(int ipi, const double* ri, double h, const int* list, int n,
                        const double* xyz, const std::int8_t* iphase) {
  return sum_listed<true>(ipi, ri, h, list, n, xyz, iphase);
}

// Stores the sums of particle i: set for an imported particle, added to the partial sums of the
// other processes (own term included) for an own one.
void store_sums(int i, bool own, PairSums s, double m, double h, double wnorm, double wzero) {
  if (own) add_self(s, m, wzero);
  const double h3 = h * h * h;
  const double rho = wnorm * s.w / h3;
  const double dwdh = -wnorm * s.dwdq / (h3 * h);
  if (own) {
    densi.rho(i) = static_cast<float>(densi.rho(i) + rho);
    dumderivi.dumrho(i) = static_cast<float>(dumderivi.dumrho(i) + dwdh);
  } else {
    densi.rho(i) = static_cast<float>(rho);
    dumderivi.dumrho(i) = static_cast<float>(dwdh);
  }
}

// Adds (sets, for an imported particle) the gravity of a walk to the derivative set.
void store_gravity(double* dv, bool own, double fx, double fy, double fz, double epot) {
  if (own) {
    dv[0] += fx;
    dv[1] += fy;
    dv[2] += fz;
    dv[3] += epot;
  } else {
    dv[0] = fx;
    dv[1] = fy;
    dv[2] = fz;
    dv[3] = epot;
  }
}

PassConstants pass_constants;  // of the pass in progress (densitygradh reads them)

// ---- one step of one particle ---------------------------------------------------------------

struct StepContext {
  const PassConstants& c;
  PArrayN<double, 5>& xyzmh;
  PArrayN<double, 4>& vxyzu;
  PArrayN<double, 4>& dvxyzu;
  PArrayCols<double, 5>& ekcle;
  std::atomic<long>& candidates_used;
  DeferredFailure& fail;
};

void print_switch_to_bisection(int i, double h, const HStep& s, int nneigh, int iteration) {
#pragma omp critical(writeiprint)
  {
    const int u = logun.iprint;
    writel(u, "WARNING: switching to bisection on particle ", sort.iorder(i), i, "(", i,
           ") hi = ", h, " hnew = ", s.hnew);
    if (nneigh <= 0) writel(u, "(particle has no neighbours) ", nneigh);
    if (s.omega <= 1e-20) writel(u, "(omega < tiny) ", s.omega);
    if (iteration == kNewtonMaxIterations)
      writel(u, "(more than ", kNewtonMaxIterations, " iterations)");
  }
}

void print_step(int i, double h, const HStep& s, const HIterate& w, int iteration,
                const double* ri) {
  if (s.bisected) {
#pragma omp critical(writeiprint)
    writel(logun.iprint, "bisection (", iteration, "): hnew =", s.hnew, i, h, s.f, w.hhi, w.hlo);
  }
  if (s.back_to_newton) {
#pragma omp critical(writeiprint)
    writel(logun.iprint, "SWITCH BACK TO N-R ", i, s.hnew, h);
  }
  if (s.oscillating) {
#pragma omp critical(writeiprint)
    for (int u : {logun.iprint, kScreen})
      writef(u, "('N-R got stuck oscillating ', I9, 7(1X, 1PE12.5))", i, s.hnew, h, w.hprev, w.h0,
             ri[0], ri[1], ri[2]);
  }
}

// One step of point mass i: its gravity (walk or cache), converged at once with an empty list.
void step_point_mass(int i, StepContext& x, Counters& n) {
  int nlocal = 0;
  densitygradh(i, x.c.itime, x.c.npart, x.c.ntot, x.c.nlistall, x.xyzmh, nlocal, x.dvxyzu);
  ener1.poten(i) = static_cast<float>(x.dvxyzu(4, i));
  work.state(i) = kConverged;
  ++n.converged;
  thread_lists.batch().add(i, 0, nullptr, x.c.npart, true, false, x.fail);
}

// One step of gas or solid particle i in iteration `iteration`, with the candidates
// cand[0 .. ncand-1] (in the walk form of every step, a walk instead). `hwalked` > 0 marks
// candidates just walked for smoothing lengths up to hwalked, to be kept for the next steps;
// `exact` marks the neighbours of a walk at the particle's h itself, which the filter would
// leave as they are. Returns true when the particle converged.
bool step_particle(int i, int iteration, StepContext& x, Counters& n, const int* cand, int ncand,
                   double hwalked, bool exact = false) {
  const PassConstants& c = x.c;
  const double* xyz = x.xyzmh.data();
  const std::int8_t* iphase = phase.iphase.data();
  const int ipi = iphase[i - 1];
  const double* ri = xyz + 5L * (i - 1);
  const double h = ri[4];
  const double m = ri[3];
  const int nold = nlim.nneigh(i);

  // Neighbours at h and their density sums.
  int nlocal = 0;
  const int* neigh = nullptr;
  if (walk_form == WalkForm::EveryIteration) {
    densitygradh(i, c.itime, c.npart, c.ntot, c.nlistall, x.xyzmh, nlocal, x.dvxyzu);
    neigh = neighlist().data();
  } else {
    PairSums sums;
    if (exact) {
      // The walk's test at h is the filter's: its neighbours are the step's.
      nlocal = ncand;
      neigh = cand;
      sums = c.all_gas && ipi == kPhaseGas ? sum_listed<false>(ipi, ri, h, cand, ncand, xyz, iphase)
                                           : sum_listed<true>(ipi, ri, h, cand, ncand, xyz, iphase);
    } else {
      int* out = thread_lists.mine();
      nlocal = filter_candidates(ipi, ri, h, cand, ncand, out, sums, xyz, iphase,
                                 current.iscurrent.data(), c.radkern);
      neigh = out;
    }
    store_sums(i, true, sums, m, h, c.wnorm, c.wzero);
    nlim.nneigh(i) = nold + nlocal;
  }
  if (nlocal > idim) {
    x.fail.record({"ERROR: nneighlocal exceeds nneighmax", free_line(sort.iorder(i), nlocal, idim)},
                  logun.iprint);
    return false;
  }

  // The step of h.
  SlotWork& sw = work.slot(i);
  HIterate w{work.state(i), sw.h0, sw.hprev, 0, 0};
  if (w.state == kBisection) {
    w.hlo = work.hlo(i);
    w.hhi = work.hhi(i);
  }
  const HInput in{h, m, densi.rho(i), dumderivi.dumrho(i), nlim.nneigh(i), iteration};
  const HStep s = step_h(w, in, c.hfact, c.hcap, c.rhominval);
  n.up += s.clamped_up;
  n.down += s.clamped_down;
  if (s.to_bisection) {
    ++n.bisect;
    print_switch_to_bisection(i, h, s, in.nneigh, iteration);
  }
  if (s.test_passed) {
    n.itersum += iteration;
    n.itermax = std::max(n.itermax, iteration);
  }
  print_step(i, h, s, w, iteration, ri);
  work.state(i) = w.state;
  if (s.to_bisection || s.bisected) {
    work.hlo(i) = w.hlo;
    work.hhi(i) = w.hhi;
  }

  if (!s.converged) {
    sw.hprev = h;
    x.xyzmh(5, i) = s.hnew;
    if (hwalked > 0) {
      // Keep the candidates for the next steps (when the store is full, walk again then).
      const long o = x.candidates_used.fetch_add(ncand, std::memory_order_relaxed);
      if (o + ncand <= work.candidates.size()) {
        std::copy(cand, cand + ncand, work.candidates.data() + o);
        sw.candoff = o;
        sw.candnum = ncand;
        work.candh(i) = hwalked;
      } else {
        sw.candnum = -1;
      }
    }
    return false;
  }

  // Converged at h: its density, grad-h term and stored list; gravity and the thermal state
  // follow in `finish_particle`. A particle that needed several steps starts the next pass with
  // the candidate walk.
  ++n.converged;
  work.slow(i) = iteration > 1;
  densi.rho(i) = static_cast<float>(in.rho);
  dumderivi.dumrho(i) = densi.rho(i);
  gradhterms.gradhs(1, i) = static_cast<float>(1.0 / s.omega);
  thread_lists.batch().add(i, nlocal, neigh, c.npart, false, !c.all_own_current, x.fail);
  return true;
}

// The rest of the work for gas or solid particle i that converged in this iteration: gravity and
// potential at its h (`walk`, when a walk at the converged h was made for it now), the process's
// point masses (unless the walk of every step brought them), and the thermal state of gas.
void finish_particle(int i, StepContext& x, const TreeWalkResult* walk) {
  const PassConstants& c = x.c;
  double* dv = x.dvxyzu.at(i);
  if (walk) store_gravity(dv, true, walk->fx, walk->fy, walk->fz, walk->epot);
  if (walk_form == WalkForm::OncePerPass && ptmass.nptmass > 0)
    gforspt(i, c.npart, c.ntot, x.xyzmh, x.dvxyzu);
  ener1.poten(i) = static_cast<float>(dv[3]);
  if (phase.iphase(i) == kPhaseGas &&
      !thermal_work(i, c.thermal, x.vxyzu, x.ekcle, walk ? walk->columns : nullptr))
    x.fail.record(nonpositive_energy_message(i, x.vxyzu(4, i)), kScreen);
}

// A thread stops taking first steps with gravity in a pass once its misses outnumber its hits by
// this many (the walk of a missed step is lost).
constexpr int kMissSlack = 16;

// Whether the first step of particle i takes one walk with gravity at its h (see the head of the
// file): with gravity, in the program's form, for a particle that did not need several steps last
// time, while the thread's first steps mostly converge.
bool walk_with_gravity(int i, int iteration, const PassConstants& c, int hits, int misses) {
  return iteration == 1 && c.igrav >= 1 && walk_form == WalkForm::OncePerPass &&
         !work.slow(i) && misses <= hits + kMissSlack;
}

// One step of every particle of `list` (n entries), in groups of nearby particles: the particles
// whose kept candidates hold for their h filter them; in the first iteration most walk once with
// gravity at their h; the others walk for candidates together. The members of a group that
// converge without a walk at their converged h then take it together for their gravity, and
// every converged one its thermal state.
void step_all(const int* list, int n, int iteration, StepContext& x, Counters& total) {
  const PassConstants& c = x.c;
  const std::int8_t* iphase = phase.iphase.data();
  int* members = work.members.data();
  int* first = work.groupfirst.data();
  // Gravity comes from a walk at the converged h, unless the walk of every step brought it or
  // there is none.
  const bool gravity_walk = walk_form == WalkForm::OncePerPass && c.igrav >= 1;
  int ngroups = group_walk_list(n, list, members, first);
  // With gravity, nearby groups are stepped together, so that their gravity walks share the part
  // beyond the small subtree that holds them all.
  if (gravity_walk) ngroups = treeimpl::merge_walk_groups(members, first, ngroups);
#pragma omp parallel
  {
    Counters t;
    int hits = 0, misses = 0;
    std::vector<int> walkers, gravity_walkers, finishers;
    std::vector<double> radius;
    walkers.reserve(4 * kWalkGroupMax);
    gravity_walkers.reserve(4 * kWalkGroupMax);
    finishers.reserve(4 * kWalkGroupMax);
    radius.reserve(4 * kWalkGroupMax);
    // A converged step without a walk at its h: gravity follows with the group's walk (which
    // counts the neighbours again: the pass keeps its own count, of all processes).
    auto converged_without_walk = [&](int i) {
      if (gravity_walk) {
        work.slot(i).nneighkept = nlim.nneigh(i);
        finishers.push_back(i);
      } else {
        finish_particle(i, x, nullptr);
      }
    };
    // The first step with the walk's neighbours; a converged step keeps the walk (its columns are
    // then summed, and `finish` takes gravity and the thermal state).
    auto step = [&](const TreeWalkResult& r) {
      const int i = r.i;
      nlim.nneigh(i) = work.slot(i).nneighkept;
      const bool converged =
          step_particle(i, iteration, x, t, r.neigh, r.nneigh, x.xyzmh(5, i), true);
      ++(converged ? hits : misses);
      return converged;
    };
    auto finish = [&](const TreeWalkResult& r) { finish_particle(r.i, x, &r); };
    auto finish_later = [&](const TreeWalkResult& r) {
      nlim.nneigh(r.i) = work.slot(r.i).nneighkept;
      finish_particle(r.i, x, &r);
    };
    auto step_candidates = [&](int i, int count, const int* cand) {
      if (step_particle(i, iteration, x, t, cand, count, kCandidateReach * x.xyzmh(5, i)))
        converged_without_walk(i);
    };
#pragma omp for schedule(runtime)
    for (int g = 0; g < ngroups; ++g) {
      walkers.clear();
      gravity_walkers.clear();
      finishers.clear();
      radius.clear();
      for (int k = first[g]; k < first[g + 1]; ++k) {
        const int i = members[k];
        const double h = x.xyzmh(5, i);
        if (is_sink(iphase[i - 1])) {
          step_point_mass(i, x, t);
        } else if (walk_form == WalkForm::EveryIteration) {
          if (step_particle(i, iteration, x, t, nullptr, 0, 0.0)) finish_particle(i, x, nullptr);
        } else if (const int nc = work.slot(i).candnum; nc >= 0 && h <= work.candh(i)) {
          if (step_particle(i, iteration, x, t, work.candidates.data() + work.slot(i).candoff, nc,
                            0.0))
            converged_without_walk(i);
        } else if (walk_with_gravity(i, iteration, c, hits, misses)) {
          work.slot(i).nneighkept = nlim.nneigh(i);
          gravity_walkers.push_back(i);
          // Its step follows the run's walk: the lines of its sums and state are asked for now,
          // so that the walk hides their misses.
          __builtin_prefetch(densi.rho.data() + (i - 1));
          __builtin_prefetch(dumderivi.dumrho.data() + (i - 1));
          __builtin_prefetch(gradhterms.gradhs.at(i));
          __builtin_prefetch(work.state.data() + (i - 1));
          __builtin_prefetch(x.dvxyzu.at(i));
          __builtin_prefetch(x.vxyzu.at(i));
          __builtin_prefetch(ener1.poten.data() + (i - 1));
        } else {
          walkers.push_back(i);
          radius.push_back(c.radkern * kCandidateReach * h);
        }
      }
      if (!gravity_walkers.empty())
        treef_group(gravity_walkers.data(), static_cast<int>(gravity_walkers.size()), c.itime,
                    c.npart, c.ntot, x.xyzmh, c.tolbtree, c.igrav, step, finish);
      if (!walkers.empty())
        candidates_group(walkers.data(), static_cast<int>(walkers.size()), radius.data(), c.ntot,
                         x.xyzmh, step_candidates);
      if (!finishers.empty())
        treef_group(finishers.data(), static_cast<int>(finishers.size()), c.itime, c.npart,
                    c.ntot, x.xyzmh, c.tolbtree, c.igrav, finish_later);
      thread_lists.batch().flush(x.fail);
    }
#pragma omp critical(densitycounters)
    {
      total.up += t.up;
      total.down += t.down;
      total.bisect += t.bisect;
      total.converged += t.converged;
      total.itersum += t.itersum;
      total.itermax = std::max(total.itermax, t.itermax);
      total.gravity_walks += hits + misses;
      total.kept_walks += hits;
    }
  }
  stop_after_tree_walks();
  walk_failure.stop_if_failed();
}

// ---- start and reset of the particles of the pass ---------------------------------------------

// True when none of the slots 1 .. n is a solid.
bool no_solids(int n) {
  const std::int8_t* iphase = phase.iphase.data();
  bool solid = false;
  for (int k = 0; k < n; ++k) solid |= is_solid(iphase[k]);
  return !solid;
}

// True when every own particle 1 .. npart is being updated (the search stops at the first that
// is not, as in a pass over few particles).
bool all_current(int npart) {
  const flag32* iscurrent = current.iscurrent.data();
  return std::find(iscurrent, iscurrent + npart, 0) == iscurrent + npart;
}

void clear_sums(int i, bool planetesimals, int nsightlines) {
  nlim.nneigh(i) = 0;
  ener1.poten(i) = 0;
  ener1.dqvisc(i) = 0;
  reset_columns(i, nsightlines);
  if (planetesimals && i <= idim) {
    planetesimalr4.dragsum1(i) = 0;
    planetesimalr4.dragsum2(i) = 0;
  }
}

// Before a repeated iteration: the sums of a particle start again.
void reset_particle(int i, PArrayN<double, 4>& dvxyzu, int nsightlines) {
  gradhterms.gradhs(2, i) = 0;
  densi.rho(i) = 0;
  dumderivi.dumrho(i) = 0;
  divve.divv(i) = 0;
  nlim.nneigh(i) = 0;
  divve.curlv(i) = 0;
  ener1.poten(i) = 0;
  double* dv = dvxyzu.at(i);
  dv[0] = dv[1] = dv[2] = dv[3] = 0;
  // Dust temperatures are set only in radiative runs: no zeros over zeros elsewhere.
  double* td = raddust.dust.at(i);
  if (td[0] != 0) td[0] = 0;
  if (td[1] != 0) td[1] = 0;
  reset_columns(i, nsightlines);
}

// ---- failure after the last iteration ---------------------------------------------------------

// The failure record of the last unconverged particle on diagnostic channel 65 (a file of its own
// per process): the particle and every neighbour of a walk at the h of its last step.
void write_failure_record(int i, const PassConstants& c, PArrayN<double, 5>& xyzmh) {
  constexpr int kDiagnostic = 65;
  char name[32];
  std::snprintf(name, sizeof name, "densityfail%03d.txt", mpiall.iproc);
  open_text_out(kDiagnostic, name);
  const double* ri = xyzmh.at(i);
  if (typef.irotpot == 1) {
    const double dx = pxpy.px - ri[0], dy = pxpy.py - ri[1];
    writef(kDiagnostic, "('#Planet :', 4(1X, 1PE15.8))", pxpy.px, pxpy.py,
           planet2.rplanet * planet2.radfacpm(1), std::sqrt(dx * dx + dy * dy + ri[2] * ri[2]));
  }
  constexpr const char* kFormat = "(I8, 1X, I4, 1X, I8, 6(1X, 1PE15.8), 1X, L1)";
  writef(kDiagnostic, kFormat, i, static_cast<int>(phase.iphase(i)), nlim.nneigh(i),
         densi.rho(i), ri[0], ri[1], ri[2], ri[4], 0.0, current.iscurrent(i) != 0);
  put_line(kDiagnostic, "");
  const int n = walk_candidates(i, work.slot(i).hprev, c, xyzmh);
  const int* list = neighlist().data();
  for (int k = 0; k < n; ++k) {
    const int j = list[k];
    const double* rj = xyzmh.at(j);
    const double dx = rj[0] - ri[0], dy = rj[1] - ri[1], dz = rj[2] - ri[2];
    writef(kDiagnostic, kFormat, j, static_cast<int>(phase.iphase(j)), nlim.nneigh(j),
           densi.rho(j), rj[0], rj[1], rj[2], rj[4], std::sqrt(dx * dx + dy * dy + dz * dz),
           current.iscurrent(j) != 0);
  }
  close_channel(kDiagnostic);
}

void fail_after_last_iteration(int nlist, int ndone, const PassConstants& c,
                               PArrayN<double, 5>& xyzmh) {
  if (nlist > 0) {
    const std::string line =
        free_line("ERROR: density iteration failed for ", nlist, " particles ", ndone,
                  mpiall.iproc);
    put_line(logun.iprint, line);
    write_failure_record(work.worklist(nlist), c, xyzmh);
    put_line(kScreen, line);
  }
  if (mpi_active()) MPI_Barrier(MPI_COMM_WORLD);
  quit(1);
}

}  // namespace

const std::int8_t* gradh::work_state() { return work.state.data(); }

gradh::FirstStepWalks gradh::last_first_step_walks() { return first_step_walks; }

DeferredFailure gradh::walk_failure;

// ---- the per-particle walk form ---------------------------------------------------------------

void densitygradh(int i, int itime, int npart, int ntot, int nlistall, PArrayN<double, 5>& xyzmh,
                  int& nlocal, PArrayN<double, 4>& dvxyzu) {
  const PassConstants& c = pass_constants;
  const int ipi = phase.iphase(i);
  const bool own = i <= npart;
  const long k = own ? i : static_cast<long>(ntot) + i + 2;
  const int nold = own ? nlim.nneigh(i) : 0;
  const bool pointmass = is_sink(ipi);
  double fx = 0, fy = 0, fz = 0, epot = 0;
  const int p = pointmass ? ptmass.listrealpm(i) : 0;
  if (pointmass && ptmass.nptmasstot >= nlistall && ptmass.nptmasstot == ptmass.nptmasstotold &&
      initpt.initialptm != 5) {
    fx = gravi.gravsink(1, p);
    fy = gravi.gravsink(2, p);
    fz = gravi.gravsink(3, p);
    epot = gravi.gravsink(4, p);
  } else {
    treef(i, itime, npart, ntot, xyzmh, btree.tolbtree, typef.igrav, fx, fy, fz, epot);
    if (pointmass) {
      gravi.gravsink(1, p) = static_cast<float>(fx);
      gravi.gravsink(2, p) = static_cast<float>(fy);
      gravi.gravsink(3, p) = static_cast<float>(fz);
      gravi.gravsink(4, p) = static_cast<float>(epot);
    }
  }
  if (pointmass && (p < 1 || p > iptdim || ptmass.listpm(p) != i)) {
    // Inside a parallel loop the stop waits for the master thread after the loop.
    if (!omp_in_parallel()) fatal_on(kScreen, "ERROR - listpm(iptcur).NE.ipart");
    walk_failure.record("ERROR - listpm(iptcur).NE.ipart", kScreen);
    return;
  }
  nlocal = pointmass ? 0 : nlim.nneigh(i);
  if (!pointmass) {
    const double* ri = xyzmh.at(k);
    const PairSums s =
        sum_neighbours(ipi, ri, ri[4], neighlist().data(), nlocal, xyzmh.data(), phase.iphase.data());
    store_sums(i, own, s, ri[3], ri[4], c.wnorm, c.wzero);
    nlim.nneigh(i) = nold + nlocal;
  }
  store_gravity(dvxyzu.at(i), own, fx, fy, fz, epot);
  if (ptmass.nptmass > 0) gforspt(i, npart, ntot, xyzmh, dvxyzu);
}

// ---- the pass ---------------------------------------------------------------------------------

void densityiterate_gradh(double dt, int npart, int ntot, PArrayN<double, 5>& xyzmh,
                          PArrayN<double, 4>& vxyzu, PArrayN<double, 4>& dvxyzu, int nlst_in,
                          int nlst_end, PArray<int>& listcurrent, int itime,
                          PArrayCols<double, 5>& ekcle) {
  FArray<double, 200>& timers = perform.timers;
  timers(130) = getused();

  // ---- start
  outneigh.ncalldens += nlst_end;
  rhominval.rhominval = 0;
  nextmpt.rhocandmax = 0;
  nextmpt.icandlocal = nextmpt.icandglobal = 0;
  compact.ncompact = 0;
  parms.numberupdated = 0;
  compact_claims.store(0);
  updated_count.store(0);

  PassConstants& c = pass_constants;
  c.npart = npart;
  c.ntot = ntot;
  c.itime = itime;
  c.igrav = typef.igrav;
  c.tolbtree = btree.tolbtree;
  c.hfact = kerne.hfact;
  c.radkern = kerne.radkern;
  c.wnorm = kerne.wnorm;
  c.wzero = kerne.wzero;
  c.hcap = std::max({rbnd.rmax, rbnd.xmax, rbnd.ymax, rbnd.zmax, rbnd.rcyl});
  c.rhominval = rhominval.rhominval;
  c.planetesimals = typef.iplanetesimals > 0;
  c.thermal = thermal_constants(itime);
  c.all_gas = no_solids(std::max(ntot, parms.ntreepart));
  c.all_own_current = all_current(npart);
  thread_lists.prepare();
  // The group walks read the tree's particles from packed records (the h of non-current ones
  // does not change during the pass, and a current one's h never enters another's walk).
  pack_tree_leaves(xyzmh);

  work.prefer_large_pages();
  // The working list: the list positions of particles not removed; the sinks among them.
  const std::int8_t* iphase = phase.iphase.data();
  int nlist = 0, nptsend = 0;
  for (int k = nlst_in; k <= nlst_end; ++k) {
    const int i = listcurrent(k);
    if (iphase[i - 1] < 0) continue;
    work.worklist(++nlist) = i;
    // The identifiers of the own sinks, for the other processes.
    if (is_sink(iphase[i - 1]) && ++nptsend <= iptdim)
      gravi.iuniqsink(nptsend) = unique.iunique(sort.iorder(i));
  }
  if (nptsend != ptmass.nptmass) {
    fatal_on(kScreen, free_line("ERROR - nptmasssend.NE.nptmass ", nptsend, ptmass.nptmass));
  }

  // Start of the pass: the state, the prediction of h and cleared sums of every particle.
  const int* L = work.worklist.data();
  const int itfull = timei.itfull;
  DeferredFailure fail;
  for_each_unit(1, nlist, [&](int k) {
    const int i = L[k - 1];
    mpiarri.idispl(k) = i - 1;
    work.state(i) = kNewton;
    SlotWork& sw = work.slot(i);
    sw.candnum = -1;
    if (!is_sink(iphase[i - 1])) {
      const double h = xyzmh(5, i);
      sw.h0 = sw.hprev = h;
      const double dti =
          own_step(itime, timei.it0(i), timei.it1(i), timei.isteps(i), dt, itfull);
      if (dti < 0) {
        fail.record("ERROR - it1 AND it2 .NE. itime", kScreen);
        return;
      }
      xyzmh(5, i) = predict_h(h, xyzmh(4, i), divve.divv(i), dti, c.hfact, c.rhominval);
      divve.divv(i) = 0;
      divve.curlv(i) = 0;
      densi.rho(i) = 0;
      dumderivi.dumrho(i) = 0;
      gradhterms.gradhs(2, i) = 0;
    }
    clear_sums(i, c.planetesimals, c.thermal.nsightlines);
    double* dv = dvxyzu.at(i);
    dv[0] = dv[1] = dv[2] = dv[3] = 0;
  });
  fail.stop_if_failed();
  mpiint.inumofreturns = mpiint.inumofsends = mpiint.maxnneighsentback = 0;
  mpilog.lsendany = 0;
  mpilog.lsendto.fill(0);
  mpiarri.irecvfrom.fill(0);
  mpiarri.nsendto.fill(0);
  c.nlistall = all_sum(nlist);
  const PassRecords types;
  std::vector<int> prev(static_cast<std::size_t>(nummaxproc), 0);
  int nsend = nlist;

  // ---- iterations
  Counters total;
  first_step_walks = FirstStepWalks{};
  std::atomic<long> candidates_used{0};
  StepContext x{c, xyzmh, vxyzu, dvxyzu, ekcle, candidates_used, fail};
  bool done = false;
  int ndone = 0;
  int iteration = 0;
  for (iteration = 1; iteration <= kMaxIterations; ++iteration) {
    ptmass.nptmasslocal = ptmass.nptmass;
    exchange_iteration(iteration, nsend, nptsend, c, xyzmh, dvxyzu, types, prev);

    // One step of every unconverged particle, and gravity and thermal state of the converged.
    Counters n;
    step_all(L, nlist, iteration, x, n);
    fail.stop_if_failed();
    stop_if_radiation_failed();
    total.up += n.up;
    total.down += n.down;
    total.bisect += n.bisect;
    total.itersum += n.itersum;
    total.itermax = std::max(total.itermax, n.itermax);
    first_step_walks.with_gravity += n.gravity_walks;
    first_step_walks.kept += n.kept_walks;

    ndone = all_sum(n.converged == nlist ? 1 : 0);
    if (ndone == mpiall.numproc) {
      done = true;
      break;
    }

    // The unconverged particles go on, in list order; their sums start again.
    int kept = 0;
    for (int k = 1; k <= nlist; ++k) {
      const int i = L[k - 1];
      if (work.state(i) != kConverged) work.worklist(++kept) = i;
    }
    // Every unconverged particle is shipped again, so that the sums of every process reach it
    // in the iteration it converges in.
    nlist = kept;
    nsend = nlist;
    for (int k = 1; k <= nlist; ++k) mpiarri.idispl(k) = L[k - 1] - 1;
    if (iteration != kMaxIterations) {
      for_each_unit(1, nlist,
                    [&](int k) { reset_particle(L[k - 1], dvxyzu, c.thermal.nsightlines); });
    }
    prune_send_lists(prev);
  }
  outneigh.niterdens += total.itersum;
  outneigh.maxiterdens = std::max(outneigh.maxiterdens, total.itermax);
  if (!done) fail_after_last_iteration(nlist, ndone, c, xyzmh);
  // Every particle has converged: the kept candidates and the rest of the pass's working state
  // are dead, and their pages go back, so that they hold memory only while a pass runs.
  work.release(candidates_used.load());

  // ---- end of the iterations
  timers(131) = getused();
  timers(129) += timers(131) - timers(130);
  ptmass.nptmasstotold = ptmass.nptmasstot;
  compact.ncompactlocal = static_cast<int>(compact_claims.load() >> 32);
  timers(133) = getused();

  // The particles of other processes that have neighbours here arrive behind the ghosts, join the
  // end of the active list and get their stored lists from a walk at their converged h.
  const int nimported = export_converged(ntot, xyzmh, vxyzu, types);
  if (static_cast<long>(nlst_end) + nimported > listcurrent.size()) {
    fatal_on(kScreen, free_line("ERROR - inumbertotal.GT.idim ", mpiall.iproc, nimported));
  }
#pragma omp parallel for schedule(runtime)
  for (int k = 1; k <= nimported; ++k) {
    const int s = ntot + k;
    listcurrent(nlst_end + k) = s;
    ghost.hasghost(s) = 0;
    double fx, fy, fz, epot;
    treef(s, itime, npart, ntot, xyzmh, c.tolbtree, 0, fx, fy, fz, epot);
    store_list(s, nlim.nneigh(s), neighlist().data(), npart, false, !c.all_own_current, fail);
  }
  stop_after_tree_walks();
  walk_failure.stop_if_failed();
  fail.stop_if_failed();
  release_tree_leaves();
  compact.ncompact = static_cast<int>(compact_claims.load() >> 32);
  parms.numberupdated = updated_count.load();

  // Ghosts take the density, h and grad-h term of their real particles.
  const int* ireal = ghost.ireal.data();
  for_each_unit(npart + 1, ntot, [&](int g) {
    const int r = ireal[g - 1];
    densi.rho(g) = densi.rho(r);
    dumderivi.dumrho(g) = dumderivi.dumrho(r);
    xyzmh(5, g) = xyzmh(5, r);
    gradhterms.gradhs(1, g) = gradhterms.gradhs(1, r);
  });

  choose_sink_candidate(nlst_in, nlst_end, listcurrent, npart, ntot, itime, xyzmh);

  if (total.up > 0) writel(logun.iprint, "WARNING: restricted h jump (up) ", total.up, " times");
  if (total.down > 0)
    writel(logun.iprint, "WARNING: restricted h jump (down) ", total.down, " times");
  if (total.bisect > 0)
    writel(logun.iprint, "WARNING: used bisection on ", total.bisect, " particles");
  timers(134) = getused();
  timers(132) += timers(134) - timers(133);
}

}  // namespace nubis
