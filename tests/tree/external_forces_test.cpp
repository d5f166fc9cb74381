// External fields against their analytic values and potentials, the soft wall, the rotating frame
// and the planet's orbit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "planets/planet_orbit.h"
#include "support/run_program.h"
#include "tree/external_forces.h"

namespace nubis {
namespace {

using namespace blocks;

struct Accel {
  double x = 0, y = 0, z = 0;
  float poten = 0;
};

struct ExternalForces : ::testing::Test {
  void SetUp() override {
    release_blocks();
    set_particle_capacity(64);
    allocate_blocks();
    typef = Typef{};
    prdrag = Prdrag{};
    pxpy = Pxpy{};
    planet2 = Planet2{};
    diskbd = Diskbd{};
    rotat = Rotat{};
    expan = Expan{};
    unit();
    xforce.xmass = 2.0;
    xforce.planetmass = 0.01;
  }

  // The external acceleration of a particle of type `type` at p with velocity v, at time t.
  Accel at(double x, double y, double z, int type = 0, double vx = 0, double vy = 0, double vz = 0,
           double t = 0, double h = 0.01, float rho = 1.0f) {
    const double p[5] = {x, y, z, 1e-3, h};
    const double v[4] = {vx, vy, vz, 1.0};
    Accel a;
    DeferredFailure failure;
    external_acceleration(external_field(t), type, p, v, rho, a.x, a.y, a.z, a.poten, failure);
    EXPECT_FALSE(failure.failed());
    return a;
  }
};

// Central differences of a potential: the acceleration it implies.
Accel minus_gradient(const std::function<double(double, double, double)>& phi, double x, double y,
                     double z) {
  const double e = 1e-6;
  Accel a;
  a.x = -(phi(x + e, y, z) - phi(x - e, y, z)) / (2 * e);
  a.y = -(phi(x, y + e, z) - phi(x, y - e, z)) / (2 * e);
  a.z = -(phi(x, y, z + e) - phi(x, y, z - e)) / (2 * e);
  return a;
}

void expect_accel(const Accel& a, const Accel& b, double tol) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

TEST_F(ExternalForces, PointMassFieldsAreMinusTheGradientOfTheirPotential) {
  struct Case {
    int iexf;
    std::function<double(double, double, double)> phi;
  };
  const double m = 2.0, mp = 0.01;
  const Case cases[] = {
      {5, [&](double x, double y, double z) { return -m / std::sqrt(x * x + y * y + z * z + 1e-20); }},
      // The mass at (0, 0, 40): every component points at it.
      {6, [&](double x, double y, double z) { return -m / std::sqrt(x * x + y * y + (40 - z) * (40 - z)); }},
      {7, [&](double x, double y, double z) {
         return -m / std::sqrt(x * x + y * y + z * z + 1e-20) -
                mp / std::sqrt((x - 1) * (x - 1) + y * y + z * z + 1e-20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iexf);
    typef.iexf = c.iexf;
    for (const auto& p : {std::array<double, 3>{0.3, -0.4, 0.5}, std::array<double, 3>{1.5, 0.2, 41.0}}) {
      ener1.poten(1) = 0;
      const Accel a = at(p[0], p[1], p[2]);
      expect_accel(a, minus_gradient(c.phi, p[0], p[1], p[2]), 1e-6);
      EXPECT_NEAR(a.poten, c.phi(p[0], p[1], p[2]), 1e-6);
    }
  }
  // Option 5 is Kepler: a = -M r / r^3 exactly.
  typef.iexf = 5;
  const Accel k = at(3.0, 0, 4.0);
  EXPECT_DOUBLE_EQ(k.x, -2.0 * 3.0 / 125.0);
  EXPECT_DOUBLE_EQ(k.z, -2.0 * 4.0 / 125.0);
}

TEST_F(ExternalForces, SimpleFields) {
  typef.iexf = 1;
  EXPECT_DOUBLE_EQ(at(1, 2, 3).z, -1e4 * units.utime * units.utime / units.udist);
  typef.iexf = 4;
  EXPECT_DOUBLE_EQ(at(0.6, 0.8, 5).x, 0.36 * 0.6);  // R = 1: inside
  EXPECT_EQ(at(0.6, 0.8000001, 5).x, 0.0);
  typef.iexf = 3;
  const Accel a = at(3, 4, 12);
  EXPECT_DOUBLE_EQ(a.x, -0.9999 * 3 / std::pow(13.0, 3) + 0.64 * 3 / 625.0);
  EXPECT_DOUBLE_EQ(a.z, -0.9999 * 12 / std::pow(13.0, 3));
  typef.iexf = 2;
  EXPECT_EQ(at(1, 1, 1).x, 0.0);
}

TEST_F(ExternalForces, StarOptionsActOnTheirOwnParticleTypes) {
  typef.iexf = 5;
  const Accel kepler = at(1, 0, 0, 0, 0, 1, 0);
  // Radiation pressure and drag: on solids of type 11 only.
  prdrag.lprdrag = true;
  prdrag.betapr = 0.5;
  EXPECT_EQ(at(1, 0, 0, 12, 0, 1, 0).x, kepler.x);
  const Accel drag = at(1, 0, 0, 11, 0, 1, 0);
  const double c = 2.997924e10 * units.utime / units.udist;
  EXPECT_NEAR(drag.x - kepler.x, 0.5 * 2.0, 1e-12);
  EXPECT_NEAR(drag.y, -0.5 * 2.0 / c, 1e-18);
  prdrag.lprdrag = false;
  // Migration torque: sinks only, while t < migdist.
  pxpy.imigrate = 1;
  pxpy.migdist = 1.0;
  pxpy.pmrate = 0.1;
  EXPECT_NEAR(at(1, 0, 0, 3, 0, 0, 0, 0.5).y, 0.5 * 0.1 * std::sqrt(2.0), 1e-15);
  EXPECT_EQ(at(1, 0, 0, 3, 0, 0, 0, 1.0).y, 0.0);
  EXPECT_EQ(at(1, 0, 0, 0, 0, 0, 0, 0.5).y, 0.0);
  pxpy.imigrate = 0;
  // The inner disc wall pushes gas outward near rdiskin.
  typef.ibound = 102;
  diskbd.rdiskin = 0.5;
  const Accel wall = at(0.49, 0, 0);
  const double w = std::pow((0.01 - (0.49 - 0.49)) / 0.005, 4);
  EXPECT_NEAR(wall.x, -2.0 / (0.49 * 0.49) + w * 2.0 / (0.49 * 0.49), 1e-9);
  EXPECT_NEAR(at(0.49, 0, 0, 11).x, -2.0 / (0.49 * 0.49), 1e-9);  // solids feel no wall
}

TEST_F(ExternalForces, PlanetTaperInsideTwiceItsRadius) {
  planet2.rplanet = 0.1;
  planet2.radfacpm(1) = 1.0;  // b = 0.1
  // Option 7: the planet at (1, 0, 0); at d = b the taper removes its pull for every type.
  typef.iexf = 7;
  const double star = -2.0 / (1.1 * 1.1);
  EXPECT_NEAR(at(1.1, 0, 0, 0).x, star, 1e-9);
  EXPECT_NEAR(at(1.1, 0, 0, 3).x, star, 1e-9);
  EXPECT_NEAR(at(1.3, 0, 0, 3).x, -2.0 / (1.3 * 1.3) - 0.01 / 0.09, 1e-9);
  // Inside b the tapered pull is repulsive.
  EXPECT_GT(at(1.05, 0, 0, 0).x, -2.0 / (1.05 * 1.05));
  // Option 5 with the rotating planet potential: gas is tapered, a sink is not.
  typef.iexf = 5;
  typef.irotpot = 1;
  pxpy.rorbit_orig = 1.0;
  EXPECT_NEAR(at(1.1, 0, 0, 0).x, star, 1e-9);
  EXPECT_NEAR(at(1.1, 0, 0, 2).x, star - 0.01 / 0.01, 1e-9);
  EXPECT_EQ(pxpy.px, 1.0);  // placed for t = 0
}

TEST_F(ExternalForces, GalacticPotential) {
  const std::string dir = test::fresh_dir("potpar");
  const std::string path = dir + "/potpar.txt";
  auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  // Logarithmic disc and halo only (no arm amplitudes).
  write("8.0 2 0.26 7.0 1.0 2e-3 0.18\n 0.5 0.3 0 0 0 0 0\n 1.5 0.8\n");
  read_potpar(path);
  typef.iexf = 8;
  const double x = 0.7, y = -0.4, z = 0.3, r = std::sqrt(x * x + y * y + z * z);
  const double dd = x * x + y * y + 0.09 + (z / 0.7) * (z / 0.7);
  const double f = 0.8 * (1.5 / r) * (1.5 / r) * (r - 1.5 * std::atan(r / 1.5));
  const Accel a = at(x, y, z);
  EXPECT_NEAR(a.x, -2 * 0.5 * x / dd - f * x / r, 1e-12);
  EXPECT_NEAR(a.z, -2 * 0.5 * z / (0.49 * dd) - f * z / r, 1e-12);  // the halo acts along z too
  EXPECT_EQ(a.poten, 0.0f);

  // The arms alone: minus the gradient of the spiral potential.
  write("8.0 2 0.26 7.0 1.0 2e-3 0.18 0 0 0 0.3 0.1 0.05 0 1 0\n");
  read_potpar(path);
  const auto phi = [](double px, double py, double pz) {
    double v = 0;
    potential(px, py, pz, 0.0, v);
    return v;
  };
  const Accel arms = at(5.0, 3.0, 0.1, 0, 0, 0, 0, 0.0, 1e-3);
  const Accel want = minus_gradient(phi, 5.0, 3.0, 0.1);
  const double scale = std::fabs(want.x) + std::fabs(want.y) + std::fabs(want.z);
  ASSERT_GT(scale, 0.0);
  expect_accel(arms, want, 1e-3 * scale);

  // Fewer than sixteen values, or no file, stop the run.
  for (const std::string text : {std::string("1 2 3\n"), std::string()}) {
    if (text.empty()) std::remove(path.c_str()); else write(text);
    EXPECT_EXIT(
        {
          if (!std::freopen((dir + "/screen").c_str(), "w", stdout)) std::_Exit(3);
          read_potpar(path);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(65), "");
    EXPECT_NE(test::read_file(dir + "/screen").find("ERROR - external force 8"), std::string::npos);
  }

  // The parameters read are state of the run: the block reset between runs clears them.
  write("8.0 2 0.26 7.0 1.0 2e-3 0.18 0 0 0 0.3 0.1 0.05 0 1 0\n");
  read_potpar(path);
  reset_blocks();
  EXPECT_FALSE(trunits.loaded);
  EXPECT_EQ(trunits.word(1), 0.0);
}

TEST_F(ExternalForces, SoftWall) {
  DeferredFailure ok;
  const double h0 = 0.2, f0 = 3.0;
  auto wall = [&](double q) { return fbound(1 - q * h0, 1, h0, f0, ok); };
  auto w = [&](double q) { return wall(q) * (-1e-14 - q * h0) / (0.1 * f0); };
  EXPECT_NEAR(w(0.5), 2.0 / 3.0, 1e-12);
  for (double q : {2.0 / 3.0, 1.0, 2.0}) EXPECT_NEAR(w(q - 1e-9), w(q + 1e-9), 1e-8) << q;
  EXPECT_EQ(wall(2.0), 0.0);
  EXPECT_LE(wall(0.1), 0.0);
  EXPECT_FALSE(ok.failed());

  // Option 10 pushes towards the axis with the wall's strength from the equation of state.
  typef.iexf = 10;
  xforce.hzero = h0;
  cgas.gamma = 5.0 / 3.0;
  polyk2.RK2 = 0.1;
  polyk2.rhozero = 2.0;
  const Accel a = at(0, 0.9, 0.0);
  const double f = 10 * (2.0 / 3.0) * (5.0 / 3.0) * 0.1 * std::pow(2.0, 2.0 / 3.0);
  EXPECT_NEAR(a.y, fbound(0.9, 1, h0, f, ok), 1e-15);
  EXPECT_LT(a.y, 0.0);

  const std::string dir = test::fresh_dir("fbound");
  struct Stop {
    double r, hz;
    const char* message;
  };
  for (const Stop& s : {Stop{1.01, 0.2, "ERROR! particle crossed boundary"},
                        Stop{0.5, 0.0, "Stop, hzero.LE.0 in fbound"}}) {
    EXPECT_EXIT(
        {
          if (!std::freopen((dir + "/screen").c_str(), "w", stdout)) std::_Exit(3);
          DeferredFailure failure;
          fbound(s.r, 1.0, s.hz, 1.0, failure);
          failure.stop_if_failed();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(65), "");
    EXPECT_NE(test::read_file(dir + "/screen").find(s.message), std::string::npos) << s.message;
  }
}

TEST_F(ExternalForces, RingFieldStopsTheRun) {
  typef.iexf = 9;
  const std::string dir = test::fresh_dir("ring_field");
  auto force = [](float rho) {
    const double p[5] = {1, 0, 0, 1, 0.1}, v[4] = {0, 0, 0, 0};
    double fx = 0, fy = 0, fz = 0;
    float poten = 0;
    DeferredFailure failure;
    external_acceleration(external_field(0), 0, p, v, rho, fx, fy, fz, poten, failure);
    failure.stop_if_failed();
  };
  for (float rho : {1e-14f, 1.0f}) {
    EXPECT_EXIT(
        {
          if (!std::freopen((dir + "/screen").c_str(), "w", stdout)) std::_Exit(3);
          force(rho);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(65), "");
    EXPECT_NE(test::read_file(dir + "/screen")
                  .find(rho <= 1e-14f ? " rho <= tiny in externalBfield !!!"
                                      : " Unknown/unimplemented iBext in COMMONS/tokamak"),
              std::string::npos);
  }
}

TEST_F(ExternalForces, RotatingFrame) {
  rotat.omega = 1.0;
  typef.ifcor = 1;
  part.xyzmh(1, 1) = 1.0;
  double fx = 0, fy = 0, fz = 0;
  coriol(1, 1, 0.0, part.xyzmh, part.vxyzu, fx, fy, fz);
  EXPECT_EQ(fx, 1.0);  // at rest at (1, 0, 0): centrifugal only
  EXPECT_EQ(fy, 0.0);
  rotat.omega = 0.5;
  part.xyzmh(1, 1) = 0;
  part.vxyzu(2, 1) = 1.0;
  fx = fy = 0;
  coriol(1, 1, 0.0, part.xyzmh, part.vxyzu, fx, fy, fz);
  EXPECT_EQ(fx, 1.0);  // Coriolis 2 omega vy
  // About x: centrifugal along y and z.
  typef.ifcor = 2;
  part.vxyzu(2, 1) = 0;
  part.xyzmh(2, 1) = 2.0;
  fx = fy = fz = 0;
  coriol(1, 1, 0.0, part.xyzmh, part.vxyzu, fx, fy, fz);
  EXPECT_EQ(fy, 0.5);
  // An expanding frame scales the terms by a^3.
  expan.vexpan = 1.0;
  fx = fy = fz = 0;
  coriol(1, 1, 1.0, part.xyzmh, part.vxyzu, fx, fy, fz);
  EXPECT_DOUBLE_EQ(fy, 0.25 * 8 * 2.0);
  expan.vexpan = 0;
  fx = fy = fz = 0;
  coriol(2, 1, 0.0, part.xyzmh, part.vxyzu, fx, fy, fz);  // beyond n: nothing
  DeferredFailure failure;
  externf(1, 1, 0.0, part.xyzmh, part.vxyzu, fx, fy, fz, densi.rho, 11, 0, 0, failure);
  externf(2, 1, 0.0, part.xyzmh, part.vxyzu, fx, fy, fz, densi.rho, 5, 0, 0, failure);
  EXPECT_EQ(fx, 0.0);
  EXPECT_EQ(fy, 0.0);
}

TEST(PlanetOrbit, CircularAndMigratingOrbits) {
  xforce.xmass = 1.0;
  double px, py, pz;
  const double period = 2 * M_PI * std::sqrt(8.0);
  planetpotential(px, py, pz, 0, 0, 0, 2.0, period);
  EXPECT_NEAR(px, 2.0, 1e-12);
  EXPECT_NEAR(py, 0.0, 1e-12);
  // A migration that has already stopped: no drift at all.
  planetpotential(px, py, pz, 1, 0.0, 0.3, 2.0, period);
  EXPECT_NEAR(px, 2.0, 1e-12);
  // The two branches agree at the stop time.
  double qx, qy;
  planetpotential(px, py, pz, 1, 4.0, 0.05, 1.0, 4.0 - 1e-9);
  planetpotential(qx, qy, pz, 1, 4.0, 0.05, 1.0, 4.0);
  EXPECT_NEAR(px, qx, 1e-8);
  EXPECT_NEAR(py, qy, 1e-8);
  EXPECT_NEAR(std::hypot(qx, qy), 1.2, 1e-12);
  EXPECT_EQ(pz, 0.0);
}

}  // namespace
}  // namespace nubis
