#include "common/exit.h"

#include <mpi.h>
#include <unistd.h>

#include <cstdio>

#include "common/channels.h"
#include "common/process.h"

namespace nubis {

void quit(int icode) {
  if (icode < 0) {
    close_all_channels();
    if (mpi_active()) MPI_Finalize();
    std::fflush(nullptr);
    _exit(0);
  }
  flush_channels();
  std::fflush(nullptr);
  if (mpi_active()) MPI_Abort(MPI_COMM_WORLD, kAbortCode);
  // Without MPI, or should the abort return: never report success.
  _exit(kAbortCode);
}

}  // namespace nubis
