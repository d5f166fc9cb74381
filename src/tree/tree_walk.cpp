// Tree walks: the tree interface `insulate`, the per-particle walk `treef` that sorts what it meets
// into SPH neighbours, particles summed directly and nodes summed by their moments, and the
// smaller searches beside it.
//
// A walk starts at the particle's own leaf and climbs to the root; at every step it pushes the
// sibling of the current entry and empties the stack, opening the nodes that reach into the
// particle's neighbour sphere (or, with gravity, fail the opening tolerance). The particle's own
// slot is never visited.
#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "control/error_catalogue.h"
#include "sph/kernel.h"
#include "tree/gravity.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

namespace {

using treeimpl::WalkNode;
using treeimpl::WalkWork;
using treeimpl::walk_work;

inline bool point_mass(int ip) { return ip >= 1 && ip <= 9; }
inline bool gas_or_solid(int ip) { return ip == 0 || ip >= 10; }
constexpr int kPlanet = 5;

ColumnDensityFn column_density_fn = nullptr;

// Starts a walk for particle i: either from its own leaf (the stack empty) or, for a particle
// that is not a leaf of this tree, from the root's children. Returns the slot or node from which
// to climb (0 when there is nothing to climb); the stack holds coded entries.
inline int start_walk(bool from_leaf, int i, int* stack, int& nst) {
  nst = 0;
  if (from_leaf) return i;
  const Parms& P = parms;
  if (P.iroot > P.ntreepart) {
    const int c = datums.daughter(P.iroot);
    stack[nst++] = treeimpl::code_of(c);
    return c;
  }
  // No node: the one listed slot, if there is one, is all the tree holds.
  if (P.nlisttree == 1) stack[nst++] = -datums.listintree(1);
  return 0;
}

// Walks outward from entry c (a slot or a node) to the root: at each step the sibling of c is
// pushed and the stack emptied, then c climbs to its parent, until an entry without a sibling (the
// root, or a slot alone in the tree). With c = 0 only what is already on the stack is walked. A
// node taken from the stack is opened, its daughter and then the daughter's sibling pushed, when
// `open_node(record, e)` says so (e its coded entry); a particle slot j goes to `particle(j)`. A
// node taken while more than ntreestack - 2 entries are left on the stack ends the run with
// `overflow`.
template <class OpenNode, class Particle>
inline void climb(int c, int* stack, int nst, const char* overflow, OpenNode open_node,
                  Particle particle) {
  const WalkNode* nodes = treeimpl::cache.node.data();
  const int* link = datums.ilinktree.data();
  const int stack_guard = ntreestack - 2;
  for (;;) {
    if (c != 0) {
      const int sib = link[3L * (c - 1)];
      if (sib == 0) break;
      stack[nst++] = treeimpl::code_of(sib);
    }
    while (nst > 0) {
      const int e = stack[--nst];
      if (e > 0) {
        if (nst > stack_guard) treeimpl::stack_overflow(overflow, nst);
        const WalkNode& nd = nodes[e - 1];
        if (open_node(nd, e)) {
          stack[nst++] = nd.child[0];
          stack[nst++] = nd.child[1];
        }
      } else {
        particle(-e);
      }
    }
    if (c == 0) break;
    c = link[3L * (c - 1) + 2];
  }
}

[[noreturn]] void list_overflow(const char* message, bool with_capacity, int code) {
  if (with_capacity)
    writel(logun.iprint, message, idim);
  else
    writel(logun.iprint, message);
  quit(code);
}

}  // namespace

void set_column_density(ColumnDensityFn fn) { column_density_fn = fn; }

void treef(int i, int itime, int npart, int ntot, PArrayN<double, 5>& xyzmh, double tolbtree,
           int igrav, double& fx, double& fy, double& fz, double& epot) {
  const std::int8_t* iphase = phase.iphase.data();
  const int ipi = iphase[i - 1];
  if (ipi == -1) {
    error("treef  ", 1);
    return;
  }
  fx = fy = fz = epot = 0;
  nlim.nneigh(i) = 0;

  WalkWork& w = walk_work();
  int* stack = w.stack;
  int* neigh = w.neighlist;
  int* partlist = w.partlist;
  int* nodelist = w.nodelist;
  int* nodepos = w.nodepos;
  int nneigh = 0, npartlist = 0, nnodelist = 0;
  const long listmax = idim;

  // A point mass restarts its list of nearby gas particles.
  const bool ptm = point_mass(ipi);
  int s = 0;
  if (ptm) {
    const int nsink = i <= npart ? ptmass.nptmass : ptmass.nptmasslocal;
    for (int k = 1; k <= nsink; ++k)
      if (ptmass.listpm(k) == i) {
        s = k;
        break;
      }
    if (s > 0) nearmpt.iptneigh(s) = 0;
  }

  const double* xyz = xyzmh.data();
  const long self = i <= npart ? i : static_cast<long>(ntot) + i + 2;
  const double* ri = xyz + 5L * (self - 1);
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

  int nst = 0;
  const int c = start_walk(i <= npart, i, stack, nst);
  climb(
      c, stack, nst, "ERROR: stack too small in treef!",
      [&](const WalkNode& nd, int e) {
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
        if (nnodelist >= listmax) list_overflow("ERROR - nlistgn.GT.idim", false, 1);
        nodepos[nnodelist] = e;
        nodelist[nnodelist++] = nd.node;
        return false;
      },
      [&](int j) {
        const double* rj = xyz + 5L * (j - 1);
        const double dx = rj[0] - xi, dy = rj[1] - yi, dz = rj[2] - zi;
        const double d2 = dx * dx + dy * dy + dz * dz;
        // A neighbour that is itself being updated finds i from its own walk: only i's sphere.
        const double hj = rj[4];
        const double reach = iscurrent[j - 1] ? rhi : radkern * (hi > hj ? hi : hj);
        const int ipj = iphase[j - 1];
        if (reach * reach > d2 && gas_or_solid(ipj) && !ptm) {
          if (nneigh >= listmax) list_overflow("nneigh exceeds ", true, 1);
          neigh[nneigh++] = j;
        } else {
          if (npartlist >= listmax) list_overflow("ERROR - nlistga.GT.idim", false, 1);
          partlist[npartlist++] = j;
        }
        if (ptm && s > 0 && gas_or_solid(ipj) && d2 < hi2) {
          int& n = nearmpt.iptneigh(s);
          if (n >= kListPtNeighMax) list_overflow("ERROR - iptneigh ", false, 1);
          nearmpt.listptneigh(++n, s) = j;
        }
      });
  nlim.nneigh(i) = nneigh;

  if (gravity) {
    gforsa(i, ntot, npartlist, partlist, xyzmh, fx, fy, fz, epot);
    treeimpl::gforsn_records(i, ntot, nnodelist, nodepos, xyz, fx, fy, fz, epot);
  }
  epot = -epot;
  if (igrav >= 1 && ipi == 0 && column_density_fn)
    column_density_fn(i, itime, ntot, npartlist, partlist, nnodelist, nodelist, xyzmh);
}

void insulate(int itype, int itime, int ntot, int npart, PArrayN<double, 5>& xyzmh,
              PArrayN<double, 4>& dvxyzu) {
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
      const int* listcurrent = curlist.listcurrent.data();
      // Each walk writes only its own particle's results, so the particles may be taken in any
      // order: tree order keeps the nodes of one walk in the cache for the next.
      treeimpl::order_by_tree(ncur, listcurrent);
      const int* order = treeimpl::cache.walkorder.data();
#pragma omp parallel for schedule(runtime)
      for (int k = 1; k <= ncur; ++k) {
        const int i = listcurrent[order[k - 1] - 1];
        if (complete) neighbor.ineighslot(i) = 0;
        double fx, fy, fz, epot;
        treef(i, itime, npart, ntot, xyzmh, tol, igrav, fx, fy, fz, epot);
        if (!keep_gravity) continue;
        const int ip = phase.iphase(i);
        double* dv = dvxyzu.at(i);
        if (igrav > 0 || point_mass(ip)) {
          ener1.poten(i) = static_cast<float>(epot);
          dv[0] = fx;
          dv[1] = fy;
          dv[2] = fz;
        } else {
          ener1.poten(i) = 0;
          dv[0] = dv[1] = dv[2] = 0;
        }
        if (point_mass(ip)) {
          const int s = ptmass.listrealpm(i);
          if (s >= 1 && s <= iptdim) {
            gravi.gravsink(1, s) = static_cast<float>(fx);
            gravi.gravsink(2, s) = static_cast<float>(fy);
            gravi.gravsink(3, s) = static_cast<float>(fz);
            gravi.gravsink(4, s) = static_cast<float>(epot);
          }
        }
      }
      treetimes.treef += getused() - t1;
      break;
    }
    default: error("insul  ", 2); break;
  }
  treetimes.insulate += getused() - t0;
}

void getneigh(int i, int n, double h, PArrayN<double, 5>& xyzmh, int /*unused*/, int& nlist,
              int nmax, int* list) {
  const double* xyz = xyzmh.data();
  const std::int8_t* iphase = phase.iphase.data();
  const double* ri = xyz + 5L * (i - 1);
  const double reach = kerne.radkern * h;
  const double reach2 = reach * reach;
  for (int j = 1; j <= n; ++j) {
    if (j == i || !gas_or_solid(iphase[j - 1])) continue;
    const double* rj = xyz + 5L * (j - 1);
    const double dx = rj[0] - ri[0], dy = rj[1] - ri[1], dz = rj[2] - ri[2];
    if (dx * dx + dy * dy + dz * dz < reach2) {
      if (nlist + 1 > nmax) {
        writel(logun.iprint, "ERROR - getneigh list overflow");
        quit(1);
      }
      list[nlist++] = j;
    }
  }
}

void getneighi(int i, double x, double y, double z, double r, int& nneigh, int* list,
               PArrayN<double, 5>& xyzmh) {
  nneigh = 0;
  const std::int8_t* iphase = phase.iphase.data();
  if (iphase[i - 1] == -1) {
    writel(logun.iprint, "ERROR: getneighi with iphase ", static_cast<int>(iphase[i - 1]));
    quit(1);
  }
  const double* xyz = xyzmh.data();
  const double r2 = r * r;
  climb(
      i, walk_work().stack_aux, 0, "ERROR: stack overflow in getneighi",
      [&](const WalkNode& nd, int) {
        const double dx = nd.x - x, dy = nd.y - y, dz = nd.z - z;
        const double reach = nd.size + r;
        return dx * dx + dy * dy + dz * dz < reach * reach;
      },
      [&](int j) {
        if (!gas_or_solid(iphase[j - 1])) return;
        const double* rj = xyz + 5L * (j - 1);
        const double dx = rj[0] - x, dy = rj[1] - y, dz = rj[2] - z;
        if (dx * dx + dy * dy + dz * dz < r2) {
          if (nneigh >= idim) list_overflow("ERROR: nneighmax exceeded", false, 0);
          list[nneigh++] = j;
        }
      });
}

void getneigh_los(int i, double x, double y, double z, int ntot, int& nneigh, int* list, double* q2,
                  PArrayN<double, 5>& xyzmh) {
  nneigh = 0;
  const std::int8_t* iphase = phase.iphase.data();
  if (iphase[i - 1] == -1) {
    writel(logun.iprint, "ERROR: getneigh_los with iphase ", static_cast<int>(iphase[i - 1]));
    quit(1);
  }
  const double* xyz = xyzmh.data();
  const bool local = i <= ntot;
  const long self = local ? i : static_cast<long>(ntot) + i + 2;
  const double* ri = xyz + 5L * (self - 1);
  const double xi = ri[0], yi = ri[1], zi = ri[2];
  const double lx = xi - x, ly = yi - y, lz = zi - z;
  const double l2 = lx * lx + ly * ly + lz * lz;
  const double radkern = kerne.radkern;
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

  int nst = 0;
  const int c = start_walk(local, i, stack, nst);
  climb(
      c, stack, nst, "ERROR: stack overflow in getneigh_los",
      [&](const WalkNode& nd, int) {
        const double reach = nd.size + radkern * nd.h;
        return impact2(nd.x, nd.y, nd.z) < reach * reach;
      },
      [&](int j) {
        if (iphase[j - 1] != 0) return;
        const double* rj = xyz + 5L * (j - 1);
        const double reach = radkern * rj[4];
        const double b2 = impact2(rj[0], rj[1], rj[2]);
        // Its projection falls between the two ends of the segment.
        const double along = (rj[0] - xi) * (rj[0] - x) + (rj[1] - yi) * (rj[1] - y) +
                             (rj[2] - zi) * (rj[2] - z);
        if (b2 < reach * reach && along < 0) {
          // An overflow here must end every process, not just this one.
          if (nneigh >= idim) list_overflow("ERROR: nneighmax exceeded", false, 1);
          list[nneigh] = j;
          q2[nneigh] = b2 * radkern * radkern / (reach * reach);
          ++nneigh;
        }
      });
}

void treelist(int npart, int* list) {
  const Parms& P = parms;
  const std::int8_t* iphase = phase.iphase.data();
  int* stack = walk_work().stack_aux;
  int count = 0;
  // The whole tree from the root's two children: every node is opened.
  int nst = 0;
  const int c = start_walk(false, 0, stack, nst);
  climb(
      c, stack, nst, "ERROR: stack overflow in treelist", [](const WalkNode&, int) { return true; },
      [&](int j) {
        if (j <= npart && gas_or_solid(iphase[j - 1])) list[count++] = j;
      });
  for (int j = 1; j <= npart; ++j)
    if (iphase[j - 1] == -1) list[count++] = j;
  writel(kScreen, "TreeList ", count, P.ntreepart, npart, ptmass.nptmass);
  if (count != npart) {
    writel(kScreen, count, npart, ptmass.nptmass, P.ntreepart);
    writel(logun.iprint, "ERROR: numlist.NE.npart in treelist ", count, npart, ptmass.nptmass,
           P.ntreepart);
    quit(1);
  }
}

}  // namespace nubis
