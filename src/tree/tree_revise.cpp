// Tree revision: between two builds the particles move but the pairing is kept. Every node's mass,
// centre of mass, largest h, size and second moments are recomputed from the current positions,
// level by level from the leaves to the root (a node's children were made at lower levels), and
// the mass flags are refreshed so that particles accreted or removed since the build stop
// counting. Links, levels and the nodes' molecular-hydrogen fractions are left as they are.
#include <cmath>
#include <cstdint>

#include "common/particles.h"
#include "control/clock.h"
#include "tree/tree.h"
#include "tree/tree_internal.h"

namespace nubis {

namespace {

// Levels and lists shorter than this are revised by the calling thread alone.
constexpr int kParallelMin = 4096;

inline float size_up(double s) {
  float f = static_cast<float>(s);
  if (static_cast<double>(f) < s) f = std::nextafter(f, 3.0e38f);
  return f;
}

void revise_node(int m, int ntreepart, double* xyz) {
  Datums& D = datums;
  const int a = D.daughter(m);
  const int b = D.sibling(a);
  const double* pa = xyz + 5L * (a - 1);
  const double* pb = xyz + 5L * (b - 1);
  double* pm = xyz + 5L * (m - 1);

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
  const double mu = fa * mass * fb;
  const double dx = pb[0] - pa[0];
  const double dy = pb[1] - pa[1];
  const double dz = pb[2] - pa[2];
  pm[3] = mass;
  // The centre of mass measured from the heavier child.
  if (fa <= fb) {
    pm[0] = pb[0] - fa * dx;
    pm[1] = pb[1] - fa * dy;
    pm[2] = pb[2] - fa * dz;
  } else {
    pm[0] = pa[0] + fb * dx;
    pm[1] = pa[1] + fb * dy;
    pm[2] = pa[2] + fb * dz;
  }
  pm[4] = pa[4] > pb[4] ? pa[4] : pb[4];

  const double dist = std::sqrt(dx * dx + dy * dy + dz * dz) + 1.0e-20;
  float* qm = D.sizequad.at(m);
  const float* qa = D.sizequad.at(a);
  const float* qb = D.sizequad.at(b);
  const double sa = qa[0] + fb * dist;
  const double sb = qb[0] + fa * dist;
  qm[0] = size_up(sa > sb ? sa : sb);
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

  treeimpl::refresh_walk_node(m, pm, qm);
}

}  // namespace

void revtree(int ntot, int npart, PArrayN<double, 5>& xyzmh) {
  const double t0 = getused();
  Datums& D = datums;
  Parms& P = parms;
  P.ntreepart = ntot;
  double* xyz = xyzmh.data();
  const std::int8_t* iphase = phase.iphase.data();
  const int nlist = P.nlisttree;
  const int nlevel = P.nlevel;
  const int* listintree = D.listintree.data();
  std::int8_t* igravmass = D.igravmass.data();

  // The long lower levels in parallel, each node by one thread (its children belong to earlier
  // levels); the short upper levels, where a team would cost more than the work, on this thread.
  int nparallel = 0;
  while (nparallel < nlevel &&
         D.ilevelfirst(nparallel + 2) - D.ilevelfirst(nparallel + 1) >= kParallelMin)
    ++nparallel;
#pragma omp parallel if (nlist >= kParallelMin)
  {
    // Mass flags: ghosts, removed particles and point masses carry no mass in the nodes.
#pragma omp for schedule(static)
    for (int j = 1; j <= nlist; ++j) {
      const int k = listintree[j - 1];
      const int ip = iphase[k - 1];
      igravmass[k - 1] = (k > npart || ip == -1 || (ip >= 1 && ip <= 9)) ? 0 : 1;
    }
    for (int l = 1; l <= nparallel; ++l) {
      const int m0 = D.ilevelfirst(l);
      const int m1 = D.ilevelfirst(l + 1) - 1;
#pragma omp for schedule(static)
      for (int m = m0; m <= m1; ++m) revise_node(m, ntot, xyz);
    }
  }
  for (int l = nparallel + 1; l <= nlevel; ++l)
    for (int m = D.ilevelfirst(l); m < D.ilevelfirst(l + 1); ++m) revise_node(m, ntot, xyz);
  treetimes.rt1 += getused() - t0;
}

}  // namespace nubis
