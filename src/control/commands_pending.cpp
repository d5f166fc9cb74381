// Commands whose routines are not part of this build yet. Each stops with one clear line and a
// failure status; a command's own implementation replaces its entry here.
#include <mpi.h>

#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "control/commands.h"

namespace nubis {

using namespace blocks;

void command_not_built(const char* command) {
  // Every process says so on its own report channel (rank 0 on the screen, since the run output
  // file of "evolution" is not open at this point).
  const int out = mpiall.iproc == 0 ? kScreen : logun.iprint;
  put_line(out, std::string(" The command \"") + command + "\" is not built yet in this version.");
  flush_channels();  // before any process aborts the others
  if (mpi_active()) MPI_Barrier(MPI_COMM_WORLD);
  quit(1);
}

void newplanet() { command_not_built("planet"); }
void makedust() { command_not_built("makedust"); }

}  // namespace nubis
