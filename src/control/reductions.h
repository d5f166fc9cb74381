// Reductions of short arrays over the processes of the run onto rank 0 and onto every process,
// for the statistics gathered between full steps (single values: common/collectives.h). Without
// MPI running they leave the values as they are. Collective: every process calls them together.
#pragma once

#include <mpi.h>

#include <vector>

#include "common/collectives.h"
#include "common/process.h"

namespace nubis {

// v[0 .. n-1] reduced onto rank 0; the other processes keep their own values.
template <class T>
void reduce_to_root(T* v, int n, MPI_Op op) {
  if (!mpi_active()) return;
  const std::vector<T> local(v, v + n);
  MPI_Reduce(local.data(), v, n, mpi_datatype<T>(), op, 0, MPI_COMM_WORLD);
}
template <class T>
void sum_to_root(T* v, int n) {
  reduce_to_root(v, n, MPI_SUM);
}

// v[0 .. n-1] summed over every process, in place.
template <class T>
void sum_over_processes(T* v, int n) {
  if (mpi_active()) MPI_Allreduce(MPI_IN_PLACE, v, n, mpi_datatype<T>(), MPI_SUM, MPI_COMM_WORLD);
}

}  // namespace nubis
