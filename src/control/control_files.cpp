// The run-time control files "message" and "synctcontrol".
#include "control/control_files.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/sph_state.h"
#include "radiation/sightlines.h"
#include "control/error_catalogue.h"
#include "control/evolution.h"
#include "control/reductions.h"
#include "sph/step.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr const char* kMessageFile = "message";
constexpr const char* kSynctFile = "synctcontrol";
constexpr int kMaxMessageLines = 10;
constexpr std::size_t kLineWidth = 40;
// The largest change of dtmax, as a power of two, that the integer clock can represent.
constexpr int kMaxPower = 29;
// Wall minutes of a full step beyond which the density rule shortens the step.
constexpr double kMaxStepMinutes = 720;

bool root() { return mpiall.iproc == 0; }

// A line on the screen and, on rank 0, on the report channel too.
template <class... A>
void tell(const char* format, const A&... a) {
  writef(kScreen, format, a...);
  // When rank 0 reports to the screen itself, the second write is left out so that the line does
  // not appear twice.
  if (root() && logun.iprint != kScreen) writef(logun.iprint, format, a...);
}

void tell_line(const std::string& line) {
  put_line(kScreen, line);
  if (root() && logun.iprint != kScreen) put_line(logun.iprint, line);
}

void warn(const std::string& what) { warning_on(kScreen, "WARNING: " + what); }

void barrier() {
  if (mpi_active()) MPI_Barrier(MPI_COMM_WORLD);
}

// Up to `nmax` lines of a text file, each cut to 40 characters; false when the file is missing.
bool read_lines(const char* name, int nmax, std::vector<std::string>& lines) {
  std::ifstream in(name);
  if (!in) return false;
  std::string line;
  // The count is tested before getline, so nothing is extracted beyond nmax. Lines already in the
  // vector count towards the limit.
  while (static_cast<int>(lines.size()) < nmax && std::getline(in, line)) {
    // Files with CR LF line ends would otherwise keep the CR as part of the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kLineWidth) line.resize(kLineWidth);
    lines.push_back(line);
  }
  return true;
}

bool begins(const std::string& line, const char* key) { return line.rfind(key, 0) == 0; }

// An integer read from columns first..last (1-based) of the line, as a fixed-column field.
int column_integer(const std::string& line, int first, int last) {
  // The size test keeps substr from throwing on a short line; a field cut off by the end of the
  // line is read as far as it goes. In "nstep 12", columns 7..8 give "12".
  std::string field = line.size() >= static_cast<std::size_t>(first) ? line.substr(first - 1, last - first + 1) : "";
  int v = 0;
  fscan(field, "(I" + std::to_string(last - first + 1) + ")", v);
  return v;
}

// Free-format values from a piece of a line.
template <class... T>
void read_free(const std::string& text, T&... out) {
  std::istringstream s(text);
  ListReader r(s, "control line");
  r.read(out...);
}

std::string columns(const std::string& line, std::size_t first, std::size_t last) {
  if (line.size() < first) return "";
  return line.substr(first - 1, last - first + 1);
}

// The change of dtmax by 2^k as a message or a rule asks for it; a change the integer clock
// cannot represent is skipped with a warning. True when the step changed.
bool change_step(int k, const std::string& who) {
  // With |k| up to 29, 2^|k| fits an int and itfull / 2^|k| is still at least one tick; at 30 that
  // quotient would be 0.
  if (std::abs(k) > kMaxPower) {
    warn(who + ": a change of dtmax by 2**" + std::to_string(k) +
         " is beyond the range of the integer clock; ignored");
    return false;
  }
  // A refusal leaves steps and bins as they were. k = 0 also comes back true, and then only the
  // bins are rebuilt.
  if (!rescale_synchronisation_step(k)) return false;
  // The bin lists still follow the old step lengths, so they are refilled as soon as the steps
  // have been rescaled.
  rebuild_bins();
  return true;
}

// ---- "message" ------------------------------------------------------------------------------

void unexpected(const std::string& line) {
  put_line(kScreen, " unexpected message received : ");
  std::string head(" ");
  head.append(line, 0, 20);
  put_line(kScreen, head);
}

// Applies one line; returns true when the file is to be kept (and, with `wait`, no further line
// is processed).
void message_line(int n, const std::string& line, bool& keep, bool& wait) {
  const std::string who = "message line " + std::to_string(n);
  try {
    if (begins(line, "at")) {
      std::string word;
      double t = 0;
      read_free(line, word, t);
      // A future time stops the pass here and keeps the file, so the lines below are held back
      // until a later reading. Once gt has reached t this line does nothing and the following
      // lines are applied in the same pass.
      if (t > gtime.gt) {
        keep = true;
        wait = true;
        writef(kScreen, "(' message ',I2,' read. waiting to process.')", n);
      }
    } else if (begins(line, "stop")) {
      writef(kScreen, "(' message ',I2,' read. please wait for stop.')", n);
      // Only the flag is set; the remaining lines of the file are still applied.
      stop.istop = 1;
    } else if (begins(line, "nstep")) {
      tming.nstep = column_integer(line, 7, 8);
      writef(kScreen, "(' message ',I2,' read. nstep set to : ',I2)", n, tming.nstep);
    } else if (begins(line, "synct")) {
      const int k = column_integer(line, 7, 9);
      writef(kScreen, "(' message ',I2,' read. synct changed by : ',I3)", n, k);
      change_step(k, who);
    } else if (begins(line, "logdt")) {
      const int m = column_integer(line, 7, 9);
      // Set before the schedule is tested, so the file stays for the next reading even when the
      // schedule is refused now.
      keep = true;
      writef(kScreen, "(' message ',I2,' read. synct changed by : ',I3)", n, m);
      LogSchedule s;
      if (!log_schedule(m, gtime.gt, init.dtini, tming.tstop, stepopt.dtmax, s)) {
        warn(who + ": the logarithmic schedule of " + std::to_string(m) + " intervals from dtini = " +
             shortest_real(init.dtini) + " to tstop = " + shortest_real(tming.tstop) +
             " has no finite step at time " + shortest_real(gtime.gt) + "; ignored");
        return;
      }
      writel(kScreen, "time is ", gtime.gt, " should be ", s.ti);
      writel(kScreen, "dtlog = ", s.dtlog, " dumpi = ", s.dumpi, " dti = ", s.dti);
      writel(kScreen, "current dtmax = ", stepopt.dtmax, " dti/dtmax = ", s.dti / stepopt.dtmax);
      writel(kScreen, "ipower = ", s.k);
      change_step(s.k, who);
    } else {
      unexpected(line);
    }
  } catch (const std::exception&) {
    unexpected(line);  // a command whose value cannot be read
  }
}

void message_file() {
  std::vector<std::string> lines;
  if (!read_lines(kMessageFile, kMaxMessageLines, lines)) return;
  bool keep = false, wait = false;
  for (std::size_t n = 0; n < lines.size() && !wait; ++n)
    message_line(static_cast<int>(n) + 1, lines[n], keep, wait);
  // Every process has read the file before rank 0 deletes it.
  barrier();
  barrier();
  // Commands take effect once because the file goes away, unless a line asked to keep it. Only
  // rank 0 deletes, as all processes read the same file.
  if (root() && !keep) std::filesystem::remove(kMessageFile);
}

// ---- "synctcontrol" -------------------------------------------------------------------------

void auto_rule(const std::string& line) {
  double fffac = 0;
  read_free(columns(line, 6, 20), fffac);
  tell("(' Synctcontrol : ',1PE12.5)", fffac);
  float rhomax = 0;
  for (long i = 1; i <= part.npart; ++i) rhomax = std::max(rhomax, densi.rho(i));
  // The maximum over all processes gives each of them the same free-fall time and hence the same
  // change of step.
  rhomax = all_max(rhomax);
  const float rho32 = 32.0f * rhomax;
  // The free-fall time sqrt(3 pi / (32 rho)) in units where G is 1.
  const double tff = std::sqrt(9.424777960766999 / static_cast<double>(rho32));
  const double dtmax = stepopt.dtmax;
  // Written as a negated comparison so that a NaN limit also returns. With zero density tff is
  // infinite and the step is left alone.
  if (!(dtmax > fffac * tff)) return;
  // Dividing by log10(2) turns the ratio into a power of two. A zero or negative factor gives
  // infinity or NaN here and is turned away by the next test.
  const double power = std::log10(dtmax / (fffac * tff)) / 0.30103;
  if (!std::isfinite(power) || power > kMaxPower) {
    warn("synctcontrol auto: the step " + shortest_real(dtmax) + " cannot be brought within " +
         shortest_real(fffac) + " free-fall times (" + shortest_real(tff) + "); ignored");
    return;
  }
  // One more halving than the truncated power brings the step within the limit: dtmax = 1 against
  // 0.3 gives power 1.74, k = -2 and a new step of 0.25.
  const int k = -static_cast<int>(power) - 1;
  tell("(' Synct autochange : ',I2,' fffac ',1PE12.5,' free-fall ',1PE12.5,' rhomax ',1PE12.5)", k, fffac,
       tff, static_cast<double>(rhomax));
  change_step(k, "synctcontrol auto");
}

void refuse_density_change(int J, double dtmaxsync, double dtminsync, double tmin) {
  const double dtmax = stepopt.dtmax;
  if (J * dtmax > dtmaxsync)
    tell_line("  Synct autochange attempt, but dtmaxsync reached");
  else if (dtminsync > dtmax / J)
    tell_line("  Synct autochange attempt, but dtminsync reached");
  else if (tmin * J > kMaxStepMinutes)
    tell_line("  Synct autochange attempt, but tstepmax reached");
  rebuild_bins();
}

void density_rule(const std::string& line) {
  double C = 0, dtmaxsync = 0, dtminsync = 0;
  const std::string values = columns(line, 6, 40);
  try {
    read_free(values, C, dtmaxsync, dtminsync);
  } catch (const ListReadError&) {
    // The short form of the rule has no lower limit; zero lets any positive step pass the test
    // against dtminsync. The other two values are read afresh.
    dtminsync = 0;
    try {
      read_free(values, C, dtmaxsync);
    } catch (const ListReadError&) {
      warn("synctcontrol dens: the density contrast and the largest step cannot be read; ignored");
      return;
    }
  }

  // Must be taken before rhomaxsync is overwritten below, since the rule compares the peak density
  // of the previous reading with the present one.
  const float rhoold = all_max(sync.rhomaxsync);
  float rhonew = 0;
  for (long i = 1; i <= part.npart; ++i)
    if (is_gas(phase.iphase(i))) rhonew = std::max(rhonew, densi.rho(i));
  // Stored before the tests, so even a refused reading becomes the reference of the next one. With
  // rhoold = 0 the reading does nothing but record the density.
  sync.rhomaxsync = all_max(rhonew);
  const float F = sync.rhomaxsync / rhoold;
  // The number of contrasts C by which the peak density changed: C = 4 and F = 16 give H = 2. A
  // zero rhoold or an unusable C is caught by the test that follows.
  const double H = std::log10(static_cast<double>(F)) / std::log10(C);
  if (rhoold == 0 || !std::isfinite(H) || std::fabs(H) > kMaxPower + 1) {
    warn("synctcontrol dens: no step change from a density ratio " + shortest_real(F) +
         " and a contrast " + shortest_real(C) + "; ignored");
    return;
  }
  // A small change asks for doubling (p = 1). Otherwise the size of H counts, not its sign: 2.3
  // and -2.3 both give p = -2, a quarter of the step, while 0.7 truncates to p = 0 and leaves the
  // step alone.
  int p = std::fabs(H) < 0.5 ? 1 : -std::abs(static_cast<int>(H));
  if (dtminsync > 0)
    tell("(' max & min Dtmaxsync : ',1PE12.5,1X,1PE12.5,' contrast ',1PE12.5,' ratio ',1PE12.5,' ipower ',I4)",
         dtmaxsync, dtminsync, C, F, p);
  else
    tell("(' Dtmaxsync : ',1PE12.5,' contrast ',1PE12.5,' ratio ',1PE12.5,' ipower ',I2)", dtmaxsync, C, F, p);

  // The wall time of the last full step, the longest of any process, so that every process takes
  // the same decision.
  const double tmin = all_max(tming.tstepwall) / 60.0;
  int J = 1 << std::min(std::abs(p), kMaxPower);
  // Wall time overrides a wish to keep or double the step: after a full step of 800 minutes it is
  // halved whatever the density did.
  if (p >= 0 && tmin > kMaxStepMinutes) {
    tell("('  Synct autochange since time ',1PE12.5)", tmin);
    p = -1;
    J = 2;
  }
  const double dtmax = stepopt.dtmax;
  if (p < 0) {
    if (dtmax / J >= dtminsync) {
      tell("('  Synct autochange : ',I2)", p);
      change_step(p, "synctcontrol dens");
    } else {
      refuse_density_change(J, dtmaxsync, dtminsync, tmin);
    }
  } else if (p == 1) {
    // Doubling has to wait until gt is a multiple of the doubled step, or the longer steps would
    // fall off their time grid. With dtmax = 1, gt = 4 gives f = 0 and may double; gt = 5 gives f
    // = 0.5 and waits. The wide margins absorb rounding in gt.
    const double q = gtime.gt / (2 * dtmax);
    const double f = q - std::floor(q);
    if (f > 0.25 && f < 0.75) {
      tell("('  Synct autochange attempt, but sync ',1PE12.5)", f);
    } else if (J * dtmax <= dtmaxsync && tmin * J <= kMaxStepMinutes) {
      // The same limit as in rescale_synchronisation_step, tested here first so that no change is
      // announced that cannot be made.
      if (init.istepmin / J < 2) {
        error("mesop", 1);
        stop.istop = 1;
        return;
      }
      tell("('  Synct autochange : ',I2)", p);
      change_step(p, "synctcontrol dens");
    } else {
      refuse_density_change(J, dtmaxsync, dtminsync, tmin);
    }
  }
}

void synct_file() {
  std::vector<std::string> lines;
  // Only the first line counts, and the file is left in place, so its rule is applied again at
  // each reading.
  if (!read_lines(kSynctFile, 1, lines) || lines.empty()) return;
  const std::string& line = lines.front();
  try {
    if (begins(line, "auto"))
      auto_rule(line);
    else if (begins(line, "dens"))
      density_rule(line);
  } catch (const std::exception&) {
    warn("synctcontrol: the rule \"" + line + "\" cannot be read; ignored");
  }
}

}  // namespace

bool log_schedule(int m, double gt, double dtini, double tstop, double dtmax, LogSchedule& s) {
  s.dtlog = std::log10(tstop / dtini) / m;
  s.dumpi = std::log10(gt / dtini) / s.dtlog;
  // m = 0 makes dtlog infinite and gt = 0 makes dumpi infinite; a negative m, or tstop equal to
  // dtini, gives no positive interval.
  if (!std::isfinite(s.dtlog) || !std::isfinite(s.dumpi) || s.dtlog <= 0) return false;
  const double idump = std::trunc(s.dumpi);
  const double l0 = std::log10(dtini);
  s.ti = std::pow(10.0, (idump + 1) * s.dtlog + l0);
  // With dtini = 1, tstop = 1e4, m = 4, gt = 150 and dtmax = 500, dtlog is 1, dumpi 2.18 and ti
  // 1000. The next interval is 9000 long, more than 10 * 500, so the power is 4.17 and k = 4. As
  // the second term exceeds a positive dtmax, k is not negative.
  s.dti = std::max(std::pow(10.0, (idump + 2) * s.dtlog + l0) - s.ti, std::pow(10.0, s.dtlog) * dtmax);
  const double power = std::log10(s.dti / dtmax) / 0.3010299956639812;
  if (!std::isfinite(power) || std::fabs(power) > kMaxPower + 1) return false;
  s.k = static_cast<int>(power);
  return true;
}

bool rescale_synchronisation_step(int k) {
  if (k == 0) return true;
  const int J = 1 << std::abs(k);
  // The length of the shortened full step in old ticks, used below as the cap when k is negative.
  const int I = timei.itfull / J;
  const long n = part.npart;
  if (k < 0) {
    stepopt.dtmax /= J;
    init.istepmin = std::min(init.istepmin, I) * J;
    init.istepmax = std::min(init.istepmax, I) * J;
    for (long i = 1; i <= n; ++i) {
      const int type = phase.iphase(i);
      if (is_removed(type)) continue;
      int& s = timei.isteps(i);
      // A full step always has itfull ticks, so halving dtmax halves the tick, and a step keeps
      // its duration by doubling its count. Steps longer than the new full step are cut to it
      // first: for k = -1, 2^10 becomes 2^11 and 2^29 stays 2^29. The cap also keeps the product
      // from overflowing.
      s = std::min(s, I) * J;
      // End and middle are counted from tick 0, so this belongs between full steps, when every
      // particle starts a new step.
      timeextra.it2(i) = s;
      timei.it1(i) = s / 2;
      if (is_gas(type)) {
        // Scaled like the step, but never shorter than the particle's own step.
        extinc2.icolumninterval(i) = std::max(std::min(extinc2.icolumninterval(i), I) * J, s);
        extinc2.icolumnnext(i) = extinc2.icolumninterval(i);
      }
    }
    return true;
  }
  // Tested before anything is altered, so a refusal leaves the clock intact. Bin 1 is two ticks
  // long: istepmin = 4 allows k = 1 but not k = 2.
  if (init.istepmin / J < 2) {
    error("mesop", 1);
    stop.istop = 1;
    return false;
  }
  init.istepmin /= J;
  stepopt.dtmax *= J;
  init.istepmax /= J;
  for (long i = 1; i <= n; ++i) {
    const int type = phase.iphase(i);
    if (is_removed(type)) continue;
    int& s = timei.isteps(i);
    // Ticks become J times longer, so dividing the count keeps the duration. No cap is needed,
    // because an old full step becomes only 1/J of the new one.
    s /= J;
    // Reached only if this particle's step was shorter than istepmin had promised.
    if (s < 2) fatal_error("mesop", 2);
    timeextra.it2(i) = s;
    timei.it1(i) = s / 2;
    if (is_gas(type)) {
      extinc2.icolumninterval(i) = std::max(extinc2.icolumninterval(i) / J, s);
      extinc2.icolumnnext(i) = extinc2.icolumninterval(i);
    }
  }
  return true;
}

void rebuild_bins() {
  Timeextra& te = timeextra;
  for (int b = 1; b <= nbinmax; ++b) {
    te.nlstbins(b) = 0;
    // Middle and end of the bin's step from tick 0: bin 3 has 4 and 8.
    te.it1bin(b) = 1 << (b - 1);
    te.it2bin(b) = 1 << b;
  }
  auto fail = [](const std::string& line) {
    if (root() && logun.iprint != kScreen) warning(line);
    fatal_on(kScreen, line);
  };
  for (long i = 1; i <= part.npart; ++i) {
    if (is_removed(phase.iphase(i))) continue;
    const int s = timei.isteps(i);
    // A step of one tick (or none) has no bin: bin 1 is the shortest, two ticks.
    if (s < 2) fail(free_line("ERROR - isteps.LT.2 mes", i, s));
    // The added half rounds the logarithm, so that 8 lands in bin 3 even if the quotient comes out
    // just below 3.
    const int b = static_cast<int>(std::log10(static_cast<double>(s)) / 0.301029996 + 0.5);
    if (b > nbinmax) fail("ERROR - ibin.GT.nbinmax mes");
    te.nlstbins(b) += 1;
    te.listbins(te.nlstbins(b), b) = static_cast<int>(i);
    // Holds only for a power of two whose step begins at tick 0. A step of 12 would round to bin
    // 4, which ends at 16, and stop the run here.
    if (te.it2bin(b) != te.it2(i)) fatal_on(kScreen, "ERROR - it2bin mes");
  }
}

void mesop() {
  // Messages go first, so the rule in the second file judges the dtmax they leave behind. Both
  // parts wait for or combine values of all processes, so every process has to make this call.
  message_file();
  synct_file();
}

}  // namespace nubis
