// Uniform random numbers: the minimal-standard multiplicative congruential generator (multiplier
// 16807, modulus 2^31 - 1, Schrage's factorisation) followed by a 32-entry shuffle table.
//
// The whole state lives in `savernd`, which every dump header carries (rank 0's copy), so a run
// restarted from a dump continues its sequence. Each process holds its own copy; processes seeded
// alike draw identical sequences. `ran1` is called from serial code only.
#pragma once

#include <cstdint>

#include "common/storage.h"

namespace nubis {

struct Savernd {
  std::int32_t idum = 0;           // current value of the congruential sequence; 0 before the first draw
  std::int32_t iyr = 0;            // last value returned, in integer form; 0: no table built yet
  FArray<std::int32_t, 32> iv{};   // the shuffle table
};

// One uniform deviate in (0, 1): at least 1/2147483647, at most 0.99999988.
// iseed <= 0 restarts the sequence from max(-iseed, 1); iseed > 0 continues the stored sequence
// (callers pass 1). The argument is only read.
double ran1(int iseed);

// One step of the congruential sequence: 16807*x mod (2^31 - 1), without overflow.
std::int32_t ran1_step(std::int32_t x);

// The blocks' instances.
inline namespace blocks {
extern Savernd savernd;
}  // namespace blocks

}  // namespace nubis
