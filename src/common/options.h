// The run options: one data block per group of options, filled by the parameter-file reader and
// shared by every subsystem.
//
// Every block starts zero-filled. The parameter-file reader sets the fields it reads and resets the
// conditional ones it does not read; the option-subset reader, the set-up commands and the dump
// reader overwrite some of them afterwards ("carried in dumps" below: the start dump's value wins).
// Quantities are in code units unless a unit is named.
#pragma once

#include <cstdint>

#include "common/ftext.h"
#include "common/limits.h"
#include "common/storage.h"

namespace nubis {

// Largest number of solid-particle (planetesimal) types.
inline constexpr int nplanetesimal_maxtype = 10;

// Integer physics switches.
struct Typef {
  int ipres = 0;           // pressure force on when non-zero
  int igrav = 0;           // self-gravity: 1 on, 0 off, -1 no back-reaction of the gas on sinks
  int ivisc = 0;           // artificial viscosity: 0 none; >= 6 evolves a per-particle alpha
  int ifcor = 0;           // rotating frame: 0 inertial, 1 about z, 2 about x
  int ishock = 0;          // shock (viscous) heating on when non-zero
  int ipdv = 0;            // energy source: 0 none, 1 PdV, 2 rate from density, 3 PdV + cooling
                           // towards equilibrium, 4 interstellar heating/cooling/chemistry
  int ibound = 0;          // boundary type; also selects the boundary records of the file
  int iexf = 0;            // external-force type 0 .. 10
  int iexpan = 0;          // homologously expanding frame on when non-zero
  int iresist = 0;         // Ohmic resistivity type (negative: implicit)
  int iplanetesimals = 0;  // solid-particle mode; positive enables solids (carried in dumps)
  int irotpot = 0;         // rotating planet potential on when 1 (carried in dumps)
  int iplanheat = 0;       // planetesimal heating on when 1
  int idragscheme = 0;     // explicit gas-drag scheme of solids, 0, 1 or 2 (carried in dumps)
};

// Equation of state.
struct Cgas {
  double gamma = 0;     // adiabatic index (carried in dumps)
  double coolrate = 0;  // cooling-rate constant (encal "c")
  double vthfac = 0;    // mean thermal speed / sound speed
  FText<1> encal;       // energy equation: i t a c p v x r m
};

// Meaning of the fourth thermal value of each particle.
struct Varet {
  FText<7> statevar;  // "entropy": specific entropy; otherwise ("intener") internal energy
};

// Start of the diffuse-medium chemistry.
struct Cheml {
  bool latomic = false;  // true: fully atomic start; false: fully molecular
};

// Wall-clock limits, end time and dump cadence.
struct Tming {
  double tstepwall = 0;  // wall-clock seconds of the last full step
  double tmaxwall = 0;   // wall-clock budget of the run, minutes
  double tstop = 0;      // simulation end time
  int nstep = 0;         // full steps between dumps, at least 1
  int nfullevery = 0;    // every nfullevery-th dump is full, at least 1
  int nstepcount = 0;    // full steps since the last dump
};

struct Stepopt {
  double dtmax = 0;  // length of one full (synchronisation) step (carried in dumps)
};

struct Init {
  double dtini = 0;     // initial time of the logarithmic dump spacing
  int istepmin = 0;     // smallest integer step of the active particles
  int istepmax = 0;     // largest integer step of all particles
  int istepmingas = 0;  // smallest integer step of the gas particles
};

// Dump counters.
struct Recor {
  int nbindump = 0;    // dump counter, one more per dump written
  int nwdump = 0;      // dumps written in this run
  int nsmalldump = 0;  // small dumps since the last full one
};

// Point-mass records.
struct Ptdump {
  int nptdumpdone = 0;  // point-mass records written in the current full step
  int nptdump = 0;      // point-mass records per full step: a power of two or 0
  FText<25> ptfile;     // name of the point-mass file, "P" followed by the run name
};

struct Files {
  // 1: the dump file name (start dump, then each new dump); 2, 3: second input dump and result
  // file of the merging set-up.
  FArray<FText<11>, 4> dumpfiles{};
};

// Integration tolerances.
struct Integ {
  double tolgas = 0;  // gas
  double tolptm = 0;  // point masses
  double tolh = 0;    // smoothing lengths
  double tolrt = 0;   // implicit radiative transfer
};

// Artificial viscosity.
struct Numpa {
  PArray<float> alpha{ext_idim()};  // per-particle viscosity parameter (carried in dumps)
  double alphamin = 0;              // bounds of the per-particle parameter
  double alphamax = 0;
  double alphavisc = 0;  // viscosity alpha
  double betavisc = 0;   // viscosity beta
};

struct Dissi {
  double damp = 0;    // general velocity damping; must be 0 with ipdv = 1
  double etamhd = 0;  // resistivity coefficient
};

struct Divbcontrol {
  double divbover = 0;  // divergence-cleaning over-cleaning factor
  int ndivbsub = 0;     // divergence-cleaning subcycles
};

struct Rotat {
  double omega = 0;  // angular velocity of the rotating frame; 0 when ifcor is 0
};

// Homologously expanding frame: scale factor 1 + t*vexpan.
struct Expan {
  double vexpan = 0;  // expansion velocity (code units); 0 when the expanding frame is off
};

// Boundary geometry and the radiative-transfer boundary settings.
struct Rbnd {
  double rmax = 0;  // radius of the spherical boundary (carried in dumps)
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;  // cartesian box (carried in dumps)
  double zmin = 0, zmax = 0;  // cartesian box; also bound the cylinder (carried in dumps)
  double rcyl = 0;         // cylinder radius or outer disc radius (carried in dumps)
  double boundtemp = 0;    // boundary temperature of the implicit radiative transfer (1.0)
  double bounddens = 0;    // boundary density of the implicit radiative transfer
  double opdivisor = 0;    // divisor of every table opacity
  double hmass = 0;        // stored Hill mass of the planet (carried in dumps)
  double metallicity = 0;  // scales dust opacity and chemistry rates
  int iopmodel = 0;        // opacity model: units digit low-T table, tens digit high-T table
};

struct Diskbd {
  double rdiskin = 0;  // inner radius of the disc or accretion boundary
};

// Dead-particle (accreting) boundary and the totals of removed particles.
struct Binary {
  double rdead = 0;     // radius of the dead-particle boundary (ibound 8, 90 .. 99)
  double specang = 0;   // specific angular momentum at unit radius (carried in dumps)
  double fractang = 0;  // tangential fraction of the velocity of new particles
  double fracrad = 0;   // radial fraction of the velocity of new particles
  double anglostx = 0, anglosty = 0, anglostz = 0;  // angular momentum of removed particles
  double ptmassin = 0;  // total mass of the set-up point masses (carried in dumps)
  int nstop = 0;        // ibound 8: stop once more than nstop particles were accreted
  int nstopmargin = 0;  // fewer accretions than this left before nstop: dump every full step
  int nreassign = 0, naccrete = 0, nkill = 0;  // reassigned, accreted, killed (carried in dumps)
};

// Injection shells of ibound 90 .. 99.
struct Crpart {
  double rshell = 0;  // radius of the injection shell
  int nshell = 0;     // number of shells
  int noutshell = 0;  // gas particles outside rshell, counted at each ghost construction
};

struct Presb {
  double pext = 0;  // constant external pressure of ibound 7
  double Bextx = 0, Bexty = 0, Bextz = 0;  // uniform external magnetic field (carried in dumps)
};

struct Useles {
  double hmin = 0;  // minimum smoothing length, 0 for none
  double hmax = 0;  // maximum smoothing length, 0 for none
};

struct Xforce {
  double xmass = 0;       // central mass of the external gravity (iexf 5 .. 7)
  double planetmass = 0;  // planet mass
  double hzero = 0;       // length scale of the external force (carried in dumps)
};

// Disc and planet parameters of the boundary types 100 .. 105.
struct Planet2 {
  double radvar = 0;       // radial half-width of the disc section about radius 1
  double phirange = 0;     // azimuthal extent of the disc section
  double flowrate = 0;     // inflow rate of boundary type 100
  double sigma = 0;        // surface-density normalisation
  double HoverR = 0;       // disc aspect ratio
  double partmass = 0;     // gas particle mass
  double centralmass = 0;  // central mass of the thermal-energy profile
  double rplanet = 0;      // planet radius
  FArray<double, iptdim> radfacpm{};  // per-sink radius factor of planet sinks with a surface
  double gapfac = 0;         // gap factor (carried in dumps)
  double rhill = 0;          // fraction of the Hill radius of uniform smallest steps
  double rhill2 = 0;         // rhill squared
  double tprof = 0;          // exponent of the disc temperature law T ~ r^tprof
  double sdprof = 0;         // exponent of the surface-density law (carried in dumps)
  double coremass_orig = 0;  // planet core mass at set-up (carried in dumps)
  double coremass = 0;       // running planet core mass (carried in dumps)
};

struct Planetl {
  bool ltprof = false;  // the disc temperature profile tprof is given
};

// Planet position and prescribed migration.
struct Pxpy {
  double px = 0, py = 0, pz = 0;  // planet position of the rotating planet potential
  double rorbit_orig = 0;         // orbital radius at set-up (carried in dumps)
  double migdist = 0;             // duration of the prescribed migration, code time
  double pmrate = 0;              // prescribed migration rate
  int imigrate = 0;               // prescribed migration on when 1
};

struct Initpt {
  int initialptm = 0;  // sink type (1 .. 6) of the point masses present at start; 0: none
};

struct Ptbin {
  double rochefrac = 0;  // accretion radius as a fraction of the Roche lobe or separation
  FText<1> accradmode;   // "v" Roche lobe, "s" separation, "f" fixed accretion radii
};

struct Mpichar {
  FText<1> mpitype;  // domain layout over the MPI processes
};

struct Mpireal {
  FArray<double, 2> objmasstot{};  // the two object masses summed over processes
  FArray<double, 3> centrempi{};   // centre of the sector layouts
  double rhorecentre = 0;          // density above which the centre follows the densest gas
};

// Solid (planetesimal) species.
struct Planetesimal {
  FArray<double, nplanetesimal_maxtype> radplan{};  // body radius of each solid type
  FArray<double, nplanetesimal_maxtype> rhoplan{};  // material density of each solid type
  double min_rplan = 0, max_rplan = 0;  // limits of the semi-major axes (carried in dumps)
  double eccmaxplan = 0;                // largest eccentricity of new orbits
  double incmaxplan = 0;                // largest inclination of new orbits
  double planetesimalmass = 0;          // mass of one planetesimal (carried in dumps)
  PArray<double> dgasplan{ext_idim()};  // distance to the nearest gas neighbour (explicit drag)
};

struct PlanetesimalC {
  FText<1> csolid;  // "p" planetesimal types, "g" grain growth, anything else none
};

struct PlanetesimalI {
  int n_planetesimal_types = 0;     // number of solid types, 1 .. 10
  PArray<int> igasplan{ext_idim()};  // slot recorded with dgasplan
};

struct PlanetesimalL {
  bool lexpdrag = false;  // explicit planetesimal-gas drag on
};

struct Prdrag {
  double betapr = 0;     // grain beta: radiation pressure over gravity
  bool lprdrag = false;  // Poynting-Robertson drag and radiation pressure on
};

struct Grain {
  double vfrag = 0;       // fragmentation velocity; negative switches fragmentation off
  double rgrain_min = 0;  // minimum grain size; negative removes the minimum
  int igrowthmodel = 0;   // 1 monodisperse, 2 polydisperse
};

// The blocks' instances.
inline namespace blocks {
extern Typef typef;
extern Cgas cgas;
extern Varet varet;
extern Cheml cheml;
extern Tming tming;
extern Stepopt stepopt;
extern Init init;
extern Recor recor;
extern Ptdump ptdump;
extern Files files;
extern Integ integ;
extern Numpa numpa;
extern Dissi dissi;
extern Divbcontrol divbcontrol;
extern Rotat rotat;
extern Expan expan;
extern Rbnd rbnd;
extern Diskbd diskbd;
extern Binary binary;
extern Crpart crpart;
extern Presb presb;
extern Useles useles;
extern Xforce xforce;
extern Planet2 planet2;
extern Planetl planetl;
extern Pxpy pxpy;
extern Initpt initpt;
extern Ptbin ptbin;
extern Mpichar mpichar;
extern Mpireal mpireal;
extern Planetesimal planetesimal;
extern PlanetesimalC planetesimal_c;
extern PlanetesimalI planetesimal_i;
extern PlanetesimalL planetesimal_l;
extern Prdrag prdrag;
extern Grain grain;
}  // namespace blocks

}  // namespace nubis
