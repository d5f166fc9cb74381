// Restart preparation: turns a dump just read into a state from which the integrator can go on.
#pragma once

namespace nubis {

// Reads the dump open on channel `iunit` (rdump, with `ierr` and `nalready` passed through) and
// prepares it on every process: sinks get the accretion radius as smoothing length, the particles
// are sorted by time-step bin and, within a bin, by x (the block `sort` remembers the dump order so
// that the next dump is written in it, and iunique keeps that order), the dump's units and
// synchronisation step are checked against the run's (integer steps rescaled by the power of two
// between them), and the particles are converted to the integration frame. Collective. The caller
// sets the integer-clock constants itmax and itfull first.
void rdump_wrapper(int iunit, int& ierr, int nalready);

// The restart sort key of live particle i: its x normalised over [xlo, xlo + xrange] (0 when
// every particle shares one x), plus log2 of its step when the time is not 0. Dead particles
// take log2(itmax).
double restart_sort_key(double x, double xlo, double xrange, int isteps, bool dead, double gt,
                        int itmax);

// Rescales the integer steps of the live particles 1..npart for a run whose synchronisation step
// `dtmax` differs from the dump's `dtmaxin` by at least a factor 2: by 2^n with
// n = trunc(log2(dtmax/dtmaxin)), steps multiplied (capped at one full step) when the run's step
// is smaller and divided when it is larger. A factor the integer clock cannot hold (2^|n| beyond
// itfull, or no finite ratio) stops the run; a step that would fall below 2 ticks stops it too.
void rescale_steps(double dtmax, double dtmaxin);

}  // namespace nubis
