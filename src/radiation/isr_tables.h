// Tables of the attenuated interstellar radiation field and of the Planck-mean dust opacity.
//
// Built once at run preparation, read-only afterwards (safe on any number of threads). The field
// tables are on a grid of visual extinction A_V in magnitudes, x_i = 0.001 e^(0.04 (i - 1)),
// i = 1 .. 350 (0.001 to about 1155): behind A_V the optical depth at frequency nu is
// (A_V / 1.086) sigma(nu) / sigma(nu_V), sigma the dust cross-section `qv` and nu_V the frequency
// of 0.55 micron. A caller that holds an optical depth at nu_V passes A_V = 1.086 tau_V.
#pragma once

#include "common/storage.h"

namespace nubis {

inline constexpr int kExtinctionPoints = 350;
inline constexpr int kPlanckMeanPoints = 20000;
inline constexpr double kNuV = 545077090909090.9;  // Hz, 0.55 micron

struct Column {
  // Dust heating by the interstellar field behind extinction x_i (erg s^-1 per unit cross-section
  // mass, the integral of J_nu e^-tau s(nu) over frequency).
  FArray<double, kExtinctionPoints> heatisrtbl{};
  // Fraction of the 6 - 13.6 eV field energy left behind extinction x_i.
  FArray<double, kExtinctionPoints> gphototbl{};
  // Planck-mean dust opacity (cm^2 g^-1) at T_i = 0.1 i K, i = 1 .. 20000; entry 20001 stays 0.
  FArray<double, kPlanckMeanPoints + 1> planckmeantbl{};
};
inline namespace blocks {
extern Column column;
}  // namespace blocks

// The interstellar mean intensity J_nu (erg s^-1 cm^-2 Hz^-1 sr^-1) at frequency nu: five diluted
// black bodies (three stellar, warm dust, the cosmic background), a power law below 0.01 cm and
// the far-ultraviolet field between 5 and 13.6 eV.
double xj_is(double nu);

void build_interstellar_radiation_table();
void build_photoelectric_table();
void build_planck_mean_table();

// Extinction of grid point i.
double isr_extinction(int i);

// The tables interpolated linearly in grid position at visual extinction av (magnitudes):
// entry 1 at or below 0.001, entry 350 at or beyond the last grid point.
double get_heatingisr(double av);
double get_gphotoelectric(double av);

}  // namespace nubis
