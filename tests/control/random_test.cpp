#include "control/random.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace nubis {

using namespace blocks;
namespace {

void fresh_generator() { savernd = Savernd{}; }

// The minimal-standard check: 10,000 steps from 1 reach 1043618065.
TEST(Ran1, MinimalStandardCheckValue) {
  std::int32_t x = 1;
  for (int k = 0; k < 10000; ++k) x = ran1_step(x);
  EXPECT_EQ(x, 1043618065);
  // The same through the generator: seeding takes 40 steps, every draw one more.
  fresh_generator();
  ran1(0);
  for (int k = 1; k < 10000 - 40; ++k) ran1(1);
  EXPECT_EQ(savernd.idum, 1043618065);
}

TEST(Ran1, SequencesOfTheSeedsInUse) {
  const std::vector<std::pair<int, std::vector<double>>> cases = {
      {-4357, {0.9037423613032989, 0.09713310007803752, 0.4062402860290559, 0.12491873610993788,
               0.6313661791530281}},
      {-6485, {0.007663912143401761, 0.22127965568624422, 0.047173118706407544}}};
  for (const auto& [seed, want] : cases) {
    fresh_generator();
    const int arg = seed;
    EXPECT_EQ(ran1(arg), want[0]) << seed;
    for (std::size_t k = 1; k < want.size(); ++k) EXPECT_EQ(ran1(1), want[k]) << seed << " draw " << k;
  }
}

TEST(Ran1, FreshProcessBuildsItsTableFromSeedOne) {
  // The most negative seed, whose negation does not fit 32 bits, is 2^31, which is 1 modulo the
  // generator's modulus.
  for (int arg : {1, 0, -1, INT32_MIN}) {
    fresh_generator();
    EXPECT_EQ(ran1(arg), 0.41599935685098144) << arg;
  }
  // A non-positive argument restarts the sequence every time.
  fresh_generator();
  ran1(1);
  ran1(1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ran1(-4357), 0.9037423613032989);
}

// The state is the whole of savernd: a copy restored (as a dump does) continues the sequence.
TEST(Ran1, StateCarriesTheSequence) {
  fresh_generator();
  ran1(-6485);
  for (int k = 0; k < 5; ++k) ran1(1);
  const Savernd saved = savernd;
  std::vector<double> run;
  for (int k = 0; k < 5; ++k) run.push_back(ran1(1));
  fresh_generator();
  ran1(-4357);
  savernd = saved;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(ran1(1), run[k]);
}

// A header holding a last value outside 1 .. 2^31-2 (a damaged dump) rebuilds the table as a
// never-drawn generator does, instead of picking an entry outside it.
TEST(Ran1, DamagedLastValueRebuildsTheTable) {
  for (std::int32_t bad : {-7, INT32_MIN, 2147483647}) {
    fresh_generator();
    ran1(-4357);
    ran1(1);
    Savernd want_state = savernd;
    want_state.iyr = 0;  // no table: rebuilt from max(-idum, 1) = 1
    savernd = want_state;
    const double want = ran1(1);
    savernd = want_state;
    savernd.iyr = bad;
    savernd.iv(1) = -99;  // a table entry that the rebuild must overwrite
    EXPECT_EQ(ran1(1), want) << bad;
  }
}

// Results stay inside (0, 1): the smallest is 1/(2^31 - 1), the largest exactly 0.99999988.
TEST(Ran1, ResultsInsideTheOpenInterval) {
  for (const auto& [entry, want] : std::vector<std::pair<std::int32_t, double>>{
           {1, 4.656612875245797e-10}, {2147483646, 0.99999988}}) {
    fresh_generator();
    ran1(1);  // a built table
    savernd.iyr = 1;  // chooses table entry 1
    savernd.iv(1) = entry;
    EXPECT_EQ(ran1(1), want);
  }
  fresh_generator();
  ran1(-1);
  double lo = 1, hi = 0;
  for (int k = 0; k < 100000; ++k) {
    const double r = ran1(1);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_GT(lo, 0.0);
  EXPECT_LT(hi, 1.0);
}

}  // namespace
}  // namespace nubis
