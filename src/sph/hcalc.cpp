/*
 * Prepares a state in which one call of derivi treats every remaining particle as active, then
 * takes the results over. The tick records and ghosts come first, since the working copies must
 * span own slots and ghosts alike; the tree is built on those copies, and derivi needs tree,
 * active list and copies together. Results return to the permanent arrays only after that call.
 */
#include "sph/hcalc.h"

#include <algorithm>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "radiation/sightlines.h"
#include "sph/derivi.h"
#include "tree/ghosts.h"
#include "tree/tree.h"

namespace nubis {

void hcalc() {
  const int npart = part.npart;
  btree.tolbtree = 0.9;
  nlim.nlimmin = 30;
  nlim.nlimmax = 70;
  curlist.ncurrent = npart;
  mdbound.dxbound = rbnd.xmax - rbnd.xmin;
  mdbound.dybound = rbnd.ymax - rbnd.ymin;
  mdbound.dzbound = rbnd.zmax - rbnd.zmin;
  for (int i = 1; i <= npart; ++i) {
    current.iscurrent(i) = 1;
    curlist.listcurrent(i) = i;
    timei.it0(i) = timei.it1(i) = timei.isteps(i) = 0;
    timeextra.it2(i) = 0;
    extinc2.icolumnnext(i) = 0;
  }

  // ntot starts at the own count; the loops up to ntot further down also cover the ghosts that
  // ghostp appends.
  int ntot = npart;
  ghostp(ntot, npart, part.xyzmh, part.vxyzu, radtrans.ekcle);

  // The evaluation works on copies: only h, u and the radiation records are taken back.
  for (int i = 1; i <= ntot; ++i) {
    std::copy_n(part.xyzmh.at(i), 5, dum.dumxyzmh.at(i));
    std::copy_n(part.vxyzu.at(i), 4, dum.dumvxyzu.at(i));
    dum.dumalpha(i) = numpa.alpha(i);
  }
  for (int k = 1; k <= 5; ++k) std::copy_n(radtrans.ekcle.column(k), ntot, dum.dumekcle.column(k));

  writel(kScreen, " Making tree");
  insulate(1, 0, ntot, npart, dum.dumxyzmh, f1.dvxyzu);
  writel(kScreen, " Calculating neighbour changes");

  call.icall = 1;
  int n = 0;
  // Packs the list without gaps: with slots 1, 2, 3 and slot 2 removed it holds 1, 3 and n = 2.
  for (int i = 1; i <= npart; ++i) {
    if (is_removed(phase.iphase(i))) continue;
    curlist.listcurrent(++n) = i;
    current.iscurrent(i) = 1;
  }
  curlist.ncurrent = curlist.ncurrent2 = n;

  timei.itmax = 1 << 30;
  timei.itfull = 1 << 29;
  // This has to follow the column copy above, which would otherwise overwrite the 1.0.
  for (int i = 1; i <= ntot; ++i) dum.dumekcle(3, i) = 1.0;

  derivi(1e-12, 0, dum.dumxyzmh, dum.dumvxyzu, f1.dvxyzu, f1.dha, npart, ntot, dum.dumalpha,
         dum.dumekcle);

  for (int k = 1; k <= 5; ++k) std::copy_n(dum.dumekcle.column(k), ntot, radtrans.ekcle.column(k));
  for (int i = 1; i <= ntot; ++i) {
    part.vxyzu(4, i) = dum.dumvxyzu(4, i);
    part.xyzmh(5, i) = dum.dumxyzmh(5, i);
  }

  double hmin = 1e12, hmax = -1e12, hsum = 0;
  for (int i = 1; i <= npart; ++i) {
    const double h = part.xyzmh(5, i);
    hmin = std::min(hmin, h);
    hmax = std::max(hmax, h);
    hsum += h;
  }
  writel(kScreen, " min h = ", hmin, " max h = ", hmax, " av h =", hsum / npart);

  for (int i = 1; i <= npart; ++i) current.iscurrent(i) = 0;
}

}  // namespace nubis
