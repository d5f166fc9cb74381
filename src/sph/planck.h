// The Planck function and the dust absorption cross-section, the two frequency-dependent
// functions of the radiation and thermal-equilibrium physics. Both are pure and may run on any
// number of threads at once. Frequencies in Hz, temperatures in K, results in cgs.
#pragma once

namespace nubis {

// Black-body intensity B_nu(T) = 2 h nu^3 / c^2 / (exp(h nu / k T) - 1), erg s^-1 cm^-2 Hz^-1
// sr^-1. Zero where h nu / k T is 600 or more (or undefined), so the exponential never
// overflows, and zero at nu = 0.
double planck(double nu, double t);

// Dust absorption cross-section per hydrogen-bearing mass unit (cm^2) at frequency nu for the
// dust law chosen by the units digit of rbnd.iopmodel, scaled by rbnd.metallicity:
//   0 or 1 (or negative)  three power laws in the wavelength lambda = c/nu:
//                         3.9e-22 (1e-4/lambda)^1.4 below 0.001 cm, 3.3e-26 (0.106/lambda)^2
//                         above 0.04 cm, 1.5e-24 (0.014/lambda)^1.6 between (breaks included);
//   2                     the tabulated law optorus.optorustab, interpolated linearly in the
//                         log10 values against log10(lambda / 1 micron) + 1, extrapolated from
//                         the first or last interval outside the table.
// The second cross-section of the law is returned through q2 (equal to the result for the
// power laws, entry 3 of the table for the tabulated law). Any other units digit prints
// "ERROR - opacity model not recognised " with the model and stops every process.
double qv(double nu, double& q2);

}  // namespace nubis
