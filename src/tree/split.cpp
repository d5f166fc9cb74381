// The particle split of a one-block dump over the processes.
#include "tree/split.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particle_arrays.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/sph_state.h"
#include "tree/domain.h"

namespace nubis {

using namespace blocks;

namespace {

// Old-to-new slot map of the split: entry j is the new slot of the particle read into slot j,
// 0 for a particle this process does not keep. Only the block's range is used and cleared.
struct Splitmap {
  PArray<int> inew{ext_idim()};
};
Splitmap splitmap;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// One hemisphere of the sphere layout: a polar cap and rings 2 .. R of sectors.
struct ShellLayout {
  int numproc;
  int rings;          // R
  int sectors[4];     // N_2 .. N_R
  double exponent;    // e
};
constexpr ShellLayout kShells[] = {
    {10, 2, {4}, 1.0},          {12, 2, {5}, 1.0},          {14, 2, {6}, 0.65},
    {16, 2, {7}, 0.61},         {32, 3, {5, 10}, 0.74},     {38, 3, {6, 12}, 0.7},
    {48, 3, {8, 15}, 0.65},     {64, 4, {5, 10, 16}, 0.76}, {74, 4, {6, 12, 18}, 0.72},
    {122, 5, {6, 12, 18, 24}, 0.75}, {128, 5, {6, 12, 19, 26}, 0.74}};

const ShellLayout* shell_layout(int numproc) {
  for (const ShellLayout& s : kShells)
    if (s.numproc == numproc) return &s;
  return nullptr;
}

bool is_sector_letter(char c) { return c == 'd' || c == 'r' || c == 'p' || c == '1'; }

std::string letter(char c) { return std::string(1, c); }

}  // namespace

int sphere_partition(int numproc, double x, double y, double z) {
  switch (numproc) {
    case 2:
      return x >= 0 ? 0 : 1;
    case 4:
      return (x < 0 ? 1 : 0) + (z < 0 ? 2 : 0);
    case 8:
      return (x < 0 ? 1 : 0) + (z < 0 ? 2 : 0) + (y < 0 ? 4 : 0);
    default:
      break;
  }
  const ShellLayout* s = shell_layout(numproc);
  if (!s) return -1;
  int index = 0;  // the polar cap (the whole z axis, the origin included)
  const double rho = std::sqrt(x * x + y * y);
  if (rho > 0) {
    const double theta = std::fabs(std::atan(z / rho));
    const double c = std::fabs(theta - 0.5 * kPi);  // angle from the nearer pole
    const double f = std::max(0.0, c) / (0.5 * kPi);
    const int ring = std::min(static_cast<int>(std::pow(f, s->exponent) * s->rings) + 1, s->rings);
    if (ring >= 2) {
      const int nk = s->sectors[ring - 2];
      const int sector = std::min(static_cast<int>((std::atan2(y, x) + kPi) * nk / kTwoPi) + 1, nk);
      int before = 0;
      for (int r = 2; r < ring; ++r) before += s->sectors[r - 2];
      index = before + sector;
    }
  }
  if (z >= 0) index += numproc / 2;  // the southern hemisphere has the lower process numbers
  return index;
}

void split_check_layout(char mpitype) {
  const int numproc = mpiall.numproc;
  if (is_sector_letter(mpitype)) return;
  // The sphere layout has fixed partitions for a few process counts only (one process is not
  // among them); the bisection and cartesian layouts cannot be spread from one block at all.
  if (mpitype == 's') {
    if (numproc == 2 || numproc == 4 || numproc == 8 || shell_layout(numproc)) return;
    stop_together(Failure(free_line(" Currently invalid number of processes ", numproc), kScreen));
  }
  stop_together(Failure(free_line(" Currently invalid MPI domain decompostion ", numproc, letter(mpitype)), kScreen));
}

int split_owner(char mpitype, double x, double y, double z) {
  if (is_sector_letter(mpitype)) {
    const double xyz[3] = {x, y, z};
    return classify(mpitype, xyz, 0);
  }
  split_check_layout(mpitype);
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
    fatal_on(kScreen, free_line("ERROR - split: particle position", x, y, z, "is not finite"));
  return sphere_partition(mpiall.numproc, x, y, z);
}

int split_block(int noffset, int nread, int nsinkoffset, int& nsink, int ninactoffset, int& ndead) {
  const char mpitype = mpichar.mpitype[0];
  split_check_layout(mpitype);
  const int iproc = mpiall.iproc;
  PArray<int>& inew = splitmap.inew;
  const int first = noffset + 1, last = noffset + nread;

  // Decide and pack in one pass: a kept particle never moves to a slot above its own.
  int next = noffset;
  for (int j = first; j <= last; ++j) {
    inew(j) = 0;
    if (split_owner(mpitype, part.xyzmh(1, j), part.xyzmh(2, j), part.xyzmh(3, j)) != iproc) continue;
    const int i = ++next;
    inew(j) = i;
    // A particle read into slot j has its identifier at slot j: dump position and slot agree.
    if (i != j) copy_particle(j, i, IdentifierAt::Slot);
  }

  // The slots behind the kept particles held copies of what other processes keep.
  give_back_slots(next + 1, last, IdentifierAt::Slot);

  // Sinks whose particles were kept, with their spins and accreted angular momenta.
  int c = 0;
  for (int k = 1; k <= nsink; ++k) {
    const int from = nsinkoffset + k;
    const int s = ptmass.listpm(from);
    if (s < first || s > last)
      fatal_on(kScreen, free_line("ERROR - split: listpm(", from, ") = ", s, " is not a slot of the block ",
                          first, last));
    if (inew(s) == 0) continue;
    const int to = nsinkoffset + ++c;
    ptmass.listpm(to) = inew(s);
    const int type = phase.iphase(inew(s));
    if (!is_sink(type)) fatal_on(kScreen, free_line("ERROR - iphase(listpm(nptmassnew)).LE.0 ", to, type));
    if (to != from) copy_sink(from, to);
  }
  nsink = c;

  // Dead slots that this process keeps.
  int c2 = 0;
  for (int k = 1; k <= ndead; ++k) {
    const int from = ninactoffset + k;
    const int s = inactive.listinactive(from);
    if (s < first || s > last)
      fatal_on(kScreen, free_line("ERROR - split: listinactive(", from, ") = ", s,
                          " is not a slot of the block ", first, last));
    if (inew(s) == 0) continue;
    const int to = ninactoffset + ++c2;
    inactive.listinactive(to) = inew(s);
    const int type = phase.iphase(inew(s));
    if (type != kPhaseRemoved)
      fatal_on(kScreen, free_line("ERROR - iphase(listinactive(", "nlistinactivenew)).NE.-1 ", to, inew(s), type));
  }
  ndead = c2;
  return next - noffset;
}

void split(int& npart, int& nptmass, int& noffset, int nread, int& nlistinactive) {
  const int kept = split_block(noffset, nread, 0, nptmass, 0, nlistinactive);
  noffset += kept;
  npart = noffset;
}

}  // namespace nubis
