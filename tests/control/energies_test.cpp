// Energies and momenta of a process's particles, against sums worked out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/energies.h"
#include "dump/dump.h"

namespace nubis {

using namespace blocks;
namespace {

class Energies : public ::testing::Test {
 protected:
  void SetUp() override {
    release_blocks();
    set_particle_capacity(16);
    allocate_blocks();
    gtime.gt = 0;
    expan.vexpan = 0;
    cgas.gamma = 5.0 / 3.0;
    cgas.encal = "a";
    varet.statevar = "intener";
    bodys.n1 = 1;
    ptmass.nptmass = 0;
    part.npart = 0;
  }
  // Adds a particle with identifier = slot number.
  long add(int type, double m, std::array<double, 3> x, std::array<double, 3> v, double u,
           float poten) {
    const long i = ++part.npart;
    phase.iphase(i) = static_cast<std::int8_t>(type);
    part.xyzmh(4, i) = m;
    for (int k = 0; k < 3; ++k) {
      part.xyzmh(k + 1, i) = x[k];
      part.vxyzu(k + 1, i) = v[k];
    }
    part.vxyzu(4, i) = u;
    ener1.poten(i) = poten;
    sort.iorder(i) = static_cast<int>(i);
    unique.iunique(i) = i;
    return i;
  }
};

TEST_F(Energies, MechanicalEnergiesMomentaAndUnboundMass) {
  add(0, 2.0, {0, 0, 2}, {1, 0, 0}, 3.0, -1.0f);   // gas on the z axis: no rotation about z
  add(1, 3.0, {1, 0, 0}, {0, 1, 0}, 0.0, -10.0f);  // a sink in orbit about z
  add(-1, 1e6, {5, 5, 5}, {9, 9, 9}, 9.0, 9.0f);   // removed: contributes nothing
  ptmass.nptmass = 1;
  ptmass.listpm(1) = 2;
  ptmass.spinx(1) = 0.5;
  ptmass.spiny(1) = ptmass.spinz(1) = 0;
  headertotals.tkin = 99;  // a total restored from a dump: recomputed from here on
  toten();
  angmom();
  EXPECT_DOUBLE_EQ(ener2.tkin, 0.5 * (2 * 1 + 3 * 1));
  EXPECT_DOUBLE_EQ(ener2.erotz, 0.5 * 3 * 1);
  EXPECT_DOUBLE_EQ(ener2.erotx, 0.0);
  EXPECT_DOUBLE_EQ(ener2.tgrav, 0.5 * (2 * -1 + 3 * -10));
  EXPECT_DOUBLE_EQ(ener2.tterm, 2 * 3.0);
  EXPECT_EQ(ener2.tmag, 0.0);
  // Object 1 is the gas particle alone.
  EXPECT_DOUBLE_EQ(ener2.ener2extra(3), 1.0);
  EXPECT_DOUBLE_EQ(ener2.ener2extra(4), -1.0);
  EXPECT_DOUBLE_EQ(ener2.ener2extra(5), 6.0);
  // The gas particle is unbound (-2 + 1 + 6 > 0), the sink is not.
  EXPECT_DOUBLE_EQ(fracg.escap, 2.0);
  EXPECT_EQ(headertotals.tkin, 0.0);
  // Angular momentum (0, 4, 3) plus the sink spin (0.5, 0, 0); momentum (2, 3, 0).
  EXPECT_DOUBLE_EQ(angm.totang(1), 0.5);
  EXPECT_DOUBLE_EQ(angm.totang(2), 4.0);
  EXPECT_DOUBLE_EQ(angm.totang(3), 3.0);
  EXPECT_DOUBLE_EQ(angm.totang(4), std::sqrt(0.25 + 16 + 9));
  EXPECT_DOUBLE_EQ(linm.totmom(4), std::sqrt(13.0));
}

TEST_F(Energies, UnboundOnlyWhenMovingOutwards) {
  for (double vx : {2.0, -2.0}) {
    SetUp();
    add(0, 1.0, {1, 0, 0}, {vx, 0, 0}, 0.0, -1.0f);  // 0.5 m v^2 - m = 1 > 0 outwards
    toten();
    EXPECT_EQ(fracg.escap, vx > 0 ? 1.0 : 0.0) << "vx " << vx;
  }
  SetUp();
  toten();
  angmom();
  EXPECT_EQ(ener2.tkin + ener2.tgrav + ener2.tterm + fracg.escap, 0.0);
  EXPECT_EQ(angm.totang(4) + linm.totmom(4), 0.0);
}

// A body turning rigidly about one axis has all its kinetic energy in rotation about that axis
// (whatever its offset along the axis), for the whole set and for object 1 alike.
TEST_F(Energies, RigidRotationIsAllRotationalEnergy) {
  struct Axis {
    const char* name;
    int along;  // coordinate along the axis: 3 for z, 1 for x
  };
  for (const Axis& ax : {Axis{"z", 3}, Axis{"x", 1}}) {
    SCOPED_TRACE(ax.name);
    SetUp();
    bodys.n1 = 3;  // the first three particles are object 1
    const double omega = 0.7;
    for (int k = 0; k < 5; ++k) {
      // A point at radius r and angle phi about the axis, offset along it; v = omega x r.
      const double r = 0.5 + k, phi = 0.9 * k, h = k - 2.0;
      const double c = r * std::cos(phi), s = r * std::sin(phi);
      const double vc = -omega * s, vs = omega * c;
      if (ax.along == 3)
        add(0, 1.0 + k, {c, s, h}, {vc, vs, 0}, 0.0, 0.0f);
      else
        add(0, 1.0 + k, {h, c, s}, {0, vc, vs}, 0.0, 0.0f);
    }
    toten();
    const double erot = ax.along == 3 ? ener2.erotz : ener2.erotx;
    const double erot1 = ax.along == 3 ? ener2.ener2extra(1) : ener2.ener2extra(2);
    EXPECT_GT(ener2.tkin, 0.0);
    EXPECT_NEAR(erot, ener2.tkin, 1e-12 * ener2.tkin);
    EXPECT_NEAR(erot1, ener2.ener2extra(3), 1e-12 * ener2.tkin);
    EXPECT_LT(ener2.ener2extra(3), ener2.tkin);
  }
}

TEST_F(Energies, ThermalEnergyOfEachStateVariable) {
  add(0, 2.0, {1, 0, 0}, {0, 0, 0}, 3.0, 0.0f);
  add(0, 1.0, {2, 0, 0}, {0, 0, 0}, 5.0, 0.0f);
  densi.rho(1) = 8.0f;
  densi.rho(2) = 1.0f;
  varet.statevar = "entropy";
  toten();
  // m A rho^(gamma-1) / (gamma-1) summed: (2*3*4 + 1*5*1) * 1.5
  EXPECT_NEAR(ener2.tterm, (24.0 + 5.0) * 1.5, 1e-12);
  cgas.gamma = 1.0;
  toten();
  EXPECT_DOUBLE_EQ(ener2.tterm, 1.5 * 3.0);  // the first slot stands for all
}

}  // namespace
}  // namespace nubis
