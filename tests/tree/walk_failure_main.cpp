// A tree walk that overflows inside the parallel walk loop of one process out of two, while the
// other process finishes its walks and waits for it: the run must end on every process with the
// walk's message and the failure status, and MPI must be called from the master thread only.
#include <mpi.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>

#include "tree_fixture.h"

// Every stop ends in MPI_Abort: catch a call from a worker thread.
extern "C" int MPI_Abort(MPI_Comm comm, int errorcode) {
  if (omp_in_parallel() || omp_get_thread_num() != 0) {
    std::fprintf(stderr, "MPI_Abort called from a worker thread\n");
    std::fflush(nullptr);
    _exit(99);
  }
  return PMPI_Abort(comm, errorcode);
}

int main(int argc, char** argv) {
  using namespace nubis;
  using namespace nubis::treetest;
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  fresh_storage(20000);
  const int n = place(Dist::Uniform, 8000, 4 + rank);
  mtree(n, n, dum.dumxyzmh);
  curlist.ncurrent = n;
  for (int k = 1; k <= n; ++k) curlist.listcurrent(k) = k;
  typef.igrav = 1;
  if (rank == 1) ntreestack = 5;  // every walk of this process overflows its stack
  omp_set_num_threads(4);
  insulate(3, 0, n, n, dum.dumxyzmh, f1.dvxyzu);
  MPI_Barrier(MPI_COMM_WORLD);
  std::printf("walks finished on rank %d\n", rank);
  std::fflush(stdout);
  MPI_Finalize();
  return 0;
}
