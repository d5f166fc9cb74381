#include "sph/parallel_runs.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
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

}  // namespace
}  // namespace nubis
