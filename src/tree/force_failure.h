// A failure found while forces are evaluated inside an OpenMP parallel region. A worker thread
// records it (the first one is kept); after the region the master thread stops the run with its
// lines (`stop_if_failed`), so that no MPI call is made from a worker thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace nubis {

class ForceFailure {
 public:
  // Thread-safe; keeps the first failure and ignores later ones. `unit` 0 is the report channel.
  void record(std::vector<std::string> lines, int unit = 0);
  void record(std::string line, int unit = 0) { record(std::vector<std::string>{std::move(line)}, unit); }
  bool failed() const { return state_.load(std::memory_order_acquire) == kReady; }
  // On the master thread after the region: prints the lines and stops every process when a
  // failure was recorded; returns otherwise.
  void stop_if_failed();

 private:
  static constexpr int kEmpty = 0, kWriting = 1, kReady = 2;
  std::atomic<int> state_{kEmpty};
  std::vector<std::string> lines_;
  int unit_ = 0;
};

}  // namespace nubis
