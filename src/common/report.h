// How the program stops and warns.
//
//   fatal(lines)          prints the lines on this process's report channel (or on a channel
//                         named first) and ends every process with the failure status. Used where
//                         one process alone has found the failure.
//   warning(lines)        prints the lines and returns.
//   Failure, stop_if_any  the collective form: every process reaches the same point carrying its
//                         failure as a value (or none); when any process failed, the lowest
//                         failing rank prints its lines, every process waits until they are out,
//                         and then every process ends with the failure status. No process is left
//                         waiting and no message is lost to another rank's abort.
//   DeferredFailure       the form for OpenMP parallel regions: a worker thread records the
//                         failure (the first one wins); after the region the master thread
//                         stops. MPI is never called from a worker thread.
//
// The failure status is the abort of every MPI process with code 65 (see exit.h); without MPI
// the process exits with status 65.
#pragma once

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubis {

// ---- one process
[[noreturn]] void fatal(std::string_view line);
[[noreturn]] void fatal(const std::vector<std::string>& lines);
[[noreturn]] void fatal(std::initializer_list<std::string_view> lines);
// On a named channel (the screen, kScreen, where the message belongs there on every rank).
[[noreturn]] void fatal_on(int unit, std::string_view line);
[[noreturn]] void fatal_on(int unit, const std::vector<std::string>& lines);

void warning(std::string_view line);
void warning_on(int unit, std::string_view line);

// ---- every process together
// A failure carried as a value: its message lines and the channel they belong on (the report
// channel of the process when `unit` is 0).
struct Failure {
  std::vector<std::string> lines;
  int unit = 0;

  Failure() = default;
  explicit Failure(std::string line, int on_unit = 0) : lines{std::move(line)}, unit(on_unit) {}
  Failure(std::vector<std::string> l, int on_unit) : lines(std::move(l)), unit(on_unit) {}
};

// A failure thrown through the code of one phase and caught at the point where the processes
// agree (see `run_together`).
struct FailureThrown {
  Failure failure;
};
[[noreturn]] inline void throw_failure(std::string line, int unit = 0) {
  throw FailureThrown{Failure(std::move(line), unit)};
}

// Collective: returns on every process when no process failed; otherwise the lowest failing rank
// prints its lines and every process ends with the failure status. Every process of the world
// communicator must call it. Call it outside parallel regions.
void stop_if_any(const std::optional<Failure>& mine);
void stop_if_any(const Failure* mine);
// Every process has met the same failure: printed once (by rank 0), then every process stops.
[[noreturn]] void stop_together(const Failure& f);

// Runs `body` on every process; a FailureThrown that leaves it becomes this process's failure,
// agreed with the others by stop_if_any.
template <class Body>
void run_together(Body&& body) {
  std::optional<Failure> mine;
  try {
    body();
  } catch (FailureThrown& f) {
    mine = std::move(f.failure);
  }
  stop_if_any(mine);
}

// ---- inside OpenMP parallel regions
class DeferredFailure {
 public:
  // Thread-safe; keeps the first failure recorded and ignores later ones.
  void record(std::vector<std::string> lines, int unit = 0);
  void record(std::string line, int unit = 0) { record(std::vector<std::string>{std::move(line)}, unit); }
  bool failed() const { return state_.load(std::memory_order_acquire) == kReady; }
  // On the master thread after the region: stops this process's run (every process ends) when a
  // failure was recorded, otherwise returns.
  void stop_if_failed();
  // The collective form: every process calls it after the region.
  void stop_if_any_failed();

 private:
  static constexpr int kEmpty = 0, kWriting = 1, kReady = 2;
  std::atomic<int> state_{kEmpty};
  Failure failure_;
};

}  // namespace nubis
