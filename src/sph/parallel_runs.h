// Runs of consecutive list positions for the parallel loops over particles.
//
// A loop whose body is cheap (a few updates of one particle) hands out runs of kRunLength
// consecutive positions, one run per claim under the runtime schedule, so that OMP_SCHEDULE still
// governs it but a schedule such as dynamic,1 (libgomp's default for schedule(runtime)) does not
// make every thread claim each entry alone on one shared counter, nor put neighbouring entries,
// which write to neighbouring slots, on different threads.
//
//   #pragma omp parallel for schedule(runtime) reduction(+ : n)
//   for (long u = 0; u < run_count(1, nlst); ++u)
//     for (const int k : run_positions(u, 1, nlst)) ...
#pragma once

#include <algorithm>
#include <ranges>

namespace nubis {

inline constexpr int kRunLength = 64;

// The number of runs covering positions first .. last (none when last < first).
inline long run_count(int first, int last) {
  return last < first ? 0 : (static_cast<long>(last) - first + kRunLength) / kRunLength;
}

// The positions of run u of first .. last.
inline auto run_positions(long u, int first, int last) {
  const int k0 = static_cast<int>(first + u * kRunLength);
  const int k1 = static_cast<int>(std::min<long>(last, static_cast<long>(k0) + kRunLength - 1));
  return std::views::iota(k0, k1 + 1);
}

// body(k) for k = first .. last, shared among the threads of the enclosing parallel region in
// runs (a worksharing loop: every thread of the region must call it).
template <class Body>
void each_in_runs(int first, int last, Body&& body) {
  const long runs = run_count(first, last);
#pragma omp for schedule(runtime)
  for (long u = 0; u < runs; ++u)
    for (const int k : run_positions(u, first, last)) body(k);
}

// body(k) for k = first .. last in a parallel loop of its own, in runs.
template <class Body>
void parallel_runs(int first, int last, Body&& body) {
#pragma omp parallel
  each_in_runs(first, last, body);
}

}  // namespace nubis
