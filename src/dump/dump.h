// Dump files: the snapshot and restart files of a run, one header and one block per MPI process.
//
//   wdump_wrapper, wdump     write a dump from all processes at once (full or small)
//   file                     next dump name in the numbered series, opened on channel 11
//   rdump                    read a full dump into the persisted particle state
//
// The layout is described in dump/dump_format.h.
#pragma once

#include <cstdint>
#include <string>

#include "common/ftext.h"
#include "common/limits.h"
#include "common/storage.h"

namespace nubis {

// ---------------------------------------------------------------------------------------------
// Writer

// Writes a dump on `iunit` and counts it in `nwdump`. Collective: every process calls it.
void wdump_wrapper(int iunit);

// Writes one dump: rank 0 the header and its block on `iunit` (open for writing at the start of
// the file), then every other process appends its block to the file named dumpfiles(1) in rank
// order. Every nfullevery-th dump is full, the others small. Closes the channel on return.
void wdump(int iunit);

// ---------------------------------------------------------------------------------------------
// Names

// Advances dumpfiles(1) to the next name of its series (not under "initial") and opens it on
// channel 11: rank 0 from the start of the file (with the "file ... created" banner on its report
// channel), every other rank for appending. A name without a successor, or one that would
// overwrite the dump that was read, stops the run with a message.
void file();

// The numbering rule: a prefix and a decimal number within the first seven characters (3 + 4,
// 4 + 3 or 5 + 2 characters); the number is advanced keeping its width, characters 8 to 11
// become blank. Returns false, leaving `next` unchanged and the reason in `why`, when the number
// outgrows its width or its field holds anything but digits and blanks.
bool next_dump_name(const FText<11>& name, FText<11>& next, std::string* why = nullptr);

// Applies the numbering rule to `name` in place; false (name unchanged) when it has no successor.
[[nodiscard]] bool increment_dump_filename(FText<11>& name);

// ---------------------------------------------------------------------------------------------
// Reader

// Reads the full dump open on channel `iunit` into the particle state of this process and the
// option and diagnostic blocks its header carries. Every process reads the file itself and takes
// the block of its own rank (a one-block dump is shared out by the particle split). With
// `nalready` equal to the current npart (>= 1) the dump's particles are appended after those
// held. Collective. A damaged or unsuitable dump stops every process with one message; `ierr` is
// 0 on return.
void rdump(int iunit, int& ierr, int nalready);

// The synchronisation step of the dump read last.
struct Dtmaxin {
  double dtmaxin = 0;
};

// The code units of the dump read last (the magnetic unit is never filled).
struct Unitsin {
  double umassin = 0;
  double udistin = 0;
  double utimein = 0;
  double umagfdin = 0;
};

// Magnetic field of each particle slot (zero: magnetohydrodynamics is off; no dump carries it).
struct Bxyzvar {
  PArrayN<double, 3> bxyz{[] { return idim + 1; }};
};

// Integer side of the per-sink radiation bookkeeping; nradsink follows nptmass after every read.
struct Radsinki {
  PArray2<int> radsinkid{ext_fixed(iptdim), ext_fixed(2)};
  PArray2<int> radsinklist{ext_fixed(200000), ext_fixed(2)};
  int nradsink = 0;
};

// Header totals that the last read restored on every process. The header holds their sums over
// the processes that wrote the dump, and every reading process keeps the whole sum, so the dump
// writer counts them once: rank 0 adds its value, every other process only what it added since
// the read. The energies are recomputed from the particles by toten, which clears their part.
struct Headertotals {
  int nreassign = 0, naccrete = 0, nkill = 0;
  double anglostx = 0, anglosty = 0, anglostz = 0;
  double specang = 0, ptmassin = 0;
  double escap = 0, tkin = 0, tgrav = 0, tterm = 0;
};

// Path of the last dump read on this process ("" before the first read).
const std::string& last_dump_read();

// The particle split of a one-block dump: of the block just read into slots noffset+1 ..
// noffset+nread, keeps the particles of this process's domain packed from slot noffset+1 on.
// The block's sinks are listpm(nsinkoffset+1 .. nsinkoffset+nsink) and its dead slots
// listinactive(ninactoffset+1 .. ninactoffset+ndead), both as slot numbers. On return `nkept`,
// `nsink` and `ndead` are the numbers kept: each process keeps the particles of its own domain
// (one process keeps them all).
void split_one_block(int noffset, int nread, int nsinkoffset, int ninactoffset, int& nkept,
                     int& nsink, int& ndead);

// The blocks' instances.
inline namespace blocks {
extern Dtmaxin dtmaxin;
extern Unitsin unitsin;
extern Bxyzvar bxyzvar;
extern Radsinki radsinki;
extern Headertotals headertotals;
}  // namespace blocks

}  // namespace nubis
