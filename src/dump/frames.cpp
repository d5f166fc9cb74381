// Frame changes: rotating and expanding integration frame against the physical frame.
#include "dump/frames.h"

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/units.h"

namespace nubis {

using namespace blocks;

// Three passes share the factors computed here: first positions, smoothing lengths, velocities and
// the thermal variable, then density and potential, then radiation energy. The two directions undo
// each other for the particle vectors only if gt, and so a and adot, is the same in both calls.
void chanref(int idir) {
  double a = 1, adot = 0, rate = 0;
  scaling(gtime.gt, a, adot, rate);
  const double ainv = 1.0 / a;
  const double adotrate = adot / (a * a);
  const double ainv3 = 1.0 / (a * a * a);
  const double aomega = a * rotat.omega;
  const double omegaa = rotat.omega / a;

  const int ifcor = typef.ifcor;
  if (ifcor != 1 && ifcor != 2) return;
  const bool to_physical = idir == 1;
  const int npart = part.npart;

  for (int i = 1; i <= npart; ++i) {
    double* r = part.xyzmh.at(i);
    double* v = part.vxyzu.at(i);
    // Old positions and velocities are copied first because r is overwritten before the velocity
    // formulas use x, y and z.
    const double x = r[0], y = r[1], z = r[2];
    const double vx = v[0], vy = v[1], vz = v[2];
    if (to_physical) {
      r[0] = a * x;
      r[1] = a * y;
      r[2] = a * z;
      // Index 4 is the smoothing length; index 3, the mass, does not depend on the frame and
      // stays.
      r[4] = a * r[4];
      if (ifcor == 1) {
        // With a = 2, adot = 1, omega = 0, x = 3 and vx = 1 this gives position 6 and velocity 5;
        // the inverse gives 5/2 - 6/4 = 1 again.
        v[0] = a * vx + adot * x - aomega * y;
        v[1] = a * vy + adot * y + aomega * x;
        v[2] = a * vz + adot * z;
      } else {
        v[0] = a * vx + adot * x;
        v[1] = a * vy + adot * y - aomega * z;
        v[2] = a * vz + adot * z + aomega * y;
      }
      v[3] = v[3] * ainv;
    } else {
      r[0] = x / a;
      r[1] = y / a;
      r[2] = z / a;
      r[4] = r[4] / a;
      // The velocity formulas use the physical positions before the change.
      if (ifcor == 1) {
        v[0] = vx / a - adotrate * x + omegaa * y;
        v[1] = vy / a - adotrate * y - omegaa * x;
        v[2] = vz / a - adotrate * z;
      } else {
        v[0] = vx / a - adotrate * x;
        v[1] = vy / a - adotrate * y + omegaa * z;
        v[2] = vz / a - adotrate * z - omegaa * y;
      }
      v[3] = v[3] / ainv;
    }
  }

  // Density and potential are 32-bit: formed in 64 bits and stored rounded.
  for (int i = 1; i <= npart; ++i) {
    if (to_physical) {
      densi.rho(i) = static_cast<float>(static_cast<double>(densi.rho(i)) * ainv3);
      ener1.poten(i) = static_cast<float>(static_cast<double>(ener1.poten(i)) * ainv);
    } else {
      densi.rho(i) = static_cast<float>(static_cast<double>(densi.rho(i)) / ainv3);
    }
  }

  if (cgas.encal == "r") {
    for (int i = 1; i <= npart; ++i) {
      if (to_physical)
        radtrans.ekcle(1, i) *= ainv;
      else
        radtrans.ekcle(1, i) /= ainv;
    }
  }
}

void homexp(int ipart, int npart, double ti, const PArrayN<double, 4>& vxyzu, double& fx, double& fy,
            double& fz) {
  if (ipart > npart) return;
  double a = 1, adot = 0, rate = 0;
  scaling(ti, a, adot, rate);
  const double ainv3 = 1.0 / (a * a * a);
  // With a = 2, rate = 0.5, fx = 16 and a velocity of 1, the result is 16/8 - 1 = 1.
  fx = fx * ainv3 - 2.0 * rate * vxyzu(1, ipart);
  fy = fy * ainv3 - 2.0 * rate * vxyzu(2, ipart);
  fz = fz * ainv3 - 2.0 * rate * vxyzu(3, ipart);
}

}  // namespace nubis
