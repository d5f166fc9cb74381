#include "radiation/stop.h"

#include <omp.h>

#include <atomic>

#include "common/channels.h"
#include "common/exit.h"

namespace nubis {

namespace {

// The quit code of the first deferred failure, -1 when none.
std::atomic<int> pending_code{-1};

}  // namespace

void radiation_fatal(const std::string& line, int code) {
  put_line(kScreen, line);
  if (!omp_in_parallel()) quit(code);
  int none = -1;
  pending_code.compare_exchange_strong(none, code);
}

void stop_if_radiation_failed() {
  const int code = pending_code.load();
  if (code >= 0) quit(code);
}

bool radiation_failure_pending() { return pending_code.load() >= 0; }

}  // namespace nubis
