// Removal of particles at the boundaries, planet captures and the removal log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/physics_tables.h"
#include "planets/removal.h"
#include "sph/test_util.h"
#include "support/run_program.h"
#include "tree/ghost.h"

namespace nubis {

using namespace blocks;
namespace {

// Checks particle removal at three depths: the orbit arithmetic, the rule that picks a cause for
// one particle, and a whole sweep with its log. A sweep calls kill_particles once per particle and
// then finish_removals once, and the second call is what brings the planet mass up to date. The
// state lives in global blocks shared by the tests, so those that use it begin with fresh_options
// and then set only what their rule needs. A log has to be opened on channel 16 before the sweep
// and closed before it is read back.
constexpr int kGas = 0, kSink = 1, kSolid = 11;

// Leaves part.npart and active.nactive to the caller: a test that sweeps particles sets them
// itself after this call.
void fresh_options() {
  test::small_blocks();
  typef = Typef{};
  binary = Binary{};
  planet2 = Planet2{};
  rbnd = Rbnd{};
  diskbd = Diskbd{};
  planetesimal.min_rplan = planetesimal.max_rplan = 0;
  pxpy = Pxpy{};
  xforce = Xforce{};
  cgas.encal = "i";
  // These three are counts. Zeroing them empties the lists, so a later check such as nlstacc == 2
  // counts only the removals of its own test.
  ghost.nghost = 0;
  acclist.nlstacc = 0;
  inactive.nlistinactive = 0;
}

TEST(Removal, OrbitOfAParticle) {
  const double x[3] = {2.0, 0.0, 0.0};
  // Circular about unit mass: e = 0, a = r.
  const double vc[3] = {0.0, std::sqrt(1.0 / 2.0), 0.0};
  // From 1/a = 2/r - v^2 with r = 2 and v^2 = 0.5: 1/a = 0.5, so a = 2.
  Orbit o = osculating_orbit(1.0, x, vc);
  // Looser than the bound on a: near a circle a rounding error of 1e-16 in e^2 is already 1e-8 in
  // e.
  EXPECT_NEAR(o.ecc, 0.0, 1e-7);
  EXPECT_NEAR(o.a, 2.0, 1e-12);
  // At pericentre with 1.2 times the circular speed: e = 0.44, a = r/(1 - e).
  const double vp[3] = {0.0, 1.2 * std::sqrt(0.5), 0.0};
  // v^2 = 0.72 gives 1/a = 1 - 0.72 = 0.28, which is 0.56/2; e = 1.2^2 - 1 = 0.44.
  o = osculating_orbit(1.0, x, vp);
  EXPECT_NEAR(o.ecc, 0.44, 1e-12);
  EXPECT_NEAR(o.a, 2.0 / 0.56, 1e-12);
  // Unbound: a < 0.
  const double vu[3] = {0.0, 1.5, 0.0};
  // v^2 = 2.25 exceeds the squared escape speed 2/r = 1, so 1/a = -1.25 and a = -0.8.
  EXPECT_LT(osculating_orbit(1.0, x, vu).a, 0.0);
}

TEST(Removal, BoundaryRulesCaseTable) {
  struct Case {
    const char* what;
    int ibound, iexf, iphase;
    double x, y, z, vy;
    RemovalCause cause;
  };
  // rdead 1; disc section 1 +- 0.2 wide, +-0.5 rad; disc from 0.5 to 3; solids kept for
  // semi-major axes 0.8 .. 2 about unit mass; vy = 0 sets a circular speed.
  using RC = RemovalCause;
  // Rows come in pairs that differ in one respect, so a failure names the rule at fault. "Beside"
  // has r = 1, within the radial range, but an angle of atan(0.75) = 0.64 rad, over 0.5. The
  // eccentric solid at r = 0.7 with vy = 1.3 has 1/a = 2.857 - 1.69, so a = 0.86 lies inside 0.8
  // .. 2 while r itself is below 0.8: 103 removes it and 102 keeps it. The unbound solid has v^2 =
  // 4 against 2/r = 1.33.
  const Case cases[] = {
      {"dead radius: inside", 8, 0, kGas, 1.04, 0, 0, 0, RC::None},
      {"dead radius: outside", 8, 0, kGas, 1.06, 0, 0, 0, RC::DeadRadius},
      {"dead radius: sink too", 95, 0, kSink, 0, 0, 1.06, 0, RC::DeadRadius},
      {"dead radius: on the limit", 8, 0, kGas, 1.05, 0, 0, 0, RC::None},
      {"section: inside", 100, 7, kGas, 1.1, 0, 0, 0, RC::None},
      {"section: beyond", 100, 7, kSink, 1.3, 0, 0, 0, RC::Outside},
      {"section: before", 100, 7, kGas, 0.7, 0, 0, 0, RC::Outside},
      {"section: beside", 100, 7, kGas, 0.8, 0.6, 0, 0, RC::Outside},
      {"section without iexf 7", 100, 0, kGas, 3.0, 0, 0, 0, RC::None},
      {"periodic section: cylinder", 104, 0, kGas, 1.1, 0, 5.0, 0, RC::None},
      {"periodic section: beyond", 104, 0, kGas, 1.3, 0, 0, 0, RC::Outside},
      {"102 gas: outer sphere", 102, 0, kGas, 3.1, 0, 0, 0, RC::Outside},
      {"102 gas: inside rdiskin stays", 102, 0, kGas, 0.3, 0, 0, 0, RC::None},
      {"103 gas: inside rdiskin", 103, 0, kGas, 0.3, 0, 0, 0, RC::Outside},
      {"103 gas: high above the disc", 103, 0, kGas, 1.0, 0, 5.0, 0, RC::None},
      {"105 gas: inside rdiskin", 105, 0, kGas, 0.3, 0, 0, 0, RC::Outside},
      {"105 sink: never", 105, 0, kSink, 0.3, 0, 0, 0, RC::None},
      {"102 solid: orbit inside", 102, 0, kSolid, 1.5, 0, 0, 0, RC::None},
      {"102 solid: orbit too wide", 102, 0, kSolid, 2.5, 0, 0, 0, RC::Outside},
      {"105 solid: unbound", 105, 0, kSolid, 1.5, 0, 0, 2.0, RC::Outside},
      {"103 solid: eccentric orbit in range, too close", 103, 0, kSolid, 0.7, 0, 0, 1.3,
       RC::Outside},
      {"102 solid: same orbit stays", 102, 0, kSolid, 0.7, 0, 0, 1.3, RC::None},
      {"other type", 7, 0, kGas, 100.0, 0, 0, 0, RC::None},
  };
  for (const Case& c : cases) {
    fresh_options();
    typef.ibound = c.ibound;
    typef.iexf = c.iexf;
    binary.rdead = 1.0;
    planet2.radvar = 0.2;
    planet2.phirange = 0.5;
    rbnd.rcyl = 3.0;
    diskbd.rdiskin = 0.5;
    planetesimal.min_rplan = 0.8;
    planetesimal.max_rplan = 2.0;
    xforce.xmass = 1.0;
    const double x[3] = {c.x, c.y, c.z};
    const double r = std::hypot(c.x, c.y);
    // Since vy = 0 stands for "circular", a row cannot describe a particle at rest.
    const double v[3] = {0.0, c.vy != 0.0 ? c.vy : std::sqrt(1.0 / r), 0.0};
    EXPECT_EQ(removal_cause(c.iphase, x, v, 1e-12), c.cause) << c.what;
  }
}

TEST(Removal, PlanetCapturesSolidsOnly) {
  fresh_options();
  typef.iplanetesimals = 1;
  // The capture radius is rplanet times radfacpm(1) = 0.02. The distance 0.015 used below is
  // beyond rplanet alone, so a capture there shows that the factor is applied.
  planet2.rplanet = 0.01;
  planet2.radfacpm(1) = 2.0;
  const double v[3] = {0, 0, 0};
  // The rotating planet potential: the planet at (px, py).
  typef.irotpot = 1;
  pxpy.px = 0.0, pxpy.py = 1.0;
  const double near[3] = {0.0, 1.015, 0.0};
  EXPECT_EQ(removal_cause(kSolid, near, v, 1e-9), RemovalCause::Captured);
  EXPECT_EQ(removal_cause(kGas, near, v, 1e-9), RemovalCause::None);
  EXPECT_EQ(removal_cause(kSink, near, v, 1e-9), RemovalCause::None);
  const double far[3] = {0.0, 1.025, 0.0};
  EXPECT_EQ(removal_cause(kSolid, far, v, 1e-9), RemovalCause::None);
  // With iexf 7 the planet sits at (1, 0, 0) of the rotating frame, whatever px, py say.
  typef.iexf = 7;
  // Seen from (1, 0, 0) this point is about 1.42 away, far outside the capture radius.
  EXPECT_EQ(removal_cause(kSolid, near, v, 1e-9), RemovalCause::None);
  const double at1[3] = {1.015, 0.0, 0.0};
  EXPECT_EQ(removal_cause(kSolid, at1, v, 1e-9), RemovalCause::Captured);
}

// Particle i at x with velocity v and mass m.
void put(int i, int iphase, double x, double y, double z, double vx, double vy, double vz,
         double m) {
  phase.iphase(i) = static_cast<std::int8_t>(iphase);
  // at(i) points to the particle's column, indexed from 0, whereas the call operator counts from
  // 1: p[3] is xyzmh(4, i), the mass.
  double* p = part.xyzmh.at(i);
  double* q = part.vxyzu.at(i);
  p[0] = x, p[1] = y, p[2] = z, p[3] = m, p[4] = 0.1;
  q[0] = vx, q[1] = vy, q[2] = vz;
  // Offset from the index, so that a log holding i instead of iorder would be noticed.
  sort.iorder(i) = 100 + i;
}

// Fields in the order of the log, whose record is packed: 4 + 8 + 48 + 8 + 4 + 24 + 24 = 120
// bytes. Alignment padding can make the struct larger, so it must be read field by field and not
// as one block.
struct KRecord {
  std::int32_t iorder;
  double time, x[3], v[3];
  float poten, potextra;
  std::int32_t iphase;
  double px, py, uimpact, xj[3];
};

std::vector<KRecord> read_removal_log(const std::string& path) {
  std::vector<KRecord> out;
  RecordReader r(path);
  while (true) {
    std::uint64_t n;
    // The end of the log shows up as a RecordError, which ends the loop normally. Callers
    // therefore check the number of records, or a log that stops early would go unnoticed.
    try {
      n = r.next();
    } catch (const RecordError&) {
      break;
    }
    EXPECT_EQ(n, 120u);
    KRecord k;
    r.get(k.iorder);
    r.get(k.time);
    for (double& c : k.x) r.get(c);
    for (double& c : k.v) r.get(c);
    r.get(k.poten);
    r.get(k.potextra);
    r.get(k.iphase);
    r.get(k.px);
    r.get(k.py);
    r.get(k.uimpact);
    for (double& c : k.xj) r.get(c);
    out.push_back(k);
  }
  return out;
}

TEST(Removal, RemovedParticlesAreListedCountedAndLogged) {
  fresh_options();
  typef.ibound = 8;
  binary.rdead = 1.0;
  part.npart = 3;
  active.nactive = 3;
  // A start other than zero shows that removals add to the count: 5 + 2 = 7.
  binary.nkill = 5;
  put(1, kGas, 2.0, 0.0, 0.0, 0.0, 0.5, 0.1, 2.0);  // outside: removed
  put(2, kGas, 0.5, 0.0, 0.0, 0.0, 0.5, 0.0, 1.0);  // inside
  put(3, kSink, 0.0, 3.0, 0.0, 1.0, 0.0, 0.0, 4.0);  // outside: removed
  // Set on one removed particle each, with values exact in single precision, so the log can be
  // compared for equality.
  ener1.poten(1) = -1.5f;
  ener3.potextra(3) = 0.25f;
  const std::string dir = test::fresh_dir("klog");
  open_records_out(16, dir + "/Krun");

  int ikilled = 0;
  for (int i = 1; i <= 3; ++i) kill_particles(i, part.xyzmh, part.vxyzu, 7.5, ikilled);
  finish_removals();
  close_channel(16);

  // A flag and not a count: two particles were removed.
  EXPECT_EQ(ikilled, 1);
  EXPECT_EQ(phase.iphase(1), kPhaseRemoved);
  EXPECT_EQ(phase.iphase(2), kGas);
  EXPECT_EQ(phase.iphase(3), kPhaseRemoved);
  EXPECT_EQ(acclist.nlstacc, 2);
  EXPECT_EQ(acclist.listacc(2), 3);
  EXPECT_EQ(inactive.nlistinactive, 2);
  EXPECT_EQ(inactive.listinactive(1), 1);
  // Three active particles less the two removed.
  EXPECT_EQ(active.nactive, 1);
  EXPECT_EQ(binary.nkill, 7);
  // Lost angular momentum: m (x cross v) of both, from the dead-radius rule.
  EXPECT_DOUBLE_EQ(binary.anglosty, 2.0 * (0.0 * 0.0 - 2.0 * 0.1));
  // The gas gives 2 and the sink -12, together -10. The sink has z = 0 and vz = 0, so it adds
  // nothing to the y component above.
  EXPECT_DOUBLE_EQ(binary.anglostz, 2.0 * (2.0 * 0.5) + 4.0 * (0.0 - 3.0 * 1.0));

  const std::vector<KRecord> k = read_removal_log(dir + "/Krun");
  // Fatal, because the lines below index both records.
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].iorder, 101);
  EXPECT_EQ(k[0].time, 7.5);
  EXPECT_EQ(k[0].x[0], 2.0);
  EXPECT_EQ(k[0].v[2], 0.1);
  EXPECT_EQ(k[0].poten, -1.5f);
  // The log keeps the type from before the removal, although iphase(1) now reads kPhaseRemoved.
  EXPECT_EQ(k[0].iphase, kGas);
  EXPECT_EQ(k[1].iorder, 103);
  EXPECT_EQ(k[1].potextra, 0.25f);
  EXPECT_EQ(k[1].iphase, kSink);
  EXPECT_EQ(k[1].px, 0.0);
  EXPECT_EQ(k[1].uimpact, 0.0);
}

TEST(Removal, CaptureGrowsThePlanetAndHeatsItsGasReceiver) {
  fresh_options();
  typef.irotpot = 1;
  typef.iplanetesimals = 1;
  typef.ibound = 102;
  cgas.encal = "r";
  planet2.rplanet = 0.1;
  planet2.radfacpm(1) = 1.0;
  // This and the wide solid limits keep the boundary rule from firing, so each removal here is a
  // capture.
  rbnd.rcyl = 10.0;
  planetesimal.min_rplan = 0.0;
  planetesimal.max_rplan = 100.0;
  xforce.xmass = 1.0;
  xforce.planetmass = 1e-3;
  pxpy.px = 1.0, pxpy.py = 0.0;
  part.npart = 4;
  active.nactive = 4;
  // Solids 1 and 2 hit the planet moving at its orbital speed plus (0.1, 0, 0) and (0, 0, 0.2);
  // solid 1 heats gas particle 3, solid 2 heats it through a ghost of it; solid 4 has no
  // receiver.
  put(1, kSolid, 1.05, 0.0, 0.0, 0.1, 1.0, 0.0, 1e-6);
  put(2, kSolid, 1.0, 0.05, 0.0, 0.0, 1.0, 0.2, 2e-6);
  put(3, kGas, 1.5, 0.0, 0.0, 0.0, 0.8, 0.0, 1e-4);
  put(4, kSolid, 0.95, 0.0, 0.0, 0.0, 1.0, 0.0, 3e-6);
  ghost.nghost = 1;
  // Index 5 is the first after the four real particles; ireal leads from the ghost back to
  // particle 3.
  ghost.ireal(5) = 3;
  planetesimal_i.igasplan(1) = 3;
  planetesimal_i.igasplan(2) = 5;
  planetesimal_i.igasplan(4) = 0;
  radtran3.uimpact(3) = 0.0;
  const std::string dir = test::fresh_dir("capture");
  open_records_out(16, dir + "/Krun");
  logun.iprint = kScreen;

  int ikilled = 0;
  testing::internal::CaptureStdout();
  // Only the sweep is captured, so the warning for solid 4 has to come from kill_particles and not
  // from finish_removals.
  for (int i = 1; i <= 4; ++i) kill_particles(i, part.xyzmh, part.vxyzu, 1.0, ikilled);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING: no gas particle receives the impact energy"), std::string::npos);
  // The planet mass grows once the sweep is finished.
  EXPECT_EQ(xforce.planetmass, 1e-3);
  finish_removals();
  close_channel(16);
  // 1e-6 + 2e-6 + 3e-6: solid 4 adds its mass even though no gas takes its energy.
  EXPECT_DOUBLE_EQ(xforce.planetmass, 1e-3 + 6e-6);
  EXPECT_EQ(planet2.coremass, xforce.planetmass);
  EXPECT_EQ(phase.iphase(3), kGas);

  // Both impacts add to the receiver: 0.5 m dv^2 / m_3 each.
  const double e1 = 0.5 * 1e-6 * 0.01 / 1e-4, e2 = 0.5 * 2e-6 * 0.04 / 1e-4;
  // e1 = 5e-5 and e2 = 4e-4, so the receiver ends at 4.5e-4.
  EXPECT_NEAR(radtran3.uimpact(3), e1 + e2, 1e-15);
  const std::vector<KRecord> k = read_removal_log(dir + "/Krun");
  ASSERT_EQ(k.size(), 3u);
  EXPECT_NEAR(k[0].uimpact, e1, 1e-15);
  EXPECT_NEAR(k[1].uimpact, e2, 1e-15);
  // The x of real particle 3. Solid 2 named ghost 5, which was never given a position here, so the
  // log must have followed ireal.
  EXPECT_EQ(k[1].xj[0], 1.5);
  EXPECT_EQ(k[0].px, 1.0);
  EXPECT_EQ(k[2].uimpact, 0.0);
  EXPECT_EQ(k[2].xj[0], 0.0);
}

TEST(RemovalDeath, TooManyRemovalsInOneStepStop) {
  fresh_options();
  typef.ibound = 8;
  binary.rdead = 1.0;
  part.npart = 1;
  put(1, kGas, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0);
  // The list is made to look full, so a single further removal is enough to overflow it.
  acclist.nlstacc = kListAccMax;
  int ikilled = 0;
  // Runs outside the death check and must return normally: the overflow is only reported by
  // finish_removals.
  kill_particles(1, part.xyzmh, part.vxyzu, 0.0, ikilled);
  // The pattern is matched against the standard error of the dying process, hence the redirection
  // of the screen channel inside the block.
  EXPECT_DEATH(
      {
        test::screen_to_stderr();
        logun.iprint = kScreen;
        finish_removals();
      },
      "ERROR step nlstacc");
}

}  // namespace
}  // namespace nubis
