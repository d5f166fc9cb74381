// Rosseland-mean opacity of gas from the opacity tables read at run start (control/physics_tables):
// the low-temperature table with its analytic continuation below 10^-14 g/cm^3, the extrapolation
// above 10^4 K capped by a Kramers law plus electron scattering, the dust-evaporation band with the
// metallicity scaling, and the metallicity-dependent tables above 10^3 K. The tens digit of
// rbnd.iopmodel chooses: 0 the table with zero-entry checks and the dust band, 1 the
// metallicity-dependent tables, anything else the table with the metallicity scaling alone.
//
// The look-up reads only the tables, rbnd and units; it keeps no state and may run in any number
// of threads at once. Every failed look-up prints its lines on the screen and stops the run, from
// whichever thread meets it.
#pragma once

namespace nubis {

// The run constants of the look-up, gathered once per pass by hot loops.
struct OpacityModel {
  int d = 0;                // tens digit of iopmodel
  double f = 1;             // opdivisor / metallicity: divisor of the metal-bearing opacity
  double uergg = 1;         // erg/g per code specific energy
  double rho_cgs = 1;       // g/cm^3 per code density
  double kappa_code = 1;    // code opacity per cm^2/g
};
OpacityModel opacity_model();

// Opacity per unit mass (code units) of gas of specific internal energy u (code units), heat
// capacity cv (code units per kelvin, so that T = u/cv in K) and density rho (code units).
double getkappa(const OpacityModel& m, double u, double cv, float rho);
double getkappa(double u, double cv, float rho);

// Interpolation in a table of extent (ni, nj, nk), first index fastest, whose entries (i, 1, k)
// (i >= 2) hold the x axis and (1, j, k) (j >= 2) the y axis of slab k: bilinear in x and y between
// rows i, i+1 and columns j, j+1 with the weights of slab k, then linear between slabs k and k+1
// with weight w. iflag 1 interpolates the log10 of the entries and returns 10 to the result,
// iflag 0 the entries themselves; any other flag stops the run.
double trilinear(int iflag, double x, double y, double w, int i, int j, int k, const double* table, int ni, int nj,
                 int nk);

// Prints the report of a failed look-up (code 0 indices outside the table, 1 to 4 and 6 a zero
// table entry, 5 a zero opacity, 7 and any other a zero argument) and stops the run.
[[noreturn]] void failed(int icode, double tlog, double rholog);

}  // namespace nubis
