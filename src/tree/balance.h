// The load-balancing exchange after every full step.
//
// `balance` lets the domain decomposition move its boundaries and name each particle's owner,
// ships every particle that changed owner — with everything the run keeps about it, the arrays of
// common/particle_arrays.h — to its new process, moves the sinks whose particles moved with their
// sink records, and fills the holes the departed particles left with the arrivals. Past time zero
// it then restarts every particle's step at integer time 0, rebuilds the time-step bins, the
// ghosts and the tree for the new particle set.
//
// Messages: the counts are exchanged pairwise (tag 120); then in turn t = 0 .. numproc-1 only
// process t sends, one batch to each destination in increasing order, and each destination posts
// its receives in the same order. A batch is one message per carried array (indexed datatypes
// straight from the arrays), the sink count (tag 121), and when sinks travel one message per
// carried sink array and their positions in the batch (tag 141). Every received count is
// checked; a mismatch stops every process. A process may end up with no particles.
#pragma once

namespace nubis {

// Collective: every process calls it after every full step.
void balance();

}  // namespace nubis
