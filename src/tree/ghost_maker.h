// What every ghost builder shares: numbering the ghosts after the real particles, copying the real
// particle into a new ghost slot, the capacity check, the radiative boundary forms and the closing
// report. Used by the builders only.
#pragma once

#include <string>

#include "common/storage.h"

namespace nubis::ghostdetail {

// Radiation constant a_r in code units: 7.5646e-15 erg cm^-3 K^-4 over the energy-density unit.
double radiation_constant();

// Builds the ghosts of one pass. Each `add` takes the next slot after the real particles and the
// ghosts made so far; a slot beyond idim is counted but not written (`add` returns 0 then).
class GhostMaker {
 public:
  GhostMaker(int npart, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
             PArrayCols<double, 5>& ekcle);

  // A new ghost of real particle i: everything the ghost carries is copied from i, its type set
  // to gas (or kept, with keep_type), ireal set and i marked as having a ghost. Returns the slot.
  long add(int i, bool keep_type = false);

  // The radiative fixed-temperature form of ghost g: u = 0.704097133431896 and the radiation
  // energy of that temperature over its specific heat.
  void fixed_temperature(long g);

  int made() const { return nghost_; }
  // Clears hasghost of the real particles 1 .. npart (before a pass).
  void clear_hasghost();
  // Ends the pass: sets nghost, stops the run through the catalogue under `tag` when ghosts did
  // not fit, and writes the "npart, nghost" line on the report channel (unless `quiet`).
  void finish(const char* tag, bool quiet = false);

  PArrayN<double, 5>& xyzmh;
  PArrayN<double, 4>& vxyzu;
  PArrayCols<double, 5>& ekcle;
  const bool radiative;

 private:
  int npart_;
  int nghost_ = 0;
};

// " adding " with the count in six columns and " inner ghosts", on the report channel.
void report_inner_ghosts(int count);

}  // namespace nubis::ghostdetail
