#include "sph/parallel_runs.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace nubis {
namespace {

// Every position of first .. last is visited exactly once on eight threads, and nothing outside
// it: empty ranges, a single position, exact multiples of the run length and a short last run.
TEST(ParallelRuns, VisitEveryPositionOnceOnEightThreads) {
  struct Range {
    int first, last;
  };
  const Range cases[] = {{1, 0}, {3, 1}, {1, 1}, {1, kRunLength}, {1, kRunLength + 1},
                         {0, 2 * kRunLength - 1}, {5, 1000}};
  const int threads0 = omp_get_max_threads();
  omp_set_num_threads(8);
  for (const Range& r : cases) {
    SCOPED_TRACE(testing::Message() << r.first << " .. " << r.last);
    const int span = 1100;
    std::vector<std::atomic<int>> seen(span);
    auto visit = [&](int k) {
      if (k >= 0 && k < span) seen[k].fetch_add(1);
    };
    parallel_runs(r.first, r.last, visit);
#pragma omp parallel
    each_in_runs(r.first, r.last, visit);
    long runs = 0;
    for (long u = 0; u < run_count(r.first, r.last); ++u) {
      ++runs;
      for (const int k : run_positions(u, r.first, r.last)) visit(k);
    }
    for (int k = 0; k < span; ++k)
      EXPECT_EQ(seen[k].load(), k >= r.first && k <= r.last ? 3 : 0) << "position " << k;
    EXPECT_EQ(runs, r.last < r.first ? 0 : (r.last - r.first) / kRunLength + 1);
  }
  omp_set_num_threads(threads0);
}

// Stretches: every position once on any number of threads (more threads than runs, and more than
// were reserved, included), in order on one thread; a thread held up in its first run has the rest of its stretch taken from
// the far end by the others.
TEST(RunStretches, VisitEveryPositionOnceAndShareTheStretchOfASlowThread) {
  const int threads0 = omp_get_max_threads();
  RunStretches stretches;
  stretches.reserve(8);
  const int last = 20 * kRunLength + 7;
  for (const int threads : {1, 3, 8, 11}) {  // 11: more than reserved
    for (const int n : {0, 1, kRunLength, last}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << n << " positions");
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(last + 2));
      std::vector<int> order;
      omp_set_num_threads(threads);
#pragma omp parallel
      stretches.each(1, n, [&](int k) {
        seen[static_cast<std::size_t>(k)].fetch_add(1);
        if (omp_get_num_threads() == 1) order.push_back(k);
      });
      for (int k = 0; k <= last + 1; ++k)
        EXPECT_EQ(seen[static_cast<std::size_t>(k)].load(), k >= 1 && k <= n ? 1 : 0) << "position " << k;
      if (threads == 1)
        for (std::size_t q = 0; q < order.size(); ++q) EXPECT_EQ(order[q], static_cast<int>(q) + 1);
    }
  }

  // Thread 0's stretch is runs 0 .. 4 of 20 on four threads. Thread 0 is held in its first run
  // until each of the others has taken one of its runs, and they are held in those until thread 0
  // has taken its next run: taken from the far end, the others' are runs 4, 3 and 2, and thread 0
  // goes on with run 1. (A thread 0 so late that the others take its first run too waits for none.)
  omp_set_num_threads(4);
  std::vector<int> by(static_cast<std::size_t>(last + 1), -1);
  std::atomic<int> taken{0};
  std::atomic<bool> resumed{false};
  auto wait_for = [](auto&& done) {
    for (int ms = 0; !done() && ms < 2000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
#pragma omp parallel num_threads(4)
  {
    if (omp_get_num_threads() == 4) {
      stretches.each(1, last, [&](int k) {
        const int me = omp_get_thread_num();
        by[static_cast<std::size_t>(k)] = me;
        if (k > 5 * kRunLength || k % kRunLength != 1) return;  // not the start of a run of 0's
        if (me != 0) {
          taken.fetch_add(1);
          wait_for([&] { return resumed.load(); });
        } else if (k == 1) {
          wait_for([&] { return taken.load() >= 3; });
        } else {
          resumed.store(true);
        }
      });
    }
  }
  for (int k = 1; k <= last; ++k) ASSERT_GE(by[static_cast<std::size_t>(k)], 0) << "position " << k;
  auto run_by = [&](int u) { return by[static_cast<std::size_t>(u * kRunLength + 1)]; };
  for (int k = 1; k <= 5 * kRunLength; ++k) EXPECT_EQ(by[static_cast<std::size_t>(k)], run_by((k - 1) / kRunLength));
  if (run_by(0) == 0) {
    EXPECT_EQ(run_by(1), 0);
    for (int u = 2; u < 5; ++u) EXPECT_NE(run_by(u), 0) << "run " << u;
  } else {
    for (int u = 0; u < 5; ++u) EXPECT_NE(run_by(u), 0) << "run " << u;
  }
  omp_set_num_threads(threads0);
}

}  // namespace
}  // namespace nubis
