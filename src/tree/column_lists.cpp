/*
 * Gives each thread its own nine arrays of idim entries, reserved on the first call of
 * column_lists and released when the thread ends. A call that finds idim changed releases the set
 * and reserves a new one, so pointers taken from an earlier call are then dead and the values
 * gone.
 */
#include "tree/column_lists.h"

#include <cstddef>

#include "common/limits.h"
#include "common/storage.h"

namespace nubis::treeimpl {

namespace {

// The arrays are reserved address space that costs nothing until a walk with columns touches it.
struct ColumnStorage {
  ColumnLists lists;

  void release() {
    if (lists.capacity > 0) {
      // The sizes come from the stored capacity, not from idim, which may have changed since
      // reserve ran.
      const std::size_t n = static_cast<std::size_t>(lists.capacity);
      for (double* p : {lists.ph, lists.qh}) release_zeroed(p, n * sizeof(double));
      for (float* p : {lists.ph2, lists.nsize, lists.nh2, lists.qh2, lists.sh2})
        release_zeroed(p, n * sizeof(float));
      for (std::uint8_t* p : {lists.pcounts, lists.qcounts}) release_zeroed(p, n);
    }
    lists = ColumnLists{};
  }
  void reserve() {
    release();
    const std::size_t n = static_cast<std::size_t>(idim);
    for (double** p : {&lists.ph, &lists.qh})
      *p = static_cast<double*>(reserve_zeroed(n * sizeof(double)));
    for (float** p : {&lists.ph2, &lists.nsize, &lists.nh2, &lists.qh2, &lists.sh2})
      *p = static_cast<float*>(reserve_zeroed(n * sizeof(float)));
    for (std::uint8_t** p : {&lists.pcounts, &lists.qcounts})
      *p = static_cast<std::uint8_t*>(reserve_zeroed(n));
    lists.capacity = idim;
  }
  ~ColumnStorage() { release(); }
};

thread_local ColumnStorage storage;

}  // namespace

ColumnLists& column_lists() {
  ColumnStorage& s = storage;
  if (s.lists.capacity != idim) s.reserve();
  return s.lists;
}

}  // namespace nubis::treeimpl
