/*
 * Reads the system clock for calendar dates and times of day, and a steady clock for elapsed
 * seconds. The first request for a date or for elapsed time fixes the start of the run in both
 * forms, in the block and in a private time point; later requests measure against it.
 */
#include "control/clock.h"

#include "common/storage.h"
#include <chrono>
#include <ctime>

namespace nubis {

using namespace blocks;

inline namespace blocks {
Ibmcom ibmcom;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::ibmcom);
}  // namespace

namespace {

std::chrono::steady_clock::time_point& clock_start() {
  static std::chrono::steady_clock::time_point t0;
  return t0;
}
bool clock_started = false;

struct Now {
  std::tm tm{};
  int millisecond = 0;
};

Now now() {
  Now n;
  const auto t = std::chrono::system_clock::now();
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  localtime_r(&tt, &n.tm);
  n.millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
  return n;
}

}  // namespace

void getdat(int& iday, int& imonth, int& iyear) {
  const Now n = now();
  iday = n.tm.tm_mday;
  imonth = n.tm.tm_mon + 1;
  iyear = n.tm.tm_year + 1900;
  if (!clock_started) {
    clock_started = true;
    clock_start() = std::chrono::steady_clock::now();
    ibmcom.iyear0 = iyear;
    ibmcom.imonth0 = imonth;
    ibmcom.iday0 = iday;
    ibmcom.ihour0 = n.tm.tm_hour;
    ibmcom.iminute0 = n.tm.tm_min;
    ibmcom.isecond0 = n.tm.tm_sec;
    // The day counts from 1, so 01:00:00 on the 2nd gives 2 * 86400 + 3600 = 176400.
    ibmcom.tstart0 = iday * 86400.0 + n.tm.tm_hour * 3600.0 + n.tm.tm_min * 60.0 + n.tm.tm_sec +
                     n.millisecond * 0.001;
  }
}

void getime(int& ih, int& im, int& is, double& hours) {
  const Now n = now();
  ih = n.tm.tm_hour;
  im = n.tm.tm_min;
  is = n.tm.tm_sec;
  hours = ih + im / 60.0 + is / 3600.0;
}

void getused(double& t) { t = getused(); }

double getused() {
  // Without a start point the difference below would be taken from the clock's epoch; getdat sets
  // it, so a first call returns nearly zero.
  if (!clock_started) {
    int d, m, y;
    getdat(d, m, y);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start()).count();
}

void statfile(std::string_view, int& istat) { istat = 0; }

}  // namespace nubis
