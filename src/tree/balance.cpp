// The load-balancing exchange: counts, turn-ordered batches of particles and sinks, hole filling
// and, past time zero, the rebuild of bins, ghosts and tree.
#include "tree/balance.h"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particle_arrays.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "dump/dump.h"
#include "sinks/move_particle.h"
#include "sph/bins.h"
#include "tree/domain.h"
#include "tree/ghost.h"
#include "tree/ghosts.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr int kTagCount = 120;
constexpr int kTagSinkCount = 121;
constexpr int kTagSinkPosition = 141;

// Work storage of one exchange, taken once.
struct Balwork {
  PArray<int> idestproc{ext_idim()};  // destination of each own slot, -1 for a removed one
  PArray<int> iorderdispl{ext_idim()};  // dump positions - 1 of a batch (the identifiers)
  std::array<int, nummaxproc> nsendproc{};
  std::array<int, nummaxproc> nrecvproc{};
  FArray<int, iptdim> sinkindex{};     // sinks of a batch: sink number
  FArray<int, iptdim> sinkposition{};  // and position of the sink particle in the batch
};
Balwork balwork;

[[noreturn]] void stop(const std::string& line) {
  put_line(kScreen, line);
  std::fflush(stdout);
  quit(1);
}

// An indexed datatype over the records of `a` picked by the displacements `displ` (in records).
MPI_Datatype picked(const CarriedArray& a, int n, const int* displ) {
  MPI_Datatype record, batch;
  MPI_Type_contiguous(a.bytes, MPI_BYTE, &record);
  MPI_Type_create_indexed_block(n, 1, displ, record, &batch);
  MPI_Type_commit(&batch);
  MPI_Type_free(&record);
  return batch;
}

void send_picked(const CarriedArray& a, int n, const int* displ, int dest) {
  MPI_Datatype batch = picked(a, n, displ);
  MPI_Send(a.base(), 1, batch, dest, a.tag, MPI_COMM_WORLD);
  MPI_Type_free(&batch);
}

// Receives at most `room` records of `a` from `src` into records first .. ; returns the count.
int receive_records(const CarriedArray& a, long first, long room, int src, MPI_Status& status) {
  MPI_Datatype record;
  MPI_Type_contiguous(a.bytes, MPI_BYTE, &record);
  MPI_Type_commit(&record);
  MPI_Recv(a.record(first), static_cast<int>(room), record, src, a.tag, MPI_COMM_WORLD, &status);
  int count = 0;
  MPI_Get_count(&status, record, &count);
  MPI_Type_free(&record);
  return count;
}

void send_batch(int dest) {
  const int n = balwork.nsendproc[static_cast<std::size_t>(dest)];
  PArray<int>& idispl = mpiarri.idispl;
  // The particles bound for dest, in slot order: each slot becomes a hole.
  int taken = 0, ns = 0;
  for (int i = 1; i <= part.npart && taken < n; ++i) {
    if (balwork.idestproc(i) != dest) continue;
    ++taken;
    idispl(taken) = i - 1;
    balwork.iorderdispl(taken) = sort.iorder(i) - 1;
    inactive.listinactive(++inactive.nlistinactive) = i;
    if (is_sink(phase.iphase(i))) {
      for (int k = 1; k <= ptmass.nptmass; ++k) {
        if (ptmass.listpm(k) != i) continue;
        ++ns;
        balwork.sinkindex(ns) = k - 1;
        balwork.sinkposition(ns) = taken;
        break;
      }
    }
  }
  for (const CarriedArray& a : particle_arrays())
    send_picked(a, n, a.at_dump_position ? balwork.iorderdispl.data() : idispl.data(), dest);
  MPI_Send(&ns, 1, MPI_INT, dest, kTagSinkCount, MPI_COMM_WORLD);
  if (ns > 0) {
    for (const CarriedArray& a : sink_arrays()) send_picked(a, ns, balwork.sinkindex.data(), dest);
    MPI_Send(balwork.sinkposition.data(), ns, MPI_INT, dest, kTagSinkPosition, MPI_COMM_WORLD);
  }
}

// Receives the batch of process src into the slots after npartnew and the sinks after
// nptmassnew, and advances both.
void receive_batch(int src, int& npartnew, int& nptmassnew) {
  const int iproc = mpiall.iproc;
  const int expected = balwork.nrecvproc[static_cast<std::size_t>(src)];
  const long first = npartnew + 1, room = idim - npartnew;
  MPI_Status status;
  int inumber = 0;
  bool positions = true;  // the first message, the positions, sets the count of the batch
  for (const CarriedArray& a : particle_arrays()) {
    const int count = receive_records(a, first, room, src, status);
    if (positions) {
      positions = false;
      if (status.MPI_SOURCE != src) stop(free_line("ERROR - ii.NE.iprocrec ", src, status.MPI_SOURCE));
      inumber = count;
      if (inumber != expected)
        stop(fmt("('ERROR - inumber.NE.numrecv(ii+1) ',I10,1X,I10,1X,I3,1X,I3,1X,I3)", inumber,
                 expected, src, status.MPI_SOURCE, iproc));
    } else if (count != inumber) {
      stop(free_line(a.mismatch));
    }
  }

  int sinkcount[2] = {0, 0};
  MPI_Recv(sinkcount, 2, MPI_INT, src, kTagSinkCount, MPI_COMM_WORLD, &status);
  int got = 0;
  MPI_Get_count(&status, MPI_INT, &got);
  if (got != 1) stop(free_line("ERROR - received no sink info ", iproc, src));
  const int nptrecv = sinkcount[0];
  if (nptmassnew + nptrecv > iptdim)
    stop(free_line("ERROR - nptmassnew+nptrecv.GT.iptdim", ptmass.nptmass, nptmassnew, nptrecv, src));
  if (nptrecv > 0) {
    for (const CarriedArray& a : sink_arrays()) {
      const int count = receive_records(a, nptmassnew + 1, iptdim - nptmassnew, src, status);
      if (count != nptrecv) stop(free_line(a.mismatch, count, nptrecv));
    }
    MPI_Recv(&ptmass.listpm(nptmassnew + 1), iptdim - nptmassnew, MPI_INT, src, kTagSinkPosition,
             MPI_COMM_WORLD, &status);
    MPI_Get_count(&status, MPI_INT, &got);
    if (got != nptrecv) stop(free_line("ERROR - inumber.NE.nptrecvK ", got, nptrecv));
    for (int j = nptmassnew + 1; j <= nptmassnew + nptrecv; ++j) {
      ptmass.listpm(j) += npartnew;
      ptmass.listrealpm(ptmass.listpm(j)) = static_cast<std::int16_t>(j);
    }
    nptmassnew += nptrecv;
  }
  npartnew += inumber;
  active.nactive += inumber;
}

// The predicted state of slots first .. last taken from the particle state (and, for ghosts, the
// viscosity parameter of the real particle each copies).
void predicted_from_state(long first, long last, bool ghosts) {
  const bool radiative = cgas.encal == "r";
  for (long j = first; j <= last; ++j) {
    for (int k = 1; k <= 5; ++k) dum.dumxyzmh(k, j) = part.xyzmh(k, j);
    for (int k = 1; k <= 4; ++k) dum.dumvxyzu(k, j) = part.vxyzu(k, j);
    dum.dumalpha(j) = numpa.alpha(ghosts ? ghost.ireal(j) : j);
    if (radiative)
      for (int k = 1; k <= 5; ++k) dum.dumekcle(k, j) = radtrans.ekcle(k, j);
  }
}

// Every live particle starts its step at integer time 0 in the bin of its step 2^b, with its next
// column-density update one interval ahead.
void rebuild_bins() {
  if (const auto fault = build_all_bins(true, " B")) stop_on_clock_fault(*fault);
  for (int b = 1; b <= nbinmax; ++b) timeextra.it1bin(b) = 1 << (b - 1);
  for (int i = 1; i <= part.npart; ++i)
    if (phase.iphase(i) != kPhaseRemoved) timei.it1(i) = timei.isteps(i) / 2;
}

}  // namespace

void balance() {
  const int numproc = mpiall.numproc, iproc = mpiall.iproc;
  if (iproc == 0) writel(logun.iprint, "BALANCING");
  const int npart = part.npart;

  std::span<int> nsend(balwork.nsendproc.data(), static_cast<std::size_t>(numproc));
  std::span<int> idest(balwork.idestproc.data(), static_cast<std::size_t>(npart));
  maketransferlist(npart, nsend, idest, part.xyzmh, phase.iphase);

  // How many particles each process sends here.
  std::array<int, nummaxproc>& nrecv = balwork.nrecvproc;
  nrecv.fill(0);
  for (int k = 1; k < numproc; ++k) {
    const int dest = (iproc + k) % numproc, src = (iproc - k + numproc) % numproc;
    int got[2] = {0, 0};
    MPI_Status status;
    MPI_Sendrecv(&nsend[static_cast<std::size_t>(dest)], 1, MPI_INT, dest, kTagCount, got, 2, MPI_INT,
                 src, kTagCount, MPI_COMM_WORLD, &status);
    int count = 0;
    MPI_Get_count(&status, MPI_INT, &count);
    if (count != 1) stop(free_line("ERROR - balance inumber.NE.1 ", count, dest, src));
    nrecv[static_cast<std::size_t>(src)] = got[0];
  }
  int nsources = 0, numrecvtotal = 0, nsent = 0;
  for (int p = 0; p < numproc; ++p) {
    if (p == iproc) continue;
    if (nrecv[static_cast<std::size_t>(p)] > 0) ++nsources;
    numrecvtotal += nrecv[static_cast<std::size_t>(p)];
    nsent += nsend[static_cast<std::size_t>(p)];
  }
  if (static_cast<long>(npart) + numrecvtotal > idim)
    stop(free_line("ERROR - npartnew + numrecvtotal.GT.idim ", npart, numrecvtotal, idim));

  // The turns: only process t sends during turn t.
  int npartnew = npart, nptmassnew = ptmass.nptmass, received = 0;
  for (int t = 0; t < numproc; ++t) {
    if (t == iproc) {
      for (int d = 0; d < numproc; ++d)
        if (d != iproc && nsend[static_cast<std::size_t>(d)] > 0) send_batch(d);
    } else if (received < nsources && nrecv[static_cast<std::size_t>(t)] > 0) {
      receive_batch(t, npartnew, nptmassnew);
      ++received;
    }
  }

  writel(kScreen, iproc, ": New value of npart, nptmass = ", npartnew, npart, nptmassnew,
         ptmass.nptmass);
  for (int j = npart + 1; j <= npartnew; ++j) {
    current.iscurrent(j) = 0;
    sort.iorder(j) = j;
    sort.isort(j) = j;
    dumderivi.dumrho(j) = densi.rho(j);
  }
  predicted_from_state(npart + 1, npartnew, false);

  // The particles that left: their slots are removed, their sinks dropped from the sink list.
  if (nsent > 0) {
    bool sink_left = false;
    for (int i = 1; i <= npart; ++i) {
      const int d = balwork.idestproc(i);
      if (d < 0 || d == iproc) continue;
      if (is_sink(phase.iphase(i))) {
        for (int k = 1; k <= ptmass.nptmass; ++k)
          if (ptmass.listpm(k) == i) ptmass.listpm(k) = 0;
        ptmass.listrealpm(i) = 0;
        sink_left = true;
      }
      phase.iphase(i) = kPhaseRemoved;
      --active.nactive;
    }
    if (sink_left) {
      int c = 0;
      for (int k = 1; k <= nptmassnew; ++k) {
        if (ptmass.listpm(k) == 0) continue;
        ++c;
        ptmass.listpm(c) = ptmass.listpm(k);
        ptmass.listrealpm(ptmass.listpm(k)) = static_cast<std::int16_t>(c);
        if (c != k) copy_sink(k, c);
      }
      nptmassnew = c;
    }
  }
  ptmass.nptmass = nptmassnew;
  part.npart = npartnew;
  radsinki.nradsink = ptmass.nptmass;
  int total = ptmass.nptmass;
  if (mpi_active()) MPI_Allreduce(&ptmass.nptmass, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  ptmass.nptmasstot = total;

  writel(kScreen, iproc, ": MOVE ", npartnew - npart, inactive.nlistinactive, npartnew);
  if (iproc == 0) writel(logun.iprint, "MOVE ", npartnew - npart, inactive.nlistinactive, npartnew);

  // Arrivals fill the holes, the slots vacated last first.
  const int holes_before = inactive.nlistinactive;
  int last = npartnew;
  while (last > npart && inactive.nlistinactive > 0) {
    move_particle(last, inactive.listinactive(inactive.nlistinactive));
    --inactive.nlistinactive;
    --last;
  }
  part.npart = last;
  if (iproc == 0)
    writel(logun.iprint, "MOVE-POST ", part.npart, inactive.nlistinactive, holes_before);

  if (gtime.gt == 0) return;
  rebuild_bins();
  int ntot = part.npart;
  if (typef.ibound > 0) {
    ghostp(ntot, part.npart, part.xyzmh, part.vxyzu, radtrans.ekcle);
    predicted_from_state(part.npart + 1, ntot, true);
  }
  // The tree over the new slots is made by the next substep, unless that substep builds one anyway.
  defer_tree_build(ntot, part.npart);
}

}  // namespace nubis
