// Persisted particle state: every particle a process owns, as the dump files carry it from one
// run to the next. Slots are 1-based: 1 .. npart are the process's own particles; in arrays of
// extent idim2 the slots after them hold ghosts and copies imported from other processes.
//
// Invariants: 0 <= npart <= idim; 0 <= nptmass <= nptmasslocal <= iptdim;
// 0 <= nlistinactive <= npart and iphase(listinactive(k)) = -1 for k <= nlistinactive; the
// particle in slot i has the identifier iunique(iorder(i)); dead particles (type -1) keep their
// slot, are counted in npart and are written to dumps like any other.
#pragma once

#include <cstdint>

#include "common/limits.h"
#include "common/storage.h"

namespace nubis {

// Particle types held in iphase: -1 removed, 0 gas, 1 .. 9 point masses (sinks; the value is the
// sink type, 5 a planet with a surface), 11 and above solids of species iphase - 10 (11
// planetesimals, dust populations after them). No particle is ever given type 10, so the solid
// test "10 or above" used by some loops and "11 or above" agree on every particle that exists.
inline constexpr std::int8_t kPhaseRemoved = -1;  // accreted or killed; the slot may be reused
inline constexpr std::int8_t kPhaseGas = 0;
inline constexpr std::int8_t kPhaseFirstSolid = 11;

constexpr bool is_removed(int iphase) { return iphase == kPhaseRemoved; }
constexpr bool is_gas(int iphase) { return iphase == kPhaseGas; }
constexpr bool is_sink(int iphase) { return iphase >= 1 && iphase <= 9; }
constexpr bool is_point_mass(int iphase) { return is_sink(iphase); }
constexpr bool is_solid(int iphase) { return iphase >= kPhaseFirstSolid; }
// Gas and solids: the particles that take part in neighbour searches, densities and pair forces.
constexpr bool is_gas_or_solid(int iphase) { return is_gas(iphase) || is_solid(iphase); }
// Every particle that is not removed.
constexpr bool is_live(int iphase) { return !is_removed(iphase); }

// Position and thermodynamic state of every particle.
struct Part {
  PArrayN<double, 5> xyzmh{ext_idim()};  // x, y, z, mass, smoothing length
  PArrayN<double, 4> vxyzu{ext_idim()};  // vx, vy, vz, specific internal energy (or entropy)
  int npart = 0;                         // slots in use, dead ones below it included
};

struct Phase {
  PArray<std::int8_t> iphase{ext_idim2()};
};

// Permanent identifiers, held in the order of the last dump read: the particle in slot i has
// iunique(iorder(i)).
struct Unique {
  PArray<std::int64_t> iunique{ext_idim2()};
  std::int64_t iuniquemax = 0;  // largest identifier issued so far
};

// Dead slots that may be reused for new particles.
struct Inactive {
  PArray<int> listinactive{ext_idim()};
  int nlistinactive = 0;
};

// SPH density from the grad-h iteration.
struct Densi {
  PArray<float> rho{ext_idim2()};
};

// Grad-h corrections: 1 of the density iteration, 2 of the gravitational softening.
struct Gradhterms {
  PArrayN<float, 2> gradhs{ext_idim2()};
};

// Radiation record: 1 radiation energy per unit mass, 2 Rosseland opacity, 3 specific heat cv,
// 4 flux limiter, 5 Eddington factor.
struct Radtrans {
  PArrayCols<double, 5> ekcle{ext_idim2()};
};

// Dust: 1 temperature (K), 2 opacity.
struct Raddust {
  PArrayN<double, 2> dust{[] { return idim2 + 1; }};
};

// Interstellar chemistry.
struct Chem {
  PArrayN<float, 3> chem{[] { return idim + 1; }};  // abundances of C+, C, CO
  // 1 .. idim: molecular-hydrogen fraction of each particle (0 atomic, 0.5 molecular); after
  // them, at the tree-node index, the mass-weighted mean fraction of each node.
  PArray<float> h2frac{[] { return 2 * (idim + 1); }};
  PArrayN<float, 2> dh2dt{[] { return idim + 1; }};  // 1 integrated rate, 2 newly computed rate
};

// Attenuated interstellar field: 1 dust heating, 2 photoelectric field, 3 mean exp(-tau),
// 4 H2 self-shielding factor.
struct Extinc {
  PArrayN<float, 4> heatingISR{[] { return idim2 + 1; }};
};

// Interstellar abundances (energy source ipdv = 4).
struct Abundances {
  PArray<double> abeq{ext_idim()};     // electrons
  PArray<double> abco{ext_idim()};     // CO
  PArray<double> abhpq{ext_idim()};    // ionised hydrogen
  PArray<double> abHIq{ext_idim()};    // atomic hydrogen
  PArray<double> h2ratio{ext_idim()};  // H2 ratio
};

// Plotting aid of the plot preparation tool: (1, 0) for gas, (0, 1) for solids.
struct Plotinfo {
  PArrayN<double, 2> plotgd{ext_idim()};
  int iplotinfo = 0;  // 1: plotgd is written into dumps
};

// Binned grain-size model parameters carried in the dump header.
struct Hy09dustprops {
  double HY09_size_min = 0;
  double HY09_size_max = 0;
  double HY09_cutoff = 0;
  double HY09_slope = 0;
  double HY09_dustdensity = 0;
  double HY09dustgasratio = 0;
  double HY09_vcoag_coeff = 0;
};

// Sink (point-mass) state. Per-sink arrays are indexed by sink number 1 .. iptdim.
struct Ptmass {
  template <class T>
  using PerSink = FArray<T, iptdim>;

  double hacc = 0;     // outer accretion radius; also every sink's smoothing length
  double haccin = 0;   // inner accretion radius
  double rhocrit = 0;  // sink-creation density as entered (negative: physical units)
  double radcrit = 0;  // minimum distance of a new sink from an existing one

  // Stellar and evolution-track quantities: only read from dumps that carry them.
  PerSink<double> stellarmass{}, stellarradius{}, stellarlum{}, stellartime{}, diskinit{},
      lyontime{}, lyonmass{}, lyonradius{}, lyonlum{}, ptmassform{};

  PerSink<double> spinx{}, spiny{}, spinz{};        // spin angular momentum
  PerSink<double> angaddx{}, angaddy{}, angaddz{};  // sum of m (r x v) of accreted particles
  PerSink<double> spinadx{}, spinady{}, spinadz{};  // spin added by accretion

  PArray<double> ptmassheat{ext_idim()};  // radiation source term per particle

  PerSink<int> listpm{};                   // slot of each sink: own first, then received copies
  PArray<std::int16_t> listrealpm{ext_idim()};  // sink number of slot i, 0 for no sink

  int nptmass = 0;        // sinks owned by this process
  int nptmasstot = 0;     // sinks on all processes
  int nptmasstotold = 0;  // nptmasstot when the sink neighbour data were built; -1: changed
  int nptmasslocal = 0;   // entries of listpm (own plus received)
  int iptcreate = 0;      // 0: no sink creation; 1 .. 6 the type of sinks created from gas
};

// Simulation time: gtd accumulates full step by full step, gt is the time used everywhere else
// (equal to gtd after every full step). Dumps carry gt; a restart sets both.
struct Gtime {
  double gt = 0;
};
struct Gtdble {
  double gtd = 0;
};

// Restart order: iorder(i) is the dump position (within this process's block) of the particle in
// slot i, isort(j) the slot of dump position j; sortkey is the restart sort key and afterwards
// scratch space for permuting per-particle arrays.
struct Sort {
  PArray<double> sortkey{ext_idim()};
  PArray<int> iorder{ext_idim2()};
  PArray<int> isort{ext_idim()};
};

// The two objects of a run: the particle with identifier id belongs to object 1 when id <= n1 and
// to object 2 when n1 < id <= n1 + n2 (n1, n2 set at set-up and carried in dumps); the masses are
// this process's object masses.
struct Bodys {
  double objmass1 = 0;
  double objmass2 = 0;
  int n1 = 0;
  int n2 = 0;  // 0: no object 2
};

// The blocks' instances.
inline namespace blocks {
extern Part part;
extern Phase phase;
extern Unique unique;
extern Inactive inactive;
extern Densi densi;
extern Gradhterms gradhterms;
extern Radtrans radtrans;
extern Raddust raddust;
extern Chem chem;
extern Extinc extinc;
extern Abundances abundances;
extern Plotinfo plotinfo;
extern Hy09dustprops hy09dustprops;
extern Ptmass ptmass;
extern Gtime gtime;
extern Gtdble gtdble;
extern Sort sort;
extern Bodys bodys;
}  // namespace blocks

}  // namespace nubis
