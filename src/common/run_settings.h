// Run state that the run preparation sets at every start and that no dump carries: the opening
// tolerance of the gravity tree walk, the softening of point-mass gravity and the merger radius of
// sinks.
#pragma once

namespace nubis {

// Opening tolerance of the gravity walk: a node is opened when size^2 > tolbtree^2 * d^2.
struct Btree {
  double tolbtree = 0.5;
  int nsavecall = 0;  // calls of the stop test since the run started (cleared at start-up)
};

// Softening of point-mass gravity.
struct Ptsoft {
  double hsoftpt = 0;    // softening length epsilon (code units)
  double rmergept2 = 0;  // square of the distance below which two sinks merge (code units)
  // Softening option: 0 none, 1 cubic spline with h = hsoftpt/2, 2 Plummer, 3 (r^4 + eps^4)^(1/4).
  int iptsoft = 0;
};

// The blocks' instances.
inline namespace blocks {
extern Btree btree;
extern Ptsoft ptsoft;
}  // namespace blocks

}  // namespace nubis
