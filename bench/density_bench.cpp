// Density-pass benchmark: the grad-h iteration with self-gravity (and the divergence pass after
// it) over every particle of a uniform and a centrally condensed set, on 1 and 8 threads, in the
// program's form and, for comparison, with a tree walk in every step. Prints the wall time, the
// particle updates per second per thread, the mean and largest numbers of iterations and the
// share of first steps that walked once with gravity (and of those that kept that walk).
//
//   density_bench [-t threads] [-p] [n ...]   particle counts (default 100000 1000000); -t runs
//                                             that thread count only (default 1 and 8); -p the
//                                             program's form only
//
// The passes start from smoothing lengths off the converged ones: by up to 0.01 percent (h well
// predicted, as after a usual step: one step of h each) and by up to one percent (two steps).
#include <omp.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "particle_sets.h"
#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/density.h"
#include "sph/density_internal.h"
#include "sph/kernel.h"
#include "tree/tree.h"

using namespace nubis;
using namespace nubis::blocks;

namespace {

// Every particle of the set active at the start of its step, with u = 1.
void activate_all(int n) {
  for (int k = 1; k <= n; ++k) {
    dum.dumvxyzu(4, k) = 1.0;
    current.iscurrent(k) = 1;
    timei.it0(k) = 0;
    timei.it1(k) = 0;
    timei.isteps(k) = timei.itfull;
    curlist.listcurrent(k) = k;
  }
  curlist.ncurrent = n;
  active.nactive = n;
}

// The converged smoothing lengths h[0 .. n-1] off by up to `off` (relative), no predicted change
// of h, and the tree for them.
void perturb(int n, const std::vector<double>& h, double off, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-off, off);
  for (int k = 1; k <= n; ++k) {
    dum.dumxyzmh(5, k) = h[k - 1] * (1.0 + u(rng));
    divve.divv(k) = 0;
  }
  insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
}

void pass(int n) {
  densityiterate_gradh(0.01, n, n, dum.dumxyzmh, dum.dumvxyzu, f1.dvxyzu, 1, n,
                       curlist.listcurrent, 0, radtrans.ekcle);
}

void report(const char* set, int n, int threads, const char* what, double t) {
  std::printf("%-10s %8d %3d  %-26s %9.4f s  %10.0f particles/s/thread", set, n, threads, what, t,
              n / (t * threads));
  if (outneigh.ncalldens > 0)
    std::printf("  iterations %.2f mean, %d max",
                static_cast<double>(outneigh.niterdens) / outneigh.ncalldens, outneigh.maxiterdens);
  const gradh::FirstStepWalks w = gradh::last_first_step_walks();
  if (outneigh.ncalldens > 0 && w.with_gravity > 0)
    std::printf("  first steps with gravity %.1f %% (%.1f %% kept)",
                100.0 * w.with_gravity / outneigh.ncalldens, 100.0 * w.kept / w.with_gravity);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::vector<int> thread_counts = {1, 8};
  bool program_form_only = false;
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) == "-t" && a + 1 < argc)
      thread_counts = {std::atoi(argv[++a])};
    else if (std::string(argv[a]) == "-p")
      program_form_only = true;
    else
      sizes.push_back(std::atoi(argv[a]));
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  int nmax = 0;
  for (int n : sizes) nmax = n > nmax ? n : nmax;
  set_particle_capacity(nmax);
  allocate_blocks();
  // The pass's warnings go to a file, not between the figures.
  open_text_out(77, "density_bench.report");
  logun.iprint = 77;
  ktable();
  unit();
  btree.tolbtree = 0.5;
  cgas.encal = "i";
  call.icall = 3;
  typef.igrav = 1;

  std::printf("%-10s %8s %3s  %-26s %11s  %s\n", "set", "n", "thr", "phase", "time", "rate");
  for (int n : sizes) {
    for (bool condensed : {false, true}) {
      const char* set = condensed ? "condensed" : "uniform";
      for (int threads : thread_counts) {
        omp_set_num_threads(threads);
        bench::place_particles(condensed, n, 42);
        activate_all(n);
        allocate_tree_workspace();
        insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
        gradh::walk_form = gradh::WalkForm::OncePerPass;
        // Converged smoothing lengths, every page touched; the second pass, at the converged h,
        // leaves each particle's record of its last pass as in a running simulation.
        pass(n);
        insulate(1, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
        pass(n);
        std::vector<double> h(n);
        for (int k = 1; k <= n; ++k) h[k - 1] = dum.dumxyzmh(5, k);

        const struct {
          gradh::WalkForm form;
          double off;
          const char* name;
        } forms[] = {{gradh::WalkForm::OncePerPass, 1e-4, "density pass, h 0.01% off"},
                     {gradh::WalkForm::OncePerPass, 1e-2, "density pass, h 1% off"},
                     {gradh::WalkForm::EveryIteration, 1e-2, "density, walk every step"}};
        for (const auto& f : forms) {
          if (program_form_only && f.form != gradh::WalkForm::OncePerPass) continue;
          gradh::walk_form = f.form;
          perturb(n, h, f.off, 7);
          outneigh = Outneigh{};
          double t = bench::now();
          pass(n);
          report(set, n, threads, f.name, bench::now() - t);
          outneigh = Outneigh{};
          t = bench::now();
          divv_gradhsoft(0.01, n, n, dum.dumxyzmh, dum.dumvxyzu, 1, n, curlist.listcurrent, 0,
                         radtrans.ekcle);
          if (f.off < 1e-3) report(set, n, threads, "divergence pass", bench::now() - t);
        }
        long nsum = 0;
        for (int k = 1; k <= n; ++k) nsum += nlim.nneigh(k);
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("%-10s %8d %3d  mean neighbours %.1f, resident %.0f bytes per particle\n", set,
                    n, threads, static_cast<double>(nsum) / n, ru.ru_maxrss * 1024.0 / nmax);
      }
    }
  }
  return 0;
}
