// Process-wide bookkeeping blocks, filled at start-up: command and run names, output channels,
// MPI identity and the OpenMP lock table.
#pragma once

#include <mpi.h>
#include <omp.h>

#include "common/ftext.h"
#include "common/storage.h"

namespace nubis {

// Command word, run names and parameter-file name.
struct Actio {
  FText<11> what;      // the command word (first command-line word, cut to 11 characters)
  FText<20> namerun;   // the run name: names the run output file and the side files
  FText<20> namenext;  // the next run's name
  FText<11> ifile;     // the parameter-file name (second command-line word)
};

// Channel numbers of this process's input and output.
struct Logun {
  int iread = 10;  // answers of the set-up dialogue
  int iprint = 6;  // this process's report channel: 6 screen, 9 run output file, 40 + rank
};

// MPI identity of the process.
struct Mpiall {
  int ierr = 0;     // error argument of the MPI calls (the dump reader also uses it as a flag)
  int numproc = 1;  // processes in the world communicator
  int iproc = 0;    // rank of this process
};

// Status of the last blocking receive or send-receive.
struct Mpireq {
  MPI_Status istatus{};
};

// OpenMP lock table: the accumulators of particle slot j are guarded by the lock j/10, one lock
// per ten slots, covering every slot of a process including imported particles.
struct Locks {
  omp_lock_t* ilock = nullptr;
  long nlocks = 0;  // idim2/10 + 2 locks, indices 0 .. nlocks-1

  omp_lock_t& of_slot(long j) { return ilock[j / 10]; }
};

// The blocks' instances.
inline namespace blocks {
extern Actio actio;
extern Logun logun;
extern Mpiall mpiall;
extern Mpireq mpireq;
extern Locks locks;
}  // namespace blocks

// Creates the lock table for the current capacity (once; start-up).
void init_locks();

// Scoped hold of the lock that guards particle slot j.
class SlotLock {
 public:
  explicit SlotLock(long j) : l_(&blocks::locks.of_slot(j)) { omp_set_lock(l_); }
  ~SlotLock() { omp_unset_lock(l_); }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  omp_lock_t* l_;
};

// True once MPI is initialised and not yet finalised. Unit tests run without MPI: the collective
// helpers then act as on a single process.
bool mpi_active();

}  // namespace nubis
