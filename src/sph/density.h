// The density pass and the divergence pass of a derivative evaluation.
//
// `densityiterate_gradh` makes the smoothing length h and the density rho of every active particle
// consistent, rho_h = m (hfact/h)^3 equal to the SPH sum at that h, by Newton-Raphson on h with the
// grad-h term omega (bisection as the fall-back). On the way it collects the gravitational
// acceleration and potential of each particle (tree walk at the converged h, plus the process's
// point masses) into the derivative set, stores every active particle's neighbour list in
// `compact` (the lists every later pair loop of the evaluation reuses), lists the own inactive
// particles whose neighbours changed (`listparent`, `iupdated`), evaluates the thermal state of
// every converged gas particle, copies the results to the ghosts and picks the sink-creation
// candidate.
//
// `divv_gradhsoft` then sums over the stored lists, without a tree walk, the density-weighted
// velocity divergence rho div v (`divv`), the magnitude of the density-weighted curl (`curlv`) and
// the grad-h term of the softened gravity (`gradhs(2, i)`); it brings the listed inactive particles
// up to the current time (`extrapolate`) and copies the new values into the ghost slots.
//
// On several processes, every iteration of the density pass ships the unconverged particles of
// each process to the others, which return their partial sums; at the end each process receives
// copies of the other processes' particles that have neighbours among its own (slots ntot+1 ..
// ntot+inumbertotal, positions at slot + ntot + 2), appended to the active list with stored lists
// of their own, and the send lists (`lsendto`, `nsendto`, `listsendto`) and batch records that the
// later exchanges of the evaluation reuse. The divergence pass returns the sums of those copies to
// their owners.
//
// Both passes are collective over the MPI processes and run their own OpenMP regions; call them
// from the master thread.
#pragma once

#include <cstdint>

#include "common/storage.h"

namespace nubis {

// Neighbour and iteration statistics of the current full step (reset to these start values and
// printed by the full-step report).
struct Outneigh {
  int nneighmin = 10000;      // smallest neighbour number
  int nneighminsync = 10000;  // the same at the synchronisation step
  int nneighmax = -1;         // largest neighbour number
  int nneighmaxsync = 0;
  int nhsmall = 0;  // neighbour numbers below nlimmin
  int nhbig = 0;    // neighbour numbers above nlimmax
  int nhltmin = 0;  // negative h with more than nlimmin neighbours
  int nhgtmax = 0;  // smoothing lengths limited
  std::int64_t ncalldens = 0;   // particles the density pass iterated
  std::int64_t niterdens = 0;   // iterations they used
  std::int64_t nfixedpt = 0;    // neighbour fixed-point iterations
  std::int64_t nneighfind = 0;  // neighbour searches
  int maxiterdens = 0;          // the largest iteration count
};
inline namespace blocks {
extern Outneigh outneigh;
}  // namespace blocks

// The accumulator of the divergence pass in `perform.timers` (followed by its start and stop
// readings), printed as the "divv" line of the timing table.
inline constexpr int kDivvTimer = 135;

// The density pass over the active list positions nlst_in .. nlst_end of `listcurrent`.
//   dt       full step length (the prediction of h uses the particle's own step)
//   npart    own particles;  ntot  own plus ghost slots
//   xyzmh    predicted positions, masses and smoothing lengths (`dumxyzmh`): h of the active
//            particles is replaced by the converged value
//   vxyzu    predicted velocities and thermal variables (`dumvxyzu`); a barotropic equation of
//            state rewrites the thermal variable of converged gas particles
//   dvxyzu   the derivative set of the evaluation: components 1-3 receive the gravitational
//            acceleration, component 4 the potential
//   itime    current tick of the integer clock
//   ekcle    radiation records (thermal work of a radiative run)
// Results: rho and dumrho (the density), gradhs(1) (1/omega), nneigh, poten, the stored lists of
// `compact` (entries 1 .. ncompactlocal the converged list particles, then one per imported
// particle), listcurrent(nlst_end + k) = ntot + k for the imported particles, the updated-particle
// list, the ghost copies and the sink candidate (`nextmpt` of common/sink_state.h, `tlist`).
void densityiterate_gradh(double dt, int npart, int ntot, PArrayN<double, 5>& xyzmh,
                          PArrayN<double, 4>& vxyzu, PArrayN<double, 4>& dvxyzu, int nlst_in,
                          int nlst_end, PArray<int>& listcurrent, int itime,
                          PArrayCols<double, 5>& ekcle);

// The neighbour sums of one particle at its current h by a tree walk: adds to rho(i) and dumrho(i)
// the density sum and the sum of m dW/dh (own term included for i <= npart; set, without it, for
// an imported particle i > npart), sets nneigh(i) and returns in nlocal the neighbours found on
// this process (0 for a point mass); adds (sets, for an imported particle) the acceleration and
// potential of the walk and of the process's point masses to dvxyzu(1:4, i). nlistall is the
// number of active particles on all processes. The calling thread's `neighlist` holds the
// neighbours afterwards.
void densitygradh(int i, int itime, int npart, int ntot, int nlistall, PArrayN<double, 5>& xyzmh,
                  int& nlocal, PArrayN<double, 4>& dvxyzu);

// The divergence pass over the active list positions nlst_in .. nlst_end and the particles
// imported by the density pass. dt and itime are handed to `extrapolate`; ekcle is read for the
// ghost copies of a radiative run.
void divv_gradhsoft(double dt, int npart, int ntot, PArrayN<double, 5>& xyzmh,
                    PArrayN<double, 4>& vxyzu, int nlst_in, int nlst_end,
                    PArray<int>& listcurrent, int itime, PArrayCols<double, 5>& ekcle);

// The divergence, curl and softening sums of particle i over its n stored neighbours
// list[0 .. n-1]: writes divv(i), curlv(i) and gradhs(2, i) (before the grad-h factors), and,
// when `curl` is given, the curl vector there (three floats, for the sums of other processes).
void divvcurlvgrad(int i, int npart, int ntot, const PArrayN<double, 5>& xyzmh,
                   const PArrayN<double, 4>& vxyzu, int n, const int* list,
                   float* curl = nullptr);

// Brings the density of own particle i, outside the active list, to tick itime from its last
// density and divergence (the change limited to half the density) into rho_out(i), then renews
// its pressure and sound speed (gas only).
void extrapolate(int i, double dt, int itime, PArray<float>& rho_out, PArrayN<double, 4>& vxyzu,
                 PArray<float>& pr, PArray<float>& vsound, PArrayCols<double, 5>& ekcle);

}  // namespace nubis
