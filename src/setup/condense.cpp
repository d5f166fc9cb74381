// Central condensation of a uniform sphere of gas: every gas particle moves along its radius so
// that the mass fraction inside each new radius follows the chosen profile, then an optional
// central hole is cut, and the gas keeps mass weights of mean 1 in `sortkey`.
#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "setup/dialogue.h"
#include "setup/profile_tables.h"
#include "setup/variations.h"
#include "setup/weights.h"

namespace nubis {

namespace {

constexpr const char* kGaussianData = "/home/simuser/Important/Gaussian_Data";
constexpr int kGaussianChannel = 8;

// New radius for the mass fraction m of the uniform sphere, by bisection in the mass column of
// `bonnortbl`, on the straight line through the entries k-1 and k that end at the lower bracket.
double table_radius(double m) {
  const auto& t = bonnortbl.bonnorprof;
  long lo = 1, hi = bonnortbl.nbonnor;
  while (hi - lo > 1) {
    const long mid = (lo + hi) / 2;
    if (t(2, mid) > m) hi = mid;
    else lo = mid;
  }
  const long k = lo < 2 ? 2 : lo;
  const float dr = t(1, k) - t(1, k - 1);
  const double mk = t(2, k), mk1 = t(2, k - 1);
  return t(1, k) - dr * (mk - m) / (mk - mk1);
}

// New radius (in units of the sphere's radius) for the mass fraction m from the tabulated profile
// g(j), the mass fraction inside (j-1)/1000 of the radius: the line between the two radii that
// bracket m. A fraction beyond either end of the table lies on the line of the end interval.
double gaussian_radius(const std::vector<double>& g, double m) {
  std::size_t e = 1;
  while (e <= 1001 && !(m < g[e])) ++e;
  if (e < 2) e = 2;
  if (e > 1001) e = 1001;
  return ((static_cast<double>(e) - 1) - (g[e] - m) / (g[e] - g[e - 1])) / 1000;
}

}  // namespace

std::vector<double> read_gaussian_profile(const std::string& path) {
  std::vector<double> g(1002, 0.0);  // g[1] .. g[1001]
  try {
    ListReader& in = open_text_in(kGaussianChannel, path);
    for (std::size_t j = 1; j <= 1001; ++j) {
      double a = 0, b = 0;
      in.read(a, b, g[j]);
    }
  } catch (const ListReadError& e) {
    close_channel(kGaussianChannel);
    if (e.kind() == ListReadError::Kind::EndOfFile) setup_stop(" ERROR - Gaussian_Data");
    setup_stop(std::string(" ERROR - Gaussian_Data: ") + e.what());
  }
  close_channel(kGaussianChannel);
  return g;
}

void condense() {
  Part& p = part;
  const double rmax = rbnd.rmax;
  const long first = ptmass.nptmass + 1;

  say(" Do you want exp[-3 x^2], r^-1, or r^-2, or Bonnor-Ebert sphere, or polytrope (0, 1, 2, 3, 4)?");
  int option = -1;
  answer_values(option);
  char uniform = 'n';
  std::vector<double> g;
  if (option == 1 || option == 2) {
    say(" Change particle masses to be uniform density?");
    uniform = answer_letter();
  } else if (option == 3) {
    say(" Enter concentration parameter, xi");
    double xi = 0;
    answer_values(xi);
    bonnorebert(xi);
  } else if (option == 4) {
    say(" Enter polytropic index (3 for solar-type star)");
    double n = 0;
    answer_values(n);
    say(" Enter concentration parameter, xi");
    double xi = 0;
    answer_values(xi);
    polytrope(n, xi);
  } else if (option == 0) {
    g = read_gaussian_profile(kGaussianData);
  } else {
    setup_stop(" ERROR - Invalid choice");
  }

  double sum = 0;
  for (long i = first; i <= p.npart; ++i) {
    if (i % 100000 == 0) sayl("Done ", i, " particles");
    const double x = p.xyzmh(1, i), y = p.xyzmh(2, i), z = p.xyzmh(3, i);
    const double r = std::sqrt(x * x + y * y + z * z);
    if (r == 0) {
      // A particle at the centre stays there: it has no direction to move along.
      sort.sortkey(i) = 1;
      sum += 1;
      continue;
    }
    const double s = r / rmax;
    const double m = s * s * s;
    double rnew = 0;
    switch (option) {
      case 1: rnew = std::sqrt(s) * rmax * s; break;
      case 2: rnew = rmax * s * s * s; break;
      case 0: rnew = gaussian_radius(g, m) * rmax; break;
      default: rnew = table_radius(m) * rmax; break;
    }
    const double f = rnew / r;
    p.xyzmh(1, i) = x * f;
    p.xyzmh(2, i) = y * f;
    p.xyzmh(3, i) = z * f;
    p.xyzmh(5, i) *= f;
    if (f < 0.001) say(" ERROR in condense - particle too near the origin");
    if (f < 1e-5) say(" ERROR in condense - particle at r=0 ");
    double w = 1;
    if (uniform == 'y') {
      if (option == 1) w = std::sqrt(f) * f;
      if (option == 2) w = f * f * f;
    }
    sort.sortkey(i) = w;
    sum += w;
  }

  say(" Do you want a central hole (y/n)?");
  if (yes(answer_letter())) {
    say(" Enter radius of hole (code units)");
    double rh = 0;
    answer_values(rh);
    for (long i = first; i <= p.npart; ++i) {
      const double x = p.xyzmh(1, i), y = p.xyzmh(2, i), z = p.xyzmh(3, i);
      if (x * x + y * y + z * z < rh * rh) phase.iphase(i) = kPhaseRemoved;
    }
    long next = first;
    sum = 0;
    for (long i = first; i <= p.npart; ++i) {
      if (is_removed(phase.iphase(i))) continue;
      if (i != next) {
        for (int c = 1; c <= 5; ++c) p.xyzmh(c, next) = p.xyzmh(c, i);
        sort.sortkey(next) = sort.sortkey(i);
      }
      sum += sort.sortkey(next);
      ++next;
    }
    p.npart = static_cast<int>(next - 1);
  }

  normalise_weights(first, sum, "fractot=");
}

}  // namespace nubis
