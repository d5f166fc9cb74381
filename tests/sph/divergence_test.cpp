// The divergence pass: analytic velocity fields on a lattice, the sums of one particle over a
// hand-made list, the re-prediction of inactive particles and the ghost copies.
#include <gtest/gtest.h>

#include <cmath>

#include "common/exit.h"
#include "density_fixture.h"
#include "test_util.h"

namespace nubis {

using namespace blocks;
namespace {

using namespace denstest;

// Particles of the lattice whose kernel reaches no ghost (the ghosts carry their real particle's
// velocity, not the field's value at the ghost's place).
bool interior(int i, double margin) {
  for (int a = 1; a <= 3; ++a) {
    const double x = dum.dumxyzmh(a, i);
    const double len = a == 1 ? rbnd.xmax : a == 2 ? rbnd.ymax : rbnd.zmax;
    if (x < margin || x > len - margin) return false;
  }
  return true;
}

struct Field {
  const char* name;
  double div;   // expected div v
  double curl;  // expected |curl v|
  void (*velocity)(const double* r, double* v);
};

TEST(DivergencePass, LinearVelocityFieldsOnALattice) {
  const Field fields[] = {
      {"homologous v = r", 3.0, 0.0,
       [](const double* r, double* v) {
         v[0] = r[0];
         v[1] = r[1];
         v[2] = r[2];
       }},
      {"rigid rotation about z, omega = 0.7", 0.0, 1.4,
       [](const double* r, double* v) {
         v[0] = -0.7 * r[1];
         v[1] = 0.7 * r[0];
         v[2] = 0;
       }},
      {"rigid rotation about (1, 2, 2)/3, omega = 1", 0.0, 2.0,
       [](const double* r, double* v) {
         const double w[3] = {1.0 / 3, 2.0 / 3, 2.0 / 3};
         v[0] = w[1] * r[2] - w[2] * r[1];
         v[1] = w[2] * r[0] - w[0] * r[2];
         v[2] = w[0] * r[1] - w[1] * r[0];
       }},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    fresh_storage(60000);
    quiet_report("divergence_lattice");
    const Scene s = close_packed(20, 1.0);
    for (int i = 1; i <= s.ntot; ++i) f.velocity(dum.dumxyzmh.at(i), dum.dumvxyzu.at(i));
    run_density(s);
    run_divergence(s);
    const double margin = 1.1 * kerne.radkern * dum.dumxyzmh(5, 1);
    int checked = 0;
    for (int i = 1; i <= s.npart; ++i) {
      if (!interior(i, margin)) continue;
      ++checked;
      const double rho = densi.rho(i);
      ASSERT_NEAR(divve.divv(i) / rho, f.div, 0.01 * std::max(1.0, f.div)) << i;
      ASSERT_NEAR(divve.curlv(i) / rho, f.curl, 0.01 * std::max(1.0, f.curl)) << i;
      // The softening term of a uniform lattice: the same for every interior particle.
      ASSERT_NEAR(gradhterms.gradhs(2, i), gradhterms.gradhs(2, 1), 1e-3 * std::fabs(gradhterms.gradhs(2, 1))) << i;
    }
    EXPECT_GT(checked, 1000);
    // Ghosts copy what their real particle has.
    for (int g = s.npart + 1; g <= s.ntot; g += 7) {
      const int r = ghost.ireal(g);
      ASSERT_EQ(divve.divv(g), divve.divv(r));
      ASSERT_EQ(divve.curlv(g), divve.curlv(r));
      ASSERT_EQ(gradhterms.gradhs(2, g), gradhterms.gradhs(2, r));
      ASSERT_EQ(eosq.pr(g), eosq.pr(r));
      ASSERT_EQ(dumderivi.dumrho(g), dumderivi.dumrho(r));
    }
  }
}

// Sums of one particle over a hand-made stored list: only neighbours of its own phase inside 2h
// count; one at its own position adds to the softening term only; a solid gets no curl.
TEST(DivergencePass, SumsOfOneParticleOverItsList) {
  fresh_storage(32);
  const double h = 0.5, m = 2.0;
  put(1, 0, 0, 0, m, h);          // the particle
  put(2, 0, 0, 0, m, h);          // at its position
  put(3, 2 * h, 0, 0, m, h);      // at q = 2 exactly
  put(4, 0, 0.5 * h, 0, m, h);    // another phase at q = 1/2
  put(5, 0, 0, 0.5 * h, m, h);    // same phase at q = 1/2, moving along z and y
  for (int i = 1; i <= 5; ++i) phase.iphase(i) = 0;
  phase.iphase(4) = 11;
  dum.dumvxyzu(3, 5) = -1.0;
  dum.dumvxyzu(2, 5) = 3.0;
  dum.dumvxyzu(2, 4) = 5.0;
  const int list[] = {2, 3, 4, 5};
  const double q2 = 0.25;
  const KernelIndex ix = kernel_index(q2);
  const double grw = kernel_interp(table.grwkern, ix);
  const double dphi = kernel_interp(table.dphidhkern, ix);
  const double f = grw / (h * h * h * h * 0.5 * h);
  const double self = -m * table.dphidhkern[0] / (h * h);

  divvcurlvgrad(1, 5, 5, dum.dumxyzmh, dum.dumvxyzu, 4, list);
  // d = r1 - r5 = (0, 0, -h/2), u = v1 - v5 = (0, -3, 1): u.d = -h/2.
  EXPECT_FLOAT_EQ(divve.divv(1), static_cast<float>(kerne.wnorm * (-m * (-0.5 * h) * f)));
  // d x u = (dy uz - dz uy, dz ux - dx uz, dx uy - dy ux) = (-1.5 h, 0, 0).
  EXPECT_FLOAT_EQ(divve.curlv(1), static_cast<float>(kerne.wnorm * m * std::fabs(f * 1.5 * h)));
  EXPECT_FLOAT_EQ(gradhterms.gradhs(2, 1), static_cast<float>(self + self - m * dphi / (h * h)));

  // The same particle as a solid has only particle 4 of its kind, and no curl: d = (0, -h/2, 0),
  // u = (0, -5, 0).
  phase.iphase(1) = 11;
  divvcurlvgrad(1, 5, 5, dum.dumxyzmh, dum.dumvxyzu, 4, list);
  EXPECT_FLOAT_EQ(divve.divv(1), static_cast<float>(kerne.wnorm * (-m * 2.5 * h * f)));
  EXPECT_EQ(divve.curlv(1), 0.0f);
  EXPECT_FLOAT_EQ(gradhterms.gradhs(2, 1), static_cast<float>(self - m * dphi / (h * h)));
  // Imported (beyond npart, position record behind the nodes): no own softening term.
  put(1 + 5 + 2, 0, 0, 0, m, h);
  phase.iphase(1) = 0;
  divvcurlvgrad(1, 0, 5, dum.dumxyzmh, dum.dumvxyzu, 4, list);
  EXPECT_FLOAT_EQ(gradhterms.gradhs(2, 1), static_cast<float>(self - m * dphi / (h * h)));
}

TEST(DivergencePass, LoneParticleHasOnlyItsOwnSofteningTerm) {
  fresh_storage(16);
  quiet_report("divergence_lone");
  const double h = 0.1, m = 1.0;
  put(1, 0.5, 0.5, 0.5, m, h);
  activate(1);
  part.npart = 1;
  compact.icompactentry(1, 1) = 0;
  compact.icompactentry(2, 1) = 0;
  compact.icompactentry(3, 1) = 1;
  compact.ncompact = compact.ncompactlocal = 1;
  densi.rho(1) = 3.0f;
  gradhterms.gradhs(1, 1) = 1.0f;
  divve.divv(1) = 9.0f;
  const Scene s{1, 1, 0};
  run_divergence(s);
  EXPECT_EQ(divve.divv(1), 0.0f);
  EXPECT_EQ(divve.curlv(1), 0.0f);
  EXPECT_NEAR(gradhterms.gradhs(2, 1), -1.4 * m / (3 * h * 3.0), 1e-5);
}

// ---- re-prediction ----------------------------------------------------------------------------

struct ExtrapolationCase {
  const char* name;
  int phase;
  int it0, it1, isteps, itime;
  float divv;
  float rho_expected;
  bool eos;
};

TEST(Extrapolate, DensityOfAnInactiveParticleAtTheCurrentTick) {
  const int itfull = 1 << 29, itmax = 1 << 30;
  const double dt = 2.0;  // full step: one tick is dt/itfull
  const ExtrapolationCase cases[] = {
      {"step just started", 0, 64, 0, 128, 64, 1e6f, 10.0f, true},
      // 32 ticks of the full step's 2^29 at dt = 2: rho - 32 * 2/2^29 * divv.
      {"part way", 0, 0, 0, 128, 32, -(1 << 23), 10.0f + 32 * 2.0f / itfull * (1 << 23), true},
      // it1 = itmax takes half the step back: 96 - 64 = 32 ticks.
      {"middle tick unset", 0, 0, itmax, 128, 96, -(1 << 23), 10.0f + 32 * 2.0f / itfull * (1 << 23), true},
      {"limited up", 0, 0, 0, 128, 128, -1e12f, 15.0f, true},
      {"limited down", 0, 0, 0, 128, 128, 1e12f, 5.0f, true},
      {"solid", 11, 0, 0, 128, 32, -(1 << 23), 10.0f + 32 * 2.0f / itfull * (1 << 23), false},
  };
  for (const ExtrapolationCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_storage(16);
    phase.iphase(1) = static_cast<std::int8_t>(c.phase);
    timei.it0(1) = c.it0;
    timei.it1(1) = c.it1;
    timei.isteps(1) = c.isteps;
    divve.divv(1) = c.divv;
    densi.rho(1) = 10.0f;
    dum.dumvxyzu(4, 1) = 1.5;
    eosq.pr(1) = eosq.vsound(1) = -1.0f;
    extrapolate(1, dt, c.itime, dumderivi.dumrho, dum.dumvxyzu, eosq.pr, eosq.vsound,
                radtrans.ekcle);
    EXPECT_FLOAT_EQ(dumderivi.dumrho(1), c.rho_expected);
    EXPECT_EQ(densi.rho(1), 10.0f);
    if (c.eos) {
      // Isothermal: P = 2/3 u rho.
      EXPECT_FLOAT_EQ(eosq.pr(1), static_cast<float>(1.0 * dumderivi.dumrho(1)));
    } else {
      EXPECT_EQ(eosq.pr(1), -1.0f);
    }
  }
}

// Inactive particles that became neighbours are listed once, brought to the current tick by the
// divergence pass, unmarked, and their ghosts follow.
TEST(DivergencePass, UpdatedInactiveParticlesAreRepredictedOnce) {
  fresh_storage(40000);
  quiet_report("divergence_updated");
  const Scene s = random_cloud(2000, 5, false);
  const int itime = 1 << 20;
  for (int i = 1; i <= s.npart; ++i) {
    timei.it0(i) = itime;  // every active particle starts its step now
    if (i % 5 == 0) {
      timei.it0(i) = 0;
      divve.divv(i) = -100.0f;
    }
  }
  run_density(s, 1.0, itime);
  const int n = parms.numberupdated;
  ASSERT_GT(n, 100);
  std::vector<int> listed;
  for (int k = 1; k <= n; ++k) {
    const int j = datums.listparent(k);
    ASSERT_EQ(j % 5, 0) << "only inactive particles are listed";
    ASSERT_EQ(updated.iupdated(j), 1);
    listed.push_back(j);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "listed twice";

  run_divergence(s, 1.0, itime);
  const float expected = static_cast<float>(densi.rho(5) + 100.0 * itime / timei.itfull);
  for (int j : listed) {
    ASSERT_EQ(updated.iupdated(j), 0);
    ASSERT_FLOAT_EQ(dumderivi.dumrho(j), expected) << j;
    ASSERT_FLOAT_EQ(eosq.pr(j), static_cast<float>(2.0 / 3.0 * dumderivi.dumrho(j))) << j;
  }
  for (int g = s.npart + 1; g <= s.ntot; ++g)
    ASSERT_EQ(dumderivi.dumrho(g), dumderivi.dumrho(ghost.ireal(g)));
}

}  // namespace
}  // namespace nubis
