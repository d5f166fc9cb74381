// Counters of the implicit radiative-transfer solver since the last result report, which prints
// and clears them.
#pragma once

namespace nubis {

struct Rtstat {
  int nrtfail = 0;     // failed solves
  int nrtsucc = 0;     // successful solves
  int nrtnc1 = 0;      // failures of the first kind
  int nrtnc12 = 0;     // failures of the second kind
  int nrtalmost = 0;   // solves that almost failed
  int nrtmaxiter = 0;  // largest iteration count
  int nrtiter = 0;     // total iterations
};
inline namespace blocks {
extern Rtstat rtstat;
}  // namespace blocks

}  // namespace nubis
