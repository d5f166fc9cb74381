// Reductions over the processes of the run, of single values and of short arrays, for the
// statistics and decisions taken between full steps. Without MPI running they act on the one
// process (the values stay as they are). Collective: every process calls them together.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <vector>

#include "common/process.h"

namespace nubis {

template <class T>
MPI_Datatype mpi_type_of();
template <> inline MPI_Datatype mpi_type_of<int>() { return MPI_INT; }
template <> inline MPI_Datatype mpi_type_of<std::int64_t>() { return MPI_INT64_T; }
template <> inline MPI_Datatype mpi_type_of<float>() { return MPI_FLOAT; }
template <> inline MPI_Datatype mpi_type_of<double>() { return MPI_DOUBLE; }

// The value reduced over every process, on every process.
template <class T>
T reduce_all(T v, MPI_Op op) {
  T g = v;
  if (mpi_active()) MPI_Allreduce(&v, &g, 1, mpi_type_of<T>(), op, MPI_COMM_WORLD);
  return g;
}
template <class T> T max_over_processes(T v) { return reduce_all(v, MPI_MAX); }
template <class T> T sum_over_processes(T v) { return reduce_all(v, MPI_SUM); }

// v[0 .. n-1] summed over every process, in place.
template <class T>
void sum_over_processes(T* v, int n) {
  if (mpi_active()) MPI_Allreduce(MPI_IN_PLACE, v, n, mpi_type_of<T>(), MPI_SUM, MPI_COMM_WORLD);
}

// v[0 .. n-1] reduced onto rank 0; the other processes keep their own values.
template <class T>
void reduce_to_root(T* v, int n, MPI_Op op) {
  if (!mpi_active()) return;
  const std::vector<T> local(v, v + n);
  MPI_Reduce(local.data(), v, n, mpi_type_of<T>(), op, 0, MPI_COMM_WORLD);
}
template <class T> void sum_to_root(T* v, int n) { reduce_to_root(v, n, MPI_SUM); }

}  // namespace nubis
