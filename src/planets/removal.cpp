/*
 * Decides which particles leave the run and carries out their removal. `removal_cause` picks the
 * reason from the boundary options and the particle's position or orbit. `kill_particles` acts on
 * it: it marks the slot, updates the lists and counters, and leaves captured mass and log bytes in
 * the process-wide `queue`. After the sweep, `finish_removals` has all processes together stop on
 * a full list, add the captured mass to the planet and send the log records to rank 0 for writing.
 */
#include "planets/removal.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/channels.h"
#include "common/report.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/physics_tables.h"
#include "tree/ghost.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr int kRemovalLogUnit = 16;
// Must equal the total of the `put` calls in `kill_particles`: two 32-bit integers and thirteen
// doubles make 112 bytes, which leaves 8 for `poten` and `potextra` together.
constexpr std::size_t kRecordBytes = 120;

// What one sweep leaves for `finish_removals`.
struct RemovalQueue {
  std::vector<unsigned char> records;  // kRecordBytes per removed particle, in removal order
  double captured_mass = 0;            // mass captured by the planet on this process
  bool listacc_full = false;
  bool listinactive_full = false;
};
// Shared by all threads of the process, so `kill_particles` changes it only inside its critical
// section.
RemovalQueue queue;

// Appends the fields of one log record, little-endian as the machine stores them.
class RecordBytes {
 public:
  explicit RecordBytes(unsigned char* p) : p_(p) {}
  template <class T>
  RecordBytes& put(T v) {
    // Copied bytewise because the fields are packed: the first double follows a 4-byte integer and
    // is not aligned. Room for the whole record must already exist, as nothing here checks the
    // end.
    std::memcpy(p_, &v, sizeof v);
    p_ += sizeof v;
    return *this;
  }

 private:
  unsigned char* p_;
};

bool is_dead_radius_boundary(int ibound) { return ibound == 8 || (ibound >= 90 && ibound <= 99); }

// The gas particle that receives the impact energy of a planetesimal captured from slot i: the
// slot the force loop recorded, or the real particle of a ghost; 0 when there is none.
int impact_receiver(int i) {
  int j = planetesimal_i.igasplan(i);
  // With npart 1000 and nghost 50, slot 1020 is replaced by its real particle, while slot 1051 is
  // left alone and then rejected by the range test below.
  if (j > part.npart && j <= part.npart + ghost.nghost) j = ghost.ireal(j);
  if (j < 1 || j > part.npart || !is_gas(phase.iphase(j))) return 0;
  return j;
}

}  // namespace

// Gets the eccentricity from the specific energy and angular momentum, then the semi-major axis
// from l2 = mu a (1 - ecc^2). With mu = 1 and x = (1, 0, 0), v = (0, 1, 0) gives ecc 0 and a 1; v
// = (0, 2, 0) is unbound and gives ecc 3 and a -0.5.
Orbit osculating_orbit(double mu, const double x[3], const double v[3]) {
  const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double lx = x[1] * v[2] - x[2] * v[1];
  const double ly = x[2] * v[0] - x[0] * v[2];
  const double lz = x[0] * v[1] - x[1] * v[0];
  const double l2 = lx * lx + ly * ly + lz * lz;
  const double energy = 0.5 * v2 - mu / r;
  // A circular orbit makes the radicand zero; rounding must not turn it into a NaN.
  const double ecc = std::sqrt(std::max(0.0, 1.0 + 2.0 * energy * l2 / (mu * mu)));
  return {ecc, l2 / (mu * (1.0 - ecc * ecc))};
}

// The particle's own mass is added to the central mass, as in `removal_cause`, so both see the
// same orbit.
void semimajoraxis(int i, double& ecc, double& a) {
  const Orbit o = osculating_orbit(xforce.xmass + part.xyzmh(4, i), part.xyzmh.at(i), part.vxyzu.at(i));
  ecc = o.ecc;
  a = o.a;
}

// The first matching test wins, so a particle beyond the dead radius is never reported as
// captured. Distances are compared as squares, which saves the roots.
RemovalCause removal_cause(int iphase, const double x[3], const double v[3], double m) {
  const int ibound = typef.ibound;
  const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  const double cyl2 = x[0] * x[0] + x[1] * x[1];
  auto sq = [](double s) { return s * s; };

  // The 5% margin lets particles pass slightly beyond the boundary: with rdead 10, removal starts
  // beyond 10.5. The particle type is not looked at.
  if (is_dead_radius_boundary(ibound) && r2 > sq(1.05 * binary.rdead)) return RemovalCause::DeadRadius;

  // With radvar 0.2 the limits are 0.64 and 1.44, for radii 0.8 to 1.2 about the unit orbit.
  // Boundary 100 applies them to the spherical radius, 104 to the cylindrical one.
  const double inner2 = sq(1.0 - planet2.radvar), outer2 = sq(1.0 + planet2.radvar);
  if (ibound == 100 && typef.iexf == 7 &&
      (r2 < inner2 || r2 > outer2 || std::abs(std::atan2(x[1], x[0])) > planet2.phirange))
    return RemovalCause::Outside;
  if (ibound == 104 && (cyl2 < inner2 || cyl2 > outer2)) return RemovalCause::Outside;

  const double rcyl2 = sq(rbnd.rcyl), rin2 = sq(diskbd.rdiskin);
  if (is_gas(iphase)) {
    if (ibound == 102 && r2 > rcyl2) return RemovalCause::Outside;
    if (ibound == 103 && (cyl2 > rcyl2 || cyl2 < rin2)) return RemovalCause::Outside;
    if (ibound == 105 && (r2 > rcyl2 || r2 < rin2)) return RemovalCause::Outside;
  }
  if (!is_solid(iphase)) return RemovalCause::None;

  if (ibound == 102 || ibound == 103 || ibound == 105) {
    // Solids are judged by semi-major axis, so one on an eccentric orbit may swing past these
    // radii and stay. Only boundary 103 also limits its present cylindrical radius.
    const double a = osculating_orbit(xforce.xmass + m, x, v).a;
    const double amin = planetesimal.min_rplan, amax = planetesimal.max_rplan;
    if (a < amin || a > amax) return RemovalCause::Outside;
    if (ibound == 103 && (cyl2 > rcyl2 || cyl2 < sq(amin))) return RemovalCause::Outside;
  }

  // `finish_removals` repeats this condition as `captures`; the two must stay in step, or captured
  // mass could remain in the queue without reaching the planet.
  if ((typef.irotpot == 1 || typef.iexf == 7) && typef.iplanetesimals > 0) {
    // The planet sits at (1, 0, 0) of the rotating frame of iexf 7, else at (px, py, 0).
    const double d2 = typef.iexf == 7 ? sq(x[0] - 1.0) + sq(x[1]) + sq(x[2])
                                      : sq(x[0] - pxpy.px) + sq(x[1] - pxpy.py) + sq(x[2]);
    if (d2 < sq(planet2.rplanet * planet2.radfacpm(1))) return RemovalCause::Captured;
  }
  return RemovalCause::None;
}

// Expects a live particle: some tests in `removal_cause` ignore the type, so a slot already
// removed could be listed and counted twice. Threads must work on different slots, because the
// phase is written outside the critical section.
void kill_particles(int i, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu, double time,
                    int& ikilled) {
  const int old = phase.iphase(i);
  const double* x = xyzmh.at(i);
  const double* v = vxyzu.at(i);
  const double m = x[3];
  const RemovalCause cause = removal_cause(old, x, v, m);
  if (cause == RemovalCause::None) return;

  phase.iphase(i) = kPhaseRemoved;
#pragma omp critical(killparticle)
  {
    // Only ever set here, so the caller has to clear it before a sweep.
    ikilled = 1;
    double px = 0, py = 0, eimpact = 0;
    double xj[3] = {0, 0, 0};
    if (cause == RemovalCause::Captured) {
      queue.captured_mass += m;
      px = pxpy.px;
      py = pxpy.py;
      if (cgas.encal == "r") {
        const int j = impact_receiver(i);
        if (j == 0) {
          warning(free_line("WARNING: no gas particle receives the impact energy of captured particle ", i,
                            planetesimal_i.igasplan(i)));
        } else {
          // The planet is taken to move on a circular Keplerian orbit, with velocity vk (-sin phi,
          // cos phi). Subtracting that gives the impact velocity: for a planet at (1, 0), phi is 0
          // and only the y component changes, by -vk.
          const double vk = std::sqrt(xforce.xmass / std::sqrt(px * px + py * py));
          const double phi = std::atan2(py, px);
          const double dvx = v[0] + vk * std::sin(phi), dvy = v[1] - vk * std::cos(phi), dvz = v[2];
          // Dividing by the receiver's mass makes this energy per unit mass of gas. It is added to
          // `uimpact`, since one gas particle may receive several impacts.
          eimpact = 0.5 * m * (dvx * dvx + dvy * dvy + dvz * dvz) / xyzmh(4, j);
          radtran3.uimpact(j) += eimpact;
          for (int c = 0; c < 3; ++c) xj[c] = xyzmh(c + 1, j);
        }
      }
    }

    // A full list only raises a flag, and the removal carries on; stopping is left to
    // `finish_removals`, where every process takes part. Testing before the increment keeps the
    // count within the array.
    if (acclist.nlstacc + 1 > kListAccMax) {
      queue.listacc_full = true;
    } else {
      acclist.listacc(++acclist.nlstacc) = i;
    }
    if (inactive.nlistinactive + 1 > idim) {
      queue.listinactive_full = true;
    } else {
      inactive.listinactive(++inactive.nlistinactive) = i;
    }
    --active.nactive;
    ++binary.nkill;

    // An offset is kept rather than a pointer because `resize` may move the storage.
    const std::size_t at = queue.records.size();
    queue.records.resize(at + kRecordBytes);
    RecordBytes(queue.records.data() + at)
        .put(static_cast<std::int32_t>(sort.iorder(i)))
        .put(time)
        .put(x[0]).put(x[1]).put(x[2])
        .put(v[0]).put(v[1]).put(v[2])
        .put(ener1.poten(i))
        .put(ener3.potextra(i))
        .put(static_cast<std::int32_t>(old))
        .put(px).put(py).put(eimpact)
        .put(xj[0]).put(xj[1]).put(xj[2]);

    // Only mass lost through the dead radius adds its angular momentum, m (x cross v), to these
    // totals.
    if (cause == RemovalCause::DeadRadius) {
      binary.anglostx += m * (x[1] * v[2] - x[2] * v[1]);
      binary.anglosty += m * (x[2] * v[0] - x[0] * v[2]);
      binary.anglostz += m * (x[0] * v[1] - x[1] * v[0]);
    }
  }
}

bool removal_log_in_use() {
  const int ib = typef.ibound;
  return ib == 8 || (ib >= 90 && ib <= 108) || typef.irotpot == 1;
}

// Collective: every process must call it, even one that removed nothing, since the reductions and
// gathers wait for all.
void finish_removals() {
  // A full list on one process stops every process here, before the exchanges below.
  std::optional<Failure> full;
  if (queue.listacc_full)
    full = Failure(" ERROR step nlstacc");
  else if (queue.listinactive_full)
    full = Failure(" ERROR step nlistinactive");
  stop_if_any(full);
  const bool captures = (typef.irotpot == 1 || typef.iexf == 7) && typef.iplanetesimals > 0;
  // Every cause `removal_cause` can return needs one of these options, so the queue is empty when
  // this returns.
  if (!captures && !removal_log_in_use()) return;

  // Captured mass and queued records of all processes.
  double totals[2] = {queue.captured_mass, static_cast<double>(queue.records.size())};
  if (mpi_active() && mpiall.numproc > 1)
    MPI_Allreduce(MPI_IN_PLACE, totals, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  // Cleared once summed, so that the next call does not add the same mass again.
  queue.captured_mass = 0;
  if (totals[0] != 0.0) {
    // Each process adds the same global total, not its own share, which keeps equal copies of the
    // planet mass equal.
    xforce.planetmass += totals[0];
    planet2.coremass = xforce.planetmass;
  }
  // The test uses the global byte count, so all processes leave together; one with no records of
  // its own still joins the gather.
  if (totals[1] == 0.0) return;

  // Rank 0 gathers the records in rank order and appends them.
  std::vector<unsigned char>& mine = queue.records;
  static std::vector<unsigned char> all;
  const unsigned char* bytes = mine.data();
  std::size_t nbytes = mine.size();
  if (mpi_active() && mpiall.numproc > 1) {
    const int n = static_cast<int>(mine.size());
    // Only rank 0 needs counts and offsets. Counts of 240, 0 and 120 bytes give offsets 0, 240 and
    // 240 and a buffer of 360.
    std::vector<int> counts(mpiall.iproc == 0 ? mpiall.numproc : 0), displs(counts.size());
    MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (mpiall.iproc == 0) {
      int off = 0;
      for (std::size_t r = 0; r < counts.size(); ++r) {
        displs[r] = off;
        off += counts[r];
      }
      all.resize(static_cast<std::size_t>(off));
    }
    MPI_Gatherv(mine.data(), n, MPI_UNSIGNED_CHAR, all.data(), counts.data(), displs.data(),
                MPI_UNSIGNED_CHAR, 0, MPI_COMM_WORLD);
    bytes = all.data();
    nbytes = all.size();
  }
  mine.clear();
  if (mpiall.iproc != 0) return;
  RecordWriter& log = records_out(kRemovalLogUnit);
  // Each particle becomes a log record of its own, so the gathered bytes are cut every
  // `kRecordBytes`.
  for (std::size_t at = 0; at < nbytes; at += kRecordBytes) {
    log.begin(kRecordBytes);
    log.put_array(bytes + at, kRecordBytes);
    log.end();
  }
  log.flush();
}

}  // namespace nubis
