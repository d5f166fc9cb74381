// External forces and the rotating frame.
//
// A run may feel a fixed external field chosen by iexf, and it may be integrated in a frame
// rotating at angular velocity omega (ifcor 1 about z, 2 about x), possibly also expanding. The
// force loop calls `externf` for every particle when iexf > 0 and then `coriol` when ifcor != 0;
// both add to the particle's acceleration totals, and `externf` also adds the external potential
// to poten where the field has one.
//
//   iexf 1   uniform gravity of 1e4 cm s^-2 along -z
//        3   fixed point mass 0.9999 at the origin with a centrifugal term
//        4   rigid-rotation centrifugal term inside unit radius
//        5   central star xmass, with radiation-pressure drag on solids, the inner disc wall,
//            prescribed migration of sinks and the planet of the rotating planet potential
//        6   point mass xmass at (0, 0, 40)
//        7   star xmass at the origin and planet planetmass fixed at (1, 0, 0)
//        8   galactic potential: logarithmic disc, spherical halo and spiral arms; its sixteen
//            parameters come from the text file "potpar.txt" read at run start (`read_potpar`)
//        9   ring field (stops the run: the ring field has no model in this program)
//        10  soft cylindrical wall at R = 1
//
// Failures found while a force is evaluated (a particle beyond the wall of option 10, a smoothing
// scale hzero <= 0, the ring field) are recorded in the DeferredFailure the caller passes; the caller
// stops after its parallel region.
#pragma once

#include <array>
#include <string>

#include "common/report.h"
#include "common/storage.h"

namespace nubis {

// Parameters of the galactic potential of option 8 (words 10 and 14 are not used):
// 1 r0, reference radius of the arms; 2 N, number of arms; 3 alpha, pitch angle (radians);
// 4 Rs, radial scale length of the arm density; 5 rho0, arm mid-plane density; 6 Omega_p,
// pattern speed; 7 H, scale height of the arms; 8 c_log and 9 Rc of the logarithmic disc
// potential c_log ln(R^2 + Rc^2 + (z/0.7)^2); 11, 12, 13 C1, C2, C3, amplitudes of the first
// three arm harmonics; 15 rh, core radius, and 16 kh, strength of the halo.
struct Trunits {
  std::array<double, 16> potpar{};
  bool loaded = false;  // read from the file of option 8
  double& word(int k) { return potpar[static_cast<std::size_t>(k - 1)]; }
  double word(int k) const { return potpar[static_cast<std::size_t>(k - 1)]; }
};
inline namespace blocks {
extern Trunits trunits;
}  // namespace blocks

// The file holding the sixteen galactic-potential parameters, in free format.
inline constexpr const char* kPotparFile = "potpar.txt";

// Reads the sixteen parameters of option 8 from `path` into potpar. Collective: every process
// reads the file; a missing or unreadable file, fewer than sixteen values or a value that is not
// finite stops the run with one message.
void read_potpar(const std::string& path = kPotparFile);

// Everything the external field and the rotating frame need, gathered once per force evaluation
// at time t. For option 5 with the rotating planet potential this also places the planet for
// time t (px, py, pz of pxpy), once, on the calling thread.
struct ExternalField {
  int iexf = 0, ibound = 0, irotpot = 0, ifcor = 0;
  double t = 0;
  double xmass = 0, planetmass = 0;
  double gz = 0;        // option 1: the uniform acceleration
  double clight = 0;    // option 5: the speed of light in code units
  bool prdrag = false;  // option 5: radiation pressure and Poynting-Robertson drag on solids
  double betapr = 0;
  double rdiskin = 0;
  bool migrate = false;  // option 5: prescribed migration torque on sinks (t < migdist)
  double pmrate = 0;
  double px = 0, py = 0;  // the planet of options 5 (rotating potential) and 7
  double bplanet = 0;     // the planet's radius rplanet * radfacpm(1)
  double f0 = 0;          // option 10: ten times the squared sound speed at the reference density
  double hzero = 0;
  double omega = 0, a = 1, adot = 0;  // the rotating and expanding frame
  Trunits galaxy;
};
ExternalField external_field(double t);

// The external acceleration (added to fx, fy, fz) and potential (added to poten) of a particle of
// type iphase at xyzmh = (x, y, z, m, h) with velocity vxyzu and density rho.
void external_acceleration(const ExternalField& f, int iphase, const double* xyzmh,
                           const double* vxyzu, float rho, double& fx, double& fy, double& fz,
                           float& poten, DeferredFailure& failure);

// The rotating frame's Coriolis and centrifugal accelerations (with the expanding frame's terms).
void rotating_frame_acceleration(const ExternalField& f, const double* xyzmh, const double* vxyzu,
                                 double& fx, double& fy, double& fz);

// The external force on particle i at time t under the options iexf, ibound and irotpot; nothing
// when i > n or iexf is not 1 to 10. Adds the external potential to poten(i).
void externf(int i, int n, double t, const PArrayN<double, 5>& xyzmh,
             const PArrayN<double, 4>& vxyzu, double& fx, double& fy, double& fz,
             const PArray<float>& rho, int iexf, int ibound, int irotpot, DeferredFailure& failure);

// The rotating frame's accelerations of particle i at time t; nothing when i > n.
void coriol(int i, int n, double t, const PArrayN<double, 5>& xyzmh,
            const PArrayN<double, 4>& vxyzu, double& fx, double& fy, double& fz);

// The spiral-arm potential of option 8 at (x, y, z) and time t.
void potential(double x, double y, double z, double t, double& phi);
double spiral_potential(const Trunits& g, double x, double y, double z, double t);

// The soft-wall acceleration (<= 0) of a particle at distance coordinate r from a wall at R with
// smoothing scale h0 and strength f0: 0.1 f0 w(q) / (-1e-14 - s), s = |r - R|, q = s/h0, with
// w = 2/3 below q = 2/3, 2q - 1.5q^2 up to 1, 0.5 (2 - q)^2 up to 2 and 0 beyond. A scale
// h0 <= 0 or a particle beyond the wall (r > R) is recorded as a failure.
double fbound(double r, double R, double h0, double f0, DeferredFailure& failure);

}  // namespace nubis
