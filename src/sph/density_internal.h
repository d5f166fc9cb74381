// What the files of the density pass share: the choice of walk form, the thermal work at
// convergence and the sink-candidate choice.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/report.h"
#include "common/storage.h"
#include "sph/exchange_rounds.h"
#include "sph/opacity.h"

namespace nubis::gradh {

// Cheap per-particle loops hand out their positions in units of this many consecutive positions
// through the runtime schedule: OMP_SCHEDULE still governs them, but a schedule such as dynamic,1
// does not make every thread claim every cheap entry alone on one shared counter.
inline constexpr int kLoopUnit = 64;

inline int loop_units(int first, int last) {
  return last < first ? 0 : (last - first + kLoopUnit) / kLoopUnit;
}

// The positions first .. last of unit u.
template <class Body>
void run_unit(int u, int first, int last, Body& body) {
  const int k0 = first + u * kLoopUnit;
  const int k1 = std::min(last, k0 + kLoopUnit - 1);
  for (int k = k0; k <= k1; ++k) body(k);
}

// body(k) for k = first .. last in a parallel loop over units (schedule(runtime)).
template <class Body>
void for_each_unit(int first, int last, Body body) {
  const int n = loop_units(first, last);
#pragma omp parallel for schedule(runtime)
  for (int u = 0; u < n; ++u) run_unit(u, first, last, body);
}

// How the pass finds neighbours and gravity. OncePerPass (the program's way): one candidate walk
// per particle filtered in every step, one gravity walk at the converging step. EveryIteration: a
// full tree walk with gravity in every step (the same results at a multiple of the cost; the
// tests and the benchmark compare the two).
enum class WalkForm { OncePerPass, EveryIteration };
extern WalkForm walk_form;

// Constants of the thermal work of one pass.
struct ThermalConstants {
  int itime = 0;
  int icall = 0;
  char encal = ' ';
  double radconst = 0;  // radiation constant a in code units
  int nsightlines = 0;
  double column_to_number = 0;  // code mass column to particles per cm^2
  double bounddens = 0;         // column added on every sightline (cm^-2)
  double sigma_v = 0;           // dust cross-section at 0.55 micron (cm^2)
  OpacityModel opacity;         // opacity look-up of a radiative run
};

// Constants of one density pass, gathered by the driver on the master thread.
struct PassConstants {
  int npart = 0;
  int ntot = 0;
  int itime = 0;
  int nlistall = 0;  // particles of the working lists of all processes
  int igrav = 0;
  double tolbtree = 0;
  double hfact = 0;
  double radkern = 0;
  double wnorm = 0;
  double wzero = 0;
  double hcap = 0;
  double rhominval = 0;
  bool planetesimals = false;
  // No solid among the tree's particles: every neighbour of a gas particle is gas.
  bool all_gas = false;
  // Every own particle is being updated: none of them can join the updated list.
  bool all_own_current = false;
  ThermalConstants thermal;
};

// Gathers the constants once per pass (master thread). Ends the run when the energy equation has
// no equation of state, before any thread would meet it.
ThermalConstants thermal_constants(int itime);

// Clears the first nsightlines gas and H2 columns of slot i before its sums.
void reset_columns(int i, int nsightlines);

// The interstellar field behind a gas column and an H2 column (both cm^-2) along one sightline,
// sigma_v the dust cross-section at 0.55 micron: dust heating and photoelectric field at the
// visual extinction 1.086 tau, the attenuation exp(-tau) and the H2 self-shielding factor.
struct ShieldedField {
  double heating, photoelectric, attenuation, shielding;
};
ShieldedField shielded_field(double column, double column_h2, double sigma_v);

// Ends the run, on the master thread, for an energy equation without an equation of state.
void refuse_unserved_energy_equation();

// The equation of state of gas particle i at density rho (pressure and sound speed into pr(i) and
// vsound(i)); false, with nothing evaluated, when its thermal variable is not positive.
bool equation_of_state(int i, PArrayN<double, 4>& vxyzu, float rho, PArray<float>& pr,
                       PArray<float>& vsound);

// The message of a non-positive thermal variable of particle i (screen), for the master thread.
std::string nonpositive_energy_message(int i, double u);

// The thermal work of gas particle i at convergence: the attenuated interstellar field from its
// sightline columns when they were renewed, the radiative equilibrium of a fresh radiative run,
// and the equation of state. Returns false, with nothing evaluated, when the particle's thermal
// variable is not positive (the caller ends the run after its parallel loop). The renewed columns
// are `columns` (gas columns, then H2 columns, as the walk that summed them hands them over) or,
// when null, the stored ones.
bool thermal_work(int i, const ThermalConstants& c, PArrayN<double, 4>& vxyzu,
                  PArrayCols<double, 5>& ekcle, const float* columns = nullptr);

// ---- exchanges of the density pass between processes (nothing happens on one process)

// The record types of one pass: a position record (x, y, z, m, h) and a velocity record.
struct PassRecords {
  RecordType position;
  RecordType velocity;
  PassRecords();
};

// How the first steps of the last pass walked: with gravity at the particle's h, and how many of
// those walks were kept because the step converged (the rest walked again).
struct FirstStepWalks {
  long with_gravity = 0;
  long kept = 0;
};
FirstStepWalks last_first_step_walks();

// Failures met by `densitygradh` inside parallel loops; the loops' callers stop after them.
extern DeferredFailure walk_failure;

// The iteration state of own particle slots (index slot - 1): converged or not.
const std::int8_t* work_state();

// The shipping turns of iteration `iteration`: the nsend particles of `idispl` go to every other
// process, whose sums for them are added here (density, its h-derivative, neighbour count,
// gravity, potential, columns); the particles other processes ship are summed over this
// process's particles and answered. In iteration 1 the sinks' identifiers iuniqsink(1 .. nptsend)
// go along, and received sinks are entered as sink copies. prev(d) keeps the length of the send
// list of rank d before this iteration's entries.
void exchange_iteration(int iteration, int nsend, int nptsend, const PassConstants& c,
                        PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& dvxyzu,
                        const PassRecords& types, std::vector<int>& prev);

// Drops from the send lists the entries of the last iteration whose particle has not converged
// (it is shipped again and will be entered anew).
void prune_send_lists(const std::vector<int>& prev);

// After the last iteration: ships the listed particles (positions, velocities, densities, phases)
// to the processes that need them and stores what arrives in batches behind slot ntot. Returns
// `inumbertotal`.
int export_converged(int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
                     const PassRecords& types);

// The sink-creation candidate among the list positions nlst_in .. nlst_end and its agreement
// over the processes (`nextmpt`, `tlist`, the creation-test counters).
void choose_sink_candidate(int nlst_in, int nlst_end, PArray<int>& listcurrent, int npart,
                           int ntot, int itime, PArrayN<double, 5>& xyzmh);

}  // namespace nubis::gradh
