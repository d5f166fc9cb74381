// Tree benchmark: builds, revises and walks (neighbours only, then neighbours and gravity) a
// uniform and a centrally condensed set of particles, for each particle count and thread count,
// and prints each phase's median wall time over the repeats, its rate in particles per second per
// thread, the speed-up over one thread, and the resident memory of the tree and particle blocks
// per particle. A digest of the last walks' results (neighbour counts, and the accelerations and
// potentials of the gravity walk) follows, so that two builds can be checked to give the same
// results bit for bit.
//
//   tree_bench [options] [n ...]
//     n ...               particle counts (default 100000 1000000)
//     --threads a,b,...   thread counts (default 1 and OMP_NUM_THREADS, or 8 when it is unset)
//     --sets a,b          uniform, condensed (default both)
//     --phases a,b,...    build, revise, neighbours, gravity (default all)
//     --repeat k          repeats of each phase; the median is printed (default 3)
//     --tolerance t       opening tolerance of the gravity walk (default 0.5)
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "sph/kernel.h"
#include "tree/tree.h"

using namespace nubis;
using namespace nubis::blocks;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident bytes of the process (current, and the peak so far).
struct Resident {
  double now = 0, peak = 0;
};
Resident resident() {
  Resident r;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) r.now = 1024.0 * kb;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1) r.peak = 1024.0 * kb;
  }
  return r;
}

// Lets the peak follow the current resident size from here on.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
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

// FNV-1a digest of the neighbour counts and, after a gravity walk, of the accelerations and
// potentials of particles 1 .. n.
std::uint64_t digest(int n, bool gravity) {
  std::uint64_t h = 1469598103934665603ull;
  auto add = [&](const void* p, std::size_t bytes) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t k = 0; k < bytes; ++k) h = (h ^ c[k]) * 1099511628211ull;
  };
  for (int k = 1; k <= n; ++k) {
    const int nn = nlim.nneigh(k);
    add(&nn, sizeof nn);
    if (gravity) {
      add(f1.dvxyzu.at(k), 3 * sizeof(double));
      const float p = ener1.poten(k);
      add(&p, sizeof p);
    }
  }
  return h;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes, threads;
  std::vector<std::string> sets = {"uniform", "condensed"};
  std::vector<std::string> phases = {"build", "revise", "neighbours", "gravity"};
  int repeat = 3;
  double tolerance = 0.5;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto value = [&]() -> std::string {
      if (a + 1 >= argc) {
        std::fprintf(stderr, "tree_bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++a];
    };
    if (arg == "--threads") {
      for (const std::string& t : split(value())) threads.push_back(std::atoi(t.c_str()));
    } else if (arg == "--sets") {
      sets = split(value());
    } else if (arg == "--phases") {
      phases = split(value());
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--tolerance") {
      tolerance = std::atof(value().c_str());
    } else if (!arg.empty() && arg[0] != '-') {
      sizes.push_back(std::atoi(arg.c_str()));
    } else {
      std::fprintf(stderr, "tree_bench: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  if (threads.empty()) {
    const char* env = std::getenv("OMP_NUM_THREADS");
    const int t = env && std::atoi(env) > 0 ? std::atoi(env) : 8;
    threads = {1};
    if (t != 1) threads.push_back(t);
  }
  auto wanted = [&](const char* p) {
    return std::find(phases.begin(), phases.end(), p) != phases.end();
  };
  ktable();
  btree.tolbtree = tolerance;
  char host[256] = "?";
  gethostname(host, sizeof host);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("tree_bench on %s, %ld processors, load %.2f %.2f %.2f, tolerance %g, %d repeats\n",
              host, sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2], tolerance, repeat);
  std::printf("%-10s %8s %3s  %-11s %10s %13s %8s\n", "set", "n", "thr", "phase", "median s",
              "particles/s/t", "speed-up");

  for (int n : sizes) {
    for (const std::string& set : sets) {
      const bool condensed = set == "condensed";
      std::map<std::string, double> single;  // one-thread time of each phase
      for (int t : threads) {
        // Fresh storage for each run, so that the resident memory is this run's alone.
        release_blocks();
        set_particle_capacity(n);
        allocate_blocks();
        omp_set_num_threads(t);
        allocate_tree_workspace();
        const Resident base = resident();
        reset_peak();
        place(condensed, n, 42);
        // One untimed build and walk so that every page in use has been touched.
        insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
        typef.igrav = 1;
        insulate(3, 0, n, n, dum.dumxyzmh, f1.dvxyzu);

        auto report = [&](const char* name, std::vector<double> times) {
          const double tm = median(times);
          if (t == threads.front()) single[name] = tm * t;
          const double speedup = single.count(name) ? single[name] / tm : 0.0;
          std::printf("%-10s %8d %3d  %-11s %10.4f %13.0f %8.2f\n", set.c_str(), n, t, name, tm,
                      n / (tm * t), speedup);
          std::fflush(stdout);
        };
        std::vector<double> tb, tr, tn, tg;
        long nsum = 0;
        std::uint64_t dneigh = 0, dgrav = 0;
        for (int rep = 0; rep < repeat; ++rep) {
          place(condensed, n, 42);
          double t0 = now();
          if (wanted("build")) {
            insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
            tb.push_back(now() - t0);
          } else {
            insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
          }
          drift(n, 7 + rep);
          if (wanted("revise")) {
            t0 = now();
            insulate(2, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
            tr.push_back(now() - t0);
          }
          if (wanted("neighbours")) {
            typef.igrav = 0;
            t0 = now();
            insulate(5, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
            tn.push_back(now() - t0);
            nsum = 0;
            for (int k = 1; k <= n; ++k) nsum += nlim.nneigh(k);
            dneigh = digest(n, false);
          }
          if (wanted("gravity")) {
            typef.igrav = 1;
            t0 = now();
            insulate(3, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
            tg.push_back(now() - t0);
            dgrav = digest(n, true);
          }
        }
        if (!tb.empty()) report("build", tb);
        if (!tr.empty()) report("revise", tr);
        if (!tn.empty()) report("neighbours", tn);
        if (!tg.empty()) report("gravity", tg);
        const Resident r = resident();
        std::printf("%-10s %8d %3d  levels %d, mean neighbours %.1f, resident %.0f bytes/particle "
                    "(peak %.0f)\n",
                    set.c_str(), n, t, parms.nlevel, static_cast<double>(nsum) / n,
                    (r.now - base.now) / n, (r.peak - base.now) / n);
        std::printf("%-10s %8d %3d  digest of results: neighbours %016llx, gravity %016llx\n",
                    set.c_str(), n, t, static_cast<unsigned long long>(dneigh),
                    static_cast<unsigned long long>(dgrav));
      }
    }
  }
  return 0;
}
