// Force-loop benchmark: the pair-force loop with the energy equation (pressure with grad-h terms,
// constant-coefficient viscosity, softened neighbour gravity, PdV work and shock heating) over a
// uniform random set of gas particles, every one active, with about 58 neighbours each. The
// stored neighbour lists come from the tree walk, as the density pass leaves them; slots are in
// the order of a space-filling curve, as the tree orders them (`--random-order` keeps the
// placement order instead). Prints wall time per pass and particle updates per second per thread
// at each thread count, and the speed-up over one thread; on several threads also the processor
// time of all threads, whose ratio to one thread's shows the loop's scaling on a busy machine.
//
//   force_bench [--random-order] [n ...]      particle counts (default 100000 1000000)
//   threads: 1 and 8, or the list in NUBIS_BENCH_THREADS (e.g. "1 2 4 8"); passes timed per
//   thread count: NUBIS_BENCH_REPS (default enough for 2e6 particle updates, at least 3)
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/eos.h"
#include "sph/force_loop.h"
#include "sph/kernel.h"
#include "tree/tree.h"

using namespace nubis;
using namespace nubis::blocks;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Interleaves the bits of three 21-bit coordinates (Morton order).
std::uint64_t morton(double x, double y, double z) {
  auto spread = [](std::uint64_t v) {
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffULL;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
  };
  const double s = 2097151.0;
  return spread(static_cast<std::uint64_t>(x * s)) << 2 | spread(static_cast<std::uint64_t>(y * s)) << 1 |
         spread(static_cast<std::uint64_t>(z * s));
}

// n gas particles uniform in the unit cube with the state the force loop reads.
void setup(int n, bool random_order) {
  release_blocks();
  set_particle_capacity(n + 16);
  allocate_blocks();
  unit();
  ktable();
  typef = Typef{};
  typef.ipres = 1;
  typef.ivisc = 1;
  typef.ipdv = 1;
  typef.ishock = 1;
  cgas.gamma = 5.0 / 3.0;
  cgas.encal = "a";
  varet.statevar = "intener";
  numpa.alphavisc = 1.0;
  numpa.betavisc = 2.0;
  call.icall = 3;
  nlim.nlimmin = 30;
  nlim.nlimmax = 70;

  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  std::vector<std::array<double, 3>> pos(static_cast<std::size_t>(n));
  for (auto& p : pos) p = {u01(rng), u01(rng), u01(rng)};
  if (!random_order)
    std::sort(pos.begin(), pos.end(), [](const auto& a, const auto& b) {
      return morton(a[0], a[1], a[2]) < morton(b[0], b[1], b[2]);
    });
  const double h = 1.2 * std::cbrt(1.0 / n), m = 1.0 / n;
  std::normal_distribution<double> kick(0.0, 0.1);
  for (int k = 1; k <= n; ++k) {
    const auto& p = pos[static_cast<std::size_t>(k - 1)];
    double* r = dum.dumxyzmh.at(k);
    r[0] = p[0];
    r[1] = p[1];
    r[2] = p[2];
    r[3] = m;
    r[4] = h;
    for (int c = 1; c <= 3; ++c) dum.dumvxyzu(c, k) = kick(rng);
    dum.dumvxyzu(4, k) = 1.0;
    phase.iphase(k) = 0;
    current.iscurrent(k) = 1;
    curlist.listcurrent(k) = k;
    dumderivi.dumrho(k) = static_cast<float>(m * std::pow(1.2 / h, 3));
    gradhterms.gradhs(1, k) = 1.0f;
    gradhterms.gradhs(2, k) = -0.1f;
    dum.dumalpha(k) = 1.0f;
    eospg_particle(k, dum.dumvxyzu(4, k), dumderivi.dumrho(k), eosq.pr(k), eosq.vsound(k));
  }
  part.npart = n;
  curlist.ncurrent = n;

  // Stored neighbour lists of the tree walk (neighbours only).
  mtree(n, n, dum.dumxyzmh);
  allocate_tree_workspace();
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(dynamic, 256)
  for (int k = 1; k <= n; ++k) {
    double fx = 0, fy = 0, fz = 0, epot = 0;
    treef(k, 0, n, n, dum.dumxyzmh, btree.tolbtree, 0, fx, fy, fz, epot);
    const NeighList nl = neighlist();
    lists[static_cast<std::size_t>(k - 1)].assign(nl.data(), nl.data() + nlim.nneigh(k));
  }
  long off = 0;
  for (int k = 1; k <= n; ++k) {
    const auto& l = lists[static_cast<std::size_t>(k - 1)];
    compact.icompactentry(1, k) = static_cast<int>(l.size());
    compact.icompactentry(2, k) = static_cast<int>(off);
    compact.icompactentry(3, k) = k;
    for (int j : l) compact.listcompactneigh(++off) = j;
  }
  compact.ncompact = compact.ncompactlocal = n;
  typef.igrav = 1;
  std::printf("%d particles, %.1f neighbours each\n", n, static_cast<double>(off) / n);
}

// Processor time of the calling thread (on one thread, what the pass cost regardless of other
// programs sharing the machine).
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
// Processor time of every thread of the process: on several threads, the work of the pass plus
// what the threads spend waiting for each other (spinning at barriers and locks, or the sharing
// of cache lines); with OMP_WAIT_POLICY=passive the waits at barriers sleep and drop out.
double process_cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
double last_cpu = 0, last_process_cpu = 0;

double force_pass(int n) {
  const double t0 = now(), c0 = cpu_now(), p0 = process_cpu_now();
  forcei(1, n, n, curlist.listcurrent, 1.0, 0, n, n, dum.dumxyzmh, dum.dumvxyzu, f1.dvxyzu,
         dumderivi.dumrho, eosq.pr, eosq.vsound, dum.dumalpha, radtrans.ekcle, radgrad.dedxyz);
  last_cpu = cpu_now() - c0;
  last_process_cpu = process_cpu_now() - p0;
  return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  bool random_order = false;
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--random-order") == 0) random_order = true;
    else sizes.push_back(std::atoi(argv[a]));
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  std::vector<int> threads = {1, 8};
  if (const char* t = std::getenv("NUBIS_BENCH_THREADS")) {
    threads.clear();
    std::istringstream in(t);
    for (int v; in >> v;) threads.push_back(v);
  }
  std::printf("force loop: uniform cube, %s slot order\n", random_order ? "random" : "Morton");
  for (int n : sizes) {
    setup(n, random_order);
    double base = 0, base_cpu = 0;
    for (int nt : threads) {
      omp_set_num_threads(nt);
      force_pass(n);  // warm-up: first touch of the packed records and lists
      int reps = std::max(3, static_cast<int>(2e6 / n));
      if (const char* r = std::getenv("NUBIS_BENCH_REPS")) reps = std::max(1, std::atoi(r));
      std::vector<double> t, cpu, all;
      for (int r = 0; r < reps; ++r) {
        t.push_back(force_pass(n));
        cpu.push_back(last_cpu);
        all.push_back(last_process_cpu);
      }
      std::sort(t.begin(), t.end());
      std::sort(cpu.begin(), cpu.end());
      std::sort(all.begin(), all.end());
      const double best = t.front();
      if (nt == threads.front()) {
        base = best * nt;
        base_cpu = all.front();
      }
      std::printf("%8d %3d threads  %9.4f s/pass  %10.0f particles/s/thread  speed-up %5.2f", n, nt,
                  best, n / (best * nt), base / best);
      // On one thread the processor time of the pass gives the rate without other programs.
      if (nt == 1) std::printf("   (cpu %10.0f particles/s)", n / cpu.front());
      // On several, the processor time of all threads over that of one gives the speed-up the
      // loop would reach with a core to each thread.
      else std::printf("   (cpu of all threads %8.4f s/pass, speed-up on own cores %5.2f)", all.front(),
                       nt * base_cpu / all.front());
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
