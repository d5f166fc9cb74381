// The sink-creation candidate of a density pass: the densest gas particle that may become a sink,
// at most one for all processes together. Its own smoothing length must be small enough for the
// accretion radius, hacc > 2 h, and every neighbour must start its step now, so that the sink is
// made from particles at one time. Sink creation then tests the candidate physically.
#include <cstdint>

#include "common/channels.h"
#include "common/collectives.h"
#include "common/exit.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "sph/density_internal.h"
#include "sph/exchange_rounds.h"
#include "tree/tree.h"

namespace nubis::gradh {

using namespace nubis::blocks;

namespace {

// The densest gas particle of the list positions that is not inside radcrit of an own sink.
float densest_eligible(int nlst_in, int nlst_end, PArray<int>& listcurrent,
                       const PArrayN<double, 5>& xyzmh) {
  const double radcrit2 = ptmass.radcrit * ptmass.radcrit;
  const int nsink = ptmass.nptmass;
  float rhomax = 0;
  auto consider = [&](int k, float& densest) {
    const int i = listcurrent(k);
    if (phase.iphase(i) != kPhaseGas) return;
    const double* ri = xyzmh.at(i);
    bool near_sink = false;
    for (int s = 1; s <= nsink && !near_sink; ++s) {
      const double* rs = xyzmh.at(ptmass.listpm(s));
      const double dx = rs[0] - ri[0], dy = rs[1] - ri[1], dz = rs[2] - ri[2];
      near_sink = dx * dx + dy * dy + dz * dz < radcrit2;
    }
    if (!near_sink && densi.rho(i) > densest) densest = densi.rho(i);
  };
  const int nunits = loop_units(nlst_in, nlst_end);
#pragma omp parallel for schedule(runtime) reduction(max : rhomax)
  for (int u = 0; u < nunits; ++u) {
    auto body = [&](int k) { consider(k, rhomax); };
    run_unit(u, nlst_in, nlst_end, body);
  }
  return rhomax;
}

// True when no own particle within 2 h of the position record `slot` is away from the start of its
// step; the neighbours are left in listcand.
bool neighbours_synchronised(int slot, int npart, double h, int itime,
                             PArrayN<double, 5>& xyzmh) {
  tlist.nlistcand = 0;
  getneigh(slot, npart, h, xyzmh, 0, tlist.nlistcand, kListCandMax, tlist.listcand.data());
  for (int k = 1; k <= tlist.nlistcand; ++k)
    if (timei.it0(tlist.listcand(k)) != itime) return false;
  return true;
}

// The candidate of process `owner` against its neighbours on the processes that hold copies of
// its particles: the owner sends the candidate's position record to each of them and drops the
// candidate when one answers that a neighbour there is not at the start of its step.
void test_remote_neighbours(int owner, int npart, int ntot, int itime, PArrayN<double, 5>& xyzmh) {
  constexpr int kTagCandidate = 60, kTagVerdict = 61;
  Nextmpt& nx = nextmpt;
  if (mpiall.iproc == owner) {
    if (!mpilog.lsendany) return;
    for (int d = 0; d < mpiall.numproc; ++d) {
      if (d == owner || !mpilog.lsendto[d]) continue;
      MPI_Send(xyzmh.at(nx.icand), 5, MPI_DOUBLE, d, kTagCandidate, MPI_COMM_WORLD);
      int verdict = 1;
      MPI_Recv(&verdict, 1, MPI_INT, d, kTagVerdict, MPI_COMM_WORLD, &mpireq.istatus);
      if (verdict == 0) nx.icandlocal = 0;
    }
    return;
  }
  if (mpiarri.irecvfrom[owner] <= 0) return;
  // The record lands in the first free position slot behind the imported particles.
  const long itest = static_cast<long>(mpiint.inumbertotal) + 3 + 2L * ntot;
  if (itest > mmax2()) {
    fatal_on(kScreen, free_line("ERROR - itest.GT.mmax2 ", itest, mmax2()));
  }
  const Arrival a = receive_within(xyzmh.at(itest), MPI_DOUBLE, 5, MPI_ANY_SOURCE, kTagCandidate);
  if (!a.taken || a.count != 5) {
    fatal(free_line("ERROR - Particle test ", a.count));
  }
  int verdict =
      neighbours_synchronised(static_cast<int>(itest), npart, xyzmh(5, itest), itime, xyzmh) ? 1
                                                                                             : 0;
  MPI_Send(&verdict, 1, MPI_INT, a.source, kTagVerdict, MPI_COMM_WORLD);
}

}  // namespace

void choose_sink_candidate(int nlst_in, int nlst_end, PArray<int>& listcurrent, int npart,
                           int ntot, int itime, PArrayN<double, 5>& xyzmh) {
  Nextmpt& nx = nextmpt;
  if (ptmass.iptcreate != 0)
    nx.rhocandmax = densest_eligible(nlst_in, nlst_end, listcurrent, xyzmh);

  // Local tests, in substep evaluations only.
  if (nx.rhocandmax > nx.rhocreate && ptmass.iptcreate != 0 && call.icall == 3) {
    nx.icand = 0;
    for (int k = nlst_in; k <= nlst_end; ++k)
      if (densi.rho(listcurrent(k)) == nx.rhocandmax) nx.icand = listcurrent(k);
    if (nx.icand == 0) {
      fatal(free_line("Failed to find densest particle ", nx.rhocandmax));
    }
    const double h = xyzmh(5, nx.icand);
    if (ptmass.hacc <= 2.0 * h) {
      ++accstat.nfailh;
    } else {
      ++accstat.npassh;
      if (neighbours_synchronised(nx.icand, npart, h, itime, xyzmh)) {
        ++accstat.npassdt;
        nx.icandlocal = 1;
      } else {
        ++accstat.nfaildt;
      }
    }
  }

  // Agreement: one candidate for all processes, the densest first (the highest rank among equals),
  // each tried until one has no unsynchronised neighbour on another process.
  nx.icandglobal = all_sum(nx.icandlocal);
  const int rank = mpiall.iproc;
  while (nx.icandglobal >= 1) {
    int& owner = mpiint.iproccand;
    if (nx.icandglobal == 1) {
      owner = all_max(nx.icandlocal * rank);
    } else {
      if (nx.icandlocal == 0) nx.rhocandmax = 0;
      const float rhomax = all_max(nx.rhocandmax);
      owner = all_max(nx.rhocandmax == rhomax ? rank : 0);
    }
    // The candidate's neighbours on other processes are tested where they live.
    if (several_processes()) test_remote_neighbours(owner, npart, ntot, itime, xyzmh);
    int accepted = nx.icandlocal;
    broadcast(accepted, owner);
    if (accepted == 1) {
      nx.icandglobal = 1;
      if (rank != owner) nx.icandlocal = 0;
      break;
    }
    nx.icandglobal = all_sum(nx.icandlocal);
  }
}

}  // namespace nubis::gradh
