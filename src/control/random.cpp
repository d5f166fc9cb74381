#include "control/random.h"

#include "common/storage.h"
#include <algorithm>
#include <cstdint>

namespace nubis {

using namespace blocks;

inline namespace blocks {
Savernd savernd;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::savernd);
}  // namespace

namespace {

constexpr std::int32_t IA = 16807;
constexpr std::int32_t IM = 2147483647;  // 2^31 - 1
constexpr std::int32_t IQ = 127773;      // IM div IA
constexpr std::int32_t IR = 2836;        // IM mod IA
constexpr int NTAB = 32;
constexpr std::int32_t NDIV = 1 + (IM - 1) / NTAB;
constexpr double AM = 1.0 / IM;
constexpr double RNMX = 0.99999988;

}  // namespace

std::int32_t ran1_step(std::int32_t x) {
  // Schrage: IA*x mod IM = IA*(x mod IQ) - IR*(x div IQ), plus IM when negative.
  const std::int32_t k = x / IQ;
  x = IA * (x - k * IQ) - IR * k;
  if (x < 0) x += IM;
  return x;
}

double ran1(int iseed) {
  Savernd& s = savernd;
  const std::int32_t seed = iseed <= 0 ? iseed : s.idum;
  std::int32_t x;
  // A last value outside 1 .. IM-1 (only a damaged dump header can hold one) would choose an
  // entry outside the shuffle table: build the table afresh, as for a generator never drawn from.
  if (seed <= 0 || s.iyr <= 0 || s.iyr >= IM) {
    // Restart: eight warm-up steps are discarded, then the table is filled from entry 32 down.
    // max(-seed, 1); the most negative seed, whose negation does not fit, wraps round to 1
    // (2^31 is 1 modulo IM).
    x = seed <= 0 ? (seed == INT32_MIN ? 1 : std::max<std::int32_t>(-seed, 1)) : 1;
    for (int j = NTAB + 8; j >= 1; --j) {
      x = ran1_step(x);
      if (j <= NTAB) s.iv(j) = x;
    }
    s.iyr = s.iv(1);
  } else {
    x = seed;
  }
  s.idum = ran1_step(x);
  const int j = 1 + s.iyr / NDIV;
  s.iyr = s.iv(j);
  s.iv(j) = s.idum;
  return std::min(AM * s.iyr, RNMX);
}

}  // namespace nubis
