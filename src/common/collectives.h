// Reductions and broadcasts of one value over every MPI process of the world communicator. When
// MPI is not running (unit tests, tools) the process is alone and the value comes back unchanged.
// Call from the master thread, outside parallel regions; every process must make the same calls.
#pragma once

#include <mpi.h>

#include <cstdint>

#include "common/process.h"

namespace nubis {

template <class T>
MPI_Datatype mpi_datatype();
template <>
inline MPI_Datatype mpi_datatype<int>() { return MPI_INT; }
template <>
inline MPI_Datatype mpi_datatype<std::int64_t>() { return MPI_INT64_T; }
template <>
inline MPI_Datatype mpi_datatype<float>() { return MPI_FLOAT; }
template <>
inline MPI_Datatype mpi_datatype<double>() { return MPI_DOUBLE; }

template <class T>
T all_reduce(T v, MPI_Op op) {
  T r = v;
  if (mpi_active()) MPI_Allreduce(&v, &r, 1, mpi_datatype<T>(), op, MPI_COMM_WORLD);
  return r;
}
template <class T>
T all_sum(T v) { return all_reduce(v, MPI_SUM); }
template <class T>
T all_max(T v) { return all_reduce(v, MPI_MAX); }
template <class T>
T all_min(T v) { return all_reduce(v, MPI_MIN); }

// v takes the value of process `root` on every process.
template <class T>
void broadcast(T& v, int root) {
  if (mpi_active()) MPI_Bcast(&v, 1, mpi_datatype<T>(), root, MPI_COMM_WORLD);
}

}  // namespace nubis
