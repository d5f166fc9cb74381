/*
 * Keeps sink bookkeeping around an accretion routine plugged in through a function pointer. The
 * pointer must be set before the refusal check, which otherwise stops a run that has or may create
 * sinks. The record schedule must be set before asking whether a record is due. The binary rule
 * derives accretion radii from the orbit and, for a light pair, rewrites the sinks in part and
 * their settled totals in accurpt.
 */
#include "sph/sink_handoff.h"

#include <cmath>
#include <string>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"

namespace nubis {

using namespace blocks;

namespace {

AccreteFn installed_accrete = nullptr;

// Settled mass and momentum of own sink slot s, all pending parts cleared.
void settle_sink(int s) {
  const int k = ptmass.listrealpm(s);
  const double m = part.xyzmh(4, s);
  accurpt.accm(k) = m;
  accurpt.accdm(k) = 0;
  accurpt.accpx(k) = m * part.vxyzu(1, s);
  accurpt.accpy(k) = m * part.vxyzu(2, s);
  accurpt.accpz(k) = 0;
  accurpt.accdpx(k) = accurpt.accdpy(k) = accurpt.accdpz(k) = 0;
}

}  // namespace

void set_accrete(AccreteFn fn) { installed_accrete = fn; }
AccreteFn accrete_routine() { return installed_accrete; }

void refuse_sinks_without_accrete() {
  if (installed_accrete || (ptmass.nptmasstot == 0 && ptmass.iptcreate == 0)) return;
  // The counts are the same on every process: one line, then every process stops.
  stop_together(Failure(" Sink particles are not built yet in this version; the run has nptmasstot = " +
                            std::to_string(ptmass.nptmasstot) + " and iptcreate = " +
                            std::to_string(ptmass.iptcreate),
                        kScreen));
}

void schedule_sink_records() {
  ptdump.nptdumpdone = ptdump.nptdump > 0 ? timei.itfull / ptdump.nptdump : timei.itmax;
}

int sink_record_due(int itime) {
  if (ptdump.nptdump <= 0 || itime < ptdump.nptdumpdone) return 0;
  // The next record counts from the present time: with itfull 1000 and nptdump 4, one taken at 260
  // puts the next at 510.
  ptdump.nptdumpdone = itime + timei.itfull / ptdump.nptdump;
  return 1;
}

void fold_pending_accretion(int itime) {
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    // Pending mass waits until it exceeds 0.1 percent of the settled mass or itime reaches itfull;
    // pending momentum is left untouched.
    if (accurpt.accdm(k) / accurpt.accm(k) > 0.001 || itime >= timei.itfull) {
      accurpt.accm(k) += accurpt.accdm(k);
      accurpt.accdm(k) = 0;
    }
  }
}

void binary_sink_rule(bool& centring) {
  if (ptmass.nptmass != 2 || !(ptbin.accradmode == "v" || ptbin.accradmode == "s")) return;
  int a = ptmass.listpm(1), b = ptmass.listpm(2);
  // After this a is the heavier sink, so q is at most 1 and the logarithms below are zero or
  // negative.
  if (part.xyzmh(4, b) / part.xyzmh(4, a) > 1.0) std::swap(a, b);
  double* xa = part.xyzmh.at(a);
  double* xb = part.xyzmh.at(b);
  double* va = part.vxyzu.at(a);
  double* vb = part.vxyzu.at(b);
  const double q = xb[3] / xa[3];
  const double d[3] = {xa[0] - xb[0], xa[1] - xb[1], xa[2] - xb[2]};
  const double dv[3] = {va[0] - vb[0], va[1] - vb[1], va[2] - vb[2]};
  const double mtot = xa[3] + xb[3];
  const double sep = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Semi-latus rectum of the relative orbit in the x-y plane.
  const double lz = dv[1] * d[0] - dv[0] * d[1];
  const double p = lz * lz / mtot;

  double ha, hb;
  if (ptbin.accradmode == "v") {
    if (q < 0.05) fatal("ERROR: qratio < 0.05");
    // With q = 0.1 the factors on rochefrac * p are 0.58 for the heavier sink and about 0.208 for
    // the lighter; at q = 1 both are 0.38.
    ha = ptbin.rochefrac * p * (0.38 - 0.2 * std::log10(q));
    hb = q < 0.5 ? ptbin.rochefrac * p * 0.462 * std::cbrt(q / (1.0 + q))
                 : ptbin.rochefrac * p * (0.38 + 0.2 * std::log10(q));
  } else {
    ha = hb = ptbin.rochefrac * p;
  }
  xa[4] = ha;
  xb[4] = hb;
  // Sink creation compares hacc with 2 h, so the lighter sink's radius sets that limit.
  ptmass.hacc = ptmass.haccin = hb;

  if (mtot < 1.08) {
    // The light binary follows its prescribed circular orbit about the origin.
    const double s = (mtot - 1.0) / 0.08;
    // Here f is the mass ratio and g the separation: mtot = 1.04 gives s = 0.5, f = 0.6175 and g =
    // 1.0075. The positions below put the centre of mass at the origin.
    const double f = 0.6 + 0.035 * s;
    const double g = 1.0 + 0.015 * s;
    const double ex = d[0] / sep, ey = d[1] / sep;
    const double tx = -ey, ty = ex;
    const double w = std::sqrt(mtot / g);
    xa[3] = mtot / (1.0 + f);
    xb[3] = f * mtot / (1.0 + f);
    xa[0] = f * g / (1.0 + f) * ex;
    xa[1] = f * g / (1.0 + f) * ey;
    xb[0] = -g / (1.0 + f) * ex;
    xb[1] = -g / (1.0 + f) * ey;
    xa[2] = xb[2] = 0;
    va[0] = f * w / (1.0 + f) * tx;
    va[1] = f * w / (1.0 + f) * ty;
    vb[0] = -w / (1.0 + f) * tx;
    vb[1] = -w / (1.0 + f) * ty;
    va[2] = vb[2] = 0;
    // Must follow the new masses and velocities, which settle_sink reads back from part.
    settle_sink(a);
    settle_sink(b);
    centring = true;
    return;
  }
  // The light branch leaves this flag set, so the velocity shift runs once, on the first call
  // after the pair reaches 1.08.
  if (!centring) return;
  centring = false;
  double p3[3] = {0, 0, 0}, msum = 0;
  for (int i = 1; i <= part.npart; ++i) {
    if (is_removed(phase.iphase(i))) continue;
    const double m = part.xyzmh(4, i);
    for (int c = 0; c < 3; ++c) p3[c] += m * part.vxyzu(c + 1, i);
    msum += m;
  }
  const double vcm[3] = {p3[0] / msum, p3[1] / msum, p3[2] / msum};
  for (int i = 1; i <= part.npart; ++i) {
    if (is_removed(phase.iphase(i))) continue;
    for (int c = 0; c < 3; ++c) part.vxyzu(c + 1, i) -= vcm[c];
  }
  for (int j = 1; j <= ptmass.nptmass; ++j) {
    const int s = ptmass.listpm(j);
    const int k = ptmass.listrealpm(s);
    const double m = part.xyzmh(4, s);
    // The stored momenta get the same shift as the sink velocities, so the two stay consistent.
    accurpt.accpx(k) -= m * vcm[0];
    accurpt.accpy(k) -= m * vcm[1];
    accurpt.accpz(k) -= m * vcm[2];
  }
  const int iprint = logun.iprint;
  put_line(iprint, "");
  put_line(iprint, "ZEROING CENTER OF MASS VELOCITY");
  put_line(iprint, "   " + free_line(vcm[0], vcm[1], vcm[2], msum));
  put_line(iprint, "");
}

}  // namespace nubis
