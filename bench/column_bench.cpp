// Column-density benchmark: the sightline columns of a sample of the particles of a uniform cube
// and of a centrally condensed sphere, from the lists of their gravity walks (opening tolerance
// 0.5), on one thread. The lists are gathered first; then the column sum over the sample is
// repeated and the median printed: microseconds per particle, nanoseconds per listed contributor,
// and the mean numbers of listed particles and nodes.
//
//   column_bench [n ...]    particle counts (default 100000); every tenth particle is summed
//
// The sightlines are read from "tables/healpixtbl_48" under $SPH_HOME (default: the current
// directory, so run it from the source tree).
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

void keep_lists(int m, int, int, int na, const int* lista, int nn, const int* listn,
                PArrayN<double, 5>&) {
  lists.m.push_back(m);
  lists.na.push_back(na);
  lists.nn.push_back(nn);
  lists.start.push_back(static_cast<long>(lists.entries.size()));
  lists.entries.insert(lists.entries.end(), lista, lista + na);
  lists.entries.insert(lists.entries.end(), listn, listn + nn);
}

double sum_columns(int n) {
  const double t0 = bench::now();
  for (std::size_t k = 0; k < lists.m.size(); ++k) {
    const int m = lists.m[k];
    const int* e = lists.entries.data() + lists.start[k];
    extinc2.icolumnnext(m) = 0;
    column_density(m, 0, n, lists.na[k], e, lists.nn[k], e + lists.na[k], dum.dumxyzmh);
  }
  return bench::now() - t0;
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
  std::printf("column sum, %d sightlines, 1 thread, median of 5\n", sightlines.nsightlines);
  std::printf("%-10s %-10s %8s %12s %12s %8s %8s\n", "particles", "set", "summed", "us/particle",
              "ns/entry", "na", "nn");
  for (int n : sizes) {
    for (bool condensed : {false, true}) {
      bench::place_particles(condensed, n, 7);
      typef.igrav = 1;
      mtree(n, n, dum.dumxyzmh);
      lists = Lists{};
      set_column_density(keep_lists);
      for (int m = 1; m <= n; m += 10) {
        double fx, fy, fz, epot;
        treef(m, 0, n, n, dum.dumxyzmh, btree.tolbtree, 1, fx, fy, fz, epot);
      }
      set_column_density(nullptr);
      std::vector<double> times;
      for (int r = 0; r < 5; ++r) times.push_back(sum_columns(n));
      std::sort(times.begin(), times.end());
      const double t = times[2];
      const double count = static_cast<double>(lists.m.size());
      double na = 0, nn = 0;
      for (std::size_t k = 0; k < lists.m.size(); ++k) na += lists.na[k], nn += lists.nn[k];
      std::printf("%-10d %-10s %8.0f %12.2f %12.1f %8.0f %8.0f\n", n,
                  condensed ? "condensed" : "uniform", count, 1e6 * t / count,
                  1e9 * t / (na + nn), na / count, nn / count);
    }
  }
  return 0;
}
