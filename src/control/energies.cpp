#include "control/energies.h"

#include "common/storage.h"
#include <cmath>

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/units.h"
#include "dump/dump.h"
#include "sph/gas_tables.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Ener2 ener2;
Fracg fracg;
Angm angm;
Linm linm;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::ener2, blocks::fracg, blocks::angm, blocks::linm);
}  // namespace

namespace {

// R/mu T = 3/2 (R/mu) T: the translational energy per unit mass, with the gas constant in cgs.
constexpr double kThreeHalvesR = 1.2471e8;

bool in_object1(long i) { return unique.iunique(sort.iorder(i)) <= bodys.n1; }

}  // namespace

void toten() {
  ener2 = Ener2{};
  fracg.escap = 0;
  // The sums are this process's own from now on; no total restored from a dump remains in them.
  headertotals.escap = headertotals.tkin = headertotals.tgrav = headertotals.tterm = 0;

  double a = 1, adot = 0, rate = 0;
  scaling(gtime.gt, a, adot, rate);

  const bool intener = varet.statevar == "intener";
  const bool radiative = cgas.encal == "r";
  const double gamma = cgas.gamma;
  FArray<double, 6>& extra = ener2.ener2extra;

  // Mechanical energies and the unbound mass.
  for (long i = 1; i <= part.npart; ++i) {
    const int type = phase.iphase(i);
    if (type < 0) continue;
    const double m = part.xyzmh(4, i);
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const double vx = part.vxyzu(1, i), vy = part.vxyzu(2, i), vz = part.vxyzu(3, i);
    const bool obj1 = in_object1(i);

    const double v2 = vx * vx + vy * vy + vz * vz;
    ener2.tkin += m * v2;
    if (obj1) extra(3) += m * v2;

    const double rz2 = x * x + y * y;
    if (rz2 != 0) {
      const double lz = x * vy - y * vx;
      ener2.erotz += m * lz * lz / rz2;
      if (obj1) extra(1) += m * lz * lz / rz2;
    }
    const double rx2 = y * y + z * z;
    if (rx2 != 0) {
      const double lx = y * vz - z * vy;
      ener2.erotx += m * lx * lx / rx2;
      if (obj1) extra(2) += m * lx * lx / rx2;
    }

    // The two single-precision potentials are added in single precision first.
    const float phi = ener1.poten(i) + ener3.potextra(i);
    const double epot = m * static_cast<double>(phi) / a;
    ener2.tgrav += epot;
    if (obj1) extra(4) += epot;

    // Unbound: potential plus outward kinetic, thermal and radiation energy above zero.
    const double ekin = (x * vx + y * vy + z * vz >= 0) ? 0.5 * m * v2 : 0.0;
    double eth = 0;
    if (type == kPhaseGas)
      eth = intener ? m * part.vxyzu(4, i)
                    : m * eosq.pr(i) / (densi.rho(i) * (gamma - 1.0));
    const double erad = radiative ? m * radtrans.ekcle(1, i) : 0.0;
    if (epot + ekin + eth + erad > 0) fracg.escap += m;
  }

  ener2.erotz *= 0.5;
  ener2.erotx *= 0.5;
  ener2.tkin *= 0.5;
  ener2.tgrav *= 0.5;
  ener2.tmag *= 0.5;
  for (int k = 1; k <= 6; ++k) extra(k) *= 0.5;

  // Thermal energy of the gas.
  const bool entropy = varet.statevar == "entropy";
  for (long i = 1; i <= part.npart; ++i) {
    if (phase.iphase(i) != kPhaseGas) continue;
    const double m = part.xyzmh(4, i);
    const double u = part.vxyzu(4, i);
    if (!entropy) {
      double t = m * u;
      if (radiative) {
        ener2.trad += m * radtrans.ekcle(1, i);
        t = m * kThreeHalvesR * (u / radtrans.ekcle(3, i)) * get1overmu(densi.rho(i), u) /
            units.uergg;
      }
      ener2.tterm += t;
      if (in_object1(i)) extra(5) += t;
    } else if (gamma == 1.0) {
      // Isothermal entropy form: the value of the first slot stands for all.
      ener2.tterm = 1.5 * part.vxyzu(4, 1);
    } else {
      ener2.tterm += m * u * std::pow(static_cast<double>(densi.rho(i)), gamma - 1.0) / (gamma - 1.0);
    }
  }
}

void angmom() {
  angm = Angm{};
  linm = Linm{};
  FArray<double, 4>& l = angm.totang;
  FArray<double, 4>& p = linm.totmom;
  for (long i = 1; i <= part.npart; ++i) {
    if (phase.iphase(i) < 0) continue;
    const double m = part.xyzmh(4, i);
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const double vx = part.vxyzu(1, i), vy = part.vxyzu(2, i), vz = part.vxyzu(3, i);
    l(1) += m * (y * vz - z * vy);
    l(2) += m * (z * vx - x * vz);
    l(3) += m * (x * vy - y * vx);
    p(1) += m * vx;
    p(2) += m * vy;
    p(3) += m * vz;
  }
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    l(1) += ptmass.spinx(k);
    l(2) += ptmass.spiny(k);
    l(3) += ptmass.spinz(k);
  }
  l(4) = std::sqrt(l(1) * l(1) + l(2) * l(2) + l(3) * l(3));
  p(4) = std::sqrt(p(1) * p(1) + p(2) * p(2) + p(3) * p(3));
}

}  // namespace nubis
