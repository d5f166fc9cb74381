// Column-density benchmark: the sightline columns of a sample (every tenth group) of a uniform
// cube and of a centrally condensed sphere, summed where the program sums them, at the end of each
// particle's gravity walk (group walks, opening tolerance 0.5), on one thread. The sample is walked with and
// without the column sum, interleaved, five times; printed are the medians of the processor time
// per particle of the walk alone and of the column sum (the difference), the column sum's time per
// listed contributor, and the mean numbers of listed particles and nodes.
//
// The sources the walks hand over are also kept and the column sum alone is run over them again
// ("replay"), five times, which times it without the noise of the walk around it; each particle's
// sum is timed the second time it runs, its sources in the caches as right after its walk. A checksum of
// every column the replay stores (all 96 of every walked particle, bit patterns) shows that a
// change to the column sum leaves the columns as they were.
//
//   column_bench [n ...]    particle counts (default 100000)
//
// The sightlines are read from "tables/healpixtbl_48" under $SPH_HOME (default: the current
// directory, so run it from the source tree).
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Processor time of this thread: the column sum runs on one thread, and on a shared machine its
// processor time is steadier than the wall clock.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}


// The sources of one walked particle as the walk handed them over, kept for the replay.
struct KeptSources {
  int m = 0;
  std::vector<int> lista, listn;
  std::vector<double> px, py, pz, pm, ph, nx, ny, nz, nm;
  std::vector<float> ph2, nsize, nh2;
  std::vector<std::uint8_t> pcounts;
  ColumnSources view() const {
    ColumnSources s;
    s.na = static_cast<int>(lista.size()), s.lista = lista.data();
    s.px = px.data(), s.py = py.data(), s.pz = pz.data(), s.pm = pm.data(), s.ph = ph.data();
    s.ph2 = ph2.data(), s.pcounts = pcounts.data();
    s.nn = static_cast<int>(listn.size()), s.listn = listn.data();
    s.nx = nx.data(), s.ny = ny.data(), s.nz = nz.data(), s.nm = nm.data();
    s.nsize = nsize.data(), s.nh2 = nh2.data();
    return s;
  }
};
std::vector<KeptSources> kept;

template <class T>
std::vector<T> copy_of(const T* p, int n) {
  return std::vector<T>(p, p + n);
}

void keep_lists(int m, int, int, const ColumnSources& s, PArrayN<double, 5>&) {
  lists.m.push_back(m);
  lists.na.push_back(s.na);
  lists.nn.push_back(s.nn);
  lists.start.push_back(static_cast<long>(lists.entries.size()));
  lists.entries.insert(lists.entries.end(), s.lista, s.lista + s.na);
  lists.entries.insert(lists.entries.end(), s.listn, s.listn + s.nn);
  KeptSources k;
  k.m = m;
  k.lista = copy_of(s.lista, s.na), k.listn = copy_of(s.listn, s.nn);
  k.px = copy_of(s.px, s.na), k.py = copy_of(s.py, s.na), k.pz = copy_of(s.pz, s.na);
  k.pm = copy_of(s.pm, s.na), k.ph = copy_of(s.ph, s.na), k.ph2 = copy_of(s.ph2, s.na);
  k.pcounts = copy_of(s.pcounts, s.na);
  k.nx = copy_of(s.nx, s.nn), k.ny = copy_of(s.ny, s.nn), k.nz = copy_of(s.nz, s.nn);
  k.nm = copy_of(s.nm, s.nn), k.nsize = copy_of(s.nsize, s.nn), k.nh2 = copy_of(s.nh2, s.nn);
  kept.push_back(std::move(k));
}

// The column sum alone over the kept sources of every walked particle; returns the processor
// time. With `warm` each particle's sum is run once untimed first, so that its sources are in
// the caches as they are right after its walk.
double replay(int n, bool warm) {
  double t = 0;
  for (const KeptSources& k : kept) {
    const ColumnSources s = k.view();
    if (warm) {
      extinc2.icolumnnext(k.m) = 0;
      column_density(k.m, 0, n, s, dum.dumxyzmh);
    }
    extinc2.icolumnnext(k.m) = 0;
    const double t0 = thread_seconds();
    column_density(k.m, 0, n, s, dum.dumxyzmh);
    t += thread_seconds() - t0;
  }
  return t;
}

// FNV-1a over the bit patterns of the 96 columns of every walked particle after one replay from
// cleared columns.
std::uint64_t replay_checksum(int n) {
  for (const KeptSources& k : kept) {
    std::fill(colstore.gas(k.m), colstore.gas(k.m) + nsightlinesmax, 0.0f);
    std::fill(colstore.h2(k.m), colstore.h2(k.m) + nsightlinesmax, 0.0f);
  }
  replay(n, false);
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](const float* v) {
    for (int c = 0; c < nsightlinesmax; ++c) {
      std::uint32_t b;
      std::memcpy(&b, v + c, sizeof b);
      for (int byte = 0; byte < 4; ++byte) h = (h ^ ((b >> (8 * byte)) & 0xff)) * 1099511628211ull;
    }
  };
  for (const KeptSources& k : kept) mix(colstore.gas(k.m)), mix(colstore.h2(k.m));
  return h;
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
  std::printf("%-10s %-10s %8s %10s %10s %10s %10s %10s %8s %8s  %s\n", "particles", "set",
              "walked", "walk us", "columns us", "ns/entry", "replay us", "ns/entry", "na", "nn",
              "checksum");
  for (int n : sizes) {
    for (bool condensed : {false, true}) {
      bench::place_particles(condensed, n, 7);
      typef.igrav = 1;
      mtree(n, n, dum.dumxyzmh);
      pack_tree_leaves(dum.dumxyzmh);
      const Sample sample = sample_groups(n);
      lists = Lists{};
      kept.clear();
      walk_sample(n, sample, keep_lists);
      // Walks with and without the columns, interleaved; the medians of both.
      std::vector<double> with, without;
      for (int r = 0; r < 5; ++r) {
        without.push_back(walk_sample(n, sample, nullptr));
        with.push_back(walk_sample(n, sample, column_density));
      }
      std::vector<double> alone;
      for (int r = 0; r < 5; ++r) alone.push_back(replay(n, true));
      const double count = static_cast<double>(lists.m.size());
      const double t = with[2] - without[2];
      double na = 0, nn = 0;
      for (std::size_t k = 0; k < lists.m.size(); ++k) na += lists.na[k], nn += lists.nn[k];
      // The checksum with molecular fractions that differ from particle to particle (and so
      // from node to node), so that the H2 columns are summed too.
      for (int k = 1; k <= n; ++k) chem.h2frac(k) = static_cast<float>((k * 7919 % 1000) * 5e-4);
      mtree(n, n, dum.dumxyzmh);
      pack_tree_leaves(dum.dumxyzmh);
      kept.clear();
      walk_sample(n, sample, keep_lists);
      const std::uint64_t checksum = replay_checksum(n);
      for (int k = 1; k <= n; ++k) chem.h2frac(k) = 0.0f;
      std::sort(with.begin(), with.end());
      std::sort(without.begin(), without.end());
      std::sort(alone.begin(), alone.end());
      std::printf("%-10d %-10s %8.0f %10.2f %10.2f %10.1f %10.2f %10.1f %8.0f %8.0f  %016llx\n", n,
                  condensed ? "condensed" : "uniform", count, 1e6 * without[2] / count,
                  1e6 * t / count, 1e9 * t / (na + nn), 1e6 * alone[2] / count,
                  1e9 * alone[2] / (na + nn), na / count, nn / count,
                  static_cast<unsigned long long>(checksum));
    }
  }
  return 0;
}
