// Tree revision: between two builds the particles move but the pairing is kept. Every node's mass,
// centre of mass, largest h, size and second moments are recomputed from the current positions,
// level by level from the leaves to the root (a node's children were made at lower levels), and
// the mass flags are refreshed so that particles accreted or removed since the build stop
// counting. Links, levels and the nodes' molecular-hydrogen fractions are left as they are.
#include <cstdint>

#include "common/particles.h"
#include "control/clock.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

using namespace blocks;

namespace {

// Lists shorter than kParallelMin are revised by the calling thread alone; in a team, the levels
// with fewer nodes than kLevelMin (the upper ones) are revised by the calling thread after the
// team's region.
constexpr int kParallelMin = 4096;
constexpr int kLevelMin = 128;

void revise_node(int m, int ntreepart, PArrayN<double, 5>& xyzmh) {
  const int a = datums.daughter(m);
  double* pm = xyzmh.at(m);
  float* qm = datums.sizequad.at(m);
  treeimpl::combine_children<true>(a, datums.sibling(a), ntreepart, xyzmh, pm, qm);
  treeimpl::refresh_walk_node(m, pm, qm);
}

}  // namespace

void revtree(int ntot, int npart, PArrayN<double, 5>& xyzmh) {
  const double t0 = getused();
  Datums& D = datums;
  Parms& P = parms;
  treeimpl::need_walk_records();
  treeimpl::cache.records_from = &xyzmh;
  P.ntreepart = ntot;
  const std::int8_t* iphase = phase.iphase.data();
  const int nlist = P.nlisttree;
  const int nlevel = P.nlevel;
  const int* listintree = D.listintree.data();
  std::int8_t* igravmass = D.igravmass.data();

  // The long lower levels in parallel, each node by one thread (its children belong to earlier
  // levels); the short upper levels, where a team would cost more than the work, on this thread.
  int nparallel = 0;
  while (nparallel < nlevel &&
         D.ilevelfirst(nparallel + 2) - D.ilevelfirst(nparallel + 1) >= kLevelMin)
    ++nparallel;
#pragma omp parallel if (nlist >= kParallelMin)
  {
    // Mass flags: ghosts, removed particles and point masses carry no mass in the nodes.
#pragma omp for schedule(static)
    for (int j = 1; j <= nlist; ++j) {
      const int k = listintree[j - 1];
      const int ip = iphase[k - 1];
      igravmass[k - 1] = (k > npart || is_removed(ip) || is_point_mass(ip)) ? 0 : 1;
    }
    for (int l = 1; l <= nparallel; ++l) {
      const int m0 = D.ilevelfirst(l);
      const int m1 = D.ilevelfirst(l + 1) - 1;
#pragma omp for schedule(static)
      for (int m = m0; m <= m1; ++m) revise_node(m, ntot, xyzmh);
    }
  }
  for (int l = nparallel + 1; l <= nlevel; ++l)
    for (int m = D.ilevelfirst(l); m < D.ilevelfirst(l + 1); ++m) revise_node(m, ntot, xyzmh);
  treetimes.rt1 += getused() - t0;
}

}  // namespace nubis
