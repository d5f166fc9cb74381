// Tree benchmark: builds, revises and walks (neighbours only, then neighbours and gravity) a
// uniform and a centrally condensed set of particles, on 1 and on 8 threads, and prints each
// phase's wall time and its rate in particles per second per thread.
//
//   tree_bench [n ...]      particle counts (default 100000 1000000)
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "sph/kernel.h"
#include "tree/tree.h"

using namespace nubis;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Uniform cube or Plummer sphere of n equal-mass gas particles with h for about 57 neighbours.
void place(bool condensed, int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  for (int k = 1; k <= n; ++k) {
    double* r = dum.dumxyzmh.at(k);
    if (!condensed) {
      r[0] = u01(rng);
      r[1] = u01(rng);
      r[2] = u01(rng);
      r[4] = 1.2 * std::cbrt(1.0 / n);
    } else {
      const double m = 0.95 * u01(rng) + 1e-6;
      const double rad = 1.0 / std::sqrt(std::pow(m, -2.0 / 3.0) - 1.0);
      const double cost = 2 * u01(rng) - 1, sint = std::sqrt(1 - cost * cost);
      const double ph = 2 * 3.141592653589793 * u01(rng);
      r[0] = rad * sint * std::cos(ph);
      r[1] = rad * sint * std::sin(ph);
      r[2] = rad * cost;
      r[4] = 1.2 * std::cbrt(4.18879 / n) * std::pow(1 + rad * rad, 5.0 / 6.0);
    }
    r[3] = 1.0 / n;
    phase.iphase(k) = 0;
  }
  part.npart = n;
  for (int k = 1; k <= n; ++k) curlist.listcurrent(k) = k;
  curlist.ncurrent = n;
  active.nactive = n;
}

// Small random displacements, as between two substeps.
void drift(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> kick(0.0, 1e-3);
  for (int k = 1; k <= n; ++k)
    for (int c = 0; c < 3; ++c) dum.dumxyzmh(c + 1, k) += kick(rng) * dum.dumxyzmh(5, k);
}

void report(const char* set, int n, int threads, const char* phase_name, double t) {
  std::printf("%-10s %8d %3d  %-18s %9.4f s  %12.0f particles/s/thread\n", set, n, threads,
              phase_name, t, n / (t * threads));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  if (sizes.empty()) sizes = {100000, 1000000};
  int nmax = 0;
  for (int n : sizes) nmax = n > nmax ? n : nmax;
  set_particle_capacity(nmax);
  allocate_blocks();
  ktable();
  btree.tolbtree = 0.5;

  std::printf("%-10s %8s %3s  %-18s %11s  %s\n", "set", "n", "thr", "phase", "time", "rate");
  for (int n : sizes) {
    for (bool condensed : {false, true}) {
      const char* set = condensed ? "condensed" : "uniform";
      for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        place(condensed, n, 42);
        allocate_tree_workspace();
        // One untimed build so that every page of the tree's storage has been touched.
        insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);

        double t = now();
        insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
        report(set, n, threads, "build", now() - t);

        drift(n, 7);
        t = now();
        insulate(2, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
        report(set, n, threads, "revise", now() - t);

        typef.igrav = 0;
        t = now();
        insulate(5, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
        const double tn = now() - t;
        long nsum = 0;
        for (int k = 1; k <= n; ++k) nsum += nlim.nneigh(k);
        report(set, n, threads, "walk neighbours", tn);

        typef.igrav = 1;
        t = now();
        insulate(3, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
        report(set, n, threads, "walk + gravity", now() - t);
        std::printf("%-10s %8d %3d  mean neighbours %.1f, levels %d\n", set, n, threads,
                    static_cast<double>(nsum) / n, parms.nlevel);
      }
    }
  }
  return 0;
}
