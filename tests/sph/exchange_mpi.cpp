// The exchanges of the derivative pass on several processes, with send lists made by hand.
//
// Rank r owns 10 + r particles (rank 2 none: an empty active list that ships nothing), each with
// values built from its key 100 r + i, and ships to every other rank k the particles i with
// (i + k) % 3 = 0 in descending order; rank 0's list for the last rank is empty but flagged (a
// batch of zero). Every receiver knows the senders' rules and checks what lands in its batches:
// the import (every record of the radiative, evolved-alpha run), the refresh, the return of
// accelerations, du/dt and potentials (announcements arrive in any order), and the ring of sinks.
//
// ExchangeStops.RoomCheck fills rank 0's slots with ghosts up to idim2 - 2, so that the import
// has no room: the run must stop with the room check's line (run alone, see CMakeLists.txt).
// Checks never return early: every process must reach each exchange, or the others would wait.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/channels.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "sph/exchange.h"

namespace nubis {

using namespace blocks;
namespace {

int own_count(int r) { return r == 2 ? 0 : 10 + r; }
int sinks_of(int r) { return r == 1 ? 2 : r == 3 ? 1 : 0; }
double key(int r, int i) { return 100.0 * r + i; }
std::int64_t ident(int r, int i) { return 1000000LL * (r + 1) + i; }

// The particles rank r ships to rank k, in list order.
std::vector<int> shipped(int r, int k) {
  std::vector<int> l;
  if (r == k || own_count(r) == 0) return l;
  if (r == 0 && k == mpiall.numproc - 1) return l;  // flagged, but empty
  for (int i = own_count(r); i >= 1; --i)
    if ((i + k) % 3 == 0) l.push_back(i);
  return l;
}
bool ships(int r, int k) { return r != k && own_count(r) > 0; }

// Values of particle i of rank r; `late` marks the state after the energy update.
void fill(int r, int i, bool late) {
  const double x = key(r, i) + (late ? 0.5 : 0.0);
  divve.divv(i) = static_cast<float>(x + 0.25);
  eosq.pr(i) = static_cast<float>(2 * x);
  eosq.vsound(i) = static_cast<float>(3 * x);
  gradhterms.gradhs(1, i) = static_cast<float>(x);
  gradhterms.gradhs(2, i) = static_cast<float>(-x);
  dum.dumalpha(i) = static_cast<float>(x / 64);
  for (int c = 1; c <= 4; ++c) dum.dumvxyzu(c, i) = 10 * x + c;
  for (int c = 1; c <= 5; ++c) radtrans.ekcle(c, i) = 20 * x + c;
  for (int c = 1; c <= 2; ++c) raddust.dust(c, i) = 30 * x + c;
  for (int c = 1; c <= 4; ++c) extinc.heatingISR(c, i) = static_cast<float>(40 * x + c);
}

bool same_record(int s, int r, int i, bool late) {
  const double x = key(r, i) + (late ? 0.5 : 0.0);
  bool ok = eosq.pr(s) == static_cast<float>(2 * x) && eosq.vsound(s) == static_cast<float>(3 * x);
  for (int c = 1; c <= 4; ++c) ok = ok && (!late || dum.dumvxyzu(c, s) == 10 * x + c);
  for (int c = 1; c <= 5; ++c) ok = ok && radtrans.ekcle(c, s) == 20 * x + c;
  for (int c = 1; c <= 2; ++c) ok = ok && raddust.dust(c, s) == 30 * x + c;
  if (late) return ok;
  ok = ok && divve.divv(s) == static_cast<float>(x + 0.25) &&
       gradhterms.gradhs(1, s) == static_cast<float>(x) &&
       gradhterms.gradhs(2, s) == static_cast<float>(-x) &&
       dum.dumalpha(s) == static_cast<float>(x / 64) && unique.iunique(s) == ident(r, i);
  for (int c = 1; c <= 4; ++c) ok = ok && extinc.heatingISR(c, s) == static_cast<float>(40 * x + c);
  return ok;
}

// The particles, send lists and receive counts of this process; returns ntot (with `no_room`,
// rank 0's slots filled with ghosts up to idim2 - 2).
int prepare(bool no_room) {
  set_particle_capacity(64);
  reset_blocks();
  logun.iprint = kScreen;
  typef.ivisc = 7;
  cgas.encal = "r";

  const int me = mpiall.iproc, np = mpiall.numproc;
  const int npart = own_count(me);
  for (int i = 1; i <= npart; ++i) {
    fill(me, i, false);
    sort.iorder(i) = npart + 1 - i;  // identifiers lie in reverse slot order
    unique.iunique(npart + 1 - i) = ident(me, i);
  }

  mpilog.lsendany = 0;
  mpiint.maxnneighsentback = 0;
  mpiint.inumofreturns = 0;
  for (int k = 0; k < np; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    const std::vector<int> l = shipped(me, k);
    mpilog.lsendto[ks] = ships(me, k);
    mpilog.lsendany = mpilog.lsendany || mpilog.lsendto[ks];
    mpiarri.nsendto[ks] = static_cast<int>(l.size());
    for (std::size_t j = 0; j < l.size(); ++j)
      mpiarri.listsendto(static_cast<long>(j + 1), k + 1) = l[j] - 1;
    mpiint.maxnneighsentback = std::max(mpiint.maxnneighsentback, mpiarri.nsendto[ks]);
    mpiarri.irecvfrom[ks] = ships(k, me) ? 1 : 0;
    mpiint.inumofreturns += mpiarri.irecvfrom[ks];
  }
  return no_room && me == 0 ? static_cast<int>(idim2) - 2 : npart + 2;
}

TEST(ExchangeOnProcesses, ImportRefreshReturnAndSinksCarryEveryRecord) {
  const int ntot = prepare(false);
  const int me = mpiall.iproc, np = mpiall.numproc;
  const int npart = own_count(me);

  {
    ExchangeRecords types;
    import_particles(types, ntot, dum.dumalpha, radtrans.ekcle);

    // Batches in rank order of the senders, each holding the sender's list in order.
    int b = 0;
    long s = ntot + 1;
    for (int r = 0; r < np; ++r) {
      if (!ships(r, me)) continue;
      ++b;
      const std::vector<int> l = shipped(r, me);
      EXPECT_EQ(mpiarri.iprocbatch(b), r) << "batch " << b;
      EXPECT_EQ(mpiarri.istartbatch(b), s) << "batch of rank " << r;
      EXPECT_EQ(mpiarri.nrecvbatch(b), static_cast<int>(l.size())) << "batch of rank " << r;
      for (int i : l) {
        EXPECT_TRUE(same_record(static_cast<int>(s), r, i, false))
            << "imported record of particle " << i << " of rank " << r;
        ++s;
      }
    }
    EXPECT_EQ(mpiint.inumbertotal, s - ntot - 1);
    int sends = 0;
    for (int k = 0; k < np; ++k) sends += ships(me, k) ? 1 : 0;
    EXPECT_EQ(mpiint.inumofsends, sends);
    for (long q = ntot + 1; q < s; ++q) sort.iorder(q) = static_cast<int>(q);

    // Refresh after an energy update.
    for (int i = 1; i <= npart; ++i) fill(me, i, true);
    refresh_imported(types, ntot, dum.dumvxyzu, radtrans.ekcle);
    s = ntot + 1;
    for (int r = 0; r < np; ++r) {
      if (!ships(r, me)) continue;
      for (int i : shipped(r, me))
        EXPECT_TRUE(same_record(static_cast<int>(s++), r, i, true))
            << "refreshed record of particle " << i << " of rank " << r;
    }
  }

  // Return: receiver q adds (q + 1) * c + identifier / 2^20 to component c and (q + 1) to the
  // potential of every copy it holds.
  for (int i = 1; i <= npart; ++i) {
    for (int c = 1; c <= 4; ++c) f1.dvxyzu(c, i) = 0.0;
    ener1.poten(i) = 0.0f;
  }
  for (int q = ntot + 1; q <= ntot + mpiint.inumbertotal; ++q) {
    for (int c = 1; c <= 4; ++c)
      f1.dvxyzu(c, q) =
          (me + 1) * c + static_cast<double>(unique.iunique(sort.iorder(q))) / (1 << 20);
    ener1.poten(q) = static_cast<float>(me + 1);
  }
  return_contributions(ntot, f1.dvxyzu);
  for (int i = 1; i <= npart; ++i) {
    double want[5] = {0, 0, 0, 0, 0};
    for (int q = 0; q < np; ++q) {
      if (!ships(me, q)) continue;
      for (int l : shipped(me, q))
        if (l == i) {
          for (int c = 1; c <= 4; ++c)
            want[c] += (q + 1) * c + static_cast<double>(ident(me, i)) / (1 << 20);
          want[0] += q + 1;
        }
    }
    for (int c = 1; c <= 4; ++c)
      EXPECT_EQ(f1.dvxyzu(c, i), want[c]) << "returned derivative " << c << " of particle " << i;
    EXPECT_EQ(ener1.poten(i), static_cast<float>(want[0])) << "returned potential of particle " << i;
  }

  // Sinks: every process ends with every sink, its own first.
  ptmass.nptmass = sinks_of(me);
  ptmass.nptmasstot = 0;
  for (int r = 0; r < np; ++r) ptmass.nptmasstot += sinks_of(r);
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    ptmass.listpm(k) = k;
    const double rec[5] = {static_cast<double>(me), static_cast<double>(k), 7.0, 0.5, 0.1};
    for (int c = 1; c <= 5; ++c) dum.dumxyzmh(c, k) = rec[c - 1];
  }
  if (ptmass.nptmasstot == 0) return;
  replicate_sinks(dum.dumxyzmh, ntot);
  std::set<std::pair<int, int>> seen;
  for (int k = 1; k <= ptmass.nptmasslocal; ++k) {
    const long slot = ptmass.listpm(k);
    if (k <= ptmass.nptmass) EXPECT_EQ(slot, k) << "own sinks first";
    if (k > ptmass.nptmass) EXPECT_GT(slot, 2L * ntot + mpiint.inumbertotal + 2) << "received sink " << k;
    seen.emplace(static_cast<int>(dum.dumxyzmh(1, slot)), static_cast<int>(dum.dumxyzmh(2, slot)));
  }
  std::set<std::pair<int, int>> all;
  for (int r = 0; r < np; ++r)
    for (int k = 1; k <= sinks_of(r); ++k) all.emplace(r, k);
  EXPECT_EQ(seen, all);
}

TEST(ExchangeStops, RoomCheck) {
  const int ntot = prepare(true);
  ExchangeRecords types;
  import_particles(types, ntot, dum.dumalpha, radtrans.ekcle);
  // The others may have their imports done before rank 0 stops the run: they wait for it.
  if (mpiall.iproc == 0) ADD_FAILURE() << "the import went on without room for its particles";
  MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace
}  // namespace nubis
