// Working state of the SPH core, shared by the integrator, the derivative pass, the tree, the
// sinks, the radiation solver, the load balancer and the dump writer.
//
// Slot convention of one process:
//   1 .. npart                       own particles
//   npart+1 .. ntot                  ghosts, each a copy of the real particle ireal(slot)
//   ntot+1 .. ntot+inumbertotal      particles imported for the current derivative evaluation
//   istartrec = ntot+inumbertotal+1  receive area of contributions returned by other processes
// In dumxyzmh only, the tree nodes follow the particles (ntot+1 .. at most 2*ntot) and the
// position record of the imported particle of slot s lies at s + ntot + 2.
#pragma once

#include <array>
#include <cstdint>

#include "common/limits.h"
#include "common/storage.h"

namespace nubis {

// A 32-bit logical as the blocks hold it: 0 false, non-zero true.
using flag32 = std::int32_t;

// Entries of one per-process particle list and of the stored neighbour lists.
inline long ineighp() { return idim / 2; }
inline long icompactmax() { return 120 * idim; }

// Integer clock: one full step is itfull ticks; a particle's step is 2^b ticks for bin b.
struct Timei {
  PArray<int> it0{ext_idim()};     // tick at which the current step began
  PArray<int> it1{ext_idim()};     // a second tick of the step (its middle where set)
  PArray<int> isteps{ext_idim()};  // step in ticks, a power of two, 2 .. itfull
  int itmax = 1 << 30;             // start value of every minimum search over ticks
  int itfull = 1 << 29;            // ticks per full step
  int itprint = 0;                 // tick of the next progress line of the step driver
  int istepflag = 0;
};

// Time-step bins.
struct Timeextra {
  FArray<int, nbinmax> nlstbins;  // entries in each bin's list
  FArray<int, nbinmax> it1bin;
  FArray<int, nbinmax> it2bin;    // tick at which each bin's current step ends
  PArray<int> it2{ext_idim()};    // tick at which the particle's step ends
  PArray2<int> listbins{ext_idim(), ext_fixed(nbinmax)};  // slots of each bin, column b
  int ibinmax = 0;                // inactive particles of bins 1 .. ibinmax are predicted
};

// The active list of the current substep.
struct Curlist {
  PArray<int> listcurrent{ext_idim2()};
  int ncurrent = 0;
  int ncurrent2 = 0;  // always set together with ncurrent
};

struct Current {
  PArray<flag32> iscurrent{ext_idim()};  // the particle is in the current active list
};

struct Fullstep {
  PArray<flag32> isfullstep{ext_idim2()};
};

// Which evaluation the derivative pass makes: 1 start-up, 3 substep.
struct Call {
  int icall = 0;
};

// Number (1 .. 15) of the time-step criterion that set each particle's last step.
struct Timecrit {
  PArray<int> itimecrit{ext_idim()};
};

// Entry of the predicted-state arrays that holds slot i of a process with ntot own and ghost
// slots: an own particle or a ghost at its slot, a particle imported from another process behind
// the tree nodes.
inline long dum_entry(long i, long ntot) { return i > ntot ? ntot + i + 2 : i; }

// Predicted state of own, ghost and imported slots (positions of imported particles behind the
// tree nodes, see above).
struct Dum {
  PArrayN<double, 5> dumxyzmh{[] { return mmax2(); }};
  PArrayN<double, 4> dumvxyzu{ext_idim2()};
  PArrayCols<double, 5> dumekcle{ext_idim2()};
  double dumaux = 0;  // handed through the derivative pass, never read
  PArray<float> dumalpha{ext_idim2()};
};

// Working density: the sum of m dW/dh during the density pass, the density from convergence on.
struct Dumderivi {
  PArray<float> dumrho{ext_idim2()};
};

// One-element placeholders handed down the derivative pass.
struct Dustfderiv {
  double value = 0;
};
struct Dustfluid {
  double dustfluidarr = 0;
};

// Derivative sets: f1 the previous evaluation, f2 the newest.
struct F1 {
  PArrayN<double, 4> dvxyzu{ext_idim3()};  // acceleration x, y, z and du/dt
  PArrayN<double, 4> dmagdt{ext_idim2()};  // magnetic variable, handed through
  PArrayN<float, 2> dha{ext_idim2()};      // dh/dt and d(alpha)/dt
};
struct F2 {
  PArrayN<double, 4> dvxyzunew{ext_idim3()};
  PArrayN<double, 4> dmagdtnew{ext_idim2()};
  PArrayN<float, 2> dhanew{ext_idim2()};
};

// Gravitational potential per unit mass and the viscous heating-rate sum of each slot.
struct Ener1 {
  PArray<float> poten{ext_idim2()};
  PArray<float> dqvisc{ext_idim2()};
};

// A further potential term per own particle added to poten by the energy sum.
struct Ener3 {
  PArray<float> potextra{ext_idim()};
};

// Explicit hydrodynamic energy change of each active particle (radiative energy equation).
struct Radtran2 {
  PArray<double> duhydro{ext_idim()};
};

// Radiation energy and internal energy at the start of the implicit radiation step.
struct Radstore {
  PArrayN<double, 2> eustart{ext_idim2()};
};

// Gas-planetesimal drag sums per particle.
struct Planetesimalr4 {
  PArray<float> dragsum1{ext_idim()};
  PArray<float> dragsum2{ext_idim()};
};

// Pressure and sound speed (the sound speed from the rounded single-precision pressure).
struct Eosq {
  PArray<float> pr{ext_idim2()};
  PArray<float> vsound{ext_idim2()};
};

// Density-weighted velocity divergence and curl magnitude.
struct Divve {
  PArray<float> divv{ext_idim2()};
  PArray<float> curlv{ext_idim2()};
  PArray<float> ddv{ext_idim()};  // moved with its particle, never computed
};

// Stored neighbour lists of the last density pass.
struct Compact {
  // Per entry e: (1, e) neighbour count n, (2, e) offset o (neighbours at o+1 .. o+n), (3, e) slot.
  PArrayN<int, 3> icompactentry{ext_idim2()};
  PArray<int> listcompactneigh{[] { return icompactmax(); }};
  int ncompact = 0;
  int ncompactlocal = 0;  // entries of the process's active particles
};

// Neighbour counts and limits.
struct Nlim {
  std::int64_t nneighsum = 0;
  PArray<int> nneigh{ext_idim2()};
  int nlimmin = 0;  // 30 at run preparation
  int nlimmax = 0;  // 70
  int nlimaux = 0;  // 12
};

// Own inactive particles updated as neighbours within a density pass.
struct Updated {
  PArray<std::int8_t> iupdated{ext_idim()};
};

struct Rhominval {
  double rhominval = 0;
};

// Neighbours of the sink-creation candidate.
inline constexpr int kListCandMax = 100000;
struct Tlist {
  PArray<int> listcand{ext_fixed(kListCandMax)};
  int nlistcand = 0;
};

// Per-sink gravity cache.
struct Gravi {
  FArray<std::int64_t, iptdim> iuniqsink;
  FArray<std::int64_t, iptdim> iuniqsinkold;
  int igravflag = 0;
  PArrayN<float, 4> gravsink{ext_fixed(iptdim)};  // acceleration x, y, z and potential per sink
};

// Exchange lists between processes. Per-process tables are indexed by rank 0 .. nummaxproc-1.
struct Mpiarri {
  PArray<int> idispl{ext_idim()};
  PArray<int> listexch{ext_idim()};
  std::array<int, nummaxproc> nsendto{};
  std::array<int, nummaxproc> irecvfrom{};
  FArray<int, iptdim> iprocpt;
  PArray2<int> listsendto{[] { return ineighp(); }, ext_fixed(nummaxproc)};  // column d+1: rank d
  FArray<int, nummaxproc> nrecvbatch;
  FArray<int, nummaxproc> istartbatch;
  FArray<int, nummaxproc> iprocbatch;
  FArray<int, 3> nsplitc;  // Cartesian domains along x, y, z
};

// Global counts of the exchange.
struct Mpiint {
  int nparttot = 0;
  int nactivetot = 0;
  int unused1 = 0;
  int unused2 = 0;
  int iproccand = 0;
  int maxnneighsentback = 0;
  int inumofreturns = 0;
  int inumbertotal = 0;
  int inumofsends = 0;
};

struct Mpilog {
  std::array<flag32, nummaxproc> lsendto{};
  flag32 lsendany = 0;
};

// Edge lengths of the periodic box.
struct Mdbound {
  double dxbound = 0, dybound = 0, dzbound = 0;
};

// Live particles of this process.
struct Active {
  int nactive = 0;
};

// Wall-clock accumulators of the timed phases: each accumulator is followed by the start and stop
// readings of its phase; the full-step report prints them and clears them after every full step.
struct Perform {
  FArray<double, 200> timers;
};

// The blocks' instances.
inline namespace blocks {
extern Timei timei;
extern Timeextra timeextra;
extern Curlist curlist;
extern Current current;
extern Fullstep fullstep;
extern Call call;
extern Timecrit timecrit;
extern Dum dum;
extern Dumderivi dumderivi;
extern Dustfderiv dustfderiv;
extern Dustfluid dustfluid;
extern F1 f1;
extern F2 f2;
extern Ener1 ener1;
extern Ener3 ener3;
extern Radtran2 radtran2;
extern Radstore radstore;
extern Planetesimalr4 planetesimalr4;
extern Eosq eosq;
extern Divve divve;
extern Compact compact;
extern Nlim nlim;
extern Updated updated;
extern Rhominval rhominval;
extern Tlist tlist;
extern Gravi gravi;
extern Mpiarri mpiarri;
extern Mpiint mpiint;
extern Mpilog mpilog;
extern Mdbound mdbound;
extern Active active;
extern Perform perform;
}  // namespace blocks

}  // namespace nubis
