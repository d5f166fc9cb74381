#include "common/report.h"

#include <mpi.h>
#include <omp.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"

namespace nubis {

using namespace blocks;

namespace {

int channel_of(int unit) { return unit != 0 ? unit : logun.iprint; }

void print(int unit, const std::vector<std::string>& lines) {
  const int out = channel_of(unit);
  for (const std::string& l : lines) put_line(out, l);
}

// A worker thread of a parallel region may not call MPI: it prints and leaves the process with
// the failure status, which the MPI launcher turns into the end of every process.
bool on_worker_thread() { return omp_in_parallel() && omp_get_thread_num() != 0; }

[[noreturn]] void end_with_failure() {
  if (on_worker_thread()) {
    std::fflush(nullptr);
    _exit(kAbortCode);
  }
  quit(1);
}

}  // namespace

void fatal(std::string_view line) { fatal_on(0, line); }

void fatal(const std::vector<std::string>& lines) { fatal_on(0, lines); }

void fatal(std::initializer_list<std::string_view> lines) {
  fatal_on(0, std::vector<std::string>(lines.begin(), lines.end()));
}

void fatal_on(int unit, std::string_view line) { fatal_on(unit, std::vector<std::string>{std::string(line)}); }

void fatal_on(int unit, const std::vector<std::string>& lines) {
  print(unit, lines);
  end_with_failure();
}

void warning(std::string_view line) { warning_on(0, line); }

void warning_on(int unit, std::string_view line) { put_line(channel_of(unit), line); }

void stop_if_any(const std::optional<Failure>& mine) { stop_if_any(mine ? &*mine : nullptr); }

void stop_if_any(const Failure* mine) {
  const int me = mine ? mpiall.iproc : INT_MAX;
  int lowest = me;
  const bool mpi = mpi_active();
  if (mpi) MPI_Allreduce(&me, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (lowest == INT_MAX) return;
  if (mine && mpiall.iproc == lowest) print(mine->unit, mine->lines);
  flush_channels();
  std::fflush(nullptr);
  // Nobody aborts before the message is out.
  if (mpi) MPI_Barrier(MPI_COMM_WORLD);
  quit(1);
}

void stop_together(const Failure& f) {
  stop_if_any(&f);
  quit(1);  // not reached: a failure never returns from stop_if_any
}

void DeferredFailure::record(std::vector<std::string> lines, int unit) {
  int expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return;
  failure_ = Failure(std::move(lines), unit);
  state_.store(kReady, std::memory_order_release);
}

void DeferredFailure::stop_if_failed() {
  if (failed()) fatal_on(failure_.unit, failure_.lines);
}

void DeferredFailure::stop_if_any_failed() { stop_if_any(failed() ? &failure_ : nullptr); }

}  // namespace nubis
