#include "common/process.h"

namespace nubis {

Actio actio;
Logun logun;
Mpiall mpiall;
Mpiblk mpiblk;
Mpireq mpireq;
Locks locks;

void init_locks() {
  if (locks.ilock) return;
  locks.nlocks = idim2 / 10 + 2;
  locks.ilock = new omp_lock_t[locks.nlocks];
  for (long i = 0; i < locks.nlocks; ++i) omp_init_lock(&locks.ilock[i]);
}

bool mpi_active() {
  int initialised = 0, finalised = 0;
  MPI_Initialized(&initialised);
  if (!initialised) return false;
  MPI_Finalized(&finalised);
  return !finalised;
}

}  // namespace nubis
