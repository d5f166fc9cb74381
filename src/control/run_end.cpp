/*
 * Prints the banner at the start of a run and carries out its end. labrun writes build and launch
 * details to the report channel and repeats the run lines on the screen. endrun takes the time,
 * lets rank 0 write the closing lines, then closes the log channels and leaves through quit, so it
 * never returns. Both work on the shared report channel logun.iprint, which endrun sets back to
 * the screen before it closes the remaining files.
 */
#include "control/run_end.h"

#include <omp.h>

#include <cstring>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "control/clock.h"

namespace nubis {

using namespace blocks;

namespace {

// Channels closed at the end of an "evolution" run: sink and accretion logs, removal and
// injection logs.
constexpr int kRunLogChannels[] = {14, 15, 16, 17};
constexpr int kNotify = 18;
constexpr int kRunOutput = 9;

bool is_evolution() { return actio.what.starts_with("evolution"); }

}  // namespace

const char* build_date() {
  // __DATE__ is "Mmm dd yyyy" with a blank before a one-digit day; print the day in two digits.
  static char date[12];
  // The buffer is static so that the returned pointer stays valid; its 12 bytes take the 11
  // characters and the terminating null.
  std::strncpy(date, __DATE__, sizeof date);
  if (date[4] == ' ') date[4] = '0';
  return date;
}

const char* build_time() { return __TIME__; }

void endrun(EndStatus status) {
  int ih, im, is, iday, imonth, iyear;
  double hours;
  getime(ih, im, is, hours);
  getdat(iday, imonth, iyear);
  const double used = getused();
  if (mpiall.iproc == 0) {
    const int out = logun.iprint;
    for (int k = 0; k < 5; ++k) put_line(out, "");
    writef(out, "(' SPH run ',A20,' ended on : ',I2,'/',I2,'/',I4,'  at ',I2,' h. ',I2,' min. ',I2,' sec.')",
           actio.namerun, iday, imonth, iyear, ih, im, is);
    writef(out, "(' cpu time used for this run :',F10.3,' min.')", used / 60.0);
    if (is_evolution()) close_channel(kRunOutput);
  }
  // Has to follow the closing lines, which still go to the report channel; anything reported later
  // appears on the screen rather than on a closed channel.
  logun.iprint = kScreen;
  if (is_evolution()) {
    for (int unit : kRunLogChannels) close_channel(unit);
    if (mpiall.iproc == 0 && channel_open(kNotify)) {
      put_line(kNotify, " stopped");
      close_channel(kNotify);
    }
  }
  if (status == EndStatus::Failure) {
    close_all_channels();
    quit(1);
  }
  quit(-1);
}

void labrun() {
  int ih, im, is, iday, imonth, iyear;
  double hours;
  getdat(iday, imonth, iyear);
  getime(ih, im, is, hours);
  const int out = logun.iprint;
  static const char* const box[] = {
      "**********************************************", "*                                            *",
      "*            Nubis - 3 D - RT - MHD          *", "*              WITH POINT MASSES             *",
      "*                                            *", "**********************************************"};
  for (const char* line : box) put_line(out, std::string(" ") + line);
  put_line(out, "");
  writef(out, "(' Current version : ',A20)", build_revision());
  writef(out, "(' Built           : ',A12,A12)", build_date(), build_time());
  put_line(out, "                   RUNNING WITH BINARY TREE");
  put_line(out, " Compiled using MPI");
  writef(out, "(' Running with ',I5,' MPI processes')", mpiall.numproc);
#pragma omp parallel
  {
#pragma omp master
    {
      put_line(out, " Compiled using openMP");
      // The thread count must be asked for inside the parallel region, since outside it the call
      // returns 1; the master construct keeps the lines from being printed once per thread.
      writef(out, "(' Running with ',I5,' openMP threads')", omp_get_num_threads());
    }
  }
  auto run_lines = [&](int unit) {
    put_line(unit, "");
    put_line(unit, "");
    writef(unit, "(' SPH run ',A20,' is running option : ',A11)", actio.namerun, actio.what);
    writef(unit, "(' Started on : ',I2,'/',I2,'/',I4,' at ',I2,' h. ',I2,' min. ',I2,' sec. ')",
           iday, imonth, iyear, ih, im, is);
  };
  // Avoids printing the run lines twice when the report channel is the screen.
  if (out != kScreen) run_lines(out);
  run_lines(kScreen);
}

}  // namespace nubis
