/*
 * Smooths the density, specific energy and velocity of the particles in place by SPH summation.
 * Ghosts and the tree come first, then a list of neighbour pairs that all five passes reuse, since
 * positions and smoothing lengths stay fixed. Each pass loads its field into one scratch array,
 * sums the pairs into a second and writes back only afterwards, so no estimate mixes old and new
 * values.
 */
#include "setup/smooth_field.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/channels.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "setup/dialogue.h"
#include "setup/stdin_input.h"
#include "sph/kernel.h"
#include "tree/ghost.h"
#include "tree/ghosts.h"
#include "tree/tree.h"

namespace nubis {

namespace {

// The kernel shape w(q^2) from the table, linear between entries; 0 beyond the support.
double kernel_shape(double q2) {
  // The negated test also returns 0 for a NaN, which would otherwise reach the integer cast below.
  if (!(q2 < 4)) return 0;
  const int k = static_cast<int>(q2 * table.ddq2kern);
  const int knext = std::min(k + 1, kKernelTableMax);
  const auto ks = static_cast<std::size_t>(k), kn = static_cast<std::size_t>(knext);
  return table.wkern[ks] + (table.wkern[kn] - table.wkern[ks]) * table.ddq2kern * (q2 - k * table.dq2kern);
}

// The minimum-h question of one pass; the threshold stays as it was on any answer but "y".
void ask_threshold(double& ht, int npart) {
  say(" do you want a minimum h for smoothing? (y/n)");
  if (stdin_letter() != 'y') return;
  double hmin = 1000.0, hmax = 0.0;
  for (int i = 1; i <= npart; ++i) {
    hmin = std::min(hmin, part.xyzmh(5, i));
    hmax = std::max(hmax, part.xyzmh(5, i));
  }
  writef(kScreen, "('enter minimum smoothing length','min h = ',1PE11.4,'  max h = ',1PE11.4)", hmin, hmax);
  ht = stdin_real();
}

}  // namespace

void smoothd() {
  const int npart = part.npart;
  ktable();
  for (int i = 1; i <= npart; ++i) current.iscurrent(i) = 1;
  int ntot = npart;
  ghostp(ntot, npart, part.xyzmh, part.vxyzu, radtrans.ekcle);
  auto copy_positions = [&] {
    for (int i = 1; i <= ntot; ++i)
      for (int c = 1; c <= 5; ++c) dum.dumxyzmh(c, i) = part.xyzmh(c, i);
  };
  copy_positions();
  say(" Making tree");
  insulate(1, 0, ntot, npart, dum.dumxyzmh, f1.dvxyzu);
  btree.tolbtree = 50;

  // Each pair once: in the list of its lower real slot, ghosts in the list of the real particle
  // that finds them. The search reaches h_i + hmax, beyond every support 2 (h_i + h_j)/2.
  double hmax = 0;
  for (int j = 1; j <= ntot; ++j) hmax = std::max(hmax, part.xyzmh(5, j));
  std::vector<std::vector<int>> pairs(static_cast<std::size_t>(npart) + 1);
  std::vector<int> found(static_cast<std::size_t>(ntot) + 1);
  for (int i = 1; i <= npart; ++i) {
    const double xi = part.xyzmh(1, i), yi = part.xyzmh(2, i), zi = part.xyzmh(3, i);
    int n = 0;
    getneighi(i, xi, yi, zi, part.xyzmh(5, i) + hmax, n, found.data(), dum.dumxyzmh);
    for (int k = 0; k < n; ++k) {
      const int j = found[static_cast<std::size_t>(k)];
      // Drops the particle itself and pairs already listed under the lower slot. Ghost slots lie
      // above npart, so a ghost found here is kept.
      if (j <= i) continue;
      pairs[static_cast<std::size_t>(i)].push_back(j);
    }
  }
  stop_after_tree_walks();
  auto real_of = [&](int j) { return j <= npart ? j : ghost.ireal(j); };

  const char* pass_line[5] = {" smoothing density", " smoothing energy", " smoothing velocity vx",
                              " smoothing velocity vy", " smoothing velocity vz"};
  // Infinity lets every particle take part until a threshold is entered; an entered one carries
  // over to later passes.
  double ht = std::numeric_limits<double>::infinity();
  // Both eosq arrays are scratch here: their earlier contents are lost.
  PArray<float>& q = eosq.vsound;
  PArray<float>& acc = eosq.pr;
  for (int pass = 0; pass < 5; ++pass) {
    say(pass_line[pass]);
    for (int i = 1; i <= npart; ++i) {
      double v = 1;
      if (pass == 1) v = part.vxyzu(4, i) / densi.rho(i);
      if (pass >= 2) v = part.vxyzu(pass - 1, i) / densi.rho(i);
      q(i) = static_cast<float>(v);
      acc(i) = 0;
    }
    ask_threshold(ht, npart);
    copy_positions();
    for (int i = 1; i <= npart; ++i) {
      const double mi = part.xyzmh(4, i), hi = part.xyzmh(5, i);
      const bool i_takes_part = hi <= ht;
      double gather = 0;
      for (const int j : pairs[static_cast<std::size_t>(i)]) {
        const int rj = real_of(j);
        const double hj = part.xyzmh(5, j);
        // A pair drops out only if both partners exceed the threshold: with ht = 3, h of 2 and 5
        // still interact, 4 and 5 do not.
        if (!i_takes_part && !(hj <= ht)) continue;
        // The mean h keeps the pair symmetric: h of 1 and 3 give hm = 2 and a kernel reaching to
        // distance 4.
        const double hm = (hj + hi) * 0.5;
        const double dx = part.xyzmh(1, i) - part.xyzmh(1, j);
        const double dy = part.xyzmh(2, i) - part.xyzmh(2, j);
        const double dz = part.xyzmh(3, i) - part.xyzmh(3, j);
        const double w = kernel_shape((dx * dx + dy * dy + dz * dz) / (hm * hm)) / (hm * hm * hm);
        if (w == 0) continue;
        gather += q(rj) * part.xyzmh(4, j) * w;
        // Ghosts receive nothing, because the real particle behind a ghost gathers its own share
        // through its own list.
        if (j <= npart) acc(j) = static_cast<float>(acc(j) + q(i) * mi * w);
      }
      acc(i) = static_cast<float>(acc(i) + gather);
    }
    for (int i = 1; i <= npart; ++i) {
      const double hi = part.xyzmh(5, i);
      // The self term takes the kernel shape at zero distance as 1; wnorm is applied once, to
      // pairs and self term together.
      const double a = (acc(i) + q(i) * part.xyzmh(4, i) / (hi * hi * hi)) * kerne.wnorm;
      acc(i) = static_cast<float>(a);
      if (pass == 0) densi.rho(i) = static_cast<float>(a);
      else if (pass == 1) part.vxyzu(4, i) = a;
      else part.vxyzu(pass - 1, i) = a;
    }
  }
  for (int i = 1; i <= npart; ++i) current.iscurrent(i) = 0;
}

}  // namespace nubis
