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
//
// A loop whose entries read what their neighbours in the list read (the pair-force loop, over
// records in tree order) shares its runs out in stretches instead (`RunStretches`): each thread
// takes the runs of a stretch of its own, consecutive, so that what one entry brings into the
// core's caches serves the next entries of that thread, and only a thread that has finished its
// stretch takes runs from the far ends of the others'.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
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

// The runs of first .. last shared out in stretches among the threads of a parallel region: thread
// t of n starts with runs floor(t R / n) .. floor((t + 1) R / n) - 1 of the R runs, in order; a
// thread done with its own takes the remaining runs of the others one at a time from the far end
// of their stretches. On one thread the runs go in order, as in `each_in_runs`. Storage for the
// stretches of `threads` threads is taken once.
class RunStretches {
 public:
  // Makes room for regions of up to `threads` threads (outside parallel regions).
  void reserve(int threads) {
    if (threads <= capacity_) return;
    cursors_ = std::make_unique<Cursor[]>(static_cast<std::size_t>(threads));
    capacity_ = threads;
  }

  // body(k) for k = first .. last; every thread of the enclosing region calls it (it ends, like a
  // worksharing loop, with a barrier). A region of more threads than reserved shares the runs as
  // `each_in_runs` does.
  template <class Body>
  void each(int first, int last, Body&& body) {
    const long runs = run_count(first, last);
    const int n = omp_get_num_threads(), me = omp_get_thread_num();
    if (n > capacity_) {
      each_in_runs(first, last, body);
      return;
    }
    cursors_[me].span.store(span(runs * me / n, runs * (me + 1) / n), std::memory_order_relaxed);
#pragma omp barrier
    auto run = [&](long u) {
      for (const int k : run_positions(u, first, last)) body(k);
    };
    for (long u; (u = take(me, true)) >= 0;) run(u);
    for (int v = 1; v < n; ++v)
      for (long u; (u = take((me + v) % n, false)) >= 0;) run(u);
#pragma omp barrier
  }

  // body(k) for k in the calling thread's own stretch of first .. last, the runs `each` starts it
  // with, taking none of the others'; every thread of the region calls it, and it ends with a
  // barrier. What a thread writes here is then in the caches of the thread that `each` gives those
  // positions to first, and what it reads there was mostly written by that thread.
  template <class Body>
  static void each_own(int first, int last, Body&& body) {
    const long runs = run_count(first, last);
    const int n = omp_get_num_threads(), me = omp_get_thread_num();
    for (long u = runs * me / n; u < runs * (me + 1) / n; ++u)
      for (const int k : run_positions(u, first, last)) body(k);
#pragma omp barrier
  }

 private:
  // Runs lo .. hi - 1 of a stretch still to take, as lo << 32 | hi.
  struct alignas(64) Cursor {
    std::atomic<std::uint64_t> span{0};
  };
  static std::uint64_t span(long lo, long hi) {
    return static_cast<std::uint64_t>(lo) << 32 | static_cast<std::uint32_t>(hi);
  }
  // Takes the first (front) or last run of stretch t; -1 when none is left.
  long take(int t, bool front) {
    std::atomic<std::uint64_t>& c = cursors_[t].span;
    std::uint64_t s = c.load(std::memory_order_relaxed);
    for (;;) {
      const long lo = static_cast<long>(s >> 32), hi = static_cast<long>(s & 0xffffffffu);
      if (lo >= hi) return -1;
      const std::uint64_t next = front ? span(lo + 1, hi) : span(lo, hi - 1);
      if (c.compare_exchange_weak(s, next, std::memory_order_relaxed)) return front ? lo : hi - 1;
    }
  }

  std::unique_ptr<Cursor[]> cursors_;
  int capacity_ = 0;
};

// body(k) for k = first .. last in a parallel loop of its own, in runs.
template <class Body>
void parallel_runs(int first, int last, Body&& body) {
#pragma omp parallel
  each_in_runs(first, last, body);
}

}  // namespace nubis
