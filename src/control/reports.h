// The printed reports of a run: the parameter report (`header`), the dump-cycle diagnostics with
// the dump cadence (`inform`) and the result report (`prout`).
//
// Every process calls them at the same point: they reduce their statistics over the processes
// themselves, and rank 0 prints the reduced report on the run's report channel.
#pragma once

#include <cstdint>
#include <string_view>

namespace nubis {

// Statistics of one object of the run on this process (object 1 and object 2).
struct ObjectStats {
  double obcm[3] = {};   // centre of mass
  double obvcm[3] = {};  // centre-of-mass velocity
  double obrmax = 0;     // largest distance of a particle from the decomposition centre
  double obrmin = 0;     // smallest distance of a gas particle from it (object 1)
  double obzmax = 0;     // largest distance along z from it
  double obhmin = 0, obhmax = 0;  // smallest and largest smoothing length
  double obrhomean = 0;           // mean density
  double obrhocen = 0;            // density of the gas particle nearest to the centre
  double obtmean = 0, obtmax = 0, obtcen = 0;           // gas temperature (K)
  double obtradmean = 0, obtradmax = 0, obtradcen = 0;  // radiation temperature (K)
  double obmh2 = 0;                                     // molecular hydrogen mass
  double obtdustmax = 0, obtdustmin = 0, obtdustmean = 0;  // dust temperature (K)
  float obrhomax = 0;                    // largest density
  float obalphamax = 0, obalphamin = 0;  // extremes of the viscosity parameter
  int obnpart = 0;                       // particles counted
  int obngas = 0;                        // gas particles among them (weights the temperatures)
  // The gas particle nearest to the centre: its squared distance (1e30 when there is none) and
  // identifier, which decide which process's central values the report takes.
  double d2cen = 1e30;
  std::int64_t idcen = 0;
};
inline namespace blocks {
extern ObjectStats out1;
extern ObjectStats out2;
}  // namespace blocks

// The particle modification between two dump numbers that the "trans" report describes.
struct Trans {
  double fracmod = 0;  // fraction of the particles enclosed by the modification radius
  double dumod = 0;    // amount added to the thermal variable of the enclosed particles
  double valmod = 0;   // scale of the imposed velocity field
  int ndumpfrom = 0;   // first dump number copied
  int ndumpto = 0;     // last dump number copied
  int imodif = 0;      // 0 none, 1 thermal variable, 2 thermal variable and velocity field
  char cmodif = ' ';
};
inline namespace blocks {
extern Trans trans;
}  // namespace blocks

// The parameter report: "newrun" (first six characters) the short form of a set-up, any other
// word the full report of an evolution. Collective.
void header(std::string_view where);

// Object statistics, energies and momenta; in an evolution ("save") also the dump of every nstep
// full steps, the result report and the parameter file after a full dump; in a set-up ("newrun")
// only the result report. Collective.
void inform(std::string_view where);

// The result report: "inform" the result block of a dump cycle (collective), "trans" the
// particle modification; any other word prints nothing.
void prout(std::string_view where);

// Gas temperature (K) of particle i with density rho and thermal value u, by the energy equation.
double gas_temperature(long i, float rho, double u);

}  // namespace nubis
