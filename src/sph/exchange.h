// The exchanges of the derivative pass between processes.
//
// A particle near another process's region has neighbours there: its data are shipped to that
// process, which stores them behind its own particles and ghosts, and what it computes for the
// copy is shipped back and added by the owner. The turns, listed shipments and size-checked
// receives are those of exchange_rounds.h.
//
// All calls from the master thread, outside parallel regions; every process makes the same calls.
// Without MPI, or on one process, the exchanges pass without a message.
#pragma once

#include <mpi.h>

#include "common/storage.h"
#include "sph/exchange_rounds.h"

namespace nubis {

// The contiguous record types of one derivative evaluation, committed for the life of the object
// (no types without MPI).
struct ExchangeRecords {
  RecordType scalar{1, MPI_FLOAT};
  RecordType pair{2, MPI_FLOAT};       // the grad-h terms
  RecordType heating{4, MPI_FLOAT};    // interstellar heating record
  RecordType dust{2, MPI_DOUBLE};
  RecordType velocity{4, MPI_DOUBLE};  // velocity and thermal variable
  RecordType radiation{5, MPI_DOUBLE}; // a position record
  RecordType single{1, MPI_DOUBLE};    // one component of the radiation record
};

// ---- the exchanges of the derivative pass
//
// The send lists (`lsendto`, `nsendto`, `listsendto`, `lsendany`) and the counts of the
// processes that ship here (`irecvfrom`, `inumofreturns`, `maxnneighsentback`) come from the
// density pass. ntot counts the own and ghost slots.

// Import: ships the divergence, identifiers, pressures, sound speeds and grad-h terms of the
// listed particles (with the viscosity parameters `alpha` when ivisc >= 6, and the radiation
// records `ekcle`, dust and interstellar-heating records for the energy letter "r") to the
// processes that need them, and stores what other processes ship here in batches from slot
// ntot + 1 on. Sets `inumbertotal`, `inumofsends` and the batch records.
void import_particles(const ExchangeRecords& types, int ntot, PArray<float>& alpha,
                      PArrayCols<double, 5>& ekcle);

// Refresh, after the energy update of radiative and locally isothermal evaluations: ships the
// renewed velocity records `vxyzu`, pressures and sound speeds (and radiation and dust records
// for "r") of the same particles and overwrites the imported copies, batch by batch, each batch
// checked against the import.
void refresh_imported(const ExchangeRecords& types, int ntot, PArrayN<double, 4>& vxyzu,
                      PArrayCols<double, 5>& ekcle);

// Return, after the force loop: the accelerations, du/dt and potentials computed here for the
// imported copies go back to their owners, who add them to their particles' `dvxyzu` and `poten`.
void return_contributions(int ntot, PArrayN<double, 4>& dvxyzu);

// The sinks of every process in the predicted-position array: each process's own sinks (slots
// `listpm`(1 .. nptmass)) go round the ring of processes and land behind the imported particles
// of xyzmh; `listpm`(1 .. nptmasstot) then names all sinks and `nptmasslocal` = `nptmasstot`.
void replicate_sinks(PArrayN<double, 5>& xyzmh, int ntot);

}  // namespace nubis
