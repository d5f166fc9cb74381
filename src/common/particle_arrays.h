// The per-particle and per-sink arrays that travel with a particle or a sink.
//
// A particle lives in one numbered slot of many parallel arrays. Whenever it changes slot — the
// slot move that fills holes (`move_particle`), the load-balancing exchange between processes,
// the restart sort, the split of a one-block dump — everything the run keeps about it must go
// with it. These lists are the one place that says what that is: every operation that moves
// particles or sinks walks them, so an array added here travels everywhere at once, and one left
// out travels nowhere.
//
// Not listed, because they belong to the slot rather than to the particle, or are rebuilt before
// they are read: the dump-order permutation iorder/isort, the sink number of a slot listrealpm
// (kept by the operations themselves), the ghost bookkeeping, neighbour lists and counts, and the
// work arrays of one derivative pass. The magnetic field is off in this program and is not
// carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/limits.h"
#include "common/sph_state.h"
#include "common/storage.h"

namespace nubis {

// ---- per-particle blocks that only travel here (their fillers live in several subsystems)

// A particle whose mass, momentum and angular momentum are not added to the sink that removes it.
struct Delay {
  PArray<flag32> notacc{ext_idim()};
};
inline namespace blocks {
extern Delay delay;
}  // namespace blocks

// ---- per-sink blocks carried with a migrating sink

// Accretion tallies since the sink's last log record.
struct Accnum {
  FArray<float, iptdim> accmsince{};
  FArray<std::int16_t, iptdim> naccsince{};
};
inline namespace blocks {
extern Accnum accnum;
}  // namespace blocks

// Three values per sink carried by the load balance in radiative runs.
struct Radsinkr {
  PArray2<double> radsinkval{ext_fixed(iptdim), ext_fixed(3)};
};
inline namespace blocks {
extern Radsinkr radsinkr;
}  // namespace blocks

// Whether a sink takes part in the radiative boundary treatment.
struct Radsinkl {
  FArray<flag32, iptdim> lradsink{};
};
inline namespace blocks {
extern Radsinkl radsinkl;
}  // namespace blocks

// ---- the lists

// One carried array: the record of slot (or sink) i starts at base() + (i - 1) * bytes.
struct CarriedArray {
  const char* name;
  std::byte* (*base)();
  int bytes;                   // bytes of one record
  int tag;                     // message tag of the load-balancing exchange
  const char* mismatch;        // message when a balance batch brings another count of records
  bool at_dump_position = false;  // held at the dump position iorder(slot): the identifier

  std::byte* record(long i) const { return base() + (i - 1) * bytes; }
};

// Every per-particle array, in the order of the load-balancing messages.
std::span<const CarriedArray> particle_arrays();
// Every per-sink array, in the order of the load-balancing messages.
std::span<const CarriedArray> sink_arrays();

// Where the identifier of a slot is found: at the dump position iorder(slot) during a run, at the
// slot itself right after a dump block was read (when dump position and slot agree).
enum class IdentifierAt { DumpPosition, Slot };

// Copies everything carried of slot `from` into slot `to` (the slots must differ).
void copy_particle(long from, long to, IdentifierAt ident);

// Gives back the memory of every carried per-particle array that lies wholly within slots
// first .. last (values there read as zero afterwards): slots left behind by particles that went
// elsewhere need no pages until a particle comes to them. The identifiers are given back with
// them only where they are held at the slot.
void give_back_slots(long first, long last, IdentifierAt ident);

// Copies every per-sink record of sink `from` into sink `to`.
void copy_sink(int from, int to);

// Reorders slots 1 .. n so that slot j receives what slot order[j - 1] held, for every carried
// array but the identifier, which stays in dump order. `scratch` holds n 8-byte words.
void permute_particles(const int* order, int n, double* scratch);

}  // namespace nubis
