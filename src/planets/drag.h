// Gas drag on solid particles: the drag coefficient K of a solid body of radius R and material
// density rho_p moving at relative speed dv through gas of density rho and sound speed cs. The
// force loop turns it into the drag acceleration K rho (dv . r-hat) r-hat summed over the gas
// neighbours of the body with the drag kernel, so that the stopping time of a body is
// t_s = 3/(rho K).
//
// Three drag laws, chosen by the scheme number (`idragscheme`):
//   0  one continuous drag coefficient C(Re) from the Stokes to the quadratic regime;
//   1  a hybrid: the free-molecular coefficient when the mean free path exceeds 4R/9, otherwise
//      Stokes, intermediate, quadratic and supersonic coefficients by Reynolds and Mach number;
//   2  the stopping-time law: Epstein (with its supersonic correction) when the mean free path
//      exceeds 4R/9, otherwise Stokes, intermediate and quadratic regimes by Reynolds number.
// Laws 0 and 1 return K = 9 C dv / (8 R rho_p), the acceleration per unit gas density of the
// drag force C pi R^2 rho v^2 / 2 divided by the body's mass. Every law uses v = dv + 0.01 cs as
// its speed, so a body at rest in the gas still has a finite Reynolds and Mach number. All
// quantities are in code units.
#pragma once

namespace nubis {

// The gas's adiabatic index as the drag laws use it: from the gas tables at density rho and
// specific internal energy u for the radiative energy equation ("r"), otherwise gamma.
double drag_adiabatic_index(float rho, double u);

// The drag coefficient K of a solid of species itype (1 .. nplanetesimal_maxtype, its own radius
// radplan and density rhoplan) in gas of density rho, internal energy u and sound speed cs, at
// relative speed dv, by drag law ischeme. Any scheme other than 0, 1 or 2 writes "Invalid
// idragscheme selected" on the report channel and stops the run.
double getcd(double rho, double dv, double cs, double u, int ischeme, int itype);

// The laws alone, at speed v (nothing added), for a body of radius r (and species 1 for the
// hybrid law and the stopping-time law); the first two return the bare coefficient C.
// iregime is set to 1 in the free-molecular branch of the hybrid law, 0 in its fluid branch.
double getcd_pmc(double rho, double speed, double cs, double radius);
double getcd_bb(double rho, double speed, double cs, int& iregime, float rho_gas, double u_gas);
double getcd_lp(double rho, double speed, double cs, float rho_gas, double u_gas);

}  // namespace nubis
