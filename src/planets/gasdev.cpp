/*
 * Draws Gaussian deviates in pairs, returning one and holding the other for the next call, which
 * then ignores `iseed`.
 */
#include "planets/gasdev.h"

#include <cmath>

#include "control/random.h"

namespace nubis {

namespace {
bool saved = false;
double saved_deviate = 0;
}  // namespace

double gasdev(int iseed) {
  if (saved) {
    saved = false;
    return saved_deviate;
  }
  double a1 = 0, a2 = 0, q = 0;
  do {
    a1 = 2 * ran1(iseed) - 1;
    a2 = 2 * ran1(iseed) - 1;
    q = a1 * a1 + a2 * a2;
  } while (q >= 1 || q == 0);
  // Here q lies strictly between 0 and 1, so the radicand is positive.
  const double fac = std::sqrt(-2 * std::log(q) / q);
  saved_deviate = a1 * fac;
  saved = true;
  return a2 * fac;
}

}  // namespace nubis
