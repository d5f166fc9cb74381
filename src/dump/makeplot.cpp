// The "makeplot" command: turns a numbered series of full dumps of a disc into dumps prepared for
// plotting. Each dump can be folded onto the (R, z) plane (azimuthal averaging, with the masses of
// solids as surface densities or as dust-to-gas ratios), have its smoothing lengths doubled, or
// give the vertical velocity dispersion at R = 1. The dialogue is read from standard input.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/ftext.h"
#include "common/list_input.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/records.h"
#include "common/sph_state.h"
#include "control/commands.h"
#include "control/parameter_file.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/restart.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr double kTwoPiPlot = 6.2831853;  // 2 pi as the averaged masses have always used it
constexpr double kSurfaceFactor = 1.4;
constexpr int kOutChannel = 7;
constexpr int kInChannel = 8;

void say(const std::string& line) { put_line(kScreen, line); }


// The first 11 characters of an answer line, blank-padded.
FText<11> name_field(const std::string& line) {
  FText<11> t;
  t = std::string_view(line).substr(0, std::min<std::size_t>(line.size(), 11));
  return t;
}

// Characters 5-7 of the output name as a number; blanks read as 0.
bool output_offset(const FText<11>& name, int& k0) {
  k0 = 0;
  for (std::size_t c = 4; c <= 6; ++c) {
    const char ch = name[c];
    if (ch == ' ') continue;
    if (ch < '0' || ch > '9') return false;
    k0 = 10 * k0 + (ch - '0');
  }
  return true;
}

// The prefix followed by k in exactly three digits with leading zeros (k <= 999); characters 8-11
// are blank.
FText<11> numbered_name(const FText<11>& name, int k) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", k);
  FText<11> out;
  out = std::string(name.view().substr(0, 4)) + digits;
  return out;
}

void fold_onto_rz(int i, char mode) {
  double* r = part.xyzmh.at(i);
  double* v = part.vxyzu.at(i);
  const double x = r[0], y = r[1];
  const double R = std::sqrt(x * x + y * y);
  if (mode == 'a' || mode == 'r') {
    if (R == 0) {
      // The averaged mass m / (2 pi R) has no value on the axis.
      say(free_line("WARNING: particle", unique.iunique(sort.iorder(i)),
                    "lies on the axis (R = 0); it is left out of the averaging"));
      return;
    }
    const double vr = (v[0] * x + v[1] * y) / R;
    r[0] = R;
    r[1] = 0;
    r[3] = r[3] / (kTwoPiPlot * R) * kSurfaceFactor * r[4];
    v[0] = vr;
    v[1] = 0;
  } else if (mode == 'h') {
    r[4] = 2 * r[4];
  }
}

// Mode r: the surface density of each solid particle divided by the mean gas density within its
// smoothing length in the (R, z) plane.
void dust_to_gas(int npart, const std::vector<char>& on_axis) {
  units.udens = units.umass / (units.udist * units.udist * units.udist);
  const double udens = units.udens;
#pragma omp parallel for schedule(static)
  for (int i = 1; i <= npart; ++i) {
    if (i % 10000 == 0) {
#pragma omp critical(makeplot_progress)
      say(free_line(i));
    }
    if (!is_solid(phase.iphase(i)) || on_axis[static_cast<std::size_t>(i)]) continue;
    const double xi = part.xyzmh(1, i), zi = part.xyzmh(3, i), hi = part.xyzmh(5, i);
    const double h2 = hi * hi;
    int count = 0;
    double sum = 0;
    for (int j = 1; j <= npart; ++j) {
      if (phase.iphase(j) != kPhaseGas) continue;
      const double dx = xi - part.xyzmh(1, j), dz = zi - part.xyzmh(3, j);
      if (dx * dx + dz * dz < h2) {
        ++count;
        sum += static_cast<double>(densi.rho(j)) * udens;
      }
    }
    if (count > 0) part.xyzmh(4, i) = part.xyzmh(4, i) / (sum / count);
  }
}

}  // namespace

void makeplot() {
  // Every process refuses; rank 0's message is out before any of them ends.
  if (mpiall.numproc > 1)
    stop_together(Failure(free_line("ERROR - makeplot runs on one process; numproc =", mpiall.numproc), kScreen));
  plotinfo.iplotinfo = 1;

  ListReader in(std::cin, "standard input");
  int nfiles = 0;
  double t0 = 0;
  std::vector<FText<11>> inputs;
  FText<11> outname;
  char mode = ' ';
  try {
    say(free_line("Enter number of files"));
    in.read(nfiles);
    if (nfiles < 0) fatal_on(kScreen, free_line("ERROR - makeplot: the number of dumps", nfiles, "is negative"));
    say(free_line("Do you want to subtract time (0.0=no)?"));
    in.read(t0);
    if (!std::isfinite(t0)) fatal_on(kScreen, free_line("ERROR - makeplot: the time to subtract", t0, "is not finite"));
    say(free_line("Names of binary dump files ?"));
    std::string line;
    for (int m = 0; m < nfiles; ++m) {
      if (!in.read_line(line)) fatal_on(kScreen, free_line("ERROR - makeplot: standard input ended before dump name", m + 1));
      inputs.push_back(name_field(line));
    }
    say(free_line("Name of output binary dump file ?"));
    if (!in.read_line(line)) fatal_on(kScreen, free_line("ERROR - makeplot: standard input ended before the output name"));
    outname = name_field(line);
    if (outname.blank()) fatal_on(kScreen, free_line("ERROR - makeplot: the output name is blank"));
    say(free_line("Do you want:"));
    say(free_line("   (a) azimuthal averaging, with dust density"));
    say(free_line("   (r) azimuthal averaging, with dust-to-gas ratio"));
    say(free_line("   (h) double h"));
    say(free_line("   (v) compute velocity dispersion: v_z(1)"));
    if (!in.read_line(line)) fatal_on(kScreen, free_line("ERROR - makeplot: standard input ended before the mode"));
    mode = line.empty() ? ' ' : line[0];
  } catch (const ListReadError& e) {
    fatal_on(kScreen, free_line("ERROR - makeplot:", e.what()));
  }

  int k0 = 0;
  if (!output_offset(outname, k0))
    fatal_on(kScreen, free_line("ERROR - makeplot: characters 5-7 of the output name ", outname,
                   " are not a number"));
  say(free_line("ioffset ", k0));

  // Every output must get a name of its own, and none may replace a dump still to be read.
  if (mode != 'v') {
    if (nfiles > 0 && k0 + nfiles - 1 > 999)
      fatal_on(kScreen, free_line("ERROR - makeplot: output numbers", k0, "to", k0 + nfiles - 1,
                     "go past 999; the outputs after", numbered_name(outname, 999),
                     "would overwrite it"));
    for (int m = 0; m < nfiles; ++m) {
      const FText<11> out = numbered_name(outname, k0 + m);
      for (const FText<11>& input : inputs)
        if (out == input)
          fatal_on(kScreen, free_line("ERROR - makeplot: output ", out, " would overwrite the input dump ", input));
    }
  }

  for (int m = 0; m < nfiles; ++m) {
    const int k = k0 + m;
    say(free_line("ifilenum ", k, m + 1, k0));
    say(free_line("nsuffix ", fmt("(I3)", k)));
    const FText<11> out = k <= 999 ? numbered_name(outname, k) : outname;
    outname = out;
    say(free_line("Opening ", outname));
    try {
      if (mode != 'v') open_records_out(kOutChannel, outname.trim(), OpenMode::Replace);
    } catch (const std::exception& e) {
      fatal_on(kScreen, free_line("ERROR - makeplot: cannot open", outname.trim(), "for writing:", e.what()));
    }

    timei.itmax = 1 << 30;
    timei.itfull = 1 << 29;
    for (long i = 1; i <= idim; ++i) {
      sort.iorder(i) = static_cast<int>(i);
      sort.isort(i) = static_cast<int>(i);
    }

    const FText<11>& input = inputs[static_cast<std::size_t>(m)];
    try {
      open_records_in(kInChannel, input.trim());
    } catch (const std::exception& e) {
      fatal_on(kScreen, free_line("ERROR - makeplot: cannot open dump file", input.trim(), ":", e.what()));
    }
    say(free_line("reading file ", input));

    options();
    files.dumpfiles(1) = outname;
    say(free_line("Name0=", files.dumpfiles(1)));

    // Each input dump is read on its own, never appended to the particles of the one before.
    part.npart = 0;
    ptmass.nptmass = 0;
    inactive.nlistinactive = 0;
    int ierr = 0;
    rdump_wrapper(kInChannel, ierr, 1);
    if (ierr == 1) fatal_on(kScreen, free_line("ERROR READING DUMP FILE"));

    gtime.gt = gtime.gt - t0;
    say(free_line("New time ", gtime.gt));

    const int npart = part.npart;
    for (int i = 1; i <= npart; ++i) {
      const int type = phase.iphase(i);
      if (type == kPhaseGas) {
        plotinfo.plotgd(1, i) = 1;
        plotinfo.plotgd(2, i) = 0;
      } else if (is_solid(type)) {
        plotinfo.plotgd(1, i) = 0;
        plotinfo.plotgd(2, i) = 1;
      }
    }

    std::vector<char> on_axis(static_cast<std::size_t>(npart) + 1, 0);
    int nwindow = 0;
    double vz2sum = 0;
    for (int i = 1; i <= npart; ++i) {
      const double x = part.xyzmh(1, i), y = part.xyzmh(2, i);
      const double R = std::sqrt(x * x + y * y);
      if (mode == 'v') {
        if (R > 0.99 && R < 1.01) {
          ++nwindow;
          vz2sum += part.vxyzu(3, i) * part.vxyzu(3, i);
        }
        continue;
      }
      on_axis[static_cast<std::size_t>(i)] = (mode == 'a' || mode == 'r') && R == 0;
      fold_onto_rz(i, mode);
    }

    if (mode == 'r') dust_to_gas(npart, on_axis);

    if (mode == 'v') {
      if (nwindow > 0)
        say(free_line("Veldisp = ", std::sqrt(vz2sum / nwindow), nwindow));
      else
        say(free_line("WARNING: no particle with 0.99 < R < 1.01: no velocity dispersion"));
    } else {
      tming.nfullevery = 1;
      say(free_line("writing dump file"));
      wdump_wrapper(kOutChannel);
      close_channel(kOutChannel);
      say(free_line("file ", outname.view().substr(0, 10), "has been created"));
    }
    close_channel(kInChannel);
  }
}

}  // namespace nubis
