// The sinks' end of a substep: periodic sink records, the fold of pending accretion and the rule
// for a binary with variable accretion radii.
#include <gtest/gtest.h>

#include <cmath>

#include "common/channels.h"
#include "common/options.h"
#include "common/process.h"
#include "common/particles.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "sph/sink_handoff.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

constexpr int kFull = 1 << 29;

TEST(SinkHandoff, PeriodicRecordSchedule) {
  test::small_blocks();
  // Two records per full step: due at the first substep at or after each half.
  ptdump.nptdump = 2;
  schedule_sink_records();
  EXPECT_EQ(sink_record_due(kFull / 4), 0);
  EXPECT_EQ(sink_record_due(kFull / 2), 1);
  EXPECT_EQ(sink_record_due(kFull / 2 + 8), 0);
  EXPECT_EQ(sink_record_due(kFull), 1);
  // A late first record pushes the next one beyond the full step.
  schedule_sink_records();
  EXPECT_EQ(sink_record_due(kFull / 2 + kFull / 4), 1);
  EXPECT_EQ(sink_record_due(kFull), 0);
  // No periodic record at all when none is asked for.
  ptdump.nptdump = 0;
  schedule_sink_records();
  for (int t : {1, kFull / 2, kFull}) EXPECT_EQ(sink_record_due(t), 0);
}

TEST(SinkHandoff, PendingAccretionFoldsAboveAThousandthOrAtTheFullStep) {
  test::small_blocks();
  ptmass.nptmass = 2;
  accurpt.accm(1) = 1.0, accurpt.accdm(1) = 0.002;
  accurpt.accm(2) = 1.0, accurpt.accdm(2) = 0.001;
  fold_pending_accretion(kFull / 2);
  EXPECT_DOUBLE_EQ(accurpt.accm(1), 1.002);
  EXPECT_EQ(accurpt.accdm(1), 0.0);
  EXPECT_EQ(accurpt.accm(2), 1.0);
  EXPECT_EQ(accurpt.accdm(2), 0.001);
  fold_pending_accretion(kFull);
  EXPECT_DOUBLE_EQ(accurpt.accm(2), 1.001);
  EXPECT_EQ(accurpt.accdm(2), 0.0);
}

// Two own sinks in slots 1 and 2 with masses m1, m2 on a circular relative orbit in the x-y
// plane at unit separation, centre of mass at rest at x0; a gas particle in slot 3.
void binary(double m1, double m2, double x0, const char* mode) {
  test::small_blocks();
  ptbin.accradmode = mode;
  ptbin.rochefrac = 0.5;
  part.npart = 3;
  ptmass.nptmass = 2;
  const double m[2] = {m1, m2};
  const double w = std::sqrt(m1 + m2);
  for (int s = 1; s <= 2; ++s) {
    const double sign = s == 1 ? 1.0 : -1.0;
    const double other = m[2 - s] / (m1 + m2);
    ptmass.listpm(s) = s;
    ptmass.listrealpm(s) = static_cast<std::int16_t>(s);
    phase.iphase(s) = 1;
    part.xyzmh(1, s) = x0 + sign * other;
    part.xyzmh(4, s) = m[s - 1];
    part.vxyzu(2, s) = sign * other * w;
  }
  phase.iphase(3) = kPhaseGas;
  part.xyzmh(4, 3) = 0.1;
  part.vxyzu(1, 3) = 1.0;
}

TEST(SinkHandoff, BinaryRadiiFromTheRocheGeometry) {
  // Equal masses: q = 1, the first sink is the heavier; the relative orbit is circular at unit
  // separation, so its semi-latus rectum is 1.
  binary(0.6, 0.6, 0.0, "v");
  bool centring = false;
  binary_sink_rule(centring);
  EXPECT_NEAR(part.xyzmh(5, 1), 0.5 * 0.38, 1e-12);
  EXPECT_NEAR(part.xyzmh(5, 2), 0.5 * 0.38, 1e-12);
  EXPECT_EQ(ptmass.hacc, part.xyzmh(5, 2));
  EXPECT_EQ(ptmass.haccin, ptmass.hacc);

  // q = 0.25: the lighter sink (slot 1 here) gets the Eggleton-like lobe.
  binary(0.3, 1.2, 0.0, "v");
  binary_sink_rule(centring);
  const double q = 0.25;
  EXPECT_NEAR(part.xyzmh(5, 2), 0.5 * (0.38 - 0.2 * std::log10(q)), 1e-12);
  EXPECT_NEAR(part.xyzmh(5, 1), 0.5 * 0.462 * std::cbrt(q / (1 + q)), 1e-12);

  binary(0.6, 0.6, 0.0, "s");
  binary_sink_rule(centring);
  EXPECT_NEAR(part.xyzmh(5, 1), 0.5, 1e-12);
  EXPECT_NEAR(part.xyzmh(5, 2), 0.5, 1e-12);

  // Fixed radii: nothing changes.
  binary(0.6, 0.6, 0.0, "f");
  binary_sink_rule(centring);
  EXPECT_EQ(part.xyzmh(5, 1), 0.0);
  EXPECT_FALSE(centring);
}

TEST(SinkHandoff, LightBinaryIsResetThenCentredOnce) {
  binary(0.5, 0.5, 0.3, "s");
  bool centring = false;
  binary_sink_rule(centring);
  EXPECT_TRUE(centring);
  // The prescribed orbit: mass ratio 0.6 at separation 1 about the origin, circular.
  const double ma = part.xyzmh(4, 1), mb = part.xyzmh(4, 2);
  EXPECT_NEAR(ma + mb, 1.0, 1e-14);
  EXPECT_NEAR(mb / ma, 0.6, 1e-14);
  EXPECT_NEAR(ma * part.xyzmh(1, 1) + mb * part.xyzmh(1, 2), 0.0, 1e-14);
  EXPECT_NEAR(part.xyzmh(1, 1) - part.xyzmh(1, 2), 1.0, 1e-14);
  const double vrel = part.vxyzu(2, 1) - part.vxyzu(2, 2);
  EXPECT_NEAR(vrel * vrel, 1.0, 1e-14);  // circular: v^2 = M/a
  for (int s = 1; s <= 2; ++s) {
    EXPECT_EQ(accurpt.accm(s), part.xyzmh(4, s));
    EXPECT_EQ(accurpt.accpy(s), part.xyzmh(4, s) * part.vxyzu(2, s));
  }

  // Once heavier than 1.08 the centre-of-mass velocity of all particles is removed, once.
  part.xyzmh(4, 1) += 0.2;
  accurpt.accpx(1) = 0.0;
  binary_sink_rule(centring);
  EXPECT_FALSE(centring);
  double p[2] = {0, 0};
  for (int i = 1; i <= 3; ++i)
    for (int c = 0; c < 2; ++c) p[c] += part.xyzmh(4, i) * part.vxyzu(c + 1, i);
  EXPECT_NEAR(p[0], 0.0, 1e-14);
  EXPECT_NEAR(p[1], 0.0, 1e-14);
  const double vx3 = part.vxyzu(1, 3);
  EXPECT_LT(vx3, 1.0);
  EXPECT_NEAR(accurpt.accpx(1), -part.xyzmh(4, 1) * (1.0 - vx3), 1e-14);
  binary_sink_rule(centring);
  EXPECT_EQ(part.vxyzu(1, 3), vx3);
}

TEST(SinkHandoffDeath, ExtremeMassRatioStops) {
  binary(0.02, 1.0, 0.0, "v");
  bool centring = false;
  EXPECT_DEATH(
      {
        test::screen_to_stderr();
        logun.iprint = kScreen;
        binary_sink_rule(centring);
      },
      "ERROR: qratio < 0.05");
}

}  // namespace
}  // namespace nubis
