/*
 * Builds two tables describing the storage of everything that travels with a particle or a sink,
 * and moves records by walking them. A table row holds a function that yields the array's base
 * address, the byte size of one record and the message data of the exchange, so the copy loops
 * need no knowledge of element types. Single-slot copies use memcpy from record to record, while a
 * full reordering goes through a scratch buffer shared by all threads. The identifier array is the
 * exception throughout: it is addressed by dump position, so each particle operation treats it
 * separately.
 */
#include "common/particle_arrays.h"

#include "common/storage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/sink_state.h"
#include "control/physics_tables.h"
#include "dump/dump.h"
#include "radiation/sightlines.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Delay delay;
Accnum accnum;
Radsinkr radsinkr;
Radsinkl radsinkl;
}  // namespace blocks

namespace {
// The initialiser runs during static initialisation, after the four blocks above, because objects
// of one translation unit are initialised in the order of their definitions.
const bool blocks_registered = register_blocks(blocks::delay, blocks::accnum, blocks::radsinkr, blocks::radsinkl);
}  // namespace

namespace {

// Called from inside the table's lambdas, so the address is asked for again at each use and no
// table row keeps a pointer that a later allocation would make stale.
template <class A>
std::byte* bytes_of(A& a) {
  return reinterpret_cast<std::byte*>(a.data());
}

// One entry for a per-slot array `expr` (an object with data()) of record size `bytes`.
#define NUBIS_SLOT(expr, tag, message) \
  CarriedArray { #expr, [] { return bytes_of(expr); }, static_cast<int>(sizeof(*(expr).data()) * \
                                                                        record_components(expr)), \
                 tag, message }

// One entry per component of an array stored component by component (`PArrayCols`): each
// component is a run of single values over the slots and travels as an array of its own.
#define NUBIS_SLOT_COLUMN(expr, k, tag, message)                                                  \
  CarriedArray {                                                                                \
    #expr "(" #k ", :)", [] { return reinterpret_cast<std::byte*>((expr).column(k)); },          \
        static_cast<int>(sizeof(*(expr).column(1))), tag, message                               \
  }

// The overloads turn an array's type into the number of values per record, which NUBIS_SLOT
// multiplies by the element size: xyzmh, a PArrayN of 5 doubles, gives 5 * 8 = 40 bytes, and
// iphase gives 1 * 1 = 1 byte.
template <class T>
constexpr int record_components(const PArray<T>&) {
  return 1;
}
template <class T, int NC>
constexpr int record_components(const PArrayN<T, NC>&) {
  return NC;
}
// N is the number of sinks, not of values per sink, so it must not enter the record size.
template <class T, std::size_t N>
constexpr int record_components(const FArray<T, N>&) {
  return 1;
}

constexpr const char* kIgot = "ERROR - balance igotnumber";

// The tags are not in numerical order, and none occurs twice in this table or in the sink table; a
// new row needs a tag unused in both. The identifier row is written out by hand because it sets
// at_dump_position, which the macros leave false; its 8 is the size of a std::int64_t. ekcle and
// dumekcle are stored by component, so each takes five rows of one double per slot instead of one
// row of 40 bytes.
const CarriedArray kParticleArrays[] = {
    NUBIS_SLOT(part.xyzmh, 100, "ERROR - inumber.NE.numrecv(ii+1) "),
    NUBIS_SLOT(part.vxyzu, 101, kIgot),
    NUBIS_SLOT(f1.dvxyzu, 102, kIgot),
    NUBIS_SLOT(f2.dvxyzunew, 103, kIgot),
    NUBIS_SLOT(timei.isteps, 104, kIgot),
    NUBIS_SLOT(extinc2.icolumninterval, 168, kIgot),
    NUBIS_SLOT(extinc2.icolumnnext, 169, kIgot),
    NUBIS_SLOT(timei.it0, 105, kIgot),
    NUBIS_SLOT(timei.it1, 106, kIgot),
    NUBIS_SLOT(timeextra.it2, 107, kIgot),
    NUBIS_SLOT(phase.iphase, 108, kIgot),
    NUBIS_SLOT(current.iscurrent, 151, "ERROR - balance igotnumber iscurrent"),
    NUBIS_SLOT(delay.notacc, 152, "ERROR - balance igotnumber notacc"),
    CarriedArray{"unique.iunique", [] { return bytes_of(unique.iunique); }, 8, 109, kIgot, true},
    NUBIS_SLOT(densi.rho, 110, kIgot),
    NUBIS_SLOT(divve.divv, 153, "ERROR - balance igotnumber divv"),
    NUBIS_SLOT(divve.curlv, 154, "ERROR - balance igotnumber curlv"),
    NUBIS_SLOT(divve.ddv, 155, "ERROR - balance igotnumber ddv"),
    NUBIS_SLOT(eosq.pr, 156, "ERROR - balance igotnumber pr"),
    NUBIS_SLOT(eosq.vsound, 157, "ERROR - balance igotnumber vsound"),
    NUBIS_SLOT(ener1.poten, 111, kIgot),
    NUBIS_SLOT(gradhterms.gradhs, 112, kIgot),
    NUBIS_SLOT(numpa.alpha, 113, kIgot),
    NUBIS_SLOT(f1.dha, 114, kIgot),
    NUBIS_SLOT(f2.dhanew, 115, kIgot),
    NUBIS_SLOT_COLUMN(radtrans.ekcle, 1, 142, "ERROR - balance igotnumber ekcle"),
    NUBIS_SLOT_COLUMN(radtrans.ekcle, 2, 195, "ERROR - balance igotnumber ekcle"),
    NUBIS_SLOT_COLUMN(radtrans.ekcle, 3, 196, "ERROR - balance igotnumber ekcle"),
    NUBIS_SLOT_COLUMN(radtrans.ekcle, 4, 197, "ERROR - balance igotnumber ekcle"),
    NUBIS_SLOT_COLUMN(radtrans.ekcle, 5, 198, "ERROR - balance igotnumber ekcle"),
    NUBIS_SLOT(raddust.dust, 163, "ERROR - balance igotnumber dust"),
    NUBIS_SLOT(extinc.heatingISR, 164, "ERROR - balance igotnumber heating"),
    NUBIS_SLOT(extinc2.heatingISRold, 170, "ERROR - balance igotnumber heating"),
    NUBIS_SLOT(chem.chem, 165, "ERROR - balance igotnumber chem"),
    NUBIS_SLOT(chem.h2frac, 166, "ERROR - balance igotnumber h2frac"),
    NUBIS_SLOT(chem.dh2dt, 167, "ERROR - balance igotnumber dh2dt"),
    // Carried as well: the interstellar abundances, the planetesimal heating and impact energy,
    // the extra potential, the plotting aid and the predicted state of the particle.
    NUBIS_SLOT(abundances.abeq, 171, "ERROR - balance igotnumber abeq"),
    NUBIS_SLOT(abundances.abco, 172, "ERROR - balance igotnumber abco"),
    NUBIS_SLOT(abundances.abhpq, 173, "ERROR - balance igotnumber abhpq"),
    NUBIS_SLOT(abundances.abHIq, 174, "ERROR - balance igotnumber abHIq"),
    NUBIS_SLOT(abundances.h2ratio, 175, "ERROR - balance igotnumber h2ratio"),
    NUBIS_SLOT(radtran3.uimpact, 176, "ERROR - balance igotnumber uimpact"),
    NUBIS_SLOT(vorlan.heatpl, 177, "ERROR - balance igotnumber heatpl"),
    NUBIS_SLOT(ener3.potextra, 178, "ERROR - balance igotnumber potextra"),
    NUBIS_SLOT(plotinfo.plotgd, 179, "ERROR - balance igotnumber plotgd"),
    NUBIS_SLOT(dum.dumxyzmh, 180, "ERROR - balance igotnumber dumxyzmh"),
    NUBIS_SLOT(dum.dumvxyzu, 181, "ERROR - balance igotnumber dumvxyzu"),
    NUBIS_SLOT_COLUMN(dum.dumekcle, 1, 182, "ERROR - balance igotnumber dumekcle"),
    NUBIS_SLOT_COLUMN(dum.dumekcle, 2, 199, "ERROR - balance igotnumber dumekcle"),
    NUBIS_SLOT_COLUMN(dum.dumekcle, 3, 200, "ERROR - balance igotnumber dumekcle"),
    NUBIS_SLOT_COLUMN(dum.dumekcle, 4, 201, "ERROR - balance igotnumber dumekcle"),
    NUBIS_SLOT_COLUMN(dum.dumekcle, 5, 202, "ERROR - balance igotnumber dumekcle"),
    NUBIS_SLOT(dum.dumalpha, 183, "ERROR - balance igotnumber dumalpha"),
    NUBIS_SLOT(dumderivi.dumrho, 184, "ERROR - balance igotnumber dumrho"),
};

// A column of a per-sink table (sink k at row k), or a run of `per_sink` entries per sink.
template <class T>
CarriedArray sink_column(const char* name, std::byte* (*base)(), int tag, const char* message,
                         int per_sink = 1) {
  // T cannot be deduced and has to be named by the caller. It must match the element type of the
  // array, since base yields plain bytes and the compiler cannot check it. With 4-byte ints and
  // per_sink = 1000 a record has 4000 bytes, so sink 3 starts at byte 8000.
  return CarriedArray{name, base, static_cast<int>(sizeof(T)) * per_sink, tag, message};
}

// radsinkid and radsinkval keep sink k at row k of each column, so every column is a row of this
// table. In radsinklist a sink owns 1000 consecutive entries of each column instead, which is why
// those rows pass per_sink.
const CarriedArray kSinkArrays[] = {
    NUBIS_SLOT(ptmass.spinx, 122, "ERROR - inumber.NE.nptrecv1 "),
    NUBIS_SLOT(ptmass.spiny, 123, "ERROR - inumber.NE.nptrecv2 "),
    NUBIS_SLOT(ptmass.spinz, 124, "ERROR - inumber.NE.nptrecv3 "),
    NUBIS_SLOT(ptmass.angaddx, 125, "ERROR - inumber.NE.nptrecv4 "),
    NUBIS_SLOT(ptmass.angaddy, 126, "ERROR - inumber.NE.nptrecv5 "),
    NUBIS_SLOT(ptmass.angaddz, 127, "ERROR - inumber.NE.nptrecv6 "),
    NUBIS_SLOT(ptmass.spinadx, 128, "ERROR - inumber.NE.nptrecv7 "),
    NUBIS_SLOT(ptmass.spinady, 129, "ERROR - inumber.NE.nptrecv8 "),
    NUBIS_SLOT(ptmass.spinadz, 130, "ERROR - inumber.NE.nptrecv9 "),
    NUBIS_SLOT(accurpt.accm, 131, "ERROR - inumber.NE.nptrecvA "),
    NUBIS_SLOT(accurpt.accdm, 132, "ERROR - inumber.NE.nptrecvB "),
    NUBIS_SLOT(accurpt.accpx, 133, "ERROR - inumber.NE.nptrecvC "),
    NUBIS_SLOT(accurpt.accpy, 134, "ERROR - inumber.NE.nptrecvD "),
    NUBIS_SLOT(accurpt.accpz, 135, "ERROR - inumber.NE.nptrecvE "),
    NUBIS_SLOT(accurpt.accdpx, 136, "ERROR - inumber.NE.nptrecvF "),
    NUBIS_SLOT(accurpt.accdpy, 137, "ERROR - inumber.NE.nptrecvG "),
    NUBIS_SLOT(accurpt.accdpz, 138, "ERROR - inumber.NE.nptrecvH "),
    NUBIS_SLOT(accnum.accmsince, 139, "ERROR - inumber.NE.nptrecvI "),
    NUBIS_SLOT(accnum.naccsince, 140, "ERROR - inumber.NE.nptrecvJ "),
    sink_column<int>("radsinkid(k, 1)", [] { return bytes_of(radsinki.radsinkid) ; }, 143,
                     "ERROR - inumber.NE.nptrecvK "),
    sink_column<int>("radsinkid(k, 2)",
                     [] { return reinterpret_cast<std::byte*>(radsinki.radsinkid.column(2)); }, 144,
                     "ERROR - inumber.NE.nptrecvL "),
    sink_column<double>("radsinkval(k, 1)", [] { return bytes_of(radsinkr.radsinkval); }, 145,
                        "ERROR - inumber.NE.nptrecvM "),
    sink_column<double>("radsinkval(k, 2)",
                        [] { return reinterpret_cast<std::byte*>(radsinkr.radsinkval.column(2)); },
                        146, "ERROR - inumber.NE.nptrecvN "),
    sink_column<double>("radsinkval(k, 3)",
                        [] { return reinterpret_cast<std::byte*>(radsinkr.radsinkval.column(3)); },
                        147, "ERROR - inumber.NE.nptrecvO "),
    NUBIS_SLOT(radsinkl.lradsink, 148, "ERROR - inumber.NE.nptrecvP "),
    sink_column<int>("radsinklist(:, 1)", [] { return bytes_of(radsinki.radsinklist); }, 149,
                     "ERROR - inumber.NE.nptrecvQ ", 1000),
    sink_column<int>("radsinklist(:, 2)",
                     [] { return reinterpret_cast<std::byte*>(radsinki.radsinklist.column(2)); },
                     150, "ERROR - inumber.NE.nptrecvR ", 1000),
    // Carried as well: the stellar quantities read from dumps that hold them.
    NUBIS_SLOT(ptmass.stellarmass, 185, "ERROR - inumber.NE.nptrecv stellarmass "),
    NUBIS_SLOT(ptmass.stellarradius, 186, "ERROR - inumber.NE.nptrecv stellarradius "),
    NUBIS_SLOT(ptmass.stellarlum, 187, "ERROR - inumber.NE.nptrecv stellarlum "),
    NUBIS_SLOT(ptmass.stellartime, 188, "ERROR - inumber.NE.nptrecv stellartime "),
    NUBIS_SLOT(ptmass.diskinit, 189, "ERROR - inumber.NE.nptrecv diskinit "),
    NUBIS_SLOT(ptmass.lyontime, 190, "ERROR - inumber.NE.nptrecv lyontime "),
    NUBIS_SLOT(ptmass.lyonmass, 191, "ERROR - inumber.NE.nptrecv lyonmass "),
    NUBIS_SLOT(ptmass.lyonradius, 192, "ERROR - inumber.NE.nptrecv lyonradius "),
    NUBIS_SLOT(ptmass.lyonlum, 193, "ERROR - inumber.NE.nptrecv lyonlum "),
    NUBIS_SLOT(ptmass.ptmassform, 194, "ERROR - inumber.NE.nptrecv ptmassform "),
};

#undef NUBIS_SLOT

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run and its
// length follows the table.
std::span<const CarriedArray> particle_arrays() { return kParticleArrays; }
std::span<const CarriedArray> sink_arrays() { return kSinkArrays; }

// The source slot keeps its contents, and iorder itself is not changed.
void copy_particle(long from, long to, IdentifierAt ident) {
  const bool by_order = ident == IdentifierAt::DumpPosition;
  for (const CarriedArray& a : kParticleArrays) {
    // With iorder(from) = 7 and iorder(to) = 3 the identifier goes from record 7 to record 3,
    // while every other array is copied from slot to slot.
    const long f = by_order && a.at_dump_position ? sort.iorder(from) : from;
    const long t = by_order && a.at_dump_position ? sort.iorder(to) : to;
    // memcpy forbids overlapping records, hence the rule that the two slots differ.
    std::memcpy(a.record(t), a.record(f), static_cast<std::size_t>(a.bytes));
  }
}

void give_back_slots(long first, long last, IdentifierAt ident) {
  // An empty range, such as first = 11 and last = 10, is a valid request that does nothing.
  if (last < first) return;
  // While identifiers sit at dump positions, records first .. last of that array may belong to
  // particles in quite different slots, and clearing them would lose those identifiers. The end
  // address is exclusive: slots 11 .. 20 of a 40-byte record cover bytes 400 up to, but not
  // including, 800.
  for (const CarriedArray& a : kParticleArrays)
    if (!a.at_dump_position || ident == IdentifierAt::Slot)
      rezero_within(a.record(first), a.record(last + 1));
}

// The two sinks must differ, as memcpy allows no overlap. listpm and listrealpm are not in the
// table, so the link between sink number and slot is left unchanged here.
void copy_sink(int from, int to) {
  for (const CarriedArray& a : kSinkArrays)
    std::memcpy(a.record(to), a.record(from), static_cast<std::size_t>(a.bytes));
}

namespace {

// Marks in nonzero[k] whether records 1 .. n of kParticleArrays[k] hold any non-zero byte, every
// array's pieces shared among the threads in one region. Reading pages never written costs no
// memory, so a run that never uses an array (radiation, chemistry and dust records in a run
// without them) keeps it untouched.
void mark_nonzero(int n, std::vector<int>& nonzero) {
  constexpr std::size_t kPiece = 1 << 16;
#pragma omp parallel
  // Every thread runs this outer loop itself and only the pieces inside are divided. Since the
  // arrays are only read, nowait lets a thread go on to the next array without waiting.
  for (std::size_t k = 0; k < std::size(kParticleArrays); ++k) {
    const CarriedArray& a = kParticleArrays[k];
    if (a.at_dump_position) continue;
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(a.bytes);
    const std::byte* p = a.record(1);
    // Rounded up so that a partial last piece counts: 10000 records of 40 bytes are 400000 bytes,
    // giving 7 pieces, the last one of 6784 bytes. With n = 0 there are no pieces and the array
    // stays unmarked.
    const long pieces = static_cast<long>((bytes + kPiece - 1) / kPiece);
    // Declared inside the parallel region, so each thread has its own copy and may stop scanning
    // only on the strength of its own finds.
    int found = 0;
#pragma omp for schedule(static) nowait
    for (long q = 0; q < pieces; ++q) {
      // An OpenMP loop may not be left with break, so the remaining pieces are passed over one by
      // one.
      if (found) continue;
      const std::size_t lo = static_cast<std::size_t>(q) * kPiece;
      const std::size_t hi = std::min(bytes, lo + kPiece);
      std::byte any{0};
      // The test is on bytes, not values: a floating-point -0.0 has its sign bit set and counts as
      // non-zero, so its array is still permuted.
      for (std::size_t b = lo; b < hi; ++b) any |= p[b];
      if (any != std::byte{0}) found = 1;
    }
    if (found) {
#pragma omp atomic write
      // Several threads may mark the same array; the atomic write makes that well defined, and all
      // of them store the same 1.
      nonzero[k] = 1;
    }
  }
}

}  // namespace

// Each array is gathered into scratch in the new order and then written back: order = {3, 1, 2}
// puts the old slot 3 into slot 1. The order must be a permutation of 1 .. n, because the zero
// test looks at those slots only. Neither scratch nor order may be one of the carried arrays,
// which are overwritten on the way.
void permute_particles(const int* order, int n, double* scratch) {
  std::byte* s = reinterpret_cast<std::byte*>(scratch);
  // An array of zeros stays as it is: permuting it would only write zeros over zeros.
  std::vector<int> nonzero(std::size(kParticleArrays), 0);
  // Finished before the parallel region below starts, so all threads see the same flags, skip the
  // same arrays and meet the shared loops in the same sequence, as OpenMP requires.
  mark_nonzero(n, nonzero);
  // The threads share each gather and each scatter; every thread walks the same arrays and pieces.
#pragma omp parallel
  for (std::size_t k = 0; k < std::size(kParticleArrays); ++k) {
    const CarriedArray& a = kParticleArrays[k];
    if (a.at_dump_position || !nonzero[k]) continue;
    // In pieces of at most eight bytes, so that one word per slot of scratch suffices.
    for (int off = 0; off < a.bytes; off += 8) {
      // A 40-byte record takes five passes of 8 bytes, a 12-byte one a pass of 8 and a pass of 4,
      // and a 1-byte one a single pass of 1. The stride in scratch stays 8 in each case.
      const std::size_t w = static_cast<std::size_t>(std::min(8, a.bytes - off));
#pragma omp for schedule(static)
      // The barrier at the end of this loop is essential: the scatter overwrites slots that
      // another thread might still have to gather from.
      for (int j = 0; j < n; ++j) std::memcpy(s + 8 * j, a.record(order[j]) + off, w);
#pragma omp for schedule(static)
      // The barrier here keeps the next gather from refilling scratch before every word has been
      // written back.
      for (int j = 0; j < n; ++j) std::memcpy(a.record(j + 1) + off, s + 8 * j, w);
    }
  }
}

}  // namespace nubis
