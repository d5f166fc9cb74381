// Gaussian random deviates from the uniform deviates of `ran1`.
#pragma once

namespace nubis {

// One deviate of zero mean and unit variance (polar Box-Muller on pairs of ran1(iseed) deviates
// mapped to [-1, 1), pairs outside the unit circle or at its centre drawn again). Each pair gives
// two deviates: the second is kept for the next call, whoever makes it.
double gasdev(int iseed);

}  // namespace nubis
