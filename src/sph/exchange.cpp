// Exchanges of particle data between processes; see exchange.h.
#include "sph/exchange.h"

#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/report.h"
#include "common/sph_state.h"

namespace nubis {

namespace {

// Tags of the derivative pass.
constexpr int kTagDivv = 23, kTagIdent = 200, kTagPr = 24, kTagVsound = 25, kTagGradh = 26,
              kTagAlpha = 29, kTagDust = 231, kTagHeating = 232;
// The refresh has tags apart from those of the import, so MPI cannot match a message of one
// exchange to a receive of the other.
constexpr int kTagRefVel = 210, kTagRefDust = 214, kTagRefPr = 212, kTagRefVsound = 213;
// The radiation record travels component by component, as it is stored.
constexpr int kTagEkcle[5] = {230, 233, 234, 235, 236};
constexpr int kTagRefEkcle[5] = {211, 215, 216, 217, 218};
// Tags of the way back: the announcement comes first, then the derivatives and the potential.
constexpr int kTagAnnounce = 98, kTagReturnDeriv = 30, kTagReturnPoten = 31;
constexpr int kTagSinkCount = 110, kTagSinkRecords = 111;

// One per-slot array that an exchange carries: where slot 1 lies, the size of one record and its
// datatype, the tag, and the line that a received count different from the batch size stops with.
struct Row {
  // Byte address of slot 1, so that arrays of different element types fit in one list of rows.
  char* base;
  std::size_t bytes;
  MPI_Datatype type;
  int tag;
  const char* mismatch;

  // Slots count from 1: with 8-byte records slot 3 lies 16 bytes behind the base.
  char* at(long slot) const { return base + (slot - 1) * static_cast<long>(bytes); }
};

// The mismatch line may stay empty for the leading row of an exchange, whose count sets the batch
// size and so has nothing to be compared with.
template <class T>
Row row(PArray<T>& array, MPI_Datatype type, int tag, const char* mismatch = "") {
  return {reinterpret_cast<char*>(array.data()), sizeof(T), type, tag, mismatch};
}
// All NC components of a slot lie together, so one record spans them: four doubles make a step of
// 32 bytes.
template <class T, int NC>
Row row(PArrayN<T, NC>& array, MPI_Datatype type, int tag, const char* mismatch = "") {
  return {reinterpret_cast<char*>(array.data()), NC * sizeof(T), type, tag, mismatch};
}
// One row per component of an array stored component by component.
template <class T, int NC>
void add_rows(std::vector<Row>& rows, PArrayCols<T, NC>& array, MPI_Datatype type,
              const int (&tags)[NC], const char* mismatch) {
  // Each component is a column of its own, so its step is a single value and it needs its own tag.
  for (int k = 1; k <= NC; ++k)
    rows.push_back({reinterpret_cast<char*>(array.column(k)), sizeof(T), type, tags[k - 1], mismatch});
}

}  // namespace

// ---- import ------------------------------------------------------------------------------------

namespace {

// Column of rank k in the send lists: the displacements of the particles that k needs.
const int* send_list(int k) { return mpiarri.listsendto.column(k + 1); }

// Ships `rows` of the listed particles to every process that needs them, in rank order; `first`
// goes also to a process with an empty list. Returns the number of processes shipped to.
int ship(const Row& first, const std::vector<Row>& rows, bool with_identifiers) {
  // Sender half of both the import and the refresh. The order of the rows and the treatment of
  // empty lists must match the receiving lambdas there.
  int sends = 0;
  if (!mpilog.lsendany) return 0;
  for (int k = 0; k < mpiall.numproc; ++k) {
    if (k == mpiall.iproc || !mpilog.lsendto[static_cast<std::size_t>(k)]) continue;
    const int n = mpiarri.nsendto[static_cast<std::size_t>(k)];
    // Goes out even when n is 0, because the receiver learns the batch size from this message and
    // counts the batch.
    send_listed(first.base, first.type, send_list(k), n, k, first.tag);
    ++sends;
    // In the import the receiver takes nothing more from an empty batch. The refresh passes false
    // and continues, since its receiver takes every row, also with 0 records.
    if (n == 0 && with_identifiers) continue;
    if (with_identifiers) {
      // Identifiers stay in dump order: the displacement of slot s is iorder(s) - 1.
      for (int j = 1; j <= n; ++j) mpiarri.idispl(j) = sort.iorder(send_list(k)[j - 1] + 1) - 1;
      send_listed(unique.iunique.data(), MPI_INT64_T, mpiarri.idispl.data(), n, k, kTagIdent);
    }
    for (const Row& r : rows) send_listed(r.base, r.type, send_list(k), n, k, r.tag);
  }
  // The import keeps this number as inumofsends, the number of answers that return_contributions
  // waits for.
  return sends;
}

}  // namespace

void import_particles(const ExchangeRecords& types, int ntot, PArray<float>& alpha,
                      PArrayCols<double, 5>& ekcle) {
  // Reset here so that a single process, which skips the exchange, leaves with no imported
  // particles and no sends.
  mpiint.inumbertotal = 0;
  mpiint.inumofsends = 0;
  int batches = 0;
  if (several_processes()) {
    // The divergence leads: its received count sizes the batch, and the remaining rows must arrive
    // with the same count.
    const Row first = row(divve.divv, types.scalar, kTagDivv);
    std::vector<Row> rows = {
        row(eosq.pr, types.scalar, kTagPr, "ERROR - icheck.NE.inumber 4 "),
        row(eosq.vsound, types.scalar, kTagVsound, "ERROR - icheck.NE.inumber 5 "),
        row(gradhterms.gradhs, types.pair, kTagGradh, "ERROR - icheck.NE.inumber 8 ")};
    // The optional rows depend on run options alone, so sender and receiver must run with the same
    // options to agree on the messages.
    if (typef.ivisc >= 6)
      rows.push_back(row(alpha, types.scalar, kTagAlpha, "ERROR - icheck.NE.inumber 8 "));
    if (cgas.encal == "r") {
      add_rows(rows, ekcle, types.single, kTagEkcle, "ERROR - icheck.NE.inumber 9 ");
      rows.push_back(row(raddust.dust, types.dust, kTagDust, "ERROR - icheck.NE.inumber 10 "));
      rows.push_back(
          row(extinc.heatingISR, types.heating, kTagHeating, "ERROR - icheck.NE.inumber 11 "));
    }
    // On arrival the identifiers are stored by slot, directly at the imported positions, although
    // the sender picks them in dump order.
    const Row ident{reinterpret_cast<char*>(unique.iunique.data()), sizeof(std::int64_t),
                    MPI_INT64_T, kTagIdent, "ERROR - icheck.NE.inumber 200 "};
    each_turn([&] { mpiint.inumofsends = ship(first, rows, true); },
              [&](int r) {
                // Nothing is received from a rank that has no particles for this process, or once
                // the expected number of batches is in.
                if (batches >= mpiint.inumofreturns ||
                    mpiarri.irecvfrom[static_cast<std::size_t>(r)] <= 0)
                  return;
                // Batches are packed without gaps behind the ghosts: with ntot = 1000 a first
                // batch of 30 fills slots 1001 to 1030 and the next starts at 1031.
                const long istart = ntot + mpiint.inumbertotal + 1;
                // A batch must end below slot idim2.
                const Arrival a =
                    receive_within(first.at(istart), first.type, idim2 - 1 - istart, r, first.tag);
                if (!a.taken)
                  fatal_on(kScreen, free_line(mpiall.iproc, " ERROR - istart+inumber.GE.idim ",
                                              istart, a.count, idim, ntot, mpiint.inumbertotal));
                const int inumber = a.count;
                if (inumber > 0) {
                  // Receives one further row into the slots of this batch, from the same sender,
                  // and insists on the size set by the leading row.
                  auto take = [&](const Row& w) {
                    const Arrival b =
                        receive_within(w.at(istart), w.type, inumber, a.source, w.tag);
                    if (!b.taken || b.count != inumber)
                      fatal_on(kScreen, free_line(w.mismatch, mpiall.iproc));
                  };
                  take(ident);
                  for (const Row& w : rows) take(w);
                }
                // An empty batch is recorded too. The refresh checks its batches against these
                // three entries by number, and the return finds by them what goes back to which
                // rank.
                ++batches;
                mpiarri.iprocbatch(batches) = a.source;
                mpiarri.istartbatch(batches) = static_cast<int>(istart);
                mpiarri.nrecvbatch(batches) = inumber;
                mpiint.inumbertotal += inumber;
              });
  }
  if (mpiint.inumbertotal > idim)
    fatal_on(kScreen, free_line("ERROR - inumbertotal.GT.idim ", mpiall.iproc));
  if (batches != mpiint.inumofreturns)
    fatal_on(kScreen, free_line("ERROR - inumberreturned.NE.inumofreturns ", mpiall.iproc));
}

// ---- refresh -----------------------------------------------------------------------------------

void refresh_imported(const ExchangeRecords& types, int ntot, PArrayN<double, 4>& vxyzu,
                      PArrayCols<double, 5>& ekcle) {
  // Reuses the send lists and batch records of the last import, which must still be in force; only
  // values are renewed, in the same slots.
  if (!several_processes()) return;
  // The velocity record, with the thermal variable as its fourth component, leads here and gives
  // the batch size.
  const Row first = row(vxyzu, types.velocity, kTagRefVel);
  std::vector<Row> rows;
  if (cgas.encal == "r") {
    add_rows(rows, ekcle, types.single, kTagRefEkcle, ": ERROR - icheck.NE.inumber");
    rows.push_back(row(raddust.dust, types.dust, kTagRefDust, ": ERROR - icheck.NE.inumber"));
  }
  rows.push_back(row(eosq.pr, types.scalar, kTagRefPr, ": ERROR - icheck.NE.inumber A"));
  rows.push_back(row(eosq.vsound, types.scalar, kTagRefVsound, ": ERROR - icheck.NE.inumber B"));

  int batches = 0;
  long local = 0;  // imported records refreshed so far
  each_turn(
      [&] { ship(first, rows, false); },
      [&](int r) {
        if (batches >= mpiint.inumofreturns || mpiarri.irecvfrom[static_cast<std::size_t>(r)] <= 0)
          return;
        // Batches are numbered in order of arrival as in the import, so the same turn order must
        // give the same number to the same sender.
        const int b = ++batches;
        const long istart = ntot + local + 1;
        const Arrival a =
            receive_within(first.at(istart), first.type, idim2 - 1 - istart, r, first.tag);
        if (!a.taken)
          fatal_on(kScreen, free_line(mpiall.iproc, ": ERROR - istart+icheck.GE.idim2 ", istart,
                                      a.count, idim2, ntot, local, b, mpiint.inumofreturns,
                                      mpiarri.irecvfrom[static_cast<std::size_t>(r)]));
        const int inumber = a.count;
        for (const Row& w : rows) {
          const Arrival c = receive_within(w.at(istart), w.type, inumber, r, w.tag);
          if (!c.taken || c.count != inumber)
            fatal_on(kScreen, free_line(mpiall.iproc, w.mismatch));
        }
        local += inumber;
        // Size, first slot and sender must all repeat the import. Otherwise the new values would
        // lie under the identifiers of other particles.
        if (inumber != mpiarri.nrecvbatch(b))
          fatal_on(kScreen, free_line(mpiall.iproc, ": ERR - inumberindiv RT ", inumber,
                                      mpiarri.nrecvbatch(b), b));
        if (istart != mpiarri.istartbatch(b))
          fatal_on(kScreen, free_line(mpiall.iproc, ": ERR - inumbercumm RT ", istart,
                                      mpiarri.istartbatch(b), b));
        if (a.source != mpiarri.iprocbatch(b))
          fatal_on(kScreen, free_line(mpiall.iproc, ": ERR - inumberproc RT ", a.source,
                                      mpiarri.iprocbatch(b), b));
      });
  // Catches a batch that did not come at all, which the checks inside the turns cannot see.
  if (local != mpiint.inumbertotal)
    fatal_on(kScreen, free_line(mpiall.iproc, ": inumbertotallocal.NE.inumbertotal ", local,
                                mpiint.inumbertotal));
}

// ---- return ------------------------------------------------------------------------------------

void return_contributions(int ntot, PArrayN<double, 4>& dvxyzu) {
  if (!several_processes()) return;
  // The returned sums need a buffer behind the imported slots: with ntot = 1000 and 60 imported
  // particles it starts at 1061. It is reused for each answer, so one answer must be added up
  // before the next is received.
  const long istartrec = ntot + mpiint.inumbertotal + 1;
  const long maxback = mpiint.maxnneighsentback;
  // Tested with the largest possible answer before the first message, so that no receive can run
  // past the derivative arrays.
  if (istartrec + maxback > idim3)
    fatal_on(kScreen, free_line("ERROR - istartrec + maxnneighsentback.GT.idim3"));
  int answers = 0;
  each_turn(
      [&] {
        if (!mpilog.lsendany) return;
        for (int a = 0; a < mpiint.inumofsends; ++a) {
          int announce = 0;
          // Answers may come in any order. Only the source of this message is used: it fixes the
          // sender for the two receives that follow, so data of two ranks cannot mix.
          MPI_Recv(&announce, 1, MPI_INT, MPI_ANY_SOURCE, kTagAnnounce, MPI_COMM_WORLD,
                   &mpireq.istatus);
          const int s = mpireq.istatus.MPI_SOURCE;
          const int n = mpiarri.nsendto[static_cast<std::size_t>(s)];
          const int* list = send_list(s);
          // Four values per particle from slot istartrec on, within the derivative set.
          const long room = std::min(4 * maxback, 4 * (idim3 - istartrec + 1));
          const Arrival d =
              receive_within(dvxyzu.at(istartrec), MPI_DOUBLE, room, s, kTagReturnDeriv);
          if (!d.taken)
            fatal_on(kScreen,
                     free_line("ERROR - istartrec+ireturned.GT.idim3 ", istartrec, d.count, idim3));
          // The count is in doubles, four per particle, while nsendto counts particles.
          if (d.count != 4 * n)
            fatal_on(kScreen, free_line("ERROR - ireturned.NE.4*nnsentback dvxyzu"));
          // Record j answers entry j of the send list, whose entries are slots less one: list[0] =
          // 41 means that the first record is added to slot 42. Adding keeps the owner's own pair
          // sums.
          for (int j = 1; j <= n; ++j) {
            const long slot = list[j - 1] + 1;
            for (int c = 1; c <= 4; ++c) dvxyzu(c, slot) += dvxyzu(c, istartrec + j - 1);
          }
          // The potential is bounded by idim2, not by the idim3 of the derivatives, so it needs
          // its own test before its receive.
          if (istartrec + n > idim2)
            fatal_on(kScreen, free_line("ERROR - istartrec+nneighsentback",
                                        "(iprocrec+1).GT.idim2 ", istartrec, n, idim2));
          const Arrival p =
              receive_within(&ener1.poten(istartrec), MPI_FLOAT, n, s, kTagReturnPoten);
          if (!p.taken || p.count != n)
            fatal_on(kScreen, free_line("ERROR - ireturned.NE.nnsendback poten"));
          for (int j = 1; j <= n; ++j)
            ener1.poten(list[j - 1] + 1) += ener1.poten(istartrec + j - 1);
        }
      },
      [&](int r) {
        // Looks up the batch that came from rank r and sends back the sums gathered in its slots.
        // The search ends at the first match, as a rank ships at most one batch; an empty batch is
        // answered too, because the owner counts it.
        for (int b = 1; b <= mpiint.inumofreturns; ++b) {
          if (mpiarri.iprocbatch(b) != r) continue;
          const int one = 1, start = mpiarri.istartbatch(b), n = mpiarri.nrecvbatch(b);
          // The announcement must precede the data, since the owner waits for it before it posts
          // the other receives.
          MPI_Send(&one, 1, MPI_INT, r, kTagAnnounce, MPI_COMM_WORLD);
          MPI_Send(dvxyzu.at(start), 4 * n, MPI_DOUBLE, r, kTagReturnDeriv, MPI_COMM_WORLD);
          MPI_Send(&ener1.poten(start), n, MPI_FLOAT, r, kTagReturnPoten, MPI_COMM_WORLD);
          ++answers;
          break;
        }
      });
  // An unanswered batch would leave its owner without part of the forces.
  if (answers != mpiint.inumofreturns)
    fatal_on(kScreen, free_line("ERROR - inumberreturned.NE.inumofreturns ", mpiall.iproc));
}

// ---- sinks -------------------------------------------------------------------------------------

void replicate_sinks(PArrayN<double, 5>& xyzmh, int ntot) {
  Ptmass& pm = ptmass;
  // The own sinks keep the first places of listpm; those of other ranks are appended, so the order
  // behind the own ones differs between processes.
  pm.nptmasslocal = pm.nptmass;
  if (several_processes()) {
    const RecordType record(5, MPI_DOUBLE);
    std::vector<int> displ(static_cast<std::size_t>(pm.nptmass));
    for (int k = 1; k <= pm.nptmass; ++k) displ[static_cast<std::size_t>(k - 1)] = pm.listpm(k) - 1;
    MPI_Datatype own;
    // Describes the scattered sink records in place, so one element of this type sends them all
    // straight from xyzmh without a packing buffer.
    MPI_Type_create_indexed_block(pm.nptmass, 1, displ.data(), record, &own);
    MPI_Type_commit(&own);
    const int np = mpiall.numproc, me = mpiall.iproc;
    for (int k = 1; k < np; ++k) {
      // In step k each rank sends k ranks ahead and receives from k behind: with 4 ranks, rank 1
      // sends to 2, 3, 0 and receives from 0, 3, 2. Adding np keeps the source from going
      // negative.
      const int dest = (me + k) % np, source = (me - k + np) % np;
      int nrec = 0;
      // The count travels first, because room in listpm and xyzmh has to be tested before the
      // records arrive.
      const Arrival c = send_receive_within(&pm.nptmass, 1, MPI_INT, dest, &nrec, MPI_INT, 1,
                                            source, kTagSinkCount);
      if (!c.taken || c.count != 1)
        fatal_on(kScreen, free_line("ERROR - nptmassrec not received (forcei)"));
      if (pm.nptmasslocal + nrec > iptdim)
        fatal_on(kScreen, free_line("ERROR iptdim not large enough for all sinks", pm.nptmasslocal,
                                    nrec, iptdim));
      // Imported slot i keeps its position at ntot + i + 2, so the last one lies at 2 ntot +
      // inumbertotal + 2 and foreign sinks follow from the next place. With ntot = 1000 and 60
      // imported particles the first goes to 2063; the difference of the two sink counts moves on
      // past those already received.
      const long behind = 2L * ntot + mpiint.inumbertotal + pm.nptmasslocal - pm.nptmass;
      if (behind + nrec > mmax2() - 3)
        fatal_on(kScreen, free_line("ERROR mmax2 not large enough for all sinks", pm.nptmasslocal,
                                    nrec, pm.nptmass, ntot, mmax2()));
      const long s0 = behind + 3;
      const Arrival a = send_receive_within(xyzmh.data(), 1, own, dest, xyzmh.at(s0), record, nrec,
                                            source, kTagSinkRecords);
      if (!a.taken || a.count != nrec)
        fatal_on(kScreen, free_line("ERROR - inumber.NE.nptmassrec ", a.count, nrec));
      // The new entries point at the copies in xyzmh, so a loop up to nptmasslocal reaches own and
      // foreign sinks alike, while nptmass still counts the own ones.
      for (int m = 1; m <= nrec; ++m) pm.listpm(pm.nptmasslocal + m) = static_cast<int>(s0 + m - 1);
      pm.nptmasslocal += nrec;
    }
    MPI_Type_free(&own);
  }
  // Also holds on a single process, where the own sinks must already be the total.
  if (pm.nptmasslocal != pm.nptmasstot)
    fatal_on(kScreen,
             free_line("ERROR - nptmasslocal.NE.nptmasstot ", pm.nptmasslocal, pm.nptmasstot));
}

}  // namespace nubis
