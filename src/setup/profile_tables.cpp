// Bonnor-Ebert and polytrope profile tables.
//
// Both integrate their Lane-Emden equation with the same first-order explicit scheme in steps of
// 1e-5 in xi: the slope takes the increment of the previous step, the variable the new slope, and
// the increment of the next step follows from the new values. The mass inside xi grows by
// 4 pi xi^2 rho dxi per step. An entry is stored whenever the mass passes the next multiple of
// the table's mass spacing (1e-6 for the isothermal sphere, 0.001 for the polytrope).
#include "setup/profile_tables.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/process.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"

namespace nubis {

inline namespace blocks {
Bonnortbl bonnortbl;
}  // namespace blocks

namespace {

const bool blocks_registered = register_blocks(blocks::bonnortbl);

constexpr double kStep = 1e-5;
constexpr double kFourPiStep = 0.00012566370614356;
constexpr double kFourPi = 12.566370614356;
constexpr long kMaxSteps = 100000000;
constexpr double kGasConstant = 8.314e7;
constexpr double kMuOverGasConstant = 2.86378684261773e-08;
constexpr int kSideFileChannel = 13;

void store_entry(long k, double xi, double mass) {
  bonnortbl.bonnorprof(1, k) = static_cast<float>(xi);
  bonnortbl.bonnorprof(2, k) = static_cast<float>(mass);
}

// A table needs at least one stored entry beyond the centre to be normalised.
void refuse_empty_table(int nbonnor, double ximax) {
  if (nbonnor >= 2) return;
  setup_stop(free_line("ERROR - xi_max =", ximax, "lies inside the first entry of the profile table"));
}

// The end of an integration left at step xi with the density rho (in units of the central one)
// and the slope of the integrated variable: the table counts the entries before entry k, the
// contrast, extent and slope are printed, and the central density for unit mass and radius,
// xi_max/(-4 pi slope), goes to `rhocentre`. Returns the entry count.
int close_table(long k, double ximax, double xi, double rho, double slope) {
  const int nbonnor = static_cast<int>(k - 1);
  bonnortbl.nbonnor = nbonnor;
  refuse_empty_table(nbonnor, ximax);
  writel(kScreen, "Ratio rho_central/rho_out (critical value 14.1)", 1.0 / rho);
  writel(kScreen, "Sphere extends to xi = ", xi, " table ", nbonnor);
  writel(kScreen, "Value of func at xi_max = ", slope);
  bespheres.rhocentre = ximax / slope / (-kFourPi);
  return nbonnor;
}

// Radius column times the reciprocal of the last entry's radius (formed in double precision),
// mass column divided by the last entry's mass (in single precision).
void normalise_table(int nbonnor) {
  const double rinv = 1.0 / static_cast<double>(bonnortbl.bonnorprof(1, nbonnor));
  const float mlast = bonnortbl.bonnorprof(2, nbonnor);
  for (long k = 1; k <= nbonnor; ++k) {
    bonnortbl.bonnorprof(1, k) = static_cast<float>(static_cast<double>(bonnortbl.bonnorprof(1, k)) * rinv);
    bonnortbl.bonnorprof(2, k) = bonnortbl.bonnorprof(2, k) / mlast;
  }
}

// The side file of process 0: one line per entry, the normalised radius and mass and the extra
// columns, each as 1PE12.5 followed by a blank.
void write_side_file(const char* name, int nbonnor, const std::vector<const std::vector<float>*>& extra) {
  if (mpiall.iproc != 0) return;
  open_text_out(kSideFileChannel, name);
  for (long k = 1; k <= nbonnor; ++k) {
    const auto e = static_cast<std::size_t>(k - 1);
    const float r = bonnortbl.bonnorprof(1, k), m = bonnortbl.bonnorprof(2, k);
    if (extra.size() == 1)
      writef(kSideFileChannel, "(3(1PE12.5,1X))", r, m, (*extra[0])[e]);
    else
      writef(kSideFileChannel, "(5(1PE12.5,1X))", r, m, (*extra[0])[e], (*extra[1])[e], (*extra[2])[e]);
  }
  close_channel(kSideFileChannel);
}

}  // namespace

void bonnorebert(double ximax) {
  put_line(kScreen, " Generating Bonnor-Ebert density profile...");
  double psi = 0, dpsi = 0, incr = -kStep, mass = 0, threshold = 1e-6;
  double xi = 0, rho = 1;
  std::vector<float> density{1.0f};  // exp(psi) of each stored entry, for the side file
  store_entry(1, 0, 0);
  long k = 2;
  bool left = false;
  for (long j = 1; j <= kMaxSteps; ++j) {
    dpsi += incr;
    xi = static_cast<double>(j) * kStep;
    psi += kStep * dpsi;
    rho = std::exp(psi);
    incr = kStep * (-rho - (dpsi + dpsi) / xi);
    mass += kFourPiStep * xi * xi * rho;
    if (mass >= threshold) {
      store_entry(k, xi, mass);
      density.push_back(static_cast<float>(rho));
      if (xi > ximax) {
        left = true;
        break;
      }
      threshold += 1e-6;
      if (++k > kProfileEntries) setup_stop(" ERROR - Bonnor Ebert table too small");
    }
  }
  if (!left) setup_stop(free_line("ERROR: xi is too large for loop ", xi, kMaxSteps, ximax));

  const int nbonnor = close_table(k, ximax, xi, rho, dpsi);
  const double a = bespheres.rhocentre;
  bespheres.rhoedge = a * rho;
  const double r = rbnd.rmax;
  writef(kScreen, "(' Value of central density (code units) = ',1PE12.5,'*(mass in code units)')",
         a / (r * r * r));
  const double temperature = -(kGravityCgs * units.umass / units.udist) *
                             (kMeanMolecularWeight / (dpsi * ximax) / kGasConstant) / r;
  writef(kScreen, "(' Equilibrium temperature = ',1PE10.3,'*(mass in code units)')", temperature);

  normalise_table(nbonnor);
  write_side_file("BonnorEbert.txt", nbonnor, {&density});
}

void polytrope(double n, double ximax) {
  put_line(kScreen, " Generating Polytrope density profile...");
  if (n == 0)
    setup_stop(" ERROR - a polytrope of index n = 0 has no polytropic constant K");
  double theta = 1, dtheta = 0, incr = -kStep, mass = 0, threshold = 0.001;
  double xi = 0, rho = 1;
  // Density theta^n and the two derived columns of each stored entry, for the side file; the
  // derived columns are undefined at the centre and written as 0 there.
  std::vector<float> density{1.0f}, c4{0.0f}, c5{0.0f};
  const double c4scale = ximax * ximax * ximax / kFourPi * units.udens;
  const double c5scale = units.umass * kGravityCgs / units.udist * kMuOverGasConstant * ximax;
  store_entry(1, 0, 0);
  long k = 2;
  bool left = false;
  for (long j = 1; j <= kMaxSteps; ++j) {
    dtheta += incr;
    xi = static_cast<double>(j) * kStep;
    theta += kStep * dtheta;
    if (theta <= 0)
      setup_stop(free_line("ERROR - the polytrope of index n =", n, "ends (theta = 0) at xi =", xi,
                           "inside xi_max =", ximax));
    rho = std::pow(theta, n);
    incr = kStep * (-rho - (dtheta + dtheta) / xi);
    mass += kFourPiStep * xi * xi * rho;
    if (xi > ximax) {
      left = true;
      break;
    }
    if (mass >= threshold) {
      store_entry(k, xi, mass);
      density.push_back(static_cast<float>(rho));
      const double x2dt = xi * xi * dtheta;
      c4.push_back(static_cast<float>(c4scale / x2dt));
      c5.push_back(static_cast<float>(c5scale / x2dt));
      threshold += 0.001;
      if (++k > kProfileEntries) setup_stop(" ERROR - polytrope table too small");
    }
  }
  if (!left)
    setup_stop(free_line("ERROR: xi is too large for loop ", xi, kMaxSteps, ximax, "conmassnext=",
                         threshold));

  const int nbonnor = close_table(k, ximax, xi, rho, dtheta);
  const double a = bespheres.rhocentre;
  writel(kScreen, "Value of central density (code units) = ", a);
  const double kpoly = kFourPi / (n + 1) / (ximax * ximax) * std::pow(a, 1 - 1 / n);
  if (!std::isfinite(kpoly))
    setup_stop(free_line("ERROR - the polytropic constant of index n =", n, "is not finite:", kpoly));
  polytropes.poly_const = kpoly;
  writel(kScreen, "Value of poly_const = ", kpoly);
  writel(kScreen, "rmax=", bonnortbl.bonnorprof(1, nbonnor), "temp=", c5[static_cast<std::size_t>(nbonnor - 1)]);

  normalise_table(nbonnor);
  write_side_file("Polytrope.txt", nbonnor, {&density, &c4, &c5});
}

}  // namespace nubis
