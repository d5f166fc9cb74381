// The sink-creation candidate of a density pass: the densest eligible gas particle and its
// smoothing-length and synchronisation tests, on a hand-made set of particles.
#include <gtest/gtest.h>

#include <vector>

#include "density_fixture.h"

namespace nubis {

using namespace blocks;
namespace {

using namespace denstest;

// Six gas particles on a line 0.1 apart with h = 0.1, all in the active list and starting their
// steps at tick 0; particle 2 is the densest, particle 4 next. An own sink sits at slot 7.
struct Candidates {
  int itime = 0;
  void build() {
    fresh_storage(32);
    const float rho[] = {1, 9, 2, 5, 3, 1};
    for (int i = 1; i <= 6; ++i) {
      put(i, 0.1 * i, 0, 0, 1.0, 0.1);
      activate(i);
      densi.rho(i) = rho[i - 1];
    }
    put(7, 0.2, 0.5, 0, 1.0, 0.05);
    phase.iphase(7) = 1;
    ptmass.nptmass = ptmass.nptmasslocal = ptmass.nptmasstot = 1;
    ptmass.listpm(1) = 7;
    part.npart = 7;
    ptmass.iptcreate = 1;
    ptmass.hacc = 0.25;
    ptmass.radcrit = 0.3;
    nextmpt.rhocreate = 4.0;
  }
  void choose() {
    gradh::choose_sink_candidate(1, curlist.ncurrent, curlist.listcurrent, part.npart,
                                 part.npart, itime, dum.dumxyzmh);
  }
};

std::vector<int> listcand() {
  return {tlist.listcand.data(), tlist.listcand.data() + tlist.nlistcand};
}

TEST(SinkCandidate, DensestEligibleParticleWithItsTests) {
  struct Case {
    const char* name;
    void (*change)();
    float rhocandmax;
    int icand, icandglobal, npassh, nfailh, npassdt, nfaildt;
  };
  const Case cases[] = {
      // Particle 2 lies 0.5 from the sink (outside radcrit), hacc > 2h, neighbours 1 and 3
      // (2h = 0.2 reaches 0.1 but not 0.2 with a margin: 4 is 0.2 away, exactly 2h, not listed).
      {"accepted", [] {}, 9, 2, 1, 1, 0, 1, 0},
      {"switched off", [] { ptmass.iptcreate = 0; }, 0, 0, 0, 0, 0, 0, 0},
      {"start-up evaluation", [] { call.icall = 1; }, 9, 0, 0, 0, 0, 0, 0},
      {"below the creation density", [] { nextmpt.rhocreate = 9.0; }, 9, 0, 0, 0, 0, 0, 0},
      {"accretion radius only twice h", [] { ptmass.hacc = 0.2; }, 9, 2, 0, 0, 1, 0, 0},
      {"neighbour not at its step start", [] { timei.it0(3) = 8; }, 9, 2, 0, 1, 0, 0, 1},
      // Strictly inside radcrit of the sink: not eligible; the next densest is tried.
      {"inside the creation radius", [] { ptmass.radcrit = 0.51; }, 5, 4, 1, 1, 0, 1, 0},
      {"at the creation radius", [] { dum.dumxyzmh(2, 7) = 0.3; }, 9, 2, 1, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Candidates s;
    s.build();
    c.change();
    s.choose();
    EXPECT_EQ(nextmpt.rhocandmax, c.rhocandmax);
    if (c.icand) EXPECT_EQ(nextmpt.icand, c.icand);
    EXPECT_EQ(nextmpt.icandglobal, c.icandglobal);
    EXPECT_EQ(nextmpt.icandlocal, c.icandglobal);
    EXPECT_EQ(accstat.npassh, c.npassh);
    EXPECT_EQ(accstat.nfailh, c.nfailh);
    EXPECT_EQ(accstat.npassdt, c.npassdt);
    EXPECT_EQ(accstat.nfaildt, c.nfaildt);
    if (c.npassh == 1 && c.icand == 2) EXPECT_EQ(listcand(), (std::vector<int>{1, 3}));
    if (c.icand == 4) EXPECT_EQ(listcand(), (std::vector<int>{3, 5}));
  }
}

}  // namespace
}  // namespace nubis
