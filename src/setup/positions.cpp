// Random position perturbations, the centre of mass of object 1, the extent of the particles,
// self-gravity and the run's option file.
#include <algorithm>

#include "common/collectives.h"
#include "common/options.h"
#include "common/particles.h"
#include "control/option_checks.h"
#include "control/random.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"

namespace nubis {

namespace {

// A coordinate moved by up to `amplitude` either way, drawn again until it lies in [lo, hi].
double jitter(double old, double amplitude, double lo, double hi) {
  for (long draws = 1; draws <= kMaxDraws; ++draws) {
    const double c = old + amplitude * (2 * ran1(1) - 1);
    if (c >= lo && c <= hi) return c;
  }
  setup_stop(free_line("ERROR - no perturbed position inside the box in", kMaxDraws,
                       "draws: the particle at", old, "lies farther outside than the amplitude",
                       amplitude));
}

}  // namespace

void positions_and_options(SetupState& s) {
  say(" Random perturbations in particle positions? (y/n)");
  if (answer_letter() == 'y') {
    say(" Amplitude (in unit of spacing)");
    double a = 0;
    answer_values(a);
    const double amp = a * s.psep;
    const Rbnd& b = rbnd;
    for (long i = ptmass.nptmass + 1; i <= part.npart; ++i) {
      part.xyzmh(1, i) = jitter(part.xyzmh(1, i), amp, b.xmin, b.xmax);
      part.xyzmh(2, i) = jitter(part.xyzmh(2, i), amp, b.ymin, b.ymax);
      part.xyzmh(3, i) = jitter(part.xyzmh(3, i), amp, b.zmin, b.zmax);
    }
  }

  // Centre of mass of object 1 (point masses included) over all processes.
  double m = 0, mx = 0, my = 0, mz = 0;
  for (long i = 1; i <= bodys.n1; ++i) {
    const double mi = part.xyzmh(4, i);
    m += mi;
    mx += mi * part.xyzmh(1, i);
    my += mi * part.xyzmh(2, i);
    mz += mi * part.xyzmh(3, i);
  }
  mx = all_sum(mx);
  my = all_sum(my);
  mz = all_sum(mz);
  m = all_sum(m);
  s.m1total = m;
  const double cx = mx / m, cy = my / m, cz = mz / m;
  sayl("Centre of mass (obj 1) is at: ", cx, cy, cz);
  say(" Do you want to set the centre of mass");
  say(" at zero ? (y/n) ");
  const char c = answer_letter();
  if (c == 'y' || c == 'Y')
    for (long i = 1; i <= bodys.n1; ++i) {
      part.xyzmh(1, i) -= cx;
      part.xyzmh(2, i) -= cy;
      part.xyzmh(3, i) -= cz;
    }

  // Extent of this process's particles: largest x, smallest x, ... (largest from 0, smallest
  // from 1e30).
  FArray<double, 6>& v = latti.vollimits;
  v(1) = v(3) = v(5) = 0;
  v(2) = v(4) = v(6) = 1e30;
  for (long i = 1; i <= part.npart; ++i)
    for (int k = 1; k <= 3; ++k) {
      v(2 * k - 1) = std::max(v(2 * k - 1), part.xyzmh(k, i));
      v(2 * k) = std::min(v(2 * k), part.xyzmh(k, i));
    }

  say(" Is self-gravity included? (y/n)");
  typef.igrav = answer_letter() == 'y' ? 1 : 0;

  inopts();
  if (cgas.encal == "r") {
    typef.ishock = 1;
    typef.ipdv = 1;
  }
  chekopt();
  if (typef.ibound == 102 && typef.iexf == 5 && s.npointmasses == 0)
    setup_stop("ERROR: You cannot represent a planet with iexf = 5\n without a sink particle. "
               "Either change to a\n a potential (iexf = 7) or add a sink.");
}

}  // namespace nubis
