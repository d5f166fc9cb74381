/*
 * Defines the process-wide blocks, registers three of them during static initialisation, and
 * supplies the lock table set-up and the MPI state test.
 */
#include "common/process.h"

#include "common/storage.h"
namespace nubis {

using namespace blocks;

inline namespace blocks {
Actio actio;
Logun logun;
Mpiall mpiall;
Mpireq mpireq;
Locks locks;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::actio, blocks::logun, blocks::mpireq);
}  // namespace

void init_locks() {
  if (locks.ilock) return;
  // With idim2 = 95 this gives 11 locks, and slot 95 takes lock 9.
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
