// Sink bookkeeping shared by the integrator, the density pass, particle removal and the sink
// routines: the slots removed since the tree was last built, the settled and pending mass and
// momentum of each own sink, the sink-creation candidate and the creation-test counters.
#pragma once

#include <cstdint>

#include "common/limits.h"
#include "common/storage.h"

namespace nubis {

// Entries of the list of removed slots of one step.
inline constexpr int kListAccMax = 1000000;

// Slots removed (accreted or killed) since the tree was last built. The integrator reads nlstacc
// to choose between tree revision and no tree update, and clears it when it rebuilds the tree.
struct Acclist {
  PArray<int> listacc{ext_fixed(kListAccMax)};
  int nlstacc = 0;
};
inline namespace blocks {
extern Acclist acclist;
}  // namespace blocks

// Mass and momentum of each own sink (by sink number): settled parts and the parts accreted since
// they were last settled. The sink's mass is accm + accdm, its momentum accp + accdp.
struct Accurpt {
  FArray<double, iptdim> accm{}, accdm{};
  FArray<double, iptdim> accpx{}, accpy{}, accpz{};
  FArray<double, iptdim> accdpx{}, accdpy{}, accdpz{};
};
inline namespace blocks {
extern Accurpt accurpt;
}  // namespace blocks

// The sink-creation candidate of the density pass.
struct Nextmpt {
  double rhocreate = 0;   // creation density threshold
  double pmassmin = 0;    // a hundredth of the smallest particle mass at the start of the run
  float rhocandmax = 0;   // largest candidate density
  int icand = 0;          // candidate slot
  int icandlocal = 0;     // 1: this process holds a candidate
  int icandglobal = 0;    // 1: some process holds a candidate
  int listchanged = 0;    // 1: particles were removed or the sink list changed
};
inline namespace blocks {
extern Nextmpt nextmpt;
}  // namespace blocks

// Accretion marks: true (stored as -1) when the particle may not be accreted in the current
// accretion call. Every mark is set at the start of a run.
struct Accrem {
  PArray<std::int8_t> iremove{ext_idim()};
};
inline namespace blocks {
extern Accrem accrem;
}  // namespace blocks

// Counters of the sink-creation tests.
struct Accstat {
  int nfaildivv = 0, nfailalpha = 0, nfailalphabeta = 0, nfailetot = 0;
  int nfaildt = 0, nfailh = 0, npassh = 0, npassdt = 0;
  int ncreated = 0, nmerged = 0;
};
inline namespace blocks {
extern Accstat accstat;
}  // namespace blocks

}  // namespace nubis
