// Column-density benchmark: the sightline columns of a sample (every tenth group) of a uniform
// cube and of a centrally condensed sphere, summed where the program sums them, at the end of each
// particle's gravity walk (group walks, opening tolerance 0.5), on one thread. The sample is walked with and
// without the column sum, interleaved, five times; printed are the medians of the processor time
// per particle of the walk alone and of the column sum (the difference), the column sum's time per
// listed contributor, and the mean numbers of listed particles and nodes.
//
//   column_bench [n ...]    particle counts (default 100000)
//
// The sightlines are read from "tables/healpixtbl_48" under $SPH_HOME (default: the current
// directory, so run it from the source tree).
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "particle_sets.h"
#include "radiation/sightlines.h"
#include "sph/kernel.h"
#include "tree/tree.h"

using namespace nubis;
using namespace nubis::blocks;

namespace {

// The lists of the walked particles, one after another.
struct Lists {
  std::vector<int> m, na, nn;
  std::vector<long> start;
  std::vector<int> entries;
};
Lists lists;

void keep_lists(int m, int, int, const ColumnSources& s, PArrayN<double, 5>&) {
  lists.m.push_back(m);
  lists.na.push_back(s.na);
  lists.nn.push_back(s.nn);
  lists.start.push_back(static_cast<long>(lists.entries.size()));
  lists.entries.insert(lists.entries.end(), s.lista, s.lista + s.na);
  lists.entries.insert(lists.entries.end(), s.listn, s.listn + s.nn);
}

// Processor time of this thread: the column sum runs on one thread, and on a shared machine its
// processor time is steadier than the wall clock.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The sample: every tenth of the groups of nearby particles in which a pass walks them all.
struct Sample {
  std::vector<int> members, first;
  int ngroups = 0;
};

Sample sample_groups(int n) {
  std::vector<int> list(n), members(n), first(n + 1);
  for (int m = 1; m <= n; ++m) list[m - 1] = m;
  const int ngroups = group_walk_list(n, list.data(), members.data(), first.data());
  Sample s;
  s.first.push_back(0);
  for (int g = 0; g < ngroups; g += 10) {
    s.members.insert(s.members.end(), members.begin() + first[g], members.begin() + first[g + 1]);
    s.first.push_back(static_cast<int>(s.members.size()));
    ++s.ngroups;
  }
  return s;
}

// Walks the sample with gravity in its groups, as a pass does, with the column sum `fn`
// installed (none: null); returns the processor time.
double walk_sample(int n, const Sample& s, ColumnDensityFn fn) {
  for (int m : s.members) extinc2.icolumnnext(m) = 0;
  set_column_density(fn);
  auto ignore = [](const TreeWalkResult&) {};
  const double t0 = thread_seconds();
  for (int g = 0; g < s.ngroups; ++g)
    treef_group(s.members.data() + s.first[g], s.first[g + 1] - s.first[g], 0, n, n,
                dum.dumxyzmh, btree.tolbtree, 1, ignore);
  const double t = thread_seconds() - t0;
  set_column_density(nullptr);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  if (sizes.empty()) sizes.push_back(100000);
  setenv("SPH_HOME", "./", 0);
  omp_set_num_threads(1);
  const int nmax = *std::max_element(sizes.begin(), sizes.end());
  set_particle_capacity(nmax);
  allocate_blocks();
  ktable();
  unit();
  btree.tolbtree = 0.5;
  buildsightlines();
  std::printf("column sum, %d sightlines, 1 thread, processor time, median of 5\n", sightlines.nsightlines);
  std::printf("%-10s %-10s %8s %10s %10s %10s %8s %8s\n", "particles", "set", "walked", "walk us",
              "columns us", "ns/entry", "na", "nn");
  for (int n : sizes) {
    for (bool condensed : {false, true}) {
      bench::place_particles(condensed, n, 7);
      typef.igrav = 1;
      mtree(n, n, dum.dumxyzmh);
      pack_tree_leaves(dum.dumxyzmh);
      const Sample sample = sample_groups(n);
      lists = Lists{};
      walk_sample(n, sample, keep_lists);
      // Walks with and without the columns, interleaved; the medians of both.
      std::vector<double> with, without;
      for (int r = 0; r < 5; ++r) {
        without.push_back(walk_sample(n, sample, nullptr));
        with.push_back(walk_sample(n, sample, column_density));
      }
      std::sort(with.begin(), with.end());
      std::sort(without.begin(), without.end());
      const double count = static_cast<double>(lists.m.size());
      const double t = with[2] - without[2];
      double na = 0, nn = 0;
      for (std::size_t k = 0; k < lists.m.size(); ++k) na += lists.na[k], nn += lists.nn[k];
      std::printf("%-10d %-10s %8.0f %10.2f %10.2f %10.1f %8.0f %8.0f\n", n,
                  condensed ? "condensed" : "uniform", count, 1e6 * without[2] / count,
                  1e6 * t / count, 1e9 * t / (na + nn), na / count, nn / count);
    }
  }
  return 0;
}
