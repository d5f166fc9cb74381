// Tree walks: the tree interface `insulate`, the per-particle walk `treef` that sorts what it meets
// into SPH neighbours, particles summed directly and nodes summed by their moments, and the
// smaller searches beside it.
//
// A walk starts at the particle's own leaf and climbs to the root; at every step it pushes the
// sibling of the current entry and empties the stack, opening the nodes that reach into the
// particle's neighbour sphere (or, with gravity, fail the opening tolerance). The particle's own
// slot is never visited. `treef` reads the particles from the live arrays; the interface walks
// the current list in groups (tree_group.cpp), with the same results.
#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "control/error_catalogue.h"
#include "sph/kernel.h"
#include "tree/column_lists.h"
#include "tree/gravity.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

using namespace blocks;

namespace {

using treeimpl::GravityLists;
using treeimpl::kPlanet;
using treeimpl::WalkNode;
using treeimpl::WalkWork;
using treeimpl::walk_work;

// Where a walk for particle i starts: its own leaf (i an own particle or a ghost in the tree), or
// the root's children on the stack (a particle imported from another process). Returns the entry
// to climb from (0: only the stack) and sets the stack's entries.
inline int start_walk(int i, int ntot, int* stack, int& nst) {
  nst = 0;
  if (i <= ntot) return i <= parms.ntreepart ? treeimpl::code_of(i) : 0;
  nst = treeimpl::push_root_children(stack);
  return 0;
}

}  // namespace

namespace treeimpl {

ColumnDensityFn column_density_fn = nullptr;
ColumnsDueFn columns_due_fn = nullptr;

}  // namespace treeimpl

void set_column_density(ColumnDensityFn fn, ColumnsDueFn due) {
  treeimpl::column_density_fn = fn;
  treeimpl::columns_due_fn = fn ? due : nullptr;
}

namespace {

// The walk of treef for particle i (not removed), reading the particles from the live arrays.
void walk_particle(int i, int itime, int ntot, PArrayN<double, 5>& xyzmh, double tolbtree,
                   int igrav, double& fx, double& fy, double& fz, double& epot) {
  const std::int8_t* iphase = phase.iphase.data();
  const int ipi = iphase[i - 1];
  WalkWork& w = walk_work();
  int* neigh = w.neighlist;
  int* partlist = w.partlist;
  int* nodelist = w.nodelist;
  GravityLists& g = w.grav;
  int nneigh = 0, npartlist = 0, nnodelist = 0;
  bool point_mass_source = false;
  const long listmax = idim;

  // A point mass restarts its list of nearby gas particles.
  const bool ptm = is_point_mass(ipi);
  int s = 0;
  if (ptm) {
    const int nsink = i <= part.npart ? ptmass.nptmass : ptmass.nptmasslocal;
    for (int k = 1; k <= nsink; ++k)
      if (ptmass.listpm(k) == i) {
        s = k;
        break;
      }
    if (s > 0) nearmpt.iptneigh(s) = 0;
  }

  const double* ri = xyzmh.at(dum_entry(i, ntot));
  const double xi = ri[0], yi = ri[1], zi = ri[2], hi = ri[4];

  const bool gravity = igrav >= 1 || (ptm && igrav != -1);
  const bool planet = ipi == kPlanet;
  const int isink = planet ? ptmass.listrealpm(i) : 0;
  const double planet_reach =
      isink >= 1 && isink <= iptdim ? 2.0 * hi * planet2.radfacpm(isink) : 0.0;
  const double radkern = kerne.radkern;
  const double tol2 = tolbtree * tolbtree;
  const double hi2 = hi * hi;
  const double rhi = radkern * hi;
  const std::int32_t* iscurrent = current.iscurrent.data();
  const int* slot_at = treeimpl::cache.leafslot.data();
  const std::int8_t* igravmass = datums.igravmass.data();
  // A gas walker whose columns may be due keeps what the column sum reads of its sources.
  const bool columns = igrav >= 1 && is_gas(ipi) && treeimpl::column_density_fn;
  treeimpl::ColumnLists* col = columns ? &treeimpl::column_lists() : nullptr;
  const float* h2frac = chem.h2frac.data();
  const int ntreepart = parms.ntreepart;

  int nst = 0;
  const int c = start_walk(i, ntot, w.stack, nst);
  treeimpl::climb(
      c, 0, w.stack, nst, "ERROR: stack too small in treef!",
      [&](const WalkNode& nd) {
        const double dx = nd.x - xi, dy = nd.y - yi, dz = nd.z - zi;
        const double d2 = dx * dx + dy * dy + dz * dz;
        const double size = nd.size;
        const double reach = radkern * (hi > nd.h ? hi : nd.h) + size;
        if (reach * reach > d2) return true;
        if (gravity) {
          if (size * size > tol2 * d2) return true;
          if (planet) {
            const double rp = size + planet_reach;
            if (!(rp * rp < d2)) return true;
          }
        }
        if (nnodelist >= listmax) treeimpl::walk_limit("ERROR - nlistgn.GT.idim");
        if (gravity) {
          const int e = nd.node;
          g.nx[nnodelist] = nd.x;
          g.ny[nnodelist] = nd.y;
          g.nz[nnodelist] = nd.z;
          if (col) {
            col->nsize[nnodelist] = nd.size;
            col->nh2[nnodelist] = h2frac[e - 1];
          }
        }
        nodelist[nnodelist++] = nd.node;
        return false;
      },
      [&](int r) {
        const int j = slot_at[r - 1];
        const double* rj = xyzmh.at(j);
        const double dx = rj[0] - xi, dy = rj[1] - yi, dz = rj[2] - zi;
        const double d2 = dx * dx + dy * dy + dz * dz;
        // A neighbour that is itself being updated finds i from its own walk: only i's sphere.
        const double hj = rj[4];
        const double reach = iscurrent[j - 1] ? rhi : radkern * (hi > hj ? hi : hj);
        const int ipj = iphase[j - 1];
        if (reach * reach > d2 && is_gas_or_solid(ipj) && !ptm) {
          if (nneigh >= listmax) treeimpl::walk_limit(free_line("nneigh exceeds ", idim));
          neigh[nneigh++] = j;
        } else {
          if (npartlist >= listmax) treeimpl::walk_limit("ERROR - nlistga.GT.idim");
          if (gravity) {
            g.px[npartlist] = rj[0];
            g.py[npartlist] = rj[1];
            g.pz[npartlist] = rj[2];
            g.pm[npartlist] = rj[3] * igravmass[j - 1];
            point_mass_source = point_mass_source || is_point_mass(ipj);
            if (col) {
              col->ph[npartlist] = hj;
              col->ph2[npartlist] = h2frac[j - 1];
              col->pcounts[npartlist] = adds_to_columns(j, ntreepart, igravmass, iphase);
            }
          }
          partlist[npartlist++] = j;
        }
        if (ptm && s > 0 && is_gas_or_solid(ipj) && d2 < hi2) {
          int& n = nearmpt.iptneigh(s);
          if (n >= kListPtNeighMax) treeimpl::walk_limit("ERROR - iptneigh ");
          nearmpt.listptneigh(++n, s) = j;
        }
      });
  nlim.nneigh(i) = nneigh;

  if (gravity) {
    // The accepted nodes' masses and moments, from the tree's entries in node order.
    treeimpl::TreeMoments::of_tree().gather(
        nnodelist, [&](int n) { return nodelist[n]; },
        [&](int n, double m, const float* q) {
          g.nm[n] = m;
          for (int k = 0; k < 6; ++k) g.nq[k][n] = q[k];
        });
    g.np = npartlist;
    g.nn = nnodelist;
    treeimpl::walker_gravity(i, ntot, point_mass_source, g, partlist, nodelist, xyzmh, fx, fy, fz,
                             epot);
  }
  epot = -epot;
  if (col)
    treeimpl::column_density_fn(i, itime, ntot,
                                treeimpl::column_sources(g, partlist, nodelist, *col), xyzmh);
}

}  // namespace

void treef(int i, int itime, int npart, int ntot, PArrayN<double, 5>& xyzmh, double tolbtree,
           int igrav, double& fx, double& fy, double& fz, double& epot) {
  (void)npart;
  fx = fy = fz = epot = 0;
  if (is_removed(phase.iphase(i))) {
    treeimpl::defer_removed_walker();
    return;
  }
  nlim.nneigh(i) = 0;
  try {
    walk_particle(i, itime, ntot, xyzmh, tolbtree, igrav, fx, fy, fz, epot);
  } catch (const treeimpl::WalkFailure&) {
    // Abandoned: the run stops after the parallel region.
    fx = fy = fz = epot = 0;
    nlim.nneigh(i) = 0;
  }
}

void insulate(int itype, int itime, int ntot, int npart, PArrayN<double, 5>& xyzmh,
              PArrayN<double, 4>& dvxyzu) {
  // A tree left due is made before it is revised or walked.
  if ((itype == 2 || itype == 3 || itype == 5) && tree_build_due()) build_due_tree();
  const double t0 = getused();
  switch (itype) {
    case 1: {
      const double t1 = getused();
      mtree(ntot, npart, xyzmh);
      gravi.igravflag = -1;
      treetimes.mtree += getused() - t1;
      break;
    }
    case 2: {
      const double t1 = getused();
      revtree(ntot, npart, xyzmh);
      gravi.igravflag = -1;
      treetimes.revtree += getused() - t1;
      break;
    }
    case 3:
    case 5: {
      const double t1 = getused();
      const bool keep_gravity = itype == 3;
      const int ncur = curlist.ncurrent;
      // A walk of every live particle closes the overflow bookkeeping of the pass.
      const bool complete = keep_gravity && ncur == active.nactive;
      if (complete) {
        neighbor.numoverflowmax = std::max(neighbor.numoverflowmax, neighbor.numoverflow);
        neighbor.numoverflow = 0;
      }
      const int igrav = typef.igrav;
      const double tol = btree.tolbtree;
      // Each walk writes only its own particle's results, so the particles may be taken in any
      // order: in groups of nearby particles, each group walking the tree once.
      pack_tree_leaves(xyzmh);
      int* members = treeimpl::cache.walkorder.data();
      int* first = treeimpl::cache.walkgroup.data();
      int ngroups = group_walk_list(ncur, curlist.listcurrent.data(), members, first);
      // With gravity, nearby groups share the part of their walks beyond a small subtree.
      if (igrav >= 1) ngroups = treeimpl::merge_walk_groups(members, first, ngroups);
      auto store = [&](const TreeWalkResult& r) {
        const int i = r.i;
        if (complete) set_if_changed(neighbor.ineighslot(i), 0);
        if (!keep_gravity) return;
        const int ip = phase.iphase(i);
        double* dv = dvxyzu.at(i);
        if (igrav > 0 || is_point_mass(ip)) {
          ener1.poten(i) = static_cast<float>(r.epot);
          dv[0] = r.fx;
          dv[1] = r.fy;
          dv[2] = r.fz;
        } else {
          ener1.poten(i) = 0;
          dv[0] = dv[1] = dv[2] = 0;
        }
        if (is_point_mass(ip)) {
          const int s = ptmass.listrealpm(i);
          if (s >= 1 && s <= iptdim) {
            gravi.gravsink(1, s) = static_cast<float>(r.fx);
            gravi.gravsink(2, s) = static_cast<float>(r.fy);
            gravi.gravsink(3, s) = static_cast<float>(r.fz);
            gravi.gravsink(4, s) = static_cast<float>(r.epot);
          }
        }
      };
#pragma omp parallel for schedule(runtime)
      for (int gi = 0; gi < ngroups; ++gi) {
        if (treeimpl::walk_failed()) continue;
        treef_group(members + first[gi], first[gi + 1] - first[gi], itime, npart, ntot, xyzmh, tol,
                    igrav, store);
      }
      release_tree_leaves();
      // The walk order and its groups are scratch of this walk only.
      rezero_within(members, members + ncur);
      rezero_within(first, first + ngroups + 1);
      stop_after_tree_walks();
      treetimes.treef += getused() - t1;
      break;
    }
    default: fatal_error("insul  ", 2);
  }
  treetimes.insulate += getused() - t0;
}

void getneigh(int i, int n, double h, PArrayN<double, 5>& xyzmh, int /*unused*/, int& nlist,
              int nmax, int* list) {
  const std::int8_t* iphase = phase.iphase.data();
  const double* ri = xyzmh.at(i);
  const double reach = kerne.radkern * h;
  const double reach2 = reach * reach;
  for (int j = 1; j <= n; ++j) {
    if (j == i || !is_gas_or_solid(iphase[j - 1])) continue;
    const double* rj = xyzmh.at(j);
    const double dx = rj[0] - ri[0], dy = rj[1] - ri[1], dz = rj[2] - ri[2];
    if (dx * dx + dy * dy + dz * dz < reach2) {
      if (nlist + 1 > nmax) {
        treeimpl::defer_stop(logun.iprint, "ERROR - getneigh list overflow");
        return;
      }
      list[nlist++] = j;
    }
  }
}

void getneighi(int i, double x, double y, double z, double r, int& nneigh, int* list,
               PArrayN<double, 5>& xyzmh) {
  nneigh = 0;
  const std::int8_t* iphase = phase.iphase.data();
  if (is_removed(iphase[i - 1])) {
    treeimpl::defer_stop(logun.iprint,
                         free_line("ERROR: getneighi with iphase ", static_cast<int>(iphase[i - 1])));
    return;
  }
  const int* slot_at = treeimpl::cache.leafslot.data();
  const double r2 = r * r;
  try {
    const int c = i <= parms.ntreepart ? treeimpl::code_of(i) : 0;
    treeimpl::climb(
        c, 0, walk_work().stack_aux, 0, "ERROR: stack overflow in getneighi",
        [&](const WalkNode& nd) {
          const double dx = nd.x - x, dy = nd.y - y, dz = nd.z - z;
          const double reach = nd.size + r;
          return dx * dx + dy * dy + dz * dz < reach * reach;
        },
        [&](int rank) {
          const int j = slot_at[rank - 1];
          if (!is_gas_or_solid(iphase[j - 1])) return;
          const double* rj = xyzmh.at(j);
          const double dx = rj[0] - x, dy = rj[1] - y, dz = rj[2] - z;
          if (dx * dx + dy * dy + dz * dz < r2) {
            if (nneigh >= idim) treeimpl::walk_limit("ERROR: nneighmax exceeded");
            list[nneigh++] = j;
          }
        });
  } catch (const treeimpl::WalkFailure&) {
    nneigh = 0;
  }
}

void getneigh_los(int i, double x, double y, double z, int ntot, int& nneigh, int* list, double* q2,
                  PArrayN<double, 5>& xyzmh) {
  nneigh = 0;
  const std::int8_t* iphase = phase.iphase.data();
  if (is_removed(iphase[i - 1])) {
    treeimpl::defer_stop(
        logun.iprint, free_line("ERROR: getneigh_los with iphase ", static_cast<int>(iphase[i - 1])));
    return;
  }
  const double* ri = xyzmh.at(dum_entry(i, ntot));
  const double xi = ri[0], yi = ri[1], zi = ri[2];
  const double lx = xi - x, ly = yi - y, lz = zi - z;
  const double l2 = lx * lx + ly * ly + lz * lz;
  const double radkern = kerne.radkern;
  const int* slot_at = treeimpl::cache.leafslot.data();
  int* stack = walk_work().stack_aux;

  // Squared distance of a point from the line through r_i and P.
  auto impact2 = [&](double ex, double ey, double ez) {
    const double ax = ex - x, ay = ey - y, az = ez - z;     // r_e - P
    const double bx = ex - xi, by = ey - yi, bz = ez - zi;  // r_e - r_i
    const double cx = ay * bz - az * by;
    const double cy = az * bx - ax * bz;
    const double cz = ax * by - ay * bx;
    return (cx * cx + cy * cy + cz * cz) / l2;
  };

  try {
    int nst = 0;
    const int c = start_walk(i, ntot, stack, nst);
    treeimpl::climb(
        c, 0, stack, nst, "ERROR: stack overflow in getneigh_los",
        [&](const WalkNode& nd) {
          const double reach = nd.size + radkern * nd.h;
          return impact2(nd.x, nd.y, nd.z) < reach * reach;
        },
        [&](int rank) {
          const int j = slot_at[rank - 1];
          if (!is_gas(iphase[j - 1])) return;
          const double* rj = xyzmh.at(j);
          const double reach = radkern * rj[4];
          const double b2 = impact2(rj[0], rj[1], rj[2]);
          // Its projection falls between the two ends of the segment.
          const double along = (rj[0] - xi) * (rj[0] - x) + (rj[1] - yi) * (rj[1] - y) +
                               (rj[2] - zi) * (rj[2] - z);
          if (b2 < reach * reach && along < 0) {
            // An overflow here must end every process, not just this one.
            if (nneigh >= idim) treeimpl::walk_limit("ERROR: nneighmax exceeded");
            list[nneigh] = j;
            q2[nneigh] = b2 * radkern * radkern / (reach * reach);
            ++nneigh;
          }
        });
  } catch (const treeimpl::WalkFailure&) {
    nneigh = 0;
  }
}

void treelist(int npart, int* list) {
  const Parms& P = parms;
  const std::int8_t* iphase = phase.iphase.data();
  const int* slot_at = treeimpl::cache.leafslot.data();
  int* stack = walk_work().stack_aux;
  int count = 0;
  // The whole tree from the root's two children: every node is opened.
  const int nst = treeimpl::push_root_children(stack);
  treeimpl::climb(
      0, 0, stack, nst, "ERROR: stack overflow in treelist", [](const WalkNode&) { return true; },
      [&](int rank) {
        const int j = slot_at[rank - 1];
        if (j <= npart && is_gas_or_solid(iphase[j - 1])) list[count++] = j;
      });
  for (int j = 1; j <= npart; ++j)
    if (is_removed(iphase[j - 1])) list[count++] = j;
  writel(kScreen, "TreeList ", count, P.ntreepart, npart, ptmass.nptmass);
  if (count != npart) {
    writel(kScreen, count, npart, ptmass.nptmass, P.ntreepart);
    fatal(free_line("ERROR: numlist.NE.npart in treelist ", count, npart, ptmass.nptmass,
                    P.ntreepart));
  }
}

}  // namespace nubis
