// The pair-force loop: conservation laws of an isolated all-active cloud, equality with the
// straightforward form that adds every half to both particles of its pair (partial activity and
// imported copies included), a periodic lattice and a uniform sphere against their exact answers,
// and the rules for viscosity, ghosts and sinks.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <functional>
#include <random>
#include <tuple>
#include <cmath>
#include <vector>

#include "force_fixture.h"
#include "common/exit.h"
#include "test_util.h"
#include "planets/drag.h"

namespace nubis {

using namespace blocks;
namespace {

using namespace forcetest;

// ---- the straightforward form ------------------------------------------------------------------

// Results of the straightforward loop: every pair's half of particle i is added to i and, when
// the neighbour is active, its opposite to the neighbour; an active neighbour supplies its own
// half through its own entry.
struct Reference {
  std::vector<std::array<double, 3>> acc;
  std::vector<double> pot, heat, sum, drag1, drag2;
};

struct HalfTerms {
  double dw = 0, m = 1, psi = 0, kd = 0;
  bool in = false;
};

HalfTerms half_at(double r2, double r, double h, double g) {
  HalfTerms t;
  const double q2 = r2 / (h * h);
  if (q2 >= 4) {
    t.psi = -1 / r;
    return t;
  }
  const KernelIndex ix = kernel_index(q2);
  t.in = true;
  t.dw = kerne.wnorm * g * kernel_interp(table.grwkern, ix) / (h * h * h * h);
  t.m = kernel_interp(table.fmkern, ix);
  t.psi = kernel_interp(table.fpkern, ix) / h + (q2 > 1 ? kerne.potcoefout / r : 0.0);
  t.kd = kerne.wnormdrag * q2 * kernel_interp(table.wkern, ix) / (h * h * h);
  return t;
}

Reference straightforward(int npart, int ntot) {
  const std::size_t nslot = static_cast<std::size_t>(ntot + mpiint.inumbertotal + 1);
  Reference R;
  R.acc.assign(nslot + 1, {0, 0, 0});
  R.pot.assign(nslot + 1, 0);
  R.heat.assign(nslot + 1, 0);
  R.sum.assign(nslot + 1, 0);
  R.drag1.assign(nslot + 1, 0);
  R.drag2.assign(nslot + 1, 0);
  for (std::size_t s = 1; s <= nslot; ++s) {
    for (int c = 0; c < 3; ++c) R.acc[s][static_cast<std::size_t>(c)] = f1.dvxyzu(c + 1, static_cast<long>(s));
    R.pot[s] = ener1.poten(static_cast<long>(s));
    R.heat[s] = ener1.dqvisc(static_cast<long>(s));
  }
  auto active = [&](int j) { return j <= npart && current.iscurrent(j); };
  auto pterm = [&](int s) {
    const double rho = dumderivi.dumrho(s);
    return (static_cast<double>(eosq.pr(s)) - presb.pext) / (rho * rho);
  };
  auto fsw = [&](int s) {
    const double d = std::fabs(divve.divv(s) / static_cast<double>(dumderivi.dumrho(s)));
    const double c = std::fabs(divve.curlv(s) / static_cast<double>(dumderivi.dumrho(s)));
    return d / (d + c + 1e-4 * eosq.vsound(s) / position(s, ntot)[4]);
  };
  auto qfac = [&](int i, int j, double vr) {
    const double cbar = 0.5 * (static_cast<double>(eosq.vsound(i)) + eosq.vsound(j));
    const double rhobar = 0.5 * (static_cast<double>(dumderivi.dumrho(i)) + dumderivi.dumrho(j));
    if (typef.ivisc == 6 || typef.ivisc == 7)
      return (2 * vr - cbar * (static_cast<double>(dum.dumalpha(i)) + dum.dumalpha(j)) / 2) * vr /
             (2 * rhobar);
    const double mu = typef.ivisc == 2 ? vr * (fsw(i) + fsw(j)) / 2 : vr;
    return (numpa.betavisc * mu - numpa.alphavisc * cbar) * mu / (2 * rhobar);
  };
  const bool ghost_visc = typef.ibound == 11 || typef.ibound == 12 || typef.ibound == 104;
  for (int k = 1; k <= compact.ncompact; ++k) {
    const int i = compact.icompactentry(3, k);
    const std::size_t si = static_cast<std::size_t>(i);
    const double* ri = position(i, ntot);
    if (is_sink(phase.iphase(i))) {  // no neighbours: its own softened self-potential only
      if (typef.igrav > 0) R.pot[si] += ri[3] * table.fpkern[0] / ri[4];
      continue;
    }
    const bool gi = phase.iphase(i) == 0;
    double F[3] = {0, 0, 0}, phi = 0, D = 0, S = 0, T1 = 0, T2 = 0;
    for (int l = 1; l <= compact.icompactentry(1, k); ++l) {
      const int j = compact.listcompactneigh(compact.icompactentry(2, k) + l);
      const std::size_t sj = static_cast<std::size_t>(j);
      if (is_sink(phase.iphase(j))) continue;
      const double* rj = rec(j);
      const bool gj = phase.iphase(j) == 0;
      const bool gg = gi && gj;
      bool open = true;
      for (int p = 1; p <= ptmass.nptmasstot; ++p) {
        const double* s = rec(ptmass.listpm(p));
        double dot = 0;
        for (int c = 0; c < 3; ++c) dot += (s[c] - ri[c]) * (s[c] - rj[c]);
        if (dot < 0) open = false;
      }
      double d[3] = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
      const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + 1e-20;
      const double r = std::sqrt(r2);
      double u[3];
      for (int c = 0; c < 3; ++c) u[c] = dum.dumvxyzu(c + 1, i) - dum.dumvxyzu(c + 1, j);
      const double vr = (u[0] * d[0] + u[1] * d[1] + u[2] * d[2]) / r;
      const double dv = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
      const bool visc = typef.ivisc != 0 && vr < 0 && gg && open && (j <= npart || ghost_visc);
      const bool drag = open && planetesimal_l.lexpdrag;
      const HalfTerms hi = half_at(r2, r, ri[4], gradhterms.gradhs(1, i));
      const double mi = ri[3], mj = rj[3];
      auto add = [&](double* f, double c) {
        for (int a = 0; a < 3; ++a) f[a] += c * d[a];
      };
      auto addj = [&](double c) {
        for (int a = 0; a < 3; ++a) R.acc[sj][static_cast<std::size_t>(a)] += c * d[a];
      };
      if (hi.in) {
        if (gg) S += mj * vr * hi.dw;
        if (gg && open && typef.ipres) {
          add(F, -mj * pterm(i) * hi.dw / r);
          if (active(j)) addj(mi * pterm(i) * hi.dw / r);
        }
        if (visc) {
          const double q = qfac(i, j, vr) * hi.dw;
          add(F, -mj * q / r);
          D += mj * q * vr;
          if (active(j)) {
            addj(mi * q / r);
            R.heat[sj] += mi * q * vr;
          }
        }
        if (drag && gi && phase.iphase(j) == 11) {
          const double c = getcd(dumderivi.dumrho(i), dv, eosq.vsound(i), dum.dumvxyzu(4, i),
                                 typef.idragscheme, 1);
          add(F, -mj * c * hi.kd * vr / r);
          D += 2 * mj * c * hi.kd * vr * vr;
          const double rho = dumderivi.dumrho(i);
          T1 += 3 * mj * hi.kd / (c * rho * rho);
          T2 += mj * hi.kd / rho;
          if (active(j)) {
            addj(mi * c * hi.kd * vr / r);
            R.drag1[sj] += 3 * mi * hi.kd / (c * rho * rho);
            R.drag2[sj] += mi * hi.kd / rho;
          }
        }
      }
      if (typef.igrav > 0) {
        const double r3 = r2 * r;
        if (j <= npart) {
          add(F, -mj * hi.m / 2 / r3);
          phi += mj * hi.psi / 2;
        }
        add(F, -mj * gradhterms.gradhs(2, i) / 2 * hi.dw / r);
        if (active(j)) {
          addj(mi * hi.m / 2 / r3 + mi * gradhterms.gradhs(2, i) / 2 * hi.dw / r);
          R.pot[sj] += mi * hi.psi / 2;
          if (r > 2 * rj[4]) {
            add(F, -mj / 2 / r3);
            phi -= mj / (2 * r);
            addj(-mi / 2 / r3);
            R.pot[sj] += mi / (2 * r);
          }
        }
      }
      if (active(j)) continue;
      const HalfTerms hj = half_at(r2, r, rj[4], gradhterms.gradhs(1, j));
      if (hj.in && gg && open && typef.ipres) add(F, -mj * pterm(j) * hj.dw / r);
      if (hj.in && visc) {
        const double q = qfac(i, j, vr) * hj.dw;
        add(F, -mj * q / r);
        D += mj * q * vr;
      }
      if (hj.in && drag && phase.iphase(i) == 11 && gj) {
        const double c = getcd(dumderivi.dumrho(j), dv, eosq.vsound(j), dum.dumvxyzu(4, j),
                               typef.idragscheme, 1);
        const double rho = dumderivi.dumrho(j);
        add(F, -mj * c * hj.kd * vr / r);
        D += 2 * mj * c * hj.kd * vr * vr;
        T1 += 3 * mj * hj.kd / (c * rho * rho);
        T2 += mj * hj.kd / rho;
      }
      if (typef.igrav > 0) {
        add(F, -mj * gradhterms.gradhs(2, j) / 2 * hj.dw / r);
        if (j <= npart) {
          add(F, -mj * hj.m / 2 / (r2 * r));
          phi += mj * hj.psi / 2;
        }
      }
    }
    if (typef.igrav > 0 && i <= npart) phi += ri[3] * table.fpkern[0] / ri[4];
    for (int c = 0; c < 3; ++c) R.acc[si][static_cast<std::size_t>(c)] += F[c];
    R.pot[si] += phi;
    if (gi) R.heat[si] += D;
    R.sum[si] = S;
    if (i <= npart) {
      R.drag1[si] += T1;
      R.drag2[si] += T2;
    }
  }
  return R;
}

double norm3(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// A concentrated cloud whose neighbours' smoothing lengths differ, with a converging and
// shearing flow, so that every kind of pair occurs.
int shaped_cloud(int n) {
  const int np = cloud(n, 7, 0.6);
  set_flow(np, [](const double* r) {
    return std::array<double, 3>{-0.3 * r[0] + 0.2 * r[1], -0.3 * r[1] - 0.2 * r[0] + 0.1 * r[2] * r[2],
                                 -0.5 * r[2] + 0.05 * std::sin(7 * r[0])};
  }, 1.0);
  return np;
}

// ---- conservation ------------------------------------------------------------------------------

struct ViscCase {
  int ivisc;
  const char* name;
};

class Conservation : public ::testing::TestWithParam<ViscCase> {};

TEST_P(Conservation, MomentumAngularMomentumAndEnergyOfAnIsolatedActiveCloud) {
  fresh(2000);
  const int n = shaped_cloud(500);
  typef.ivisc = GetParam().ivisc;
  typef.igrav = 1;
  typef.ishock = 1;
  btree.tolbtree = 0.0;  // far gravity as direct sums: exactly pairwise
  for (int k = 1; k <= n; ++k) dum.dumalpha(k) = 0.1f + 0.9f * static_cast<float>(k % 7) / 7;
  activate(n);
  prepare(n, n, 0, f1.dvxyzu);

  // Pairs whose kernels reach differently: one lists the other, not the reverse.
  int asymmetric = 0;
  for (int k = 1; k <= compact.ncompact; ++k) {
    const int i = compact.icompactentry(3, k);
    for (int l = 1; l <= compact.icompactentry(1, k); ++l) {
      const int j = compact.listcompactneigh(compact.icompactentry(2, k) + l);
      const double d = std::sqrt((rec(i)[0] - rec(j)[0]) * (rec(i)[0] - rec(j)[0]) +
                                 (rec(i)[1] - rec(j)[1]) * (rec(i)[1] - rec(j)[1]) +
                                 (rec(i)[2] - rec(j)[2]) * (rec(i)[2] - rec(j)[2]));
      if (d > 2 * rec(j)[4]) ++asymmetric;
    }
  }
  ASSERT_GT(asymmetric, 50);

  run_forces(n, n);

  double p[3] = {0, 0, 0}, l[3] = {0, 0, 0}, pscale = 0, lscale = 0;
  for (int i = 1; i <= n; ++i) {
    const double m = rec(i)[3];
    const double a[3] = {f1.dvxyzu(1, i), f1.dvxyzu(2, i), f1.dvxyzu(3, i)};
    const double* r = rec(i);
    for (int c = 0; c < 3; ++c) p[c] += m * a[c];
    l[0] += m * (r[1] * a[2] - r[2] * a[1]);
    l[1] += m * (r[2] * a[0] - r[0] * a[2]);
    l[2] += m * (r[0] * a[1] - r[1] * a[0]);
    pscale += m * norm3(a);
    lscale += m * norm3(r) * norm3(a);
  }
  for (int c = 0; c < 3; ++c) {
    EXPECT_LT(std::fabs(p[c]), 1e-12 * pscale) << "momentum " << c;
    EXPECT_LT(std::fabs(l[c]), 1e-12 * lscale) << "angular momentum " << c;
  }

  // Without gravity the work of the pressure and viscous forces is exactly the PdV and viscous
  // heating of the energy equation (to the single precision of the stored pressures).
  typef.igrav = 0;
  prepare(n, n, 0, f1.dvxyzu);
  for (int i = 1; i <= n; ++i)
    for (int c = 1; c <= 3; ++c) f1.dvxyzu(c, i) = 0;
  run_forces(n, n);
  double work = 0, scale = 0, thermal = 0;
  for (int i = 1; i <= n; ++i) {
    const double m = rec(i)[3];
    double vdota = 0;
    for (int c = 1; c <= 3; ++c) vdota += dum.dumvxyzu(c, i) * f1.dvxyzu(c, i);
    work += m * vdota;
    thermal += m * f1.dvxyzu(4, i);
    scale += m * std::fabs(vdota);
  }
  EXPECT_LT(std::fabs(work + thermal), 1e-6 * scale);
}

const ViscCase kViscForms[] = {
    {0, "none"}, {1, "constant"}, {2, "shear_switch"}, {6, "evolved"}, {7, "evolved_other"}};

std::string visc_name(const ::testing::TestParamInfo<ViscCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(ViscosityForms, Conservation, ::testing::ValuesIn(kViscForms), visc_name);


// What the force loop accumulates into, saved to run it again from the same state.
struct Accumulators {
  std::vector<double> v;
  void save(int nslot) {
    v.clear();
    for (int s = 1; s <= nslot; ++s) {
      for (int c = 1; c <= 4; ++c) v.push_back(f1.dvxyzu(c, s));
      v.push_back(ener1.poten(s));
      v.push_back(ener1.dqvisc(s));
    }
  }
  void restore(int nslot) const {
    std::size_t q = 0;
    for (int s = 1; s <= nslot; ++s) {
      for (int c = 1; c <= 4; ++c) f1.dvxyzu(c, s) = v[q++];
      ener1.poten(s) = static_cast<float>(v[q++]);
      ener1.dqvisc(s) = static_cast<float>(v[q++]);
    }
  }
};

// ---- the gathered halves equal the straightforward form ----------------------------------------

// A concentrated cloud with every third particle inactive, two sinks, a few planetesimals with
// explicit drag and a few copies imported from another process; `nimported` of those sit in slots
// after the own particles.
struct Mixed {
  int n;
  int nimported;
};
// `sparse`: a larger cloud with only four active particles and two copies, so that few of its
// slots need packing.
Mixed mixed_scene(int ivisc, bool sparse) {
  const int n = shaped_cloud(sparse ? 1200 : 400);
  typef.ivisc = ivisc;
  typef.igrav = 1;
  typef.ishock = 1;
  for (int k = 1; k <= n; ++k) dum.dumalpha(k) = 0.1f + 0.9f * static_cast<float>(k % 7) / 7;
  // Two sinks.
  for (int s : {17, 233}) {
    phase.iphase(s) = 1;
    rec(s)[4] = 0.05;
    ptmass.listpm(++ptmass.nptmass) = s;
    ptmass.listrealpm(s) = static_cast<std::int16_t>(ptmass.nptmass);
  }
  ptmass.nptmasslocal = ptmass.nptmasstot = ptmass.nptmass;
  // Planetesimals feeling the gas.
  planetesimal_l.lexpdrag = true;
  typef.idragscheme = 2;
  typef.iplanetesimals = 1;
  planetesimal.radplan(1) = 0.01;
  planetesimal.rhoplan(1) = 10.0;
  for (int k = 40; k <= 400; k += 40) {
    phase.iphase(k) = 11;
    gradhterms.gradhs(1, k) = 1.0f;
    planetesimal.dgasplan(k) = 1e6;
  }
  // Copies of another process's particles, inside the cloud.
  const int nimp = sparse ? 2 : 12;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  for (int j = 1; j <= nimp; ++j) {
    const int s = n + j;
    put(s + n + 2, u(rng), u(rng), u(rng), 1.0 / 400, 0.2);
    phase.iphase(s) = 0;
    for (int c = 1; c <= 3; ++c) dum.dumvxyzu(c, s) = u(rng);
    dum.dumvxyzu(4, s) = 1.0;
    dum.dumalpha(s) = 0.5f;
  }
  if (sparse) activate(n, [](int k) { return k % 300 == 5; });
  else activate(n, [](int k) { return k % 3 != 0; });
  return {n, nimp};
}

class StraightforwardForm : public ::testing::TestWithParam<std::tuple<ViscCase, bool>> {};

TEST_P(StraightforwardForm, SameAccelerationsPotentialsHeatingAndDragOnOneAndEightThreads) {
  fresh(3000);
  const Mixed sc = mixed_scene(std::get<0>(GetParam()).ivisc, std::get<1>(GetParam()));
  const int n = sc.n, nslot = sc.n + sc.nimported;
  prepare(n, n, sc.nimported, f1.dvxyzu);
  const Reference R = straightforward(n, n);
  if (std::get<1>(GetParam())) {  // the lists reach few slots: only those are packed
    const int last = compact.ncompact;
    ASSERT_LT(2 * (compact.icompactentry(2, last) + compact.icompactentry(1, last) + last), n);
  }

  Accumulators acc;
  acc.save(nslot);
  std::vector<double> one(static_cast<std::size_t>(4 * (nslot + 1)));
  for (int threads : {1, 8}) {
    if (threads == 8) {
      acc.restore(nslot);
      for (int k = 1; k <= n; ++k) {
        planetesimalr4.dragsum1(k) = planetesimalr4.dragsum2(k) = 0;
        planetesimal.dgasplan(k) = 1e6;
      }
    }
    omp_set_num_threads(threads);
    run_forces(n, n);
    omp_set_num_threads(1);
    for (int s = 1; s <= nslot; ++s) {
      const std::size_t ss = static_cast<std::size_t>(s);
      const double a[3] = {f1.dvxyzu(1, s), f1.dvxyzu(2, s), f1.dvxyzu(3, s)};
      // Sums of many pair terms in another order: rounding of the cancelling terms.
      const double scale = 1e-10 * (norm3(a) + 1.0);
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(a[c], R.acc[ss][static_cast<std::size_t>(c)], scale) << "slot " << s << " threads " << threads;
        if (threads == 1) one[4 * ss + static_cast<std::size_t>(c)] = a[c];
        else EXPECT_NEAR(a[c], one[4 * ss + static_cast<std::size_t>(c)], 1e-12 * (norm3(a) + 1.0));
      }
      EXPECT_NEAR(ener1.poten(s), R.pot[ss], 1e-5 * std::fabs(R.pot[ss])) << "slot " << s;
      EXPECT_NEAR(ener1.dqvisc(s), R.heat[ss], 1e-5 * std::fabs(R.heat[ss]) + 1e-12) << "slot " << s;
      const bool entry = (s <= n && current.iscurrent(s)) || s > n;
      if (entry && phase.iphase(s) == 0) {
        const float rho = dumderivi.dumrho(s);
        const float rho2 = rho * rho;
        const double dudt = eosq.pr(s) * R.sum[ss] / rho2 + 0.5 * R.heat[ss];
        EXPECT_NEAR(f1.dvxyzu(4, s), dudt, 1e-5 * std::fabs(dudt) + 1e-9) << "slot " << s;
      }
      if (s <= n) {
        EXPECT_NEAR(planetesimalr4.dragsum1(s), R.drag1[ss], 1e-5 * R.drag1[ss]) << "slot " << s;
        EXPECT_NEAR(planetesimalr4.dragsum2(s), R.drag2[ss], 1e-5 * R.drag2[ss]) << "slot " << s;
      }
    }
  }
  // Every planetesimal found its nearest gas neighbour.
  for (int k = 40; k <= 400; k += 40)
    if (current.iscurrent(k)) {
      EXPECT_LT(planetesimal.dgasplan(k), 1e6);
      EXPECT_EQ(phase.iphase(planetesimal_i.igasplan(k)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ViscosityFormsAndActivity, StraightforwardForm,
                         ::testing::Combine(::testing::ValuesIn(kViscForms), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_few_active" : "_most_active");
                         });

// ---- record layout -------------------------------------------------------------------------------

// Everything a pass leaves in the accumulators, for bit-for-bit comparison.
std::vector<double> pass_results(int nslot) {
  std::vector<double> v;
  for (int s = 1; s <= nslot; ++s) {
    for (int c = 1; c <= 4; ++c) v.push_back(f1.dvxyzu(c, s));
    v.push_back(ener1.poten(s));
    v.push_back(ener1.dqvisc(s));
    v.push_back(planetesimalr4.dragsum1(s));
    v.push_back(planetesimalr4.dragsum2(s));
  }
  return v;
}

// On one thread the entries are taken in the order of their records along the tree, and that
// order decides the rounding of the halves added to active neighbours. A pass over a tree that
// an earlier pass has seen (the layout kept), and a pass after one over another tree (the layout
// made again), give bit for bit what the first pass after start-up over that tree gives.
TEST(ForceLoopLayout, PassesAfterOthersOverTheSameOrAnotherTreeEqualTheFirstBitForBit) {
  Accumulators acc;
  Mixed sc{};
  auto start = [&] {
    fresh(3000);
    sc = mixed_scene(1, false);
    prepare(sc.n, sc.n, sc.nimported, f1.dvxyzu);
    acc.save(sc.n + sc.nimported);
  };
  auto again = [&] {
    acc.restore(sc.n + sc.nimported);
    for (int k = 1; k <= sc.n; ++k) {
      planetesimalr4.dragsum1(k) = planetesimalr4.dragsum2(k) = 0;
      planetesimal.dgasplan(k) = 1e6;
    }
  };
  // The tree over positions sheared in x (shear 0.4) or over the positions as they are (0).
  std::vector<double> x;
  auto tree = [&](double shear) {
    if (x.empty())
      for (int k = 0; k <= sc.n; ++k) x.push_back(k > 0 ? rec(k)[0] : 0.0);
    for (int k = 1; k <= sc.n; ++k) rec(k)[0] = x[static_cast<std::size_t>(k)] + shear * rec(k)[1];
    mtree(sc.n, sc.n, dum.dumxyzmh);
  };
  auto pass = [&] {
    run_forces(sc.n, sc.n);
    return pass_results(sc.n + sc.nimported);
  };

  start();
  const std::vector<double> first = pass();
  start();
  tree(0.4);
  const std::vector<double> sheared = pass();
  ASSERT_NE(sheared, first);

  start();
  pass();
  again();
  EXPECT_EQ(pass(), first) << "the same tree again";
  tree(0.4);
  again();
  EXPECT_EQ(pass(), sheared) << "another tree";
  tree(0);
  again();
  EXPECT_EQ(pass(), first) << "the first tree, built again";
}

// ---- exact answers -------------------------------------------------------------------------------

TEST(ForceLoopPhysics, PeriodicLatticeFeelsNoForceAndNoHeating) {
  fresh(6000);
  const int side = 8;
  const double dx = 1.0 / side;
  const int n = lattice(side, dx, 1.0 / (side * side * side));
  set_flow(n, [](const double*) { return std::array<double, 3>{0.3, -0.1, 0.2}; }, 1.5);
  typef.ivisc = 1;
  typef.ishock = 1;
  const int ntot = periodic_ghosts(n, 1.0, 4 * dx);
  activate(n);
  prepare(n, ntot, 0, f1.dvxyzu);
  run_forces(n, ntot);
  // The pressure force one neighbour exerts, for scale.
  const double scale = eosq.pr(1) / dumderivi.dumrho(1) / rec(1)[4];
  for (int i = 1; i <= n; ++i) {
    for (int c = 1; c <= 3; ++c) EXPECT_NEAR(f1.dvxyzu(c, i), 0.0, 1e-12 * scale) << i;
    EXPECT_NEAR(f1.dvxyzu(4, i), 0.0, 1e-12 * scale) << i;
    EXPECT_EQ(ener1.dqvisc(i), 0.0f);
  }
}

TEST(ForceLoopPhysics, UniformlyCompressedGasHeatsAtPOverRhoSquaredTimesDRhoDt) {
  fresh(4000);
  const int side = 12;
  const double dx = 1.0 / side, alpha = 0.7;
  const int n = lattice(side, dx, 1.0 / (side * side * side));
  set_flow(n, [&](const double* r) {
    return std::array<double, 3>{-alpha * (r[0] - 0.5), -alpha * (r[1] - 0.5), -alpha * (r[2] - 0.5)};
  }, 2.0);
  activate(n);
  prepare(n, n, 0, f1.dvxyzu);
  run_forces(n, n);
  int checked = 0;
  for (int i = 1; i <= n; ++i) {
    const double* r = rec(i);
    if (std::max({std::fabs(r[0] - 0.5), std::fabs(r[1] - 0.5), std::fabs(r[2] - 0.5)}) > 0.17)
      continue;  // keep to particles whose neighbours' neighbours are all inside the block
    const double rho = dumderivi.dumrho(i);
    const double drhodt = 3 * alpha * rho;  // homologous compression
    const double expected = eosq.pr(i) / (rho * rho) * drhodt;
    EXPECT_NEAR(f1.dvxyzu(4, i), expected, 1e-3 * expected) << i;
    ++checked;
  }
  EXPECT_GE(checked, 27);
}

TEST(ForceLoopPhysics, UniformSphereGravityInsideAndOutside) {
  fresh(8000);
  // A cubic lattice cut to a sphere of radius 1, and three light probes outside it.
  const int side = 18;
  const double dx = 2.0 / side;
  int n = 0;
  for (int ix = 0; ix < side; ++ix)
    for (int iy = 0; iy < side; ++iy)
      for (int iz = 0; iz < side; ++iz) {
        const double x = -1 + (ix + 0.5) * dx, y = -1 + (iy + 0.5) * dx, z = -1 + (iz + 0.5) * dx;
        if (x * x + y * y + z * z > 1) continue;
        put(++n, x, y, z, 1.0, 1.2 * dx);
        phase.iphase(n) = kPhaseGas;
      }
  const int ngas = n;
  for (int k = 1; k <= ngas; ++k) rec(k)[3] = 1.0 / ngas;
  for (double r : {1.5, 2.0, 3.0}) {
    put(++n, r / std::sqrt(3.0), r / std::sqrt(3.0), r / std::sqrt(3.0), 1e-12, 0.01);
    phase.iphase(n) = 11;  // solids: gravity only, and no density to settle
  }
  set_flow(n, [](const double*) { return std::array<double, 3>{0, 0, 0}; }, 0.01);
  typef.igrav = 1;
  typef.ipres = 0;
  btree.tolbtree = 0.3;
  activate(n);
  prepare(n, n, 0, f1.dvxyzu);
  run_forces(n, n);
  const double mass = 1.0;  // the gas; the probes weigh nothing
  // The sphere the lattice fills: its particles' cells make up its volume.
  const double radius3 = 3.0 * ngas * dx * dx * dx / (4.0 * 3.141592653589793);
  for (int i = 1; i <= n; ++i) {
    const double* r = rec(i);
    const double rr = norm3(r);
    double ar = 0;  // radial acceleration
    for (int c = 0; c < 3; ++c) ar += f1.dvxyzu(c + 1, i) * r[c] / rr;
    if (i > ngas) {
      EXPECT_NEAR(ar, -mass / (rr * rr), 0.01 * mass / (rr * rr)) << "probe at " << rr;
    } else if (rr < 0.6) {  // well inside: the lattice's rough surface is far
      // -GM r/R^3, within 1 % of the value at the particle (near the centre, where the pull
      // vanishes, within 1 % of its value at r = 0.3 R).
      EXPECT_NEAR(ar, -mass * rr / radius3, 0.01 * mass * std::max(rr, 0.3) / radius3)
          << "particle at " << rr;
    }
  }
}

// ---- which pairs feel what ------------------------------------------------------------------------

TEST(ForceLoopRules, ViscosityActsOnlyOnApproachingPairs) {
  fresh(3000);
  const int side = 10;
  const int n = lattice(side, 0.1, 1e-3);
  for (double sign : {1.0, -1.0}) {
    set_flow(n, [&](const double* r) {
      return std::array<double, 3>{sign * (r[0] - 0.5), sign * 0.5 * (r[1] - 0.5), 0.0};
    }, 1.0);
    typef.ishock = 1;
    typef.ivisc = 0;
    activate(n);
    prepare(n, n, 0, f1.dvxyzu);
    Accumulators acc;
    acc.save(n);
    run_forces(n, n);
    std::vector<double> inviscid;
    for (int i = 1; i <= n; ++i)
      for (int c = 1; c <= 3; ++c) inviscid.push_back(f1.dvxyzu(c, i));
    acc.restore(n);
    typef.ivisc = 1;
    run_forces(n, n);
    double heat = 0, change = 0;
    for (int i = 1; i <= n; ++i) {
      heat += ener1.dqvisc(i);
      for (int c = 1; c <= 3; ++c)
        change += std::fabs(f1.dvxyzu(c, i) - inviscid[static_cast<std::size_t>(3 * (i - 1) + c - 1)]);
    }
    if (sign > 0) {  // expanding: every pair recedes
      EXPECT_EQ(heat, 0.0);
      EXPECT_EQ(change, 0.0);
    } else {
      EXPECT_GT(heat, 0.0);
      EXPECT_GT(change, 0.0);
    }
  }
}

// Stored lists with the ghost slots (after npart) taken out.
void drop_ghosts_from_lists(int npart) {
  int off = 0;
  for (int k = 1; k <= compact.ncompact; ++k) {
    const int n = compact.icompactentry(1, k), o = compact.icompactentry(2, k);
    std::vector<int> keep;
    for (int l = 1; l <= n; ++l)
      if (compact.listcompactneigh(o + l) <= npart) keep.push_back(compact.listcompactneigh(o + l));
    compact.icompactentry(2, k) = off;
    compact.icompactentry(1, k) = static_cast<int>(keep.size());
    for (int v : keep) compact.listcompactneigh(++off) = v;
  }
}

TEST(ForceLoopRules, GhostNeighboursPushButDoNotPull) {
  fresh(3000);
  const int n = lattice(8, 0.1, 1e-3);
  // Mirror images behind the wall x = 0.
  int ntot = n;
  for (int k = 1; k <= n; ++k)
    if (rec(k)[0] < 0.35) {
      make_ghost(++ntot, k, 0, 0, 0);
      rec(ntot)[0] = -rec(k)[0];
    }
  set_flow(n, [](const double* r) { return std::array<double, 3>{-r[0], 0.2 * r[1], 0}; }, 1.0);
  for (int k = n + 1; k <= ntot; ++k) {
    dum.dumvxyzu(1, k) = -dum.dumvxyzu(1, ghost.ireal(k));
    dum.dumvxyzu(4, k) = 1.0;
  }
  typef.igrav = 1;
  typef.ivisc = 1;
  activate(n);
  prepare(n, ntot, 0, f1.dvxyzu);
  for (int s = 1; s <= ntot; ++s) gradhterms.gradhs(2, s) = 0;  // no softening correction
  Accumulators acc;
  acc.save(ntot);
  std::vector<int> lists(compact.listcompactneigh.data(),
                         compact.listcompactneigh.data() + 100 * n);
  std::vector<int> entries(compact.icompactentry.data(), compact.icompactentry.data() + 3 * n);

  // Accelerations of the own particles for the given pressure and viscosity switches, with the
  // ghosts in the lists or without them.
  auto accelerations = [&](bool ghosts, int ipres, int ibound) {
    std::copy(lists.begin(), lists.end(), compact.listcompactneigh.data());
    std::copy(entries.begin(), entries.end(), compact.icompactentry.data());
    if (!ghosts) drop_ghosts_from_lists(n);
    acc.restore(ntot);
    typef.ipres = ipres;
    typef.ibound = ibound;
    run_forces(n, ntot);
    std::vector<double> a;
    for (int i = 1; i <= n; ++i)
      for (int c = 1; c <= 3; ++c) a.push_back(f1.dvxyzu(c, i));
    return a;
  };
  // Without pressure, and with the viscosity of ghosts off, ghosts add nothing: no gravity.
  EXPECT_EQ(accelerations(true, 0, 0), accelerations(false, 0, 0));
  // Their pressure reaches the particles by the wall, and with boundary type 11 their viscosity.
  const std::vector<double> pushed = accelerations(true, 1, 0), alone = accelerations(false, 1, 0);
  EXPECT_NE(pushed, alone);
  EXPECT_NE(accelerations(true, 0, 11), accelerations(false, 0, 11));
  // Only particles within reach of a ghost feel it.
  for (int i = 1; i <= n; ++i)
    if (rec(i)[0] > 0.6)
      for (int c = 0; c < 3; ++c) {
        const std::size_t q = static_cast<std::size_t>(3 * (i - 1) + c);
        EXPECT_EQ(pushed[q], alone[q]) << i;
      }
}

// Two gas particles approaching each other and a sink at (0, y, 0) between or beside them, with
// their stored lists made by hand.
struct PairAndSink {
  double ax;     // acceleration of particle 1 along x
  double dudt;   // its du/dt
  float heat;    // its viscous heating
};
PairAndSink pair_with_sink(double y, bool hydro, bool gravity) {
  fresh(16);
  typef.ipres = hydro ? 1 : 0;
  typef.ivisc = hydro ? 1 : 0;
  typef.igrav = gravity ? 1 : 0;
  typef.ishock = 1;
  put(1, -0.1, 0, 0, 1.0, 0.15);
  put(2, 0.1, 0, 0, 1.0, 0.15);
  put(3, 0, y, 0, 1.0, 0.15);
  phase.iphase(3) = 1;
  ptmass.listpm(1) = 3;
  ptmass.nptmass = ptmass.nptmasslocal = ptmass.nptmasstot = 1;
  for (int i = 1; i <= 2; ++i) {
    dum.dumvxyzu(1, i) = i == 1 ? 1.0 : -1.0;
    dum.dumvxyzu(4, i) = 1.0;
    dumderivi.dumrho(i) = 1.0f;
    eosq.pr(i) = 1.0f;
    eosq.vsound(i) = 1.0f;
    gradhterms.gradhs(1, i) = 1.0f;
    compact.icompactentry(1, i) = 2;
    compact.icompactentry(2, i) = 2 * (i - 1);
    compact.icompactentry(3, i) = i;
    compact.listcompactneigh(2 * i - 1) = 3 - i;
    compact.listcompactneigh(2 * i) = 3;
  }
  compact.icompactentry(1, 3) = 0;
  compact.icompactentry(2, 3) = 1;
  compact.icompactentry(3, 3) = 3;
  compact.ncompact = compact.ncompactlocal = 3;
  activate(3);
  run_forces(3, 3);
  return {f1.dvxyzu(1, 1), f1.dvxyzu(4, 1), ener1.dqvisc(1)};
}

TEST(ForceLoopRules, ASinkBetweenTwoParticlesShieldsPressureAndViscosityNotGravityOrPdV) {
  const PairAndSink beside = pair_with_sink(0.2, true, false);
  EXPECT_LT(beside.ax, 0.0);  // pushed away from particle 2
  EXPECT_GT(beside.heat, 0.0f);
  const PairAndSink between = pair_with_sink(0.001, true, false);
  EXPECT_EQ(between.ax, 0.0);
  EXPECT_EQ(between.heat, 0.0f);
  EXPECT_EQ(between.dudt, beside.dudt - 0.5 * beside.heat);  // PdV work stays, heating goes
  EXPECT_GT(between.dudt, 0.0);
  // Gravity of the pair stays whether or not a sink lies between them.
  const PairAndSink pull = pair_with_sink(0.001, false, true);
  const PairAndSink pull_beside = pair_with_sink(0.2, false, true);
  EXPECT_GT(pull.ax, 0.0);
  EXPECT_EQ(pull.ax, pull_beside.ax);
}


TEST(ForceLoopRules, UniformFieldAndRotatingFrameActOnOwnParticlesOnly) {
  fresh(3000);
  const Mixed sc = mixed_scene(1, false);
  const int n = sc.n, nslot = n + sc.nimported;
  prepare(n, n, sc.nimported, f1.dvxyzu);
  Accumulators acc;
  acc.save(nslot);
  run_forces(n, n);
  std::vector<double> plain;
  for (int s = 1; s <= nslot; ++s)
    for (int c = 1; c <= 3; ++c) plain.push_back(f1.dvxyzu(c, s));
  acc.restore(nslot);
  typef.iexf = 1;  // uniform gravity of 1e4 cm s^-2 along -z
  typef.ifcor = 1;
  rotat.omega = 0.5;
  run_forces(n, n);
  const double g = 1e4 * units.utime * units.utime / units.udist, w = rotat.omega;
  for (int s = 1; s <= nslot; ++s) {
    const bool own_entry = s <= n && current.iscurrent(s);
    double extra[3] = {0, 0, 0};
    if (own_entry) {
      const double* r = rec(s);
      extra[0] = 2 * w * dum.dumvxyzu(2, s) + w * w * r[0];
      extra[1] = -2 * w * dum.dumvxyzu(1, s) + w * w * r[1];
      extra[2] = -g;
    }
    for (int c = 0; c < 3; ++c) {
      const double before = plain[static_cast<std::size_t>(3 * (s - 1) + c)];
      EXPECT_NEAR(f1.dvxyzu(c + 1, s) - before, extra[c],
                  1e-9 * (std::fabs(before) + 1) + 1e-12 * std::fabs(extra[c]))
          << "slot " << s;
    }
  }
}

// ---- failures -------------------------------------------------------------------------------------

struct BadEntry {
  const char* name;
  std::function<void()> spoil;  // applied to the two-particle scene before the loop
  const char* message;
};

class ForceLoopFailure : public ::testing::TestWithParam<BadEntry> {};

TEST_P(ForceLoopFailure, StopsEveryProcessWithItsMessage) {
  EXPECT_EXIT(
      {
        test::screen_to_stderr();
        fresh(16);
        put(1, -0.1, 0, 0, 1.0, 0.15);
        put(2, 0.1, 0, 0, 1.0, 0.15);
        for (int i = 1; i <= 2; ++i) {
          dum.dumvxyzu(4, i) = 1.0;
          dumderivi.dumrho(i) = 1.0f;
          eosq.pr(i) = 1.0f;
          gradhterms.gradhs(1, i) = 1.0f;
          compact.icompactentry(1, i) = 1;
          compact.icompactentry(2, i) = i - 1;
          compact.icompactentry(3, i) = i;
          compact.listcompactneigh(i) = 3 - i;
        }
        compact.ncompact = compact.ncompactlocal = 2;
        activate(2);
        GetParam().spoil();
        run_forces(2, 2);
      },
      ::testing::ExitedWithCode(kAbortCode), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ForceLoopFailure,
    ::testing::Values(
        BadEntry{"accreted_neighbour", [] { phase.iphase(2) = -1; },
                 "ERROR - Accreted particle as neighbour!\n *2 +[0-9]+ +0.1"},
        BadEntry{"removed_particle", [] { phase.iphase(1) = -1; },
                 "Error: Force for non-existant particle"},
        BadEntry{"empty_entry", [] { compact.icompactentry(3, 2) = 0; },
                 " ERROR : ipart= +0 +n = +2 +1"},
        BadEntry{"soft_wall_without_scale",
                 [] {
                   typef.iexf = 10;
                   xforce.hzero = 0;
                 },
                 "Stop, hzero.LE.0 in fbound"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nubis
