// The pair-force loop. Each pass packs what the pair loop reads of a slot into one record, takes
// its constants from one parameter struct, and walks the neighbour lists stored by the density
// pass; see force_loop.h for how the two halves of a pair reach both particles.
#include "sph/force_loop.h"

#include "common/storage.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/channels.h"
#include "common/large_pages.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "sph/density.h"
#include "dump/frames.h"
#include "planets/drag.h"
#include "sph/energy_equation.h"
#include "sph/exchange.h"
#include "sph/kernel.h"
#include "sph/pair_forces.h"
#include "sph/parallel_runs.h"
#include "tree/external_forces.h"
#include "common/report.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Radgrad radgrad;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::radgrad);
}  // namespace

namespace {

constexpr std::int8_t kPlanetesimal = 11;  // the solid species that feels explicit gas drag

// What the pair loop reads of one slot, packed once per pass (two cache lines).
struct alignas(64) ForceRecord {
  double x, y, z, m;
  double h, hinv, hinv2, dwfac;  // dwfac = wnorm g / h^4 with g the grad-h term
  double vx, vy, vz;
  double pterm;  // (P - pext) / rho^2
  double vpar;   // viscosity parameter: the shear-flow switch (ivisc 2) or alpha (ivisc 6, 7)
  float rho, cs, zeta;
  int entry;  // the slot's stored-list entry in a pass over most slots (0: none)
  std::int8_t phase;
  std::uint8_t active;  // an own particle of the current active list
};
static_assert(sizeof(ForceRecord) == 128);

// A lock for each group of ten records, on a cache line of its own; zero is unlocked. The
// accumulators of a slot are guarded by the lock of its record's group: the threads take the
// records in stretches of their own, so the locks they take are mostly their own too, where the
// groups of ten slots would be shared wherever the slot order departs from the tree's.
struct alignas(64) GroupLock {
  std::atomic<int> held{0};
};

// Scratch of the loop. The records, the stamps, the index by entry and the potential halves hold
// only for one pass: their pages are given back after it (they read as zero again), so that they
// add nothing to the memory held while the other passes of the step run. The layout `at` is kept,
// with a fingerprint of the tree it follows.
// Taking pages back costs a fault per page in the next pass; in pages of 2 MB that is a small
// fraction of what it costs in pages of 4 kB.
struct ForceWork {
  // The records in the order of a depth-first walk of the tree, so that neighbours lie close in
  // memory: the record of slot s is pack(at(s)).
  PArray<ForceRecord> pack{ext_idim2()};
  PArray<int> at{ext_idim2()};
  int at_ntot = -1, at_npart = -1;  // the slots `at` was made for (-1: none yet)
  std::uint64_t at_links = 0;       // fingerprint of the tree's links it was made from
  bool at_links_known = false;
  PArray<std::uint32_t> packed{ext_idim2()};  // the pass that packed each slot (0: none)
  std::uint32_t pass = 0;
  PArray<int> entryof{ext_idim2()};  // stored-list entry of each slot in this pass
  PArray<int> slotof{ext_idim2()};   // in a pass over most slots, the slot of each record
  PArray<GroupLock> locks{[] { return idim2 / 10 + 2; }};
  // Potential halves that other entries add to an active particle of this process, summed in
  // double precision and added to its single-precision potential once after the loop, so that
  // the order in which threads take its lock does not show in the potential.
  PArray<double> potadd{ext_idim()};
  const void* large_pages = nullptr;  // the records for which large pages were asked
  RunStretches stretches;              // how the pair loop shares out the records

  // Asks for large pages for the scratch given back after each pass (once per allocation).
  void prefer_large_pages() {
    if (large_pages == pack.data()) return;
    auto advise = [](auto& a) { nubis::prefer_large_pages(a.data(), a.bytes()); };
    advise(pack);
    advise(packed);
    advise(entryof);
    advise(slotof);
    advise(potadd);
    large_pages = pack.data();
  }
};
ForceWork work;

// Storage that reads as zero (its pages given back), about to be written.
struct ZeroPages {
  void* p;
  std::size_t bytes;
};
// Brings in the pages of the given storage, each thread those of its share: a page of 2 MB
// faulted in by one thread would hold up every other thread writing to it while its 2 MB are
// cleared. Every thread of the region calls it.
void fault_in_shares(std::initializer_list<ZeroPages> storage) {
  constexpr std::size_t kPage = std::size_t{2} << 20;
  long pages = 0;
  for (const ZeroPages& z : storage) pages += static_cast<long>((z.bytes + kPage - 1) / kPage);
#pragma omp for schedule(static)
  for (long q = 0; q < pages; ++q) {
    long first = 0;
    for (const ZeroPages& z : storage) {
      const long n = static_cast<long>((z.bytes + kPage - 1) / kPage);
      if (q < first + n) {
        static_cast<char*>(z.p)[static_cast<std::size_t>(q - first) * kPage] = 0;
        break;
      }
      first += n;
    }
  }
}

class GroupGuard {
 public:
  // Spins while the holder finishes its few additions; yields the processor when the holder seems
  // to have lost its own (more threads than cores).
  explicit GroupGuard(long place) : l_(work.locks(place / 10 + 1).held) {
    while (l_.exchange(1, std::memory_order_acquire)) {
      for (int spin = 0; l_.load(std::memory_order_relaxed); ++spin)
        if (spin >= 256) {
          std::this_thread::yield();
          spin = 0;
        }
    }
  }
  ~GroupGuard() { l_.store(0, std::memory_order_release); }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

 private:
  std::atomic<int>& l_;
};

PairKernel pair_kernel;

// Constants of one pass.
struct ForcePass {
  int npart = 0, ntot = 0, nlst_in = 1, nlst_end = 0, nlst_tot = 0;
  double t = 0;
  bool pressure = false;  // ipres != 0
  bool gravity = false;   // igrav > 0
  ViscForm visc = ViscForm::kNone;
  double alphavisc = 0, betavisc = 0;
  bool ghost_visc = false;  // ghosts take part in the viscosity (ibound 11, 12, 104)
  double pext = 0, damp = 0;
  bool radiative = false;
  bool drag = false;
  int dragscheme = 0;
  bool expanding = false;
  bool external = false, rotating = false;  // iexf > 0, ifcor != 0
  ExternalField field;                      // the external field and frame at time t
  bool stats = false;  // neighbour statistics of substep evaluations
  int nlimmin = 0, nlimmax = 0;
  double radkern2 = 0;
  double selfpot = 0;  // fpkern(0)
  int nshadow = 0;     // sinks (and the planet point of iexf 7) that shield pairs
  double shadow[iptdim + 1][3] = {};
};

// Per-thread neighbour statistics.
struct NeighStats {
  int nmin = 1 << 30, nmax = -1;
  int nhltmin = 0, nhbig = 0, nhsmall = 0;
};

// Lines of the failures met inside the pair loop, recorded there and reported after it.
std::string zero_entry_line(int i, int k, int nlst_in) {
  return free_line(" ERROR : ipart= ", i, "n = ", k, nlst_in);
}
std::vector<std::string> removed_neighbour_lines(int i, int j, int ntot, const PArrayN<double, 5>& xyzmh,
                                                 const PArrayN<double, 4>& vxyzu) {
  auto pos = [&](int s) -> long { return s <= ntot ? s : static_cast<long>(s) + ntot + 2; };
  const long pj = pos(j), pi = pos(i);
  return {"ERROR - Accreted particle as neighbour!",
          free_line(j, sort.iorder(j), xyzmh(1, pj), xyzmh(2, pj), xyzmh(3, pj), vxyzu(1, j),
                    vxyzu(2, j), vxyzu(3, j)),
          free_line(i, sort.iorder(i), call.icall, xyzmh(1, pi), xyzmh(2, pi), xyzmh(3, pi))};
}

ForceRecord make_record(const PArrayN<double, 5>& xyzmh, long pos, const PArrayN<double, 4>& vxyzu,
                        int s, const PArray<float>& rho, const PArray<float>& pr,
                        const PArray<float>& vsound, const PArray<float>& alpha, int npart,
                        const ForcePass& P) {
  ForceRecord r{};
  r.x = xyzmh(1, pos);
  r.y = xyzmh(2, pos);
  r.z = xyzmh(3, pos);
  r.m = xyzmh(4, pos);
  r.h = xyzmh(5, pos);
  r.hinv = 1.0 / r.h;
  r.hinv2 = r.hinv * r.hinv;
  const double g = gradhterms.gradhs(1, s);
  r.dwfac = pair_kernel.wnorm * g * r.hinv2 * r.hinv2;
  r.vx = vxyzu(1, s);
  r.vy = vxyzu(2, s);
  r.vz = vxyzu(3, s);
  const std::int8_t ph = phase.iphase(s);
  r.phase = ph;
  r.rho = rho(s);
  r.cs = vsound(s);
  r.zeta = gradhterms.gradhs(2, s);
  if (ph == kPhaseGas) {
    const double rhod = r.rho;
    r.pterm = (static_cast<double>(pr(s)) - P.pext) / (rhod * rhod);
    if (P.visc == ViscForm::kShearSwitch)
      r.vpar = shear_switch(divve.divv(s), divve.curlv(s), rhod, r.cs, r.h);
    else if (P.visc == ViscForm::kEvolvedAlpha)
      r.vpar = alpha(s);
  }
  r.active = s <= npart && current.iscurrent(s) != 0;
  return r;
}

// True when the stored list of active particle j holds i. Decided by the neighbour criterion of
// the walk (an active neighbour is listed when it lies within 2 h_j), looking at the list itself
// only when the separation is within rounding of that radius.
bool lists(const ForcePass& P, const ForceRecord& rj, int j, int i, double d2) {
  const double reach2 = P.radkern2 * rj.h * rj.h;
  if (d2 < reach2 * (1.0 - 1e-6)) return true;
  if (d2 > reach2 * (1.0 + 1e-6)) return false;
  const int k = work.entryof(j);
  if (k < 1 || k > P.nlst_tot || compact.icompactentry(3, k) != j) return false;
  const int n = compact.icompactentry(1, k);
  const int* nb = compact.listcompactneigh.data() + compact.icompactentry(2, k);
  return std::find(nb, nb + n, i) != nb + n;
}

// Viscous pressure factor qv of an approaching pair (Q = qv dW for each half).
double visc_factor(const ForcePass& P, const ForceRecord& a, const ForceRecord& b, double vr) {
  const double cbar = 0.5 * (static_cast<double>(a.cs) + static_cast<double>(b.cs));
  const double rhosum = static_cast<double>(a.rho) + static_cast<double>(b.rho);
  switch (P.visc) {
    case ViscForm::kShearSwitch:
      return visc_shear(vr, cbar, rhosum, P.alphavisc, P.betavisc, a.vpar, b.vpar);
    case ViscForm::kEvolvedAlpha:
      return visc_evolved(vr, cbar, rhosum, a.vpar, b.vpar);
    case ViscForm::kConstant:
      return visc_constant(vr, cbar, rhosum, P.alphavisc, P.betavisc);
    case ViscForm::kNone:
      break;
  }
  return 0.0;
}

// Sums of one entry.
struct EntrySums {
  double fx = 0, fy = 0, fz = 0;  // acceleration
  double phi = 0;                 // potential
  double s = 0;                   // energy sum
  double d = 0;                   // heating sum
  double t1 = 0, t2 = 0;          // drag accumulators
};

// Drag of gas particle g (thermal variable ug) on a planetesimal through g's half at q2: the
// coefficient and kernel.
struct DragTerm {
  double cd = 0, kd = 0;
};
DragTerm drag_term(const ForcePass& P, const ForceRecord& g, double ug, const ForceRecord& solid,
                   double q2, double dv) {
  const double hinv3 = g.hinv2 * g.hinv;
  DragTerm t;
  t.kd = drag_kernel(pair_kernel, q2, hinv3);
  t.cd = getcd(g.rho, dv, g.cs, ug, P.dragscheme, solid.phase - 10);
  return t;
}

// Adds to an accumulator set the drag sums of one gas half: heating and the two time-step sums.
void add_drag_sums(double mb, const DragTerm& t, const ForceRecord& g, double vr, double& d,
                   double& t1, double& t2) {
  d += drag_heating(mb, t.cd, t.kd, vr);
  if (t.kd > 0) {
    const double rhog = g.rho;
    t1 += 3.0 * mb * t.kd / (t.cd * rhog * rhog);
    t2 += mb * t.kd / rhog;
  }
}

// The separation of a pair (r_ij = r_i - r_j, r^2 with its 1e-20) and its q^2 in both kernels.
struct PairSeparation {
  const ForceRecord* rj = nullptr;
  double dx = 0, dy = 0, dz = 0, d2 = 0, r2 = 0, q2i = 0, q2j = 0;
};
inline PairSeparation separation(const ForceRecord& ri, const ForceRecord& rj) {
  PairSeparation p;
  p.rj = &rj;
  p.dx = ri.x - rj.x;
  p.dy = ri.y - rj.y;
  p.dz = ri.z - rj.z;
  p.d2 = p.dx * p.dx + p.dy * p.dy + p.dz * p.dz;
  p.r2 = p.d2 + 1e-20;
  p.q2i = p.r2 * ri.hinv2;
  p.q2j = p.r2 * rj.hinv2;
  return p;
}

// The pairs of one entry.
void force_entry(const ForcePass& P, int k, PArrayN<double, 4>& dvxyzu, NeighStats& st,
                 DeferredFailure& fail, DeferredFailure& field_failure, const PArrayCols<double, 5>& ekcle,
                 const PArrayN<double, 3>& dedxyz, const PArrayN<double, 5>& xyzmh,
                 const PArrayN<double, 4>& vxyzu) {
  const int i = compact.icompactentry(3, k);
  if (i == 0) {
    fail.record(zero_entry_line(i, k, P.nlst_in), kScreen);
    return;
  }
  const ForceRecord& ri = work.pack(work.at(i));
  if (ri.phase == kPhaseRemoved) {
    fail.record("Error: Force for non-existant particle");
    return;
  }
  const int n = compact.icompactentry(1, k);
  const int* nb = compact.listcompactneigh.data() + compact.icompactentry(2, k);
  const bool own = i <= P.npart;
  const bool gas_i = ri.phase == kPhaseGas;
  dvxyzu(4, i) = 0.0;

  if (gas_i && P.stats && k <= P.nlst_end) {
    st.nmin = std::min(st.nmin, n);
    st.nmax = std::max(st.nmax, n);
    if (n > P.nlimmin && ri.h < 0) ++st.nhltmin;
    if (n > P.nlimmax) ++st.nhbig;
    if (n < P.nlimmin) ++st.nhsmall;
  }

  EntrySums e;
  if (!is_sink(ri.phase)) {
    // The sinks that may shield a pair of this entry lie closer to i than its farthest neighbour.
    int nshadow = 0;
    const double* shadow[iptdim + 1];
    if (P.nshadow > 0) {
      double far2 = 0;
      for (int l = 0; l < n; ++l) {
        const ForceRecord& rj = work.pack(work.at(nb[l]));
        const double dx = ri.x - rj.x, dy = ri.y - rj.y, dz = ri.z - rj.z;
        far2 = std::max(far2, dx * dx + dy * dy + dz * dz);
      }
      for (int s = 0; s < P.nshadow; ++s) {
        const double* p = P.shadow[s];
        const double dx = ri.x - p[0], dy = ri.y - p[1], dz = ri.z - p[2];
        if (dx * dx + dy * dy + dz * dz < far2) shadow[nshadow++] = p;
      }
    }
    const double ripos[3] = {ri.x, ri.y, ri.z};
    double& dgas = planetesimal.dgasplan(own ? i : 1);

    // The separation of each pair is worked out one pair ahead, so that reading the next
    // neighbour's record (and its place before it) overlaps the sums of the pair before; the
    // kernel-table entries of that next pair are asked for as soon as its q^2 are known, and the
    // record four neighbours ahead as soon as its place is: a core's share of the table and of
    // the records does not stay in its own cache, and these reads would otherwise wait on the
    // shared one.
    PairSeparation next = n > 0 ? separation(ri, work.pack(work.at(nb[0]))) : PairSeparation{};
    for (int l = 0; l < n; ++l) {
      const int j = nb[l];
      const PairSeparation sep = next;
      const ForceRecord& rj = *sep.rj;
      if (l + 1 < n) {
        next = separation(ri, work.pack(work.at(nb[l + 1])));
        prefetch_kernel_entries(pair_kernel, next.q2i);
        prefetch_kernel_entries(pair_kernel, next.q2j);
      }
      if (l + 4 < n) {
        const char* r = reinterpret_cast<const char*>(&work.pack(work.at(nb[l + 4])));
        __builtin_prefetch(r);
        __builtin_prefetch(r + 64);
      }
      if (rj.phase == kPhaseRemoved) {
        fail.record(removed_neighbour_lines(i, j, P.ntot, xyzmh, vxyzu));
        return;
      }
      if (is_sink(rj.phase)) continue;
      const bool gas_j = rj.phase == kPhaseGas;

      const double dx = sep.dx, dy = sep.dy, dz = sep.dz;
      const double d2 = sep.d2;
      const double r2 = sep.r2;
      const double r = std::sqrt(r2);
      const double rinv = 1.0 / r;
      const double r3inv = rinv * rinv * rinv;
      const double dvx = ri.vx - rj.vx, dvy = ri.vy - rj.vy, dvz = ri.vz - rj.vz;
      const double vr = (dvx * dx + dvy * dy + dvz * dz) * rinv;

      bool open = true;
      if (nshadow > 0) {
        const double rjpos[3] = {rj.x, rj.y, rj.z};
        for (int s = 0; s < nshadow && open; ++s)
          open = !inside_diameter_sphere(shadow[s], ripos, rjpos);
      }
      const bool gasgas = gas_i && gas_j;
      const bool hydro = open && gasgas;
      double qv = 0;  // viscous factor of an approaching pair
      if (hydro && P.visc != ViscForm::kNone && vr < 0 && (j <= P.npart || P.ghost_visc))
        qv = visc_factor(P, ri, rj, vr);

      // Which halves reach i here, and whether j needs i's half added to it.
      //   j inactive, or active and listing i: both halves here; j gathers its own.
      //   j active and not listing i (always so for an imported entry): j gets i's half under
      //   its lock, less half the point-mass pull its tree walk already gave it; i gets j's half
      //   only where j's kernel does not reach i (the point-mass half), the rest comes back from
      //   the process that owns i.
      const double q2i = sep.q2i;
      const double q2j = sep.q2j;
      bool jhalf = true, reciprocal = false;
      if (rj.active) {
        if (!own) {
          reciprocal = true;
          jhalf = !(q2j < P.radkern2);
        } else {
          reciprocal = !lists(P, rj, j, i, d2);
        }
      }

      // i's half.
      double xi = 0;    // radial coefficient per unit neighbour mass (times r_ij)
      double phii = 0;  // potential per unit neighbour mass
      double di = 0;    // heating per unit neighbour mass
      DragTerm dti;
      bool drag_i = false;
      const KernelHalf hi = kernel_half(pair_kernel, q2i, rinv, ri.hinv, ri.dwfac);
      if (q2i < P.radkern2) {
        if (gasgas) e.s += rj.m * vr * hi.dw;
        if (hydro) {
          if (P.pressure) xi += pressure_coef(1.0, ri.pterm, hi.dw, rinv);
          if (qv != 0) {
            const double q = qv * hi.dw;
            xi += visc_coef(1.0, q, rinv);
            di += visc_heating(1.0, q, vr);
          }
        }
        if (open && P.drag) {
          if (gas_i && rj.phase == kPlanetesimal) {
            const double dv = std::sqrt(dvx * dvx + dvy * dvy + dvz * dvz);
            dti = drag_term(P, ri, vxyzu(4, i), rj, q2i, dv);
            drag_i = true;
            xi += drag_coef(1.0, dti.cd, dti.kd, vr, rinv);
          } else if (own && ri.phase == kPlanetesimal && gas_j && r < dgas) {
            dgas = r;
            planetesimal_i.igasplan(i) = j;
          }
        }
      }
      if (P.gravity) {
        if (j <= P.npart) {
          xi += gravity_coef(1.0, hi.m, r3inv);
          phii += gravity_potential(1.0, hi.psi);
        }
        xi += softening_coef(1.0, ri.zeta, hi.dw, rinv);
      }

      // j's half.
      double xj = 0, phij = 0, dj = 0;
      if (jhalf) {
        const KernelHalf hj = kernel_half(pair_kernel, q2j, rinv, rj.hinv, rj.dwfac);
        if (q2j < P.radkern2 && open) {
          if (gasgas) {
            if (P.pressure) xj += pressure_coef(1.0, rj.pterm, hj.dw, rinv);
            if (qv != 0) {
              const double q = qv * hj.dw;
              xj += visc_coef(1.0, q, rinv);
              dj += visc_heating(1.0, q, vr);
            }
          } else if (P.drag && ri.phase == kPlanetesimal && gas_j) {
            const double dv = std::sqrt(dvx * dvx + dvy * dvy + dvz * dvz);
            const DragTerm dt = drag_term(P, rj, vxyzu(4, j), ri, q2j, dv);
            xj += drag_coef(1.0, dt.cd, dt.kd, vr, rinv);
            add_drag_sums(rj.m, dt, rj, vr, e.d, e.t1, e.t2);
          }
        }
        if (P.gravity) {
          if (j <= P.npart) {
            xj += gravity_coef(1.0, hj.m, r3inv);
            phij += gravity_potential(1.0, hj.psi);
          }
          xj += softening_coef(1.0, rj.zeta, hj.dw, rinv);
        }
      }

      const double c = rj.m * (xi + xj);
      e.fx += c * dx;
      e.fy += c * dy;
      e.fz += c * dz;
      e.phi += rj.m * (phii + phij);
      e.d += rj.m * (di + dj);
      if (drag_i) add_drag_sums(rj.m, dti, ri, vr, e.d, e.t1, e.t2);

      if (reciprocal) {
        // i's half on j, less half of the point-mass pull of i that j's tree walk counted when
        // its kernel does not reach i.
        double cj = -ri.m * xi;
        double pj = ri.m * phii;
        const bool tree_counted = own || !(q2j < P.radkern2);
        if (P.gravity && tree_counted) {
          cj -= 0.5 * ri.m * r3inv;
          pj += 0.5 * ri.m * rinv;
        }
        GroupGuard guard(work.at(j));
        dvxyzu(1, j) += cj * dx;
        dvxyzu(2, j) += cj * dy;
        dvxyzu(3, j) += cj * dz;
        if (P.gravity) work.potadd(j) += pj;
        if (gas_j) ener1.dqvisc(j) += static_cast<float>(ri.m * di);
        if (drag_i && rj.phase == kPlanetesimal) {
          double dd = 0, t1 = 0, t2 = 0;
          add_drag_sums(ri.m, dti, ri, vr, dd, t1, t2);
          planetesimalr4.dragsum1(j) += static_cast<float>(t1);
          planetesimalr4.dragsum2(j) += static_cast<float>(t2);
        }
      }
    }
  }

  // Closing: the entry's own forces.
  double fx = e.fx, fy = e.fy, fz = e.fz;
  if (gas_i) {
    dvxyzu(4, i) = e.s;
    if (i <= P.ntot) {
      if (P.damp != 0) {
        fx -= P.damp * ri.vx;
        fy -= P.damp * ri.vy;
        fz -= P.damp * ri.vz;
      }
      if (P.radiative) {
        const double f = ekcle(4, i) / ri.rho;
        fx -= f * dedxyz(1, i);
        fy -= f * dedxyz(2, i);
        fz -= f * dedxyz(3, i);
      }
    }
  }
  double phi = e.phi;
  if (P.gravity && own) {
    phi += ri.m * P.selfpot / ri.h;
    // No zero over a zero: the extra potential stays 0 in most runs, and its pages untouched.
    if (ener3.potextra(i) != 0.0f) ener3.potextra(i) = 0.0f;
  }
  // The frame and the external field act on the particles of this process only (the owner of an
  // imported copy adds them); the field's potential goes to poten(i) under the same lock.
  GroupGuard guard(work.at(i));
  if (i <= P.ntot) {
    if (P.external)
      external_acceleration(P.field, ri.phase, xyzmh.at(i), vxyzu.at(i), ri.rho, fx, fy, fz,
                            ener1.poten(i), field_failure);
    if (P.rotating) rotating_frame_acceleration(P.field, xyzmh.at(i), vxyzu.at(i), fx, fy, fz);
  }
  if (P.expanding) homexp(i, P.ntot, P.t, vxyzu, fx, fy, fz);
  dvxyzu(1, i) += fx;
  dvxyzu(2, i) += fy;
  dvxyzu(3, i) += fz;
  if (P.gravity) ener1.poten(i) += static_cast<float>(phi);
  if (P.drag && own) {
    planetesimalr4.dragsum1(i) += static_cast<float>(e.t1);
    planetesimalr4.dragsum2(i) += static_cast<float>(e.t2);
  }
  if (gas_i) ener1.dqvisc(i) += static_cast<float>(e.d);
}

// Calls visit(slot) for each particle below tree entry e, in the order of a depth-first walk
// (daughter before her sibling). `stack` is the caller's scratch.
template <class Visit>
void each_particle_below(int e, int ntreepart, std::vector<int>& stack, Visit&& visit) {
  stack.assign(1, e);
  while (!stack.empty()) {
    const int x = stack.back();
    stack.pop_back();
    if (x <= ntreepart) {
      visit(x);
      continue;
    }
    const int d = datums.daughter(x);
    if (d == 0) continue;
    if (const int sib = datums.sibling(d); sib != 0) stack.push_back(sib);
    stack.push_back(d);
  }
}

// Places the records of slots 1 .. ntot in the order in which a depth-first walk of the tree
// meets them (slots outside the tree follow), and the imported slots after them; without a tree
// over these slots, in slot order. The top of the tree is opened level by level into subtrees
// kept in walk order; the threads count the particles below each subtree, and then number them
// from the subtree's first place.
void place_records(int npart, int ntot, int nimported) {
  const Parms& T = parms;
  int next = 0;
  if (T.ntreepart == ntot && T.iroot >= 1 && ntot > 0) {
    constexpr std::size_t kSubtrees = 4096;
    std::vector<int> top{T.iroot}, opened;
    for (bool nodes = true; nodes && top.size() < kSubtrees;) {
      nodes = false;
      opened.clear();
      for (const int e : top) {
        if (e <= T.ntreepart) {
          opened.push_back(e);
          continue;
        }
        const int d = datums.daughter(e);
        if (d == 0) continue;
        opened.push_back(d);
        if (const int sib = datums.sibling(d); sib != 0) opened.push_back(sib);
        nodes = true;
      }
      top.swap(opened);
    }
    const long nsub = static_cast<long>(top.size());
    std::vector<int> first(top.size() + 1, 0);
#pragma omp parallel
    {
      std::vector<int> stack;
#pragma omp for schedule(static)
      for (int s = 1; s <= ntot; ++s) work.at(s) = 0;
#pragma omp for schedule(dynamic, 16)
      for (long f = 0; f < nsub; ++f) {
        int count = 0;
        each_particle_below(top[f], T.ntreepart, stack, [&](int) { ++count; });
        first[f + 1] = count;
      }
#pragma omp single
      for (long f = 0; f < nsub; ++f) first[f + 1] += first[f];
#pragma omp for schedule(dynamic, 16)
      for (long f = 0; f < nsub; ++f) {
        int place = first[f];
        each_particle_below(top[f], T.ntreepart, stack, [&](int s) { work.at(s) = ++place; });
      }
    }
    next = first[nsub];
    if (next < ntot)
      for (int s = 1; s <= ntot; ++s)
        if (work.at(s) == 0) work.at(s) = ++next;
  } else {
    for (int s = 1; s <= ntot; ++s) work.at(s) = ++next;
  }
  for (int s = ntot + 1; s <= ntot + nimported; ++s) work.at(s) = ++next;
  work.at_ntot = ntot;
  work.at_npart = npart;
}

// A fingerprint of the tree's links (sibling and daughter of every slot and node 1 .. iroot), the
// same on any number of threads, from which the layout of the records follows; 0 when no tree
// covers slots 1 .. ntot (the layout is then the slot order).
std::uint64_t tree_links_fingerprint(int ntot) {
  const Parms& T = parms;
  if (!(T.ntreepart == ntot && T.iroot >= 1 && ntot > 0)) return 0;
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  const int* link = datums.ilinktree.data();  // sibling, daughter, parent of each entry
  const long n = T.iroot;
  std::uint64_t sum = 0;
#pragma omp parallel for schedule(static) reduction(+ : sum) if (n >= 16384)
  for (long e = 0; e < n; ++e) {
    const std::uint64_t v = static_cast<std::uint32_t>(link[3 * e]) |
                            static_cast<std::uint64_t>(static_cast<std::uint32_t>(link[3 * e + 1])) << 32;
    sum += mix(v + static_cast<std::uint64_t>(e) * 0x9e3779b97f4a7c15ULL);
  }
  return mix(sum ^ mix(static_cast<std::uint64_t>(T.ntreepart) << 32 | static_cast<std::uint32_t>(T.iroot)));
}

}  // namespace

void forcei(int nlst_in, int nlst_end, int nlst_tot, const PArray<int>& list, double dt, int itime,
            int npart, int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
            PArrayN<double, 4>& dvxyzu, const PArray<float>& rho, const PArray<float>& pr,
            const PArray<float>& vsound, const PArray<float>& alpha, const PArrayCols<double, 5>& ekcle,
            const PArrayN<double, 3>& dedxyz) {
  if (pair_kernel.ddq2 != table.ddq2kern || pair_kernel.wnorm != kerne.wnorm)
    build_pair_kernel(pair_kernel);

  ForcePass P;
  P.npart = npart;
  P.ntot = ntot;
  P.nlst_in = nlst_in;
  P.nlst_end = nlst_end;
  P.nlst_tot = nlst_tot;
  P.t = gtime.gt + itime * dt / timei.itfull;
  P.pressure = typef.ipres != 0;
  P.gravity = typef.igrav > 0;
  P.visc = visc_form(typef.ivisc);
  P.alphavisc = numpa.alphavisc;
  P.betavisc = numpa.betavisc;
  P.ghost_visc = typef.ibound == 11 || typef.ibound == 12 || typef.ibound == 104;
  P.pext = presb.pext;
  P.damp = dissi.damp;
  P.radiative = cgas.encal == "r";
  P.drag = planetesimal_l.lexpdrag;
  P.dragscheme = typef.idragscheme;
  P.expanding = typef.iexpan > 0;
  P.stats = call.icall == 3;
  P.nlimmin = nlim.nlimmin;
  P.nlimmax = nlim.nlimmax;
  P.radkern2 = kerne.radkern * kerne.radkern;
  P.selfpot = table.fpkern[0];
  parms.numberupdated = 0;

  if (P.drag && (P.dragscheme < 0 || P.dragscheme > 2)) fatal("Invalid idragscheme selected");
  P.external = typef.iexf > 0;
  P.rotating = typef.ifcor != 0;
  if (P.external || P.rotating) {
    P.field = external_field(P.t);
    P.field.iexf = typef.iexf;
    P.field.ibound = typef.ibound;
    P.field.irotpot = typef.irotpot;
  }
  DeferredFailure field_failure;

  // The sinks of every process shield pairs here.
  if (ptmass.nptmasstot > 0)
    replicate_sinks(xyzmh, ntot);
  else
    ptmass.nptmasslocal = ptmass.nptmass;
  for (int s = 1; s <= ptmass.nptmasstot; ++s) {
    const int slot = ptmass.listpm(s);
    for (int c = 0; c < 3; ++c) P.shadow[P.nshadow][c] = xyzmh(c + 1, slot);
    ++P.nshadow;
  }
  if (typef.iexf == 7) {
    P.shadow[P.nshadow][0] = 1.0;
    P.shadow[P.nshadow][1] = 0.0;
    P.shadow[P.nshadow][2] = 0.0;
    ++P.nshadow;
  }

  const EnergyParams ep = energy_params(P.t, xyzmh);
  const int nimported = nlst_tot - nlst_end;
  DeferredFailure fail;
  NeighStats total;

  // Pack every slot when the lists reach most of them; otherwise only the entries and their
  // neighbours, each once (the first thread to claim a slot packs it).
  const long listed = nlst_tot > 0 ? static_cast<long>(compact.icompactentry(2, nlst_tot)) +
                                         compact.icompactentry(1, nlst_tot)
                                   : 0;
  const bool dense = 2 * (listed + nlst_tot) >= ntot;
  work.prefer_large_pages();
  work.stretches.reserve(omp_get_max_threads());
  if (++work.pass == 0) ++work.pass;  // 0 marks a slot not packed
  const std::uint32_t pass = work.pass;
  // A pass over most slots lays the records out along the tree, afresh when the tree's links
  // have changed since the layout was made; a pass over few keeps the last layout while it covers
  // the same slots. (Storage taken afresh reads as zero, which is no layout.)
  const bool same_slots =
      work.at_ntot == ntot && work.at_npart == npart && (ntot == 0 || work.at(1) != 0);
  if (dense) {
    const std::uint64_t links = tree_links_fingerprint(ntot);
    if (!same_slots || !work.at_links_known || work.at_links != links) {
      place_records(npart, ntot, 0);
      work.at_links = links;
      work.at_links_known = true;
    }
  } else if (!same_slots) {
    place_records(npart, ntot, 0);
    work.at_links_known = false;
  }
  for (int s = ntot + 1; s <= ntot + nimported; ++s) work.at(s) = s;
  auto pack_slot = [&](int s) {
    const long pos = s <= ntot ? s : static_cast<long>(s) + ntot + 2;
    ForceRecord& r = work.pack(work.at(s));
    r = make_record(xyzmh, pos, vxyzu, s, rho, pr, vsound, alpha, npart, P);
    if (dense) r.entry = work.entryof(s);
  };
  auto claim = [&](int s) {
    std::atomic_ref<std::uint32_t> stamp(work.packed(s));
    std::uint32_t seen = stamp.load(std::memory_order_relaxed);
    while (seen != pass)
      if (stamp.compare_exchange_weak(seen, pass, std::memory_order_relaxed)) return true;
    return false;
  };
  std::atomic<bool> empty_entry{false};  // some stored-list entry names no particle
  auto note_entries = [&] {
#pragma omp for schedule(static)
    for (int k = 1; k <= nlst_tot; ++k) {
      const int i = compact.icompactentry(3, k);
      if (i == 0) {  // reported by the pair loop below
        empty_entry.store(true, std::memory_order_relaxed);
        continue;
      }
      work.entryof(i) = k;
    }
  };
  // The potential halves added to an active particle by other entries, and its energy equation.
  auto finish = [&](int k) {
    const int i = list(k);
    if (k <= nlst_end)
      ener1.poten(i) = static_cast<float>(static_cast<double>(ener1.poten(i)) + work.potadd(i));
    if (!fail.failed() && phase.iphase(i) == kPhaseGas) energ(ep, i, ntot, vxyzu, dvxyzu, xyzmh, rho);
  };

#pragma omp parallel
  {
    NeighStats st;
    if (dense) {
      // Over most slots every slot is packed, each with its entry, and the entries are taken in
      // the order of their records, so that neighbouring entries share the records they read;
      // each thread takes a stretch of records of its own. Each thread packs the records of
      // its own stretch, so that they are in its caches when its entries read them, rather than
      // in those of another core.
      const std::size_t nslot = static_cast<std::size_t>(ntot + nimported);
      fault_in_shares({{work.entryof.data(), nslot * sizeof(int)},
                       {work.slotof.data(), nslot * sizeof(int)},
                       {work.pack.data(), nslot * sizeof(ForceRecord)}});
      note_entries();
#pragma omp for schedule(static)
      for (int s = 1; s <= ntot + nimported; ++s) work.slotof(work.at(s)) = s;
      RunStretches::each_own(1, ntot + nimported, [&](int p) { pack_slot(work.slotof(p)); });
      work.stretches.each(1, ntot + nimported, [&](int p) {
        if (const int k = work.pack(p).entry; k > 0)
          force_entry(P, k, dvxyzu, st, fail, field_failure, ekcle, dedxyz, xyzmh, vxyzu);
      });
      if (empty_entry.load(std::memory_order_relaxed)) {
#pragma omp single
        for (int k = 1; k <= nlst_tot; ++k)
          if (compact.icompactentry(3, k) == 0) fail.record(zero_entry_line(0, k, nlst_in), kScreen);
      }
    } else {
      // Over few, only the entries and their neighbours are packed, each once (the first thread
      // to claim a slot packs it), and the entries are taken in list order.
      each_in_runs(1, nlst_tot, [&](int k) {
        const int i = compact.icompactentry(3, k);
        if (i > 0 && claim(i)) pack_slot(i);
        const int n = compact.icompactentry(1, k);
        const int* nb = compact.listcompactneigh.data() + compact.icompactentry(2, k);
        for (int l = 0; l < n; ++l)
          if (claim(nb[l])) pack_slot(nb[l]);
      });
      note_entries();
      each_in_runs(1, nlst_tot, [&](int k) {
        force_entry(P, k, dvxyzu, st, fail, field_failure, ekcle, dedxyz, xyzmh, vxyzu);
      });
    }
    each_in_runs(1, nlst_tot, finish);
#pragma omp critical(forcei_stats)
    {
      total.nmin = std::min(total.nmin, st.nmin);
      total.nmax = std::max(total.nmax, st.nmax);
      total.nhltmin += st.nhltmin;
      total.nhbig += st.nhbig;
      total.nhsmall += st.nhsmall;
    }
  }
  work.pack.zero();
  work.packed.zero();
  work.entryof.zero();
  work.slotof.zero();
  work.potadd.zero();
  fail.stop_if_failed();
  field_failure.stop_if_failed();

  if (total.nmax >= 0) {
    outneigh.nneighmin = std::min(outneigh.nneighmin, total.nmin);
    outneigh.nneighminsync = std::min(outneigh.nneighminsync, total.nmin);
    outneigh.nneighmax = std::max(outneigh.nneighmax, total.nmax);
    outneigh.nneighmaxsync = std::max(outneigh.nneighmaxsync, total.nmax);
  }
  outneigh.nhltmin += total.nhltmin;
  outneigh.nhbig += total.nhbig;
  outneigh.nhsmall += total.nhsmall;
}

}  // namespace nubis
