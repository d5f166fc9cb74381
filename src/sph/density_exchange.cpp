// The exchanges of the density pass between processes.
//
// In every iteration each process in turn ships its unconverged particles to the others; each
// receiver sums over its own particles for them (density, its h-derivative, neighbour count,
// gravity, potential and sightline columns) and returns those sums, and the owner adds them
// before it takes the particles' next step. Which process found neighbours for which particle in
// the iteration that particle converged makes the send lists; after the last iteration every
// process ships the listed particles to the processes that need them (the export), where they
// are stored behind the own particles and ghosts for the rest of the derivative evaluation.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/channels.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "radiation/sightlines.h"
#include "sph/density.h"
#include "sph/density_internal.h"
#include "sph/density_step.h"
#include "sph/exchange_rounds.h"
#include "tree/tree.h"

namespace nubis::gradh {

namespace {

// Tags of the density pass.
constexpr int kTagPositions = 0, kTagPhases = 1, kTagColumnNext = 103, kTagSinkIds = 9;
constexpr int kTagFound = 10, kTagRho = 11, kTagDumrho = 12, kTagNneigh = 13, kTagGravity = 15,
              kTagColumns = 16;
constexpr int kTagExportPositions = 40, kTagExportVelocities = 41, kTagExportDumrho = 42,
              kTagExportPhases = 43;

// Prints the free-format line of the values on `unit` and stops every process.
template <class... A>
[[noreturn]] void stop_on(int unit, const A&... a) {
  fatal_on(unit, free_line(a...));
}

// The columns of shipped particles travel in messages of at most kColumnRun particles (about
// 3 MB), so that neither side holds a copy of all of them at once; an empty shipment sends one
// empty message.
constexpr int kColumnRun = 8192;
int column_runs(int n) { return n == 0 ? 1 : (n + kColumnRun - 1) / kColumnRun; }

// Receive buffers of the returned density sums.
struct ReturnBuffers {
  std::vector<float> rho, dumrho;
  std::vector<int> nneigh;
};
ReturnBuffers returned;

// Neighbours found on this process for the received particles of the current turn.
std::vector<std::int8_t> found;

// The received particles of another process's turn (slots ntot+1 .. ntot+n_in): their positions,
// phases and column schedule; in iteration 1 the identifiers of its sinks. Returns n_in.
int receive_shipment(int r, int iteration, int ntot, PArrayN<double, 5>& xyzmh,
                     const PassRecords& types, int& csink) {
  const long first_position = 2L * ntot + 3;
  const long room_positions = mmax2() - first_position;
  const long room_slots = idim2 - ntot - 2;
  const Arrival a = receive_within(xyzmh.at(first_position), types.position,
                                   std::max(0L, std::min(room_positions, room_slots)), r,
                                   kTagPositions);
  if (!a.taken) {
    if (a.count >= 0 && first_position + a.count >= mmax2())
      stop_on(kScreen, mpiall.iproc, ": ERROR - 2*ntot+3+inumber.GE.mmax2", ntot, a.count,
              mmax2());
    stop_on(kScreen, mpiall.iproc, ": ERROR - ntot+1+inumber.GE.idim2");
  }
  const int nin = a.count;
  const Arrival p = receive_within(&phase.iphase(ntot + 1), MPI_INT8_T, nin, r, kTagPhases);
  if (!p.taken || p.count != nin)
    stop_on(logun.iprint, "ERROR - igotnumber.NE.inumber:", " iphase");
  const Arrival q =
      receive_within(&extinc2.icolumnnext(ntot + 1), MPI_INT, nin, r, kTagColumnNext);
  if (!q.taken || q.count != nin)
    stop_on(logun.iprint, "ERROR - igotnumber.NE.inumber: colnext");
  if (iteration == 1) {
    const Arrival s = receive_within(gravi.iuniqsink.data() + csink, MPI_INT64_T,
                                     iptdim - csink, r, kTagSinkIds);
    if (!s.taken) stop_on(kScreen, "ERROR - nptmasslocal2.GT.iptdim ", csink, s.count);
    csink += s.count;
  }

  // Received point masses are entered as sink copies (first iteration only).
  for (int k = 1; k <= nin; ++k) {
    const int slot = ntot + k;
    if (!is_sink(phase.iphase(slot))) continue;
    if (iteration != 1) stop_on(kScreen, "ERROR - iteration.NE.1");
    if (slot > ptmass.listrealpm.size()) stop_on(kScreen, "ipart.GT.idim2");
    const int p = ++ptmass.nptmasslocal;
    if (p > iptdim) stop_on(kScreen, "ERROR - nptmasslocal2.GT.iptdim ", csink, p);
    ptmass.listpm(p) = slot;
    ptmass.listrealpm(slot) = static_cast<std::int16_t>(p);
    if (gravi.iuniqsink(p) != gravi.iuniqsinkold(p)) ptmass.nptmasstotold = -1;
    gravi.iuniqsinkold(p) = gravi.iuniqsink(p);
  }
  if (iteration == 1 && ptmass.nptmasslocal != csink)
    stop_on(kScreen, "ERROR - nptmasslocal2.NE.nptmasslocal ", csink, ptmass.nptmasslocal);
  return nin;
}

// The partial sums of the received particles over this process's particles; the positions in the
// sender's list (1 .. n_in) of those that found neighbours go to listexch(1 .. n_rec), in order.
int sum_received(int nin, int itime, int npart, int ntot, int nlistall, PArrayN<double, 5>& xyzmh,
                 PArrayN<double, 4>& dvxyzu) {
  found.assign(static_cast<std::size_t>(nin), 0);
#pragma omp parallel for schedule(runtime)
  for (int k = 1; k <= nin; ++k) {
    int nlocal = 0;
    densitygradh(ntot + k, itime, npart, ntot, nlistall, xyzmh, nlocal, dvxyzu);
    found[static_cast<std::size_t>(k - 1)] = nlocal > 0;
  }
  stop_after_tree_walks();
  walk_failure.stop_if_failed();
  int nrec = 0;
  for (int k = 1; k <= nin; ++k)
    if (found[static_cast<std::size_t>(k - 1)]) mpiarri.listexch(++nrec) = k;
  return nrec;
}

// The answer to the shipping process r: which of its particles found neighbours here and their
// density sums, then gravity, potential and columns of every received particle.
void answer(int r, int nin, int nrec, int ntot, PArrayN<double, 4>& dvxyzu) {
  int* listexch = mpiarri.listexch.data();
  MPI_Send(listexch, nrec, MPI_INT, r, kTagFound, MPI_COMM_WORLD);
  for (int m = 0; m < nrec; ++m) listexch[m] = ntot + listexch[m] - 1;
  send_listed(densi.rho.data(), MPI_FLOAT, listexch, nrec, r, kTagRho);
  send_listed(dumderivi.dumrho.data(), MPI_FLOAT, listexch, nrec, r, kTagDumrho);
  send_listed(nlim.nneigh.data(), MPI_INT, listexch, nrec, r, kTagNneigh);
  MPI_Send(dvxyzu.at(ntot + 1), 4 * nin, MPI_DOUBLE, r, kTagGravity, MPI_COMM_WORLD);
  // The 96 columns of every received particle, its gas columns then its H2 columns, in messages
  // of at most kColumnRun particles.
  std::vector<float> columns(static_cast<std::size_t>(kColumnsPerSlot) * std::min(nin, kColumnRun));
  for (int run = 0; run < column_runs(nin); ++run) {
    const int k0 = run * kColumnRun, m = std::min(kColumnRun, nin - k0);
    for (int k = 0; k < m; ++k) {
      float* to = columns.data() + static_cast<std::size_t>(kColumnsPerSlot) * k;
      std::copy_n(colstore.gas(ntot + 1 + k0 + k), nsightlinesmax, to);
      std::copy_n(colstore.h2(ntot + 1 + k0 + k), nsightlinesmax, to + nsightlinesmax);
    }
    MPI_Send(columns.data(), kColumnsPerSlot * m, MPI_FLOAT, r, kTagColumns, MPI_COMM_WORLD);
  }
}

// This process's turn: ships the nsend particles of idispl to every other process and adds what
// each returns.
void ship_and_collect(int iteration, int nsend, int nptsend, const PassConstants& pc,
                      PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& dvxyzu,
                      const PassRecords& types, std::vector<int>& prev) {
  const int me = mpiall.iproc;
  const int ntot = pc.ntot;
  const int* idispl = mpiarri.idispl.data();
  for (int d = 0; d < mpiall.numproc; ++d) {
    if (d == me) continue;
    send_listed(xyzmh.data(), types.position, idispl, nsend, d, kTagPositions);
    send_listed(phase.iphase.data(), MPI_INT8_T, idispl, nsend, d, kTagPhases);
    send_listed(extinc2.icolumnnext.data(), MPI_INT, idispl, nsend, d, kTagColumnNext);
    if (iteration == 1)
      MPI_Send(gravi.iuniqsink.data(), nptsend, MPI_INT64_T, d, kTagSinkIds, MPI_COMM_WORLD);
  }

  const long limit = ineighp();
  for (int answer = 1; answer < mpiall.numproc; ++answer) {
    const Arrival a = receive_within(mpiarri.listexch.data(), MPI_INT, std::min<long>(nsend, limit),
                                     MPI_ANY_SOURCE, kTagFound);
    if (!a.taken) stop_on(kScreen, "ERROR - ", "inumberneigh.GT.ineighp", a.count);
    const int c = a.count;
    const int s = a.source;
    returned.rho.resize(static_cast<std::size_t>(std::max(c, 1)));
    returned.dumrho.resize(returned.rho.size());
    returned.nneigh.resize(returned.rho.size());
    const Arrival a11 = receive_within(returned.rho.data(), MPI_FLOAT, c, s, kTagRho);
    if (!a11.taken && a11.count > limit)
      stop_on(kScreen, "ERROR - icheck.GT.", "ineighproc 1 ", a11.count);
    const Arrival a12 = receive_within(returned.dumrho.data(), MPI_FLOAT, c, s, kTagDumrho);
    const Arrival a13 = receive_within(returned.nneigh.data(), MPI_INT, c, s, kTagNneigh);
    if (!a11.taken || !a12.taken || !a13.taken || a11.count != c || a12.count != c ||
        a13.count != c)
      stop_on(kScreen, "ERROR - icheck.NE.", "inumberneigh 1 ", me);

    // The send list of s: the particles it found neighbours for, in the order it lists them.
    Mpiarri& ma = mpiarri;
    if (c > 0 && !mpilog.lsendto[s]) {
      mpilog.lsendto[s] = 1;
      ++mpiint.inumofsends;
    }
    const int offset = iteration == 1 ? 0 : ma.nsendto[s];
    if (offset + c > limit) stop_on(kScreen, "ERROR - ", "inumberneigh.GT.ineighp", offset + c);
    int* sendlist = ma.listsendto.column(s + 1) + offset;
    const int* listexch = ma.listexch.data();
#pragma omp parallel for schedule(runtime)
    for (int m = 0; m < c; ++m) {
      const int i = idispl[listexch[m] - 1] + 1;
      densi.rho(i) += returned.rho[static_cast<std::size_t>(m)];
      dumderivi.dumrho(i) += returned.dumrho[static_cast<std::size_t>(m)];
      nlim.nneigh(i) += returned.nneigh[static_cast<std::size_t>(m)];
      sendlist[m] = i - 1;
    }
    prev[static_cast<std::size_t>(s)] = offset;
    ma.nsendto[s] = offset + c;
    mpiint.maxnneighsentback = std::max(mpiint.maxnneighsentback, ma.nsendto[s]);

    // Gravity and potential, then the columns, of every shipped particle.
    if (static_cast<long>(ntot) + nsend >= idim3)
      stop_on(kScreen, me, ": ERROR - ntotplusinumber+nlstsend.GE.idim ", ntot, nsend, idim,
              pc.npart, ntot);
    const Arrival g = receive_within(dvxyzu.at(ntot + 1), MPI_DOUBLE, 4L * nsend, s, kTagGravity);
    if (!g.taken || g.count != 4 * nsend)
      stop_on(kScreen, "ERROR - ireturned.NE.", "4*nlstsend dvxyz");
#pragma omp parallel for schedule(runtime)
    for (int k = 1; k <= nsend; ++k) {
      double* to = dvxyzu.at(idispl[k - 1] + 1);
      const double* from = dvxyzu.at(ntot + k);
      for (int c4 = 0; c4 < 4; ++c4) to[c4] += from[c4];
    }
    std::vector<float> columns(static_cast<std::size_t>(kColumnsPerSlot) *
                               std::max(std::min(nsend, kColumnRun), 1));
    for (int run = 0; run < column_runs(nsend); ++run) {
      const int k0 = run * kColumnRun, m = std::min(kColumnRun, nsend - k0);
      const Arrival col = receive_within(columns.data(), MPI_FLOAT,
                                         static_cast<long>(kColumnsPerSlot) * m, s, kTagColumns);
      if (!col.taken || col.count != kColumnsPerSlot * m)
        stop_on(kScreen, "ERROR - ireturned.NE.", "nsightlinesmax*2*nlstsend");
#pragma omp parallel for schedule(runtime)
      for (int k = 1; k <= m; ++k) {
        const int to = idispl[k0 + k - 1] + 1;
        const float* from = columns.data() + static_cast<std::size_t>(kColumnsPerSlot) * (k - 1);
        float* gas = colstore.gas(to);
        float* h2 = colstore.h2(to);
        for (int v = 0; v < nsightlinesmax; ++v) gas[v] += from[v];
        // Zeros added to H2 columns leave them (and their pages) untouched.
        for (int v = 0; v < nsightlinesmax; ++v)
          if (from[nsightlinesmax + v] != 0.0f) h2[v] += from[nsightlinesmax + v];
      }
    }
  }
}

}  // namespace

PassRecords::PassRecords() : position(5, MPI_DOUBLE), velocity(4, MPI_DOUBLE) {}

void exchange_iteration(int iteration, int nsend, int nptsend, const PassConstants& c,
                        PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& dvxyzu,
                        const PassRecords& types, std::vector<int>& prev) {
  int csink = ptmass.nptmass;
  if (several_processes())
    each_turn(
        [&] { ship_and_collect(iteration, nsend, nptsend, c, xyzmh, dvxyzu, types, prev); },
        [&](int r) {
          const int nin = receive_shipment(r, iteration, c.ntot, xyzmh, types, csink);
          const int nrec =
              sum_received(nin, c.itime, c.npart, c.ntot, c.nlistall, xyzmh, dvxyzu);
          // The processes that found neighbours for r's particles in some iteration.
          if (iteration == 1) mpiarri.irecvfrom[r] = 0;
          if (nrec >= 1 && mpiarri.irecvfrom[r] == 0) {
            mpiarri.irecvfrom[r] = 1;
            ++mpiint.inumofreturns;
          }
          answer(r, nin, nrec, c.ntot, dvxyzu);
        });
  if (iteration == 1 && csink != ptmass.nptmasstot)
    stop_on(kScreen, "ERROR - nptmasslocal2.NE.nptmasstot ", csink, ptmass.nptmasstot);
}

void prune_send_lists(const std::vector<int>& prev) {
  if (!several_processes()) return;
  const std::int8_t* state = work_state();
  for (int d = 0; d < mpiall.numproc; ++d) {
    if (d == mpiall.iproc) continue;
    int* list = mpiarri.listsendto.column(d + 1);
    int kept = prev[static_cast<std::size_t>(d)];
    for (int m = kept; m < mpiarri.nsendto[d]; ++m)
      if (state[list[m]] == kConverged) list[kept++] = list[m];
    mpiarri.nsendto[d] = kept;
  }
}

int export_converged(int ntot, PArrayN<double, 5>& xyzmh, PArrayN<double, 4>& vxyzu,
                     const PassRecords& types) {
  mpiint.inumbertotal = 0;
  if (!several_processes()) return 0;
  mpilog.lsendany = 0;
  for (int d = 0; d < mpiall.numproc; ++d)
    if (mpilog.lsendto[d]) mpilog.lsendany = 1;
  int batches = 0;
  const int me = mpiall.iproc;
  each_turn(
      [&] {
        if (!mpilog.lsendany) return;
        for (int d = 0; d < mpiall.numproc; ++d) {
          if (d == me || !mpilog.lsendto[d]) continue;
          const int n = mpiarri.nsendto[d];
          const int* list = mpiarri.listsendto.column(d + 1);
          send_listed(xyzmh.data(), types.position, list, n, d, kTagExportPositions);
          if (n == 0) continue;
          send_listed(vxyzu.data(), types.velocity, list, n, d, kTagExportVelocities);
          send_listed(dumderivi.dumrho.data(), MPI_FLOAT, list, n, d, kTagExportDumrho);
          send_listed(phase.iphase.data(), MPI_INT8_T, list, n, d, kTagExportPhases);
        }
      },
      [&](int r) {
        if (batches >= mpiint.inumofreturns || mpiarri.irecvfrom[r] <= 0) return;
        ++batches;
        const long istart = static_cast<long>(ntot) + 1 + mpiint.inumbertotal;
        const long first_position = istart + ntot + 2;
        const long room = std::max(0L, std::min(mmax2() - first_position, idim2 - istart));
        const Arrival a =
            receive_within(xyzmh.at(first_position), types.position, room, r, kTagExportPositions);
        if (!a.taken) {
          if (a.count >= 0 && first_position + a.count > mmax2())
            stop_on(kScreen, "ERROR - istart+ntot+2+inumber.GT.mmax2");
          stop_on(kScreen, "ERROR - istart+inumber.GT.idim2 ", istart, a.count);
        }
        const int n = a.count;
        const int s = a.source;
        if (n > 0) {
          const Arrival v = receive_within(vxyzu.at(istart), types.velocity, n, s,
                                           kTagExportVelocities);
          if (!v.taken || v.count != n) stop_on(kScreen, "ERROR - icheck.NE.inumber 1 ", me);
          const Arrival d =
              receive_within(&dumderivi.dumrho(istart), MPI_FLOAT, n, s, kTagExportDumrho);
          if (!d.taken || d.count != n) stop_on(kScreen, "ERROR - icheck.NE.inumber 2 ", me);
          const Arrival p =
              receive_within(&phase.iphase(istart), MPI_INT8_T, n, s, kTagExportPhases);
          if (!p.taken || p.count != n) stop_on(kScreen, "ERROR - icheck.NE.inumber 3 ", me);
        }
        mpiarri.istartbatch(batches) = static_cast<int>(istart);
        mpiarri.nrecvbatch(batches) = n;
        mpiarri.iprocbatch(batches) = s;
        mpiint.inumbertotal += n;
      });
  if (mpiint.inumbertotal > idim) {
    std::string line = free_line("ERROR - inumbertotal.GT.idim ", me, mpiint.inumbertotal, idim);
    for (int b = 1; b <= nummaxproc; ++b) line += free_line(mpiarri.nrecvbatch(b));
    stop_on(kScreen, line);
  }
  if (batches != mpiint.inumofreturns)
    stop_on(kScreen, "ERROR1 - inumberreturned.NE.inumofreturns ", me, batches,
            mpiint.inumofreturns);
  return mpiint.inumbertotal;
}

}  // namespace nubis::gradh
