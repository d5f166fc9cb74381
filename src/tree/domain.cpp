// Domain decomposition: the ownership map `classify` and the boundary searches of
// `maketransferlist`.
#include "tree/domain.h"

#include "common/storage.h"
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/sph_state.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
// Holds the planes and cuts that maketransferlist places and classify reads. They stay between
// calls, and the cartesian search starts from the cuts of the call before.
Mpiarrr mpiarrr;
Balfirst balfirst;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::mpiarrr, blocks::balfirst);
}  // namespace

namespace {

// The sector constants are pi and 2 pi cut to 12 decimals: the sector edges of existing runs
// depend on them.
constexpr double kPiSector = 3.141592653589;
constexpr double kTwoPiSector = 6.283185307178;
constexpr double kLn2 = 0.6931471805599453;
constexpr int kSearchTag = 161;

void say(const std::string& line) { put_line(kScreen, line); }

// ---- collective helpers (one process when MPI is not running)

int sum_int(int v) {
  int r = v;
  if (mpi_active()) MPI_Allreduce(&v, &r, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  return r;
}
int max_int(int v) {
  int r = v;
  if (mpi_active()) MPI_Allreduce(&v, &r, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return r;
}
float max_float(float v) {
  float r = v;
  if (mpi_active()) MPI_Allreduce(&v, &r, 1, MPI_FLOAT, MPI_MAX, MPI_COMM_WORLD);
  return r;
}
double reduce_double(double v, MPI_Op op) {
  double r = v;
  if (mpi_active()) MPI_Allreduce(&v, &r, 1, MPI_DOUBLE, op, MPI_COMM_WORLD);
  return r;
}
void bcast_double(double& v, int root) {
  if (mpi_active()) MPI_Bcast(&v, 1, MPI_DOUBLE, root, MPI_COMM_WORLD);
}
void bcast_int(int& v, int root) {
  if (mpi_active()) MPI_Bcast(&v, 1, MPI_INT, root, MPI_COMM_WORLD);
}

// The count messages of the boundary searches: every other process sends its count to process 0
// (tag 161), which adds the counts in whatever order they arrive. Only process 0's result is used.
int gather_count(int mine) {
  if (!mpi_active() || mpiall.numproc == 1) return mine;
  if (mpiall.iproc != 0) {
    MPI_Send(&mine, 1, MPI_INT, 0, kSearchTag, MPI_COMM_WORLD);
    return mine;
  }
  int total = mine;
  for (int k = 1; k < mpiall.numproc; ++k) {
    int c = 0;
    // Taking any sender cannot mix two rounds: each process sends one count per round, then waits
    // for the stopflag broadcast, which process 0 starts only after it has received every count.
    MPI_Recv(&c, 1, MPI_INT, MPI_ANY_SOURCE, kSearchTag, MPI_COMM_WORLD, &mpireq.istatus);
    int got = 0;
    MPI_Get_count(&mpireq.istatus, MPI_INT, &got);
    if (got != 1) fatal_on(kScreen, free_line("ERROR - maketransferlist: count message of", got, "integers"));
    total += c;
  }
  return total;
}

// ---- the layouts of classify

int classify_sector(const double* xyz) {
  const FArray<double, 3>& c = mpireal.centrempi;
  const double dx = xyz[0] - c(1), dy = xyz[1] - c(2), dz = xyz[2] - c(3);
  if (mpichar.mpitype == "p") {
    const double r = 0.5 * planet2.phirange;
    // In layout p a ball of radius phirange / 2 about the centre goes whole to process 0, before
    // any sector is worked out.
    if (dx * dx + dy * dy + dz * dz > r * r) return 0;
  }
  const int numproc = mpiall.numproc;
  // Sectors 0 .. ns-1 lie at or above the centre's plane, ns .. 2 ns - 1 below it. With 8
  // processes ns is 4: the offset (1, 1, -1) has angle pi/4, so q = 2.5 and s = 2, and the
  // negative dz makes it 6.
  const int ns = numproc / 2;
  long s = 0;  // the whole axis belongs to process 0, whatever dz
  if (dx != 0.0 || dy != 0.0) {
    const double q = (std::atan2(dy, dx) + kPiSector) / (kTwoPiSector / ns);  // 0 for ns = 0
    // Written as a negated comparison so that NaN, which fails every comparison, is caught too;
    // casting it to long would be undefined.
    if (!(std::fabs(q) < 1e9)) return -1;  // not a position: refused by the caller
    s = static_cast<long>(q);
    if (dz < 0) s += ns;
  }
  // The cut constants put an angle of exactly pi slightly past the last sector. Below the plane
  // with an even numproc that gives s = numproc, which the minimum brings back to the last
  // process.
  return static_cast<int>(std::min<long>(s, numproc - 1));
}

int classify_bisection(const double* xyz) {
  // The 0.1 keeps rounding from losing a level at an exact power of two: 8 processes give
  // log2(8.1) = 3.02, hence 3 levels.
  const int levels = static_cast<int>(std::log(mpiall.numproc + 0.1) / kLn2);
  if (levels < 1) return 0;
  const FArray<double, 16384>& xb = mpiarrr.xsplitb;
  // Bit l of p records the side taken at level l, and the node asked at that level is 2^l plus the
  // bits gathered so far. A position on the upper side each time, with 3 levels, asks nodes 1, 3
  // and 7 and ends at process 7. place_bisection_planes numbers its planes the same way, so both
  // must change together.
  int p = xyz[0] >= xb(1) ? 1 : 0;
  for (int l = 1; l < levels; ++l) {
    const int c = l % 3;  // coordinate: 0 x, 1 y, 2 z
    const int bit = 1 << l;
    const int node = bit + (p % bit);
    if (xyz[c] >= xb(node)) p += bit;
  }
  if (p >= mpiall.numproc) fatal_on(kScreen, free_line("ERROR - classify_binary ", mpiall.numproc, p));
  return p;
}

void refuse_small_cartesian() {
  fatal_on(kScreen, free_line("ERROR - mpitype c needs at least 4 processes (a power of two); numproc =",
                 mpiall.numproc));
}

int classify_cartesian(const double* xyz) {
  if (mpiall.numproc < 4) refuse_small_cartesian();
  const FArray<int, 3>& nsplitc = mpiarri.nsplitc;
  long i[3];
  for (int k = 1; k <= 3; ++k) {
    const int n = nsplitc(k);
    // An axis with one slab has no cut to compare with and gives index 0.
    if (n < 2) {
      i[k - 1] = n - 1;
      continue;
    }
    // Finds the first cut above the coordinate. A coordinate equal to a cut belongs to the slab
    // above it, and the outer slabs are open-ended, so a particle outside the box used for the
    // search still gets an owner.
    int j = 1;
    while (j <= n - 1 && !(xyz[k - 1] < mpiarrr.xsplitc(j, k))) ++j;
    i[k - 1] = j - 1;  // n - 1 when the coordinate lies at or above every cut
  }
  // The z index runs fastest: on a 4 x 2 x 2 grid the cell (3, 0, 1) is process (3 * 2 + 0) * 2 +
  // 1 = 13.
  const long p = (i[0] * nsplitc(2) + i[1]) * nsplitc(3) + i[2];
  // A grid that was never placed (nsplitc zero) gives a negative number: no process owns it.
  if (p >= mpiall.numproc || p < 0)
    fatal_on(kScreen, free_line("ERROR - classify_cartesian ", mpiall.numproc, p));
  return static_cast<int>(p);
}

// ---- maketransferlist helpers

void power_of_two_test() {
  const double lp = std::log(static_cast<double>(mpiall.numproc)) / kLn2;
  // The tolerance absorbs rounding in the logarithm, which may fall just under a whole number. For
  // 6 processes lp is 2.585, leaving 0.585, and the run is refused.
  if (lp - std::trunc(0.0001 + lp) > 0.0001)
    fatal_on(kScreen, free_line("ERROR - numproc is not a power of two ", mpiall.numproc, lp));
}

// Global box over every slot 1..npart, removed particles included. The start values +-1e-30
// make the box always reach the origin.
void bounding_box(int npart, const PArrayN<double, 5>& xyzmh) {
  for (int k = 1; k <= 3; ++k) {
    double hi = -1e-30, lo = 1e-30;
    for (int i = 1; i <= npart; ++i) {
      hi = std::max(hi, xyzmh(k, i));
      lo = std::min(lo, xyzmh(k, i));
    }
    // Every process must take part, even one with no particles; it then offers just the start
    // values. All receive the same box, which the searches rely on.
    mpiarrr.xmaxmpi(k) = reduce_double(hi, MPI_MAX);
    mpiarrr.xminmpi(k) = reduce_double(lo, MPI_MIN);
  }
}

void sum_nactive() {
  // Process 0 divides this total into the target count of each cut or plane, so it has to be
  // formed before the search begins.
  mpiint.nactivetot = sum_int(active.nactive);
  say(free_line(mpiall.iproc, " BAL nactivetot ", mpiint.nactivetot));
}

std::string cartesian_coords_line(const char* label) {
  std::vector<FValue> items{FValue(mpiall.iproc), FValue(label)};
  // The last entry of each axis is the upper edge of the box, not a cut.
  for (int k = 1; k <= 3; ++k)
    for (int j = 1; j <= mpiarri.nsplitc(k); ++j) items.emplace_back(mpiarrr.xsplitc(j, k));
  return free_format(items);
}

// Layout 'r': the centre moves to the densest gas particle when it is denser than rhorecentre.
void recentre_on_densest_gas(int npart, const PArrayN<double, 5>& xyzmh,
                             const PArray<std::int8_t>& iphase) {
  const int iproc = mpiall.iproc;
  int imax = 0;
  float rmax = 0;
  for (int i = 1; i <= npart; ++i)
    if (iphase(i) == 0 && densi.rho(i) > rmax) {
      imax = i;
      rmax = densi.rho(i);
    }
  say(free_line(iproc, ": BAL found ", imax, rmax));
  if (imax > 0)
    say(free_line(iproc, ": BAL loc ", xyzmh(1, imax), xyzmh(2, imax), xyzmh(3, imax)));
  else
    say(free_line(iproc, ": BAL loc ", "(no gas particle of positive density)"));
  const float gmax = max_float(rmax);
  // gmax is the same on all processes, so all take the same branch. A test on the local rmax would
  // leave some of them waiting in the reductions and broadcasts below.
  if (gmax > mpireal.rhorecentre) {
    // A process without a gas particle of positive density cannot offer a position.
    const int candidate = (imax > 0 && rmax == gmax) ? iproc + 1 : 0;
    say(free_line(iproc, ": BAL inum ", candidate, gmax));
    // Candidates are rank + 1 so that 0 can mean no offer. If nobody offers, as with a negative
    // rhorecentre and no gas, owner becomes -1 and the next check refuses it.
    const int owner = max_int(candidate) - 1;  // on a tie the highest rank
    say(free_line(iproc, ": BAL inumkeep ", owner));
    if (owner < 0 || owner >= mpiall.numproc) fatal_on(kScreen, free_line("ERROR - Balance: Invalid inumkeep ", owner));
    for (int k = 1; k <= 3; ++k) {
      // imax is a local index, valid here only on the owner; the others get the coordinate from
      // the broadcast.
      if (iproc == owner) mpireal.centrempi(k) = xyzmh(k, imax);
      bcast_double(mpireal.centrempi(k), owner);
    }
    say(free_line(iproc, ": BALANCE location ", mpireal.centrempi(1), mpireal.centrempi(2),
                  mpireal.centrempi(3)));
  } else {
    say(free_line(iproc, ": BALANCE: location unchanged"));
  }
}

// Layout '1': the centre moves to the one sink of the run.
void recentre_on_sink(const PArrayN<double, 5>& xyzmh) {
  const int iproc = mpiall.iproc;
  if (ptmass.nptmasstot == 1) {
    // Processes without the sink offer 0, which cannot exceed the holder's rank; when process 0
    // holds it, the maximum is 0 as well. Only the owner then reads listpm(1).
    const int owner = max_int(ptmass.nptmass == 1 ? iproc : 0);
    for (int k = 1; k <= 3; ++k) {
      if (iproc == owner) mpireal.centrempi(k) = xyzmh(k, ptmass.listpm(1));
      bcast_double(mpireal.centrempi(k), owner);
    }
    say(free_line(iproc, ": BALANCE location for mpitype.EQ.1 ", mpireal.centrempi(1),
                  mpireal.centrempi(2), mpireal.centrempi(3)));
  } else {
    say(free_line(iproc, ": BALANCE: location unchanged"));
  }
}

// Layout 'c': every cut moves until the slabs between cuts hold equal shares of the live
// particles, axis by axis, by a bisection search that process 0 steers.
void place_cartesian_cuts(int npart, const PArrayN<double, 5>& xyzmh,
                          const PArray<std::int8_t>& iphase) {
  const int iproc = mpiall.iproc;
  say(free_line(iproc, " BAL entered mpitype.EQ.c"));
  power_of_two_test();
  if (mpiall.numproc < 4) refuse_small_cartesian();
  sum_nactive();

  FArray<int, 3>& nsplitc = mpiarri.nsplitc;
  const std::array<int, 3> shape = cartesian_grid_shape(mpiall.numproc);
  for (int k = 1; k <= 3; ++k) nsplitc(k) = shape[static_cast<std::size_t>(k - 1)];
  say(free_line(iproc, " BAL nsplit ", nsplitc(1), nsplitc(2), nsplitc(3)));
  for (int k = 1; k <= 3; ++k) bcast_int(nsplitc(k), 0);

  bounding_box(npart, xyzmh);
  for (int k = 1; k <= 3; ++k) mpiarrr.xsplitc(nsplitc(k), k) = mpiarrr.xmaxmpi(k);
  // Without earlier cuts the search starts from equal spacing: a box from 0 to 8 with 4 slabs gets
  // cuts at 2, 4 and 6.
  if (balfirst.ifirst) {
    for (int k = 1; k <= 3; ++k)
      for (int j = 1; j <= nsplitc(k) - 1; ++j)
        mpiarrr.xsplitc(j, k) = mpiarrr.xminmpi(k) +
                                j * (mpiarrr.xmaxmpi(k) - mpiarrr.xminmpi(k)) / nsplitc(k);
    say(cartesian_coords_line(" BAL: Guess coords "));
  }

  // Each axis is searched over the whole box without regard to the other two. The slabs of one
  // axis are thus balanced, but the cells where three slabs meet need not hold equal counts.
  for (int k = 1; k <= 3; ++k) {
    const int n = nsplitc(k);
    if (n <= 1) continue;
    // Cuts go in increasing order because the slab counted for cut j starts at cut j-1, which must
    // already be in place.
    for (int j = 1; j <= n - 1; ++j) {
      const bool last = j == n - 1 && n >= 3;  // counts the particles at or above the cut
      int stopflag = 0;
      long previous = 0;
      long ntarget = 0;
      double step = 0;
      if (iproc == 0) {
        ntarget = mpiint.nactivetot / n;
        say(free_line(0, " BAL ntarget ", ntarget));
        const double b = j > 1 ? mpiarrr.xsplitc(j - 1, k) : mpiarrr.xminmpi(k);
        // Half the distance down to the lower edge. As the step halves every round, the moves add
        // up to less than twice this: with the edge at 0 and the cut at 4 the step is 2, and the
        // cut stays between 0 and 8.
        step = 0.5 * (mpiarrr.xsplitc(j, k) - b);
      }
      for (;;) {
        // The position is broadcast before the stop test because process 0 moves the cut once more
        // after the last count. Leaving the loop first would give the processes different cuts,
        // and so different owners for the same position.
        double t = mpiarrr.xsplitc(j, k);
        bcast_double(t, 0);
        mpiarrr.xsplitc(j, k) = t;
        if (stopflag == 1) break;
        int count = 0;
        if (npart >= 1) {
          const double lower = j > 1 ? mpiarrr.xsplitc(j - 1, k) : 0.0;
          for (int i = 1; i <= npart; ++i) {
            if (iphase(i) < 0) continue;
            const double c = xyzmh(k, i);
            // The slab is half open, lower edge included, to agree with classify_cartesian on a
            // particle lying exactly on a cut.
            if (last ? c >= t : (c < t && (j == 1 || c >= lower))) ++count;
          }
        }
        say(free_line(iproc, " BAL found ", count, " for ", j, k));
        const long total = gather_count(count);
        if (iproc == 0) {
          say(free_line(0, " BAL nfound tot ", total, previous, step));
          const bool too_many = total > ntarget;
          double next;
          // The last of several cuts counts what lies above it, so too many particles there means
          // the cut must rise; for the other cuts it must fall.
          if (last)
            next = too_many ? t + step : t - step;
          else
            next = too_many ? t - step : t + step;
          step *= 0.5;
          // The search ends when two successive rounds find the same count, whether or not that
          // count is the target.
          if (total == previous) stopflag = 1;
          previous = total;
          say(free_line(0, " BAL new ", next, j, k));
          mpiarrr.xsplitc(j, k) = next;
        }
        bcast_int(stopflag, 0);
      }
    }
  }
  say(cartesian_coords_line(" BAL: New coords "));
}

// Layout 'b': each node's plane splits the particles of its box into two halves of equal count,
// level by level, the axis cycling x, y, z.
void place_bisection_planes(int npart, const PArrayN<double, 5>& xyzmh,
                            const PArray<std::int8_t>& iphase) {
  const int iproc = mpiall.iproc;
  say(free_line(iproc, " BAL entered mpitype.EQ.b"));
  power_of_two_test();
  const double lp = std::log(static_cast<double>(mpiall.numproc)) / kLn2;
  const int levels = static_cast<int>(std::trunc(0.0001 + lp));
  say(free_line(iproc, ": BAL number of splits is ", levels));
  sum_nactive();
  bounding_box(npart, xyzmh);

  FArray<double, 3>& lo = mpiarrr.xlobal;
  FArray<double, 3>& hi = mpiarrr.xhibal;
  for (int l = 0; l < levels; ++l) {
    for (int r = 0; r < (1 << l); ++r) {
      // Node number of the plane: r holds the sides taken at the l levels above, lowest bit first,
      // as p does in classify_bisection.
      const int u = (1 << l) + r;
      for (int k = 1; k <= 3; ++k) {
        hi(k) = mpiarrr.xmaxmpi(k);
        lo(k) = mpiarrr.xminmpi(k);
      }
      // Narrows the global box to the node's own by walking down its ancestors, whose planes are
      // final since levels are done in order. For l = 2, r = 1: bit 0 is set, so plane 1 becomes
      // the lower x edge; bit 1 is clear, so plane 3 becomes the upper y edge.
      for (int m = 0; m < l; ++m) {
        const int am = m % 3 + 1;
        const int ancestor = (1 << m) + (r % (1 << m));
        if ((r >> m) & 1)
          lo(am) = mpiarrr.xsplitb(ancestor);
        else
          hi(am) = mpiarrr.xsplitb(ancestor);
      }
      const int a = l % 3 + 1;
      int stopflag = 0;
      long ntarget = 0, previous = 0;
      double step = 0;
      if (iproc == 0) {
        // The target is a share of the whole run, not half of what the node is found to hold: 1000
        // particles give 500 at level 0 and 250 at level 1.
        ntarget = mpiint.nactivetot / (1L << (l + 1));
        const double w = hi(a) - lo(a);
        const double lower_before = lo(a);
        // The trial plane is kept in lo(a) itself, so the box test below counts just the upper
        // part of the node. For a width of 8 from 0 the plane starts at 4 with step 2.
        lo(a) = lower_before + 0.5 * w;
        step = 0.25 * w;
        say(free_line(0, " BAL ntarget ", ntarget, a, step, hi(a), lower_before));
      }
      for (;;) {
        // Only process 0 has moved lo(a); this hands the new plane to all and stores it for
        // classify. It comes before the stop test so that the last move is shared too.
        double t = lo(a);
        bcast_double(t, 0);
        mpiarrr.xsplitb(u) = t;
        lo(a) = t;
        if (iproc == 0) {
          say(free_line(0, " BAL splitpos ", t));
          say(free_line(0, " BAL search ", lo(1), hi(1), lo(2), hi(2), lo(3), hi(3)));
        }
        if (stopflag == 1) break;
        // Particles in the upper part of the node's box, at or above the trial plane.
        int count = 0, ended = 0;
        for (int i = 1; i <= npart; ++i) {
          if (iphase(i) < 0) continue;
          // c reaches 4 when all three coordinates pass, otherwise it stops at the first axis that
          // fails. ended keeps the value of the last live particle, for the report line alone.
          int c = 1;
          while (c <= 3 && lo(c) <= xyzmh(c, i) && xyzmh(c, i) < hi(c)) ++c;
          ended = c;
          if (c == 4) ++count;
        }
        say(free_line(iproc, " BAL found ", count, " for ", r + 1, ended));
        const long total = gather_count(count);
        if (iproc == 0) {
          say(free_line(0, " BAL nfound tot ", total, previous, step));
          // The count is of the upper part, so too many particles push the plane up.
          t = total > ntarget ? t + step : t - step;
          step *= 0.5;
          // The step limit ends a search whose target cannot be met, for instance when many
          // particles share a coordinate. A first step of 2 falls below 1e-10 after 35 rounds.
          if (total == ntarget || step < 1e-10) stopflag = 1;
          previous = total;
          say(free_line(0, " BAL new", t, a));
          lo(a) = t;
        }
        bcast_int(stopflag, 0);
      }
    }
  }
  std::vector<FValue> items{FValue(iproc), FValue(" BAL: New coords ")};
  for (int u = 1; u <= mpiall.numproc - 1; ++u) items.emplace_back(mpiarrr.xsplitb(u));
  say(free_format(items));
}

}  // namespace

std::array<int, 3> cartesian_grid_shape(int numproc) {
  std::array<int, 3> n{};
  // Picks an even number near the cube root; the 0.1 keeps an exact cube from going one pair too
  // high. For 64, half the root is 1.999, giving 4, where 2.0 would give 6. With 16 the grid is 4
  // x 2 x 2. place_cartesian_cuts refuses fewer than 4 processes beforehand, since 2 would leave
  // n[2] at 0.
  n[0] = 2 * static_cast<int>(0.5 * std::cbrt(numproc - 0.1)) + 2;
  const int m = numproc / n[0];
  n[1] = 2 * static_cast<int>(0.5 * std::sqrt(static_cast<double>(m) - 0.1)) + 2;
  n[2] = m / n[1];
  return n;
}

int classify(char mpitype, const double* xyz, int /*iflag*/) {
  int p = 0;
  switch (mpitype) {
    case '1':
    case 'd':
    case 'p':
    case 'r':
      p = classify_sector(xyz);
      break;
    case 'b':
      p = classify_bisection(xyz);
      break;
    case 'c':
      p = classify_cartesian(xyz);
      break;
    case 's':
      return 0;
    default:
      fatal_on(kScreen, free_line("ERROR - mpitype ", std::string(1, mpitype), " not defined"));
  }
  // Stops on the -1 that classify_sector returns for a coordinate that is not a number, before p
  // can be used as an index.
  if (p < 0 || p >= mpiall.numproc)
    fatal_on(kScreen, free_line("ERROR - classify: position", xyz[0], xyz[1], xyz[2], "gives no process for mpitype",
                   std::string(1, mpitype)));
  return p;
}

// Moves the ownership map first, then names each particle's owner from it, so that all processes
// classify with the same map. Layouts r, 1, c and b exchange messages here, so every process must
// call it, even with npart 0. nsendproc needs numproc entries and idestproc npart.
void maketransferlist(int npart, std::span<int> nsendproc, std::span<int> idestproc,
                      const PArrayN<double, 5>& xyzmh, const PArray<std::int8_t>& iphase) {
  const int numproc = mpiall.numproc;
  for (int p = 0; p < numproc; ++p) nsendproc[static_cast<std::size_t>(p)] = 0;
  const char mpitype = mpichar.mpitype[0];

  if (mpitype == 'r') recentre_on_densest_gas(npart, xyzmh, iphase);
  if (mpitype == '1') recentre_on_sink(xyzmh);
  if (mpitype == 'c') place_cartesian_cuts(npart, xyzmh, iphase);
  if (mpitype == 'b') place_bisection_planes(npart, xyzmh, iphase);

  for (int i = 1; i <= npart; ++i) {
    int& dest = idestproc[static_cast<std::size_t>(i - 1)];
    // Removed particles get no owner and are not counted, so the sum of nsendproc is the number of
    // live particles here, those that stay included.
    if (iphase(i) < 0) {
      dest = -1;
      continue;
    }
    const double xyz[3] = {xyzmh(1, i), xyzmh(2, i), xyzmh(3, i)};
    dest = classify(mpitype, xyz, 0);
    nsendproc[static_cast<std::size_t>(dest)] += 1;
  }
  balfirst.ifirst = false;
}

}  // namespace nubis
