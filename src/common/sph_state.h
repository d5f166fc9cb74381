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
extern Timei timei;

// Time-step bins.
struct Timeextra {
  FArray<int, nbinmax> nlstbins;  // entries in each bin's list
  FArray<int, nbinmax> it1bin;
  FArray<int, nbinmax> it2bin;    // tick at which each bin's current step ends
  PArray<int> it2{ext_idim()};    // tick at which the particle's step ends
  PArray2<int> listbins{ext_idim(), ext_fixed(nbinmax)};  // slots of each bin, column b
  int ibinmax = 0;                // inactive particles of bins 1 .. ibinmax are predicted
};
extern Timeextra timeextra;

// The active list of the current substep.
struct Curlist {
  PArray<int> listcurrent{ext_idim2()};
  int ncurrent = 0;
  int ncurrent2 = 0;  // always set together with ncurrent
};
extern Curlist curlist;

struct Current {
  PArray<flag32> iscurrent{ext_idim()};  // the particle is in the current active list
};
extern Current current;

struct Fullstep {
  PArray<flag32> isfullstep{ext_idim2()};
};
extern Fullstep fullstep;

// Which evaluation the derivative pass makes: 1 start-up, 3 substep.
struct Call {
  int icall = 0;
};
extern Call call;

// Number (1 .. 15) of the time-step criterion that set each particle's last step.
struct Timecrit {
  PArray<int> itimecrit{ext_idim()};
};
extern Timecrit timecrit;

// Entry of the predicted-state arrays that holds slot i of a process with ntot own and ghost
// slots: an own particle or a ghost at its slot, a particle imported from another process behind
// the tree nodes.
inline long dum_entry(long i, long ntot) { return i > ntot ? ntot + i + 2 : i; }

// Predicted state of own, ghost and imported slots (positions of imported particles behind the
// tree nodes, see above).
struct Dum {
  PArrayN<double, 5> dumxyzmh{[] { return mmax2(); }};
  PArrayN<double, 4> dumvxyzu{ext_idim2()};
  PArrayN<double, 5> dumekcle{ext_idim2()};
  double dumaux = 0;  // handed through the derivative pass, never read
  PArray<float> dumalpha{ext_idim2()};
};
extern Dum dum;

// Working density: the sum of m dW/dh during the density pass, the density from convergence on.
struct Dumderivi {
  PArray<float> dumrho{ext_idim2()};
};
extern Dumderivi dumderivi;

// One-element placeholders handed down the derivative pass.
struct Dustfderiv {
  double value = 0;
};
extern Dustfderiv dustfderiv;
struct Dustfluid {
  double dustfluidarr = 0;
};
extern Dustfluid dustfluid;

// Derivative sets: f1 the previous evaluation, f2 the newest.
struct F1 {
  PArrayN<double, 4> dvxyzu{ext_idim3()};  // acceleration x, y, z and du/dt
  PArrayN<double, 4> dmagdt{ext_idim2()};  // magnetic variable, handed through
  PArrayN<float, 2> dha{ext_idim2()};      // dh/dt and d(alpha)/dt
};
extern F1 f1;
struct F2 {
  PArrayN<double, 4> dvxyzunew{ext_idim3()};
  PArrayN<double, 4> dmagdtnew{ext_idim2()};
  PArrayN<float, 2> dhanew{ext_idim2()};
};
extern F2 f2;

// Gravitational potential per unit mass and the viscous heating-rate sum of each slot.
struct Ener1 {
  PArray<float> poten{ext_idim2()};
  PArray<float> dqvisc{ext_idim2()};
};
extern Ener1 ener1;

// A further potential term per own particle added to poten by the energy sum.
struct Ener3 {
  PArray<float> potextra{ext_idim()};
};
extern Ener3 ener3;

// Explicit hydrodynamic energy change of each active particle (radiative energy equation).
struct Radtran2 {
  PArray<double> duhydro{ext_idim()};
};
extern Radtran2 radtran2;

// Radiation energy and internal energy at the start of the implicit radiation step.
struct Radstore {
  PArrayN<double, 2> eustart{ext_idim2()};
};
extern Radstore radstore;

// Gas-planetesimal drag sums per particle.
struct Planetesimalr4 {
  PArray<float> dragsum1{ext_idim()};
  PArray<float> dragsum2{ext_idim()};
};
extern Planetesimalr4 planetesimalr4;

// Pressure and sound speed (the sound speed from the rounded single-precision pressure).
struct Eosq {
  PArray<float> pr{ext_idim2()};
  PArray<float> vsound{ext_idim2()};
};
extern Eosq eosq;

// Density-weighted velocity divergence and curl magnitude.
struct Divve {
  PArray<float> divv{ext_idim2()};
  PArray<float> curlv{ext_idim2()};
  PArray<float> ddv{ext_idim()};  // moved with its particle, never computed
};
extern Divve divve;

// Stored neighbour lists of the last density pass.
struct Compact {
  // Per entry e: (1, e) neighbour count n, (2, e) offset o (neighbours at o+1 .. o+n), (3, e) slot.
  PArrayN<int, 3> icompactentry{ext_idim2()};
  PArray<int> listcompactneigh{[] { return icompactmax(); }};
  int ncompact = 0;
  int ncompactlocal = 0;  // entries of the process's active particles
};
extern Compact compact;

// Neighbour counts and limits.
struct Nlim {
  std::int64_t nneighsum = 0;
  PArray<int> nneigh{ext_idim2()};
  int nlimmin = 0;  // 30 at run preparation
  int nlimmax = 0;  // 70
  int nlimaux = 0;  // 12
};
extern Nlim nlim;

// Own inactive particles updated as neighbours within a density pass.
struct Updated {
  PArray<std::int8_t> iupdated{ext_idim()};
};
extern Updated updated;

struct Rhominval {
  double rhominval = 0;
};
extern Rhominval rhominval;

// Neighbours of the sink-creation candidate.
inline constexpr int kListCandMax = 100000;
struct Tlist {
  PArray<int> listcand{ext_fixed(kListCandMax)};
  int nlistcand = 0;
};
extern Tlist tlist;

// Per-sink gravity cache.
struct Gravi {
  FArray<std::int64_t, iptdim> iuniqsink;
  FArray<std::int64_t, iptdim> iuniqsinkold;
  int igravflag = 0;
  PArrayN<float, 4> gravsink{ext_fixed(iptdim)};  // acceleration x, y, z and potential per sink
};
extern Gravi gravi;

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
extern Mpiarri mpiarri;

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
extern Mpiint mpiint;

struct Mpilog {
  std::array<flag32, nummaxproc> lsendto{};
  flag32 lsendany = 0;
};
extern Mpilog mpilog;

// Edge lengths of the periodic box.
struct Mdbound {
  double dxbound = 0, dybound = 0, dzbound = 0;
};
extern Mdbound mdbound;

// Live particles of this process.
struct Active {
  int nactive = 0;
};
extern Active active;

// Wall-clock accumulators of the timed phases: each accumulator is followed by the start and stop
// readings of its phase; the full-step report prints them and clears them after every full step.
struct Perform {
  FArray<double, 200> timers;
};
extern Perform perform;

}  // namespace nubis
