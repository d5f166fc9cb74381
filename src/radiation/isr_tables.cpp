#include "radiation/isr_tables.h"

#include "common/storage.h"

#include <cmath>
#include <vector>

#include "sph/planck.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Column column;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::column);
}  // namespace

namespace {

constexpr double kPlanckH = 6.626076e-27;
constexpr double kHOverK = 4.799216025981815e-11;
constexpr double kC = 2.997924e10;
constexpr double kC2 = 8.987548309776e20;
constexpr double kEv = 1.602177e-12;
constexpr double kPi = 3.141592653589;
constexpr double kStefan = 5.6705e-5;
constexpr double kMassPerH = 3.984047619047619e-24;
constexpr double kLn11 = 0.09531017980432493;  // ln 1.1, the step of the frequency grid
constexpr int kFrequencies = 1000;
constexpr double kGridRatio = 1.0408107741923882;  // e^0.04
constexpr double kNu5eV = 1208993829832317.0;
constexpr double kNu6eV = 1450792595798780.2;
constexpr double kNu136eV = 3288463217143902.0;

// Diluted black bodies of the field: temperature, dilution, reference wavelength (cm) and the
// exponent of the emissivity law (lambda0 / lambda)^p.
struct BlackBody {
  double t, w, lambda0, p;
};
constexpr BlackBody kBodies[5] = {{7500.0, 1e-14, 4e-5, 0.0},
                                  {4000.0, 1e-13, 7.5e-5, 0.0},
                                  {3000.0, 4e-13, 1e-4, 0.0},
                                  {23.3, 2e-4, 0.014, 1.65},
                                  {30.008, 1.0, 1.166, 0.0}};

// The frequency grid of every table: nu_j = 1.1^j / 1e10 Hz, weighted by nu_j ln 1.1 so that the
// sums approximate integrals over nu; with the dust cross-sections at each frequency. The ratio
// sigma / sigma(nu_V) turns a visual extinction into an optical depth; without dust (a zero
// cross-section at nu_V) there is no extinction.
struct Grid {
  std::vector<double> nu, weight, sigma, s, ratio;
};

Grid frequency_grid() {
  Grid g;
  double q2 = 0;
  const double sigv = qv(kNuV, q2);
  for (int j = 1; j <= kFrequencies; ++j) {
    const double nu = std::pow(1.1, j) / 1e10;
    const double sig = qv(nu, q2);
    g.nu.push_back(nu);
    g.weight.push_back(nu * kLn11);
    g.sigma.push_back(sig);
    g.s.push_back(q2);
    g.ratio.push_back(sigv != 0.0 ? sig / sigv : 0.0);
  }
  return g;
}

}  // namespace

double xj_is(double nu) {
  double bodies = 0;
  for (const BlackBody& b : kBodies) {
    const double x = kHOverK * nu / b.t;
    if (!(x < 600.0)) continue;
    const double e = std::exp(x) - 1.0;
    if (!(e > 0.0)) continue;
    bodies += b.w * std::pow(b.lambda0 * nu / kC, b.p) / e;
  }
  double j = 2.0 * kPlanckH * nu * nu * nu / kC2 * bodies;
  if (kC / nu < 0.01) j += 1.9864472266224002e-16 * std::pow(nu / 2.997924e12, -1.8);
  if (nu > kNu5eV && nu < kNu136eV) {
    const double e = kPlanckH * nu / kEv;
    j += kPlanckH * e * (1.658e6 * e - 2.152e5 * e * e + 6919.0 * e * e * e);
  }
  return j;
}

double isr_extinction(int i) { return 0.001 * std::pow(kGridRatio, i - 1); }

void build_interstellar_radiation_table() {
  const Grid g = frequency_grid();
  std::vector<double> js(kFrequencies);
  for (int j = 0; j < kFrequencies; ++j) js[j] = xj_is(g.nu[j]);
  for (int i = 1; i <= kExtinctionPoints; ++i) {
    const double av = isr_extinction(i) / 1.086;
    double sum = 0;
    for (int j = 0; j < kFrequencies; ++j) {
      if (!(g.nu[j] > 0.1 && js[j] > 1e-40)) continue;
      sum += js[j] * std::exp(-av * g.ratio[j]) * g.s[j] * g.weight[j];
    }
    column.heatisrtbl(i) = sum;
  }
}

void build_photoelectric_table() {
  const Grid g = frequency_grid();
  std::vector<double> js(kFrequencies);
  for (int j = 0; j < kFrequencies; ++j) js[j] = xj_is(g.nu[j]);
  auto in_band = [&](int j) { return g.nu[j] > kNu6eV && g.nu[j] < kNu136eV && js[j] > 1e-40; };
  double total = 0;
  for (int j = 0; j < kFrequencies; ++j)
    if (in_band(j)) total += js[j] * g.weight[j];
  for (int i = 1; i <= kExtinctionPoints; ++i) {
    const double av = isr_extinction(i) / 1.086;
    double left = 0;
    for (int j = 0; j < kFrequencies; ++j)
      if (in_band(j)) left += js[j] * std::exp(-av * g.ratio[j]) * g.weight[j];
    column.gphototbl(i) = left / total;
  }
}

void build_planck_mean_table() {
  const Grid g = frequency_grid();
  // Every entry is a sum in frequency order of its own, so the table does not depend on the
  // number of threads.
#pragma omp parallel for schedule(static)
  for (int i = 1; i <= kPlanckMeanPoints; ++i) {
    const double t = 0.1 * i;
    double sum = 0;
    for (int j = 0; j < kFrequencies; ++j) {
      if (!(g.nu[j] > 0.1)) continue;
      const double b = planck(g.nu[j], t);
      if (!(b > 1e-40)) continue;
      sum += g.s[j] * b * g.weight[j];
    }
    column.planckmeantbl(i) = kPi * sum / (kStefan * t * t * t * t) / kMassPerH;
  }
}

namespace {

inline double extinction_lookup(const FArray<double, kExtinctionPoints>& tbl, double av) {
  if (!(av > 0.001)) return tbl(1);
  const double b = std::log(av / 0.001) / 0.04 + 1.0;
  if (!(b < kExtinctionPoints)) return tbl(kExtinctionPoints);
  const int n = static_cast<int>(b);
  return tbl(n) + (tbl(n + 1) - tbl(n)) * (b - n);
}

}  // namespace

double get_heatingisr(double av) { return extinction_lookup(column.heatisrtbl, av); }
double get_gphotoelectric(double av) { return extinction_lookup(column.gphototbl, av); }

}  // namespace nubis
