/*
 * Keeps the first failure recorded by any thread: a compare-exchange claims the slot, later
 * records are dropped, and the release store publishes the finished message, which stop_if_failed
 * prints before ending the run.
 */
#include "tree/force_failure.h"

#include <cstdio>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"

namespace nubis {

using namespace blocks;

void ForceFailure::record(std::vector<std::string> lines, int unit) {
  int expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return;
  lines_ = std::move(lines);
  unit_ = unit;
  state_.store(kReady, std::memory_order_release);
}

void ForceFailure::stop_if_failed() {
  if (!failed()) return;
  const int out = unit_ != 0 ? unit_ : logun.iprint;
  for (const std::string& l : lines_) put_line(out, l);
  std::fflush(nullptr);
  quit(1);
}

}  // namespace nubis
