#include "control/program.h"

#include <mpi.h>
#include <omp.h>

#include <cstring>
#include <optional>

#include "common/channels.h"
#include "common/exit.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/storage.h"
#include "control/clock.h"
#include "control/commands.h"
#include "control/random.h"
#include "control/units.h"

namespace nubis {

using namespace blocks;

namespace {

// Tested in this order on the leading characters of the command word: a word that begins with a
// command runs it ("initialise" runs "initial"), except "planet", which must be the whole word.
const CommandChoice kCommands[] = {
    {"initial", newrun, true},    {"evolution", evol, true},    {"reduce", reduce, false},
    {"extract", extract, false},  {"planet ", newplanet, true}, {"makedust", makedust, false},
    {"makeplot", makeplot, false},
};

}  // namespace

void start_mpi(int& argc, char**& argv) {
  // OpenMP starts with the first parallel region. Only the master thread calls MPI: failures
  // found by worker threads are handed to it after the region.
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &mpiall.iproc);
  MPI_Comm_size(MPI_COMM_WORLD, &mpiall.numproc);
  std::optional<Failure> failure;
  if (provided < MPI_THREAD_FUNNELED)
    failure = Failure(free_line("ERROR - MPI thread support", provided, "is below MPI_THREAD_FUNNELED",
                                MPI_THREAD_FUNNELED),
                      kScreen);
  stop_if_any(failure);
}

const CommandChoice* choose_command(const FText<11>& what) {
  for (const CommandChoice& c : kCommands)
    if (what.starts_with(c.name)) return &c;
  return nullptr;
}

void getcom(int argc, char** argv, FText<11>& what, FText<11>& ifile) {
  what = argc > 1 ? argv[1] : "";
  ifile = argc > 2 ? argv[2] : "";
  put_line(kScreen, free_line("Job: ", what, ifile));
}

void program_main(int argc, char** argv) {
  start_mpi(argc, argv);

  // More processes than the per-process tables hold.
  if (mpiall.numproc > nummaxproc) {
    put_line(kScreen, "ERROR - numproc.GT.nummaxproc");
    quit(1);
  }

  // The data blocks take their (untouched, zero) pages. Indexed datatypes over lists of slots
  // are built with one block length for every displacement, so no table of lengths is kept.
  allocate_blocks();

  // One lock per ten particle slots, before any parallel region uses them.
  init_locks();

  // No dead slots are listed yet.
  inactive.nlistinactive = 0;

  // The command words.
  getcom(argc, argv, actio.what, actio.ifile);

  // Report channels: rank 0 writes to the run output file in "evolution", else the screen;
  //    every other rank to a file of its own.
  if (mpiall.iproc != 0)
    logun.iprint = 40 + mpiall.iproc;
  else
    logun.iprint = actio.what.starts_with("evolution") ? 9 : kScreen;
  logun.iread = 10;

  // Units and the run clock.
  unit();
  int iday, imonth, iyear;
  getdat(iday, imonth, iyear);

  // A fresh random-number state (the set-up seeds it; a restart takes it from the dump).
  savernd.iyr = 0;
  savernd.iv.fill(0);

  // Dispatch.
  const CommandChoice* c = choose_command(actio.what);
  if (!c) {
    put_line(kScreen, " Unknown command");
    quit(0);
  }
  c->routine();
  // A tool command that finished, or the time loop after its last step.
  quit(-1);
}

}  // namespace nubis
