// Calendar and run clock services used by the banners, the timers and the wall-time stop test.
#pragma once

#include <string_view>

namespace nubis {

// The run clock: calendar date and time of the start (filled by the first getdat) and the start
// time in seconds counted from the beginning of its month.
struct Ibmcom {
  int iyear0 = 0, imonth0 = 0, iday0 = 0;
  int ihour0 = 0, iminute0 = 0, isecond0 = 0;
  double tstart0 = 0;
};

// Current calendar day, month and year. The first call starts the run clock.
void getdat(int& iday, int& imonth, int& iyear);

// Current time of day and the same as decimal hours.
void getime(int& ih, int& im, int& is, double& hours);

// Wall-clock seconds since the run clock started, from a monotonic clock (unaffected by calendar
// changes, month lengths or leap years).
void getused(double& t);
double getused();

// Kept for the callers that ask for a file's status: always 0.
void statfile(std::string_view name, int& istat);

// The blocks' instances.
inline namespace blocks {
extern Ibmcom ibmcom;
}  // namespace blocks

}  // namespace nubis
