#include "common/particles.h"

#include <gtest/gtest.h>

namespace nubis {
namespace {

// One row per type code: what every predicate says of it.
TEST(ParticleTypes, OneRuleForEveryCode) {
  struct Row {
    int code;
    bool removed, gas, sink, solid;
  };
  const Row rows[] = {
      {-1, true, false, false, false},  // accreted or killed
      {0, false, true, false, false},   // gas
      {1, false, false, true, false},   // sink
      {5, false, false, true, false},   // planet with a surface
      {9, false, false, true, false},   // last sink type
      {10, false, false, false, false},  // no particle has this type
      {11, false, false, false, true},  // planetesimals
      {12, false, false, false, true},  // first dust population
      {20, false, false, false, true},
      {127, false, false, false, true},
      {-2, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(is_removed(r.code), r.removed);
    EXPECT_EQ(is_gas(r.code), r.gas);
    EXPECT_EQ(is_sink(r.code), r.sink);
    EXPECT_EQ(is_point_mass(r.code), r.sink);
    EXPECT_EQ(is_solid(r.code), r.solid);
    EXPECT_EQ(is_gas_or_solid(r.code), r.gas || r.solid);
    EXPECT_EQ(is_live(r.code), !r.removed);
  }
}

}  // namespace
}  // namespace nubis
