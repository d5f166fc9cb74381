// Moving a particle between slots: every quantity the run keeps about it goes with it, the sink
// lists follow a sink, and the identifier stays with the particle while iorder stays with the slot.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <functional>
#include <numeric>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particle_arrays.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/physics_tables.h"
#include "radiation/sightlines.h"
#include "sinks/move_particle.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

// Type-erased access to one component of one block array, by slot. It lets arrays of different
// ranks and element types be filled and checked in a single loop. Values pass through double and
// are cast to the element type on the way in, so a test value compares equal on return only if
// that type holds it exactly.
struct Quantity {
  const char* name;
  std::function<void(int, double)> set;
  std::function<double(int)> get;
};

template <class A>
Quantity scalar(const char* name, A& a) {
  // The array object is captured by reference, so a Quantity reads whatever the block holds at the
  // time of the call and must not outlive it. The a(1) inside decltype only names the element type
  // and is never evaluated.
  return {name, [&a](int i, double v) { a(i) = static_cast<std::remove_reference_t<decltype(a(1))>>(v); },
          [&a](int i) { return static_cast<double>(a(i)); }};
}
template <class A>
Quantity component(const char* name, A& a, int k) {
  // k is captured by value because it is the loop variable of carried(), gone by the time the
  // accessors run.
  return {name, [&a, k](int i, double v) { a(k, i) = static_cast<std::remove_reference_t<decltype(a(1, 1))>>(v); },
          [&a, k](int i) { return static_cast<double>(a(k, i)); }};
}

// Every quantity a moved particle must take with it, one component each.
std::vector<Quantity> carried() {
  // An entry's index in this list becomes part of its test value. The list holds 82 entries; the
  // permutation test relies on there being no more than 100.
  std::vector<Quantity> q;
  for (int k = 1; k <= 5; ++k) q.push_back(component("xyzmh", part.xyzmh, k));
  for (int k = 1; k <= 4; ++k) q.push_back(component("vxyzu", part.vxyzu, k));
  for (int k = 1; k <= 5; ++k) q.push_back(component("dumxyzmh", dum.dumxyzmh, k));
  for (int k = 1; k <= 4; ++k) q.push_back(component("dumvxyzu", dum.dumvxyzu, k));
  for (int k = 1; k <= 5; ++k) q.push_back(component("dumekcle", dum.dumekcle, k));
  q.push_back(scalar("dumalpha", dum.dumalpha));
  for (int k = 1; k <= 4; ++k) q.push_back(component("dvxyzu", f1.dvxyzu, k));
  for (int k = 1; k <= 2; ++k) q.push_back(component("dha", f1.dha, k));
  for (int k = 1; k <= 4; ++k) q.push_back(component("dvxyzunew", f2.dvxyzunew, k));
  for (int k = 1; k <= 2; ++k) q.push_back(component("dhanew", f2.dhanew, k));
  q.push_back(scalar("it0", timei.it0));
  q.push_back(scalar("it1", timei.it1));
  q.push_back(scalar("isteps", timei.isteps));
  q.push_back(scalar("it2", timeextra.it2));
  for (int k = 1; k <= 2; ++k) q.push_back(component("heatingISRold", extinc2.heatingISRold, k));
  q.push_back(scalar("icolumninterval", extinc2.icolumninterval));
  q.push_back(scalar("icolumnnext", extinc2.icolumnnext));
  q.push_back(scalar("rho", densi.rho));
  q.push_back(scalar("divv", divve.divv));
  q.push_back(scalar("curlv", divve.curlv));
  q.push_back(scalar("ddv", divve.ddv));
  q.push_back(scalar("dumrho", dumderivi.dumrho));
  q.push_back(scalar("poten", ener1.poten));
  q.push_back(scalar("pr", eosq.pr));
  q.push_back(scalar("vsound", eosq.vsound));
  q.push_back(scalar("alpha", numpa.alpha));
  q.push_back(scalar("iscurrent", current.iscurrent));
  q.push_back(scalar("notacc", delay.notacc));
  for (int k = 1; k <= 2; ++k) q.push_back(component("gradhs", gradhterms.gradhs, k));
  for (int k = 1; k <= 5; ++k) q.push_back(component("ekcle", radtrans.ekcle, k));
  for (int k = 1; k <= 2; ++k) q.push_back(component("dust", raddust.dust, k));
  for (int k = 1; k <= 4; ++k) q.push_back(component("heatingISR", extinc.heatingISR, k));
  for (int k = 1; k <= 3; ++k) q.push_back(component("chem", chem.chem, k));
  q.push_back(scalar("h2frac", chem.h2frac));
  for (int k = 1; k <= 2; ++k) q.push_back(component("dh2dt", chem.dh2dt, k));
  q.push_back(scalar("abeq", abundances.abeq));
  q.push_back(scalar("abco", abundances.abco));
  q.push_back(scalar("abhpq", abundances.abhpq));
  q.push_back(scalar("abHIq", abundances.abHIq));
  q.push_back(scalar("h2ratio", abundances.h2ratio));
  q.push_back(scalar("uimpact", radtran3.uimpact));
  q.push_back(scalar("heatpl", vorlan.heatpl));
  q.push_back(scalar("potextra", ener3.potextra));
  return q;
}

// Ten particles in 64 slots, on one process and without sinks; a test that needs sinks sets up the
// lists itself.
struct MoveParticle : ::testing::Test {
  void SetUp() override {
    // The old storage goes before the capacity changes, and the new capacity is set before
    // anything is allocated with it.
    release_blocks();
    set_particle_capacity(64);
    allocate_blocks();
    mpiall.numproc = 1;
    mpiall.iproc = 0;
    part.npart = 10;
    ptmass.nptmass = 0;
    // Dump positions unrelated to the slots.
    for (int i = 1; i <= 10; ++i) {
      // iorder maps a slot to its dump position and isort is the inverse: slot 7 has position 4,
      // and isort(4) is 7.
      sort.iorder(i) = 11 - i;
      sort.isort(11 - i) = i;
      // Identifiers are indexed by dump position, not by slot, so slot 7 owns iunique(4) = 1004.
      unique.iunique(i) = 1000 + i;
    }
  }
};

TEST_F(MoveParticle, GasParticleTakesEveryQuantityAndItsIdentifier) {
  const std::vector<Quantity> q = carried();
  const int from = 7, to = 2;
  for (std::size_t k = 0; k < q.size(); ++k) {
    // Each entry gets its own value, so a copy from the wrong array or component shows up. The -1
    // in the target exposes a quantity that was not copied at all.
    q[k].set(from, 10.0 + static_cast<double>(k));
    q[k].set(to, -1.0);
  }
  phase.iphase(from) = 0;
  // Read before the move: 1004 lies at position 4 now and must end up at position 9, the position
  // of slot 2.
  const std::int64_t id = unique.iunique(sort.iorder(from));
  move_particle(from, to);
  for (std::size_t k = 0; k < q.size(); ++k) {
    EXPECT_EQ(q[k].get(to), 10.0 + static_cast<double>(k)) << q[k].name << " component " << k;
  }
  EXPECT_EQ(phase.iphase(to), 0);
  // The vacated slot is marked as removed, and its dump position is left with identifier 0.
  EXPECT_EQ(phase.iphase(from), -1);
  EXPECT_EQ(unique.iunique(sort.iorder(to)), id);
  EXPECT_EQ(unique.iunique(sort.iorder(from)), 0);
  EXPECT_EQ(sort.iorder(to), 9);  // iorder stays with the slot
  EXPECT_EQ(sort.iorder(from), 4);
  EXPECT_EQ(ptmass.listrealpm(to), 0);
}

TEST_F(MoveParticle, SinkListsFollowTheSink) {
  ptmass.nptmass = 2;
  // The two lists are inverses: listpm gives the slot of a sink number, listrealpm the sink number
  // of a slot. Moving sink 2 from slot 8 to 5 must change both and clear the old slot's entry.
  ptmass.listpm(1) = 3;
  ptmass.listpm(2) = 8;
  ptmass.listrealpm(3) = 1;
  ptmass.listrealpm(8) = 2;
  phase.iphase(3) = 0;
  phase.iphase(8) = 4;
  move_particle(8, 5);
  EXPECT_EQ(ptmass.listpm(2), 5);
  EXPECT_EQ(ptmass.listrealpm(5), 2);
  EXPECT_EQ(ptmass.listrealpm(8), 0);
  EXPECT_EQ(phase.iphase(5), 4);
  EXPECT_EQ(phase.iphase(8), -1);
  EXPECT_EQ(ptmass.listpm(1), 3);  // the other sink untouched
}

TEST_F(MoveParticle, SinkWithoutAValidNumberStopsTheRun) {
  const std::string dir = test::fresh_dir("move_bad_sink");
  // With two sinks the valid numbers are 1 and 2, so these are the nearest values outside on
  // either side.
  for (int ipt : {0, 3}) {
    // The statement runs in a child process, so its changes never reach the fixture. Standard
    // output goes to a file because the matcher sees only standard error. Exit code 3 means the
    // redirection failed, and 0 that move_particle returned; both fail the test.
    EXPECT_EXIT(
        {
          if (!std::freopen((dir + "/screen").c_str(), "w", stdout)) std::_Exit(3);
          ptmass.nptmass = 2;
          phase.iphase(4) = 1;
          ptmass.listrealpm(4) = static_cast<std::int16_t>(ipt);
          move_particle(4, 1);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(65), "");
    EXPECT_EQ(test::read_file(dir + "/screen"), " ERROR - ipt.LE.0 .OR. ipt.GT.nptmass\n");
  }
}

TEST(CarriedArrays, EachArrayOnceWithItsOwnExchangeTag) {
  for (const auto list : {particle_arrays(), sink_arrays()}) {
    // The sets start empty for each list, so uniqueness is checked within a list, not between the
    // two.
    std::set<std::string> names;
    std::set<int> tags;
    for (const CarriedArray& a : list) {
      EXPECT_TRUE(names.insert(a.name).second) << a.name;
      EXPECT_TRUE(tags.insert(a.tag).second) << a.name << " tag " << a.tag;
      EXPECT_GT(a.bytes, 0);
    }
  }
}

TEST_F(MoveParticle, PermutationReordersEverythingButTheIdentifiers) {
  const std::vector<Quantity> q = carried();
  const int n = 10;
  // With k below 100 the value names both slot and entry: slot 4 holds 400 to 481, slot 5 starts
  // at 500.
  for (int i = 1; i <= n; ++i)
    for (std::size_t k = 0; k < q.size(); ++k) q[k].set(i, 100.0 * i + static_cast<double>(k));
  for (int i = 1; i <= n; ++i) phase.iphase(i) = static_cast<std::int8_t>(i);
  // order[j - 1] is the old slot whose contents go to slot j: slot 1 receives what slot 4 held, so
  // its first entry becomes 400.
  const int order[n] = {4, 9, 1, 10, 2, 7, 3, 8, 5, 6};
  std::vector<double> scratch(n);
  permute_particles(order, n, scratch.data());
  for (int j = 1; j <= n; ++j) {
    for (std::size_t k = 0; k < q.size(); ++k)
      ASSERT_EQ(q[k].get(j), 100.0 * order[j - 1] + static_cast<double>(k)) << q[k].name;
    EXPECT_EQ(phase.iphase(j), order[j - 1]);
    // Unlike move_particle, the permutation leaves iunique as SetUp filled it.
    EXPECT_EQ(unique.iunique(j), 1000 + j);
  }
}

// An array that holds only zeros is not written by the permutation (its pages stay untouched, so
// a run that never uses it holds no memory for it): here it is made read-only, and a write would
// end the process. One nonzero value anywhere in an array makes it move.
TEST(CarriedArrays, PermutationLeavesArraysOfZerosUnwritten) {
  // A child process takes the write protection and any crash: a write to the protected dust array
  // kills it by a signal, which is not exit code 0. Code 3 means the protection could not be set,
  // 4 a wrong result. As the order is reversed, the 5.0 in slot 30000 must arrive in slot 1, and
  // the zero of slot 1 in slot 30000.
  EXPECT_EXIT(
      {
        release_blocks();
        set_particle_capacity(40000);
        allocate_blocks();
        const int n = 30000;
        std::vector<int> order(n);
        for (int j = 0; j < n; ++j) order[j] = n - j;  // reversed
        abundances.abco(n) = 5.0;                      // a lone value in the last slot
        const std::size_t bytes = raddust.dust.bytes();
        if (mprotect(raddust.dust.data(), bytes, PROT_READ) != 0) std::_Exit(3);
        std::vector<double> scratch(n);
        permute_particles(order.data(), n, scratch.data());
        std::_Exit(abundances.abco(1) == 5.0 && abundances.abco(n) == 0.0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nubis
