// The column-density schedule over whole runs of the step driver: gas particles on circular orbits
// in a harmonic trap on three bins, with a derivative pass that asks `column_density` whether
// their columns are due, as the gravity walk does, and renews their attenuated field when they
// are. Updates must come exactly when due, never late, once per full step where the field is
// quiet and at every step of the particle's own where it keeps changing.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/particles.h"
#include "common/sph_state.h"
#include "radiation/sightlines.h"
#include "sph/sink_handoff.h"
#include "sph/step.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

// One walk of a gas particle: its tick, whether its columns were due and whether they were late.
struct ColumnWalk {
  int i, itime;
  bool due, late;
};
std::vector<ColumnWalk> walks;
bool restless = false;  // the field changes by a factor of 2 at every update

// A unit-frequency harmonic trap; each walked gas particle goes through the columns' schedule
// gate, and a particle whose columns were due gets its renewed field.
void trap_with_columns(double, int itime, int ntot, bool startup) {
  PArrayN<double, 4>& d = startup ? f1.dvxyzu : f2.dvxyzunew;
  PArrayN<float, 2>& dh = startup ? f1.dha : f2.dhanew;
  for (int k = 1; k <= curlist.ncurrent; ++k) {
    const int i = curlist.listcurrent(k);
    const double* x = dum.dumxyzmh.at(i);
    for (int c = 1; c <= 3; ++c) d(c, i) = -x[c - 1];
    d(4, i) = 0;
    dh(1, i) = dh(2, i) = 0;
    densi.rho(i) = 1.0f;
    eosq.vsound(i) = 0;
    divve.divv(i) = 0;
    const int next = extinc2.icolumnnext(i);
    column_density(i, itime, ntot, 0, nullptr, 0, nullptr, dum.dumxyzmh);
    walks.push_back({i, itime, itime >= next, itime > next});
    if (itime >= next) {
      float& field = extinc.heatingISR(1, i);
      field = restless && field == 1.0f ? 2.0f : 1.0f;
    }
  }
}

// Three gas particles at radii 0.5, 1 and 2 whose smoothing lengths put them on three bins.
void start_trap_run() {
  test::fresh_step_run();
  const double radii[3] = {0.5, 1.0, 2.0}, hs[3] = {3e-3, 5e-2, 0.7};
  part.npart = active.nactive = 3;
  for (int i = 1; i <= 3; ++i) {
    double* x = part.xyzmh.at(i);
    double* v = part.vxyzu.at(i);
    x[0] = radii[i - 1], x[1] = x[2] = 0, x[3] = 1.0, x[4] = hs[i - 1];
    v[0] = v[2] = 0, v[1] = radii[i - 1], v[3] = 1e-20;
    phase.iphase(i) = 0;
  }
  set_accrete(nullptr);
  set_derivative_pass(trap_with_columns);
  restart_step_driver();
}

TEST(ColumnScheduleRun, UpdatesComeWhenDueNeverLate) {
  for (bool changing : {false, true}) {
    SCOPED_TRACE(changing ? "restless field" : "quiet field");
    restless = changing;
    walks.clear();
    start_trap_run();
    testing::internal::CaptureStdout();
    for (int s = 0; s < 3; ++s) {
      double dt = stepopt.dtmax;
      step(dt);
      gtime.gt += dt;
      if (s == 1) walks.clear();  // keep the third full step's walks
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("itime.GT.icol"), std::string::npos) << out;

    std::map<int, int> walked, updated;
    for (const ColumnWalk& w : walks) {
      EXPECT_FALSE(w.late) << "particle " << w.i << " at " << w.itime;
      ++walked[w.i];
      if (w.due) ++updated[w.i];
      // A quiet field is renewed once per full step, at its end.
      if (!changing && w.due) EXPECT_EQ(w.itime, timei.itfull) << w.i;
    }
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_GE(walked[1], 8) << "the innermost particle takes several steps per full step";
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(updated[i], changing ? walked[i] : 1) << i;
      EXPECT_EQ(extinc2.icolumninterval(i), changing ? timei.isteps(i) : timei.itfull) << i;
    }
  }
  restless = false;
}

}  // namespace
}  // namespace nubis
