// Radiative line cooling of interstellar gas and the carbon abundances it needs.
//
// The cooling rate per unit volume (erg s^-1 cm^-3) of one particle: CO rotational lines (an
// optically thin fit, an optically thick table, depletion of CO onto grains), the C+ fine-structure
// line, atomic oxygen and electron recombination on grains. The carbon budget is split between
// C+, C and CO by the particle's mean attenuation (extinc.heatingISR(3, i)) and stored, times the
// metallicity, in chem.chem(1..3, i); the photoelectric field is heatingISR(2, i). One particle
// per call, writing only its own chem entries.
#pragma once

namespace nubis {

// Cooling rate of particle i at gas temperature t (K), number density n (cm^-3) and metallicity
// z. Gas at 1e8 cm^-3 or denser returns 0 and keeps its abundances.
double cooling_line_rate(int i, double t, double n, double z);

// The carbon abundances of particle i alone: returns the C+ fraction, sets k to the fraction of
// CO left in the gas phase by freeze-out onto grains and xco to the CO fraction before freeze-out,
// and writes chem(1..3, i) as cooling_line_rate does.
double carbon_chemistry(int i, double n, double t, double& k, double& xco);

}  // namespace nubis
