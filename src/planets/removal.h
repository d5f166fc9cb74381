// Removal of particles that have left the region the run's boundary keeps, or (solids) that a
// planet has captured, and the removal log: the file "K" followed by the run name, one record of
// 120 bytes per removed particle:
//   int32 iorder, float64 time, x, y, z, vx, vy, vz, float32 poten, potextra, int32 old iphase,
//   float64 px, py, the impact energy and x, y, z of the gas particle that received it
// (the last six 0 unless a planet captured the particle).
//
// The sweep of a substep calls `kill_particles` for every active particle from all threads; the
// removals are then made known to the whole run by `finish_removals`, which every process calls
// after the sweep: the planet mass grows by the captures of all processes alike, and the records
// of all processes are appended to the removal log by rank 0 in rank order.
#pragma once

#include "common/storage.h"

namespace nubis {

// Why a particle is removed.
enum class RemovalCause {
  None,
  DeadRadius,  // beyond 1.05 rdead (ibound 8, 90 .. 99)
  Outside,     // outside the disc section, disc or orbit range of the boundary type
  Captured     // a solid inside the planet's radius
};

// Eccentricity and semi-major axis of the osculating orbit about a central mass mu at the origin
// (G = 1) of a body at x with velocity v. An unbound orbit gives a negative semi-major axis.
struct Orbit {
  double ecc;
  double a;
};
Orbit osculating_orbit(double mu, const double x[3], const double v[3]);

// The orbit of particle i about the central mass xmass (its own mass included in mu).
void semimajoraxis(int i, double& ecc, double& a);

// The removal rule of the run's boundary type for a particle of type iphase at x with velocity v
// and mass m.
RemovalCause removal_cause(int iphase, const double x[3], const double v[3], double m);

// Removes particle i when its boundary rule says so: marks it removed, lists the slot in listacc
// and listinactive, counts it, queues its log record and sets ikilled to 1. Thread-safe for
// distinct particles.
void kill_particles(int i, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, double time,
                    int& ikilled);

// True when the run keeps a removal log (ibound 8, 90 .. 108, or the rotating planet potential).
bool removal_log_in_use();

// After a sweep (every process, outside parallel regions): stops the run when a list overflowed,
// adds the mass captured on all processes to the planet, and appends the queued records of every
// process to the removal log on rank 0 (channel 16), in rank order.
void finish_removals();

}  // namespace nubis
