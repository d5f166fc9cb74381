// Commands whose routines are not part of this build yet. Each stops with one clear line and a
// failure status; a command's own implementation replaces its entry here.
#include <mpi.h>

#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "control/commands.h"

namespace nubis {

void command_not_built(const char* command) {
  if (mpiall.iproc == 0)
    put_line(kScreen, std::string(" The command \"") + command + "\" is not built yet in this version.");
  if (mpi_active()) MPI_Barrier(MPI_COMM_WORLD);
  quit(1);
}

void newrun() { command_not_built("initial"); }
void evol() { command_not_built("evolution"); }
void reduce() { command_not_built("reduce"); }
void extract() { command_not_built("extract"); }
void newplanet() { command_not_built("planet"); }
void makedust() { command_not_built("makedust"); }

}  // namespace nubis
