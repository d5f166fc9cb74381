// The divergence pass: over the neighbour lists stored by the density pass, the density-weighted
// velocity divergence rho div v, the magnitude of the density-weighted curl and the grad-h term of
// the softened gravity of every active and imported particle; then the grad-h factors, the
// re-prediction of the inactive particles whose neighbours changed, and the ghost copies.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "sph/density.h"
#include "sph/density_internal.h"
#include "sph/exchange_rounds.h"
#include "sph/gas_tables.h"
#include "sph/opacity.h"
#include "sph/kernel.h"
#include "tree/ghost.h"
#include "tree/tree.h"

namespace nubis {

using namespace blocks;

namespace {

using gradh::equation_of_state;

constexpr int kTagDivv = 50, kTagCurlv = 51, kTagSoftening = 52;

// The density-weighted curl vector of every active and imported particle (`curlv` keeps its
// magnitude): the sums of other processes are added as vectors, so that the curl does not depend on
// which process holds a particle's neighbours.
PArrayN<float, 3> curl_vectors{ext_idim2()};

[[noreturn]] void stop_with(const std::string& line) { fatal_on(kScreen, line); }

// The sums of the imported particles go back to their owners, which add them to their own: the
// divergence, the curl magnitude and the softening term (the second of each grad-h pair).
// Returned sums land from slot istartrec on.
void return_imported_sums(long istartrec) {
  const RecordType pair(2, MPI_FLOAT);
  const RecordType triple(3, MPI_FLOAT);
  const long room = std::max(0L, std::min<long>(mpiint.maxnneighsentback, idim2 - istartrec));
  int answered = 0;
  each_turn(
      [&] {
        for (int a = 1; a <= mpiint.inumofsends; ++a) {
          const Arrival d =
              receive_within(&divve.divv(istartrec), MPI_FLOAT, room, MPI_ANY_SOURCE, kTagDivv);
          if (!d.taken && d.count >= 0 && istartrec + d.count > idim2)
            stop_with(free_line("ERROR - istartrec+ireturned.GT.idim2 ", istartrec, d.count));
          const int s = d.source;
          const int n = mpiarri.nsendto[s];
          if (!d.taken || d.count != n)
            stop_with(free_line("ERROR - ireturned.NE.nnsentback divv ", d.count, n));
          const Arrival c = receive_within(curl_vectors.at(istartrec), triple, n, s, kTagCurlv);
          if (!c.taken || c.count != n) stop_with(" ERROR - ireturned.NE.nnsendback curlv");
          const Arrival g = receive_within(gradhterms.gradhs.at(istartrec), pair, n, s,
                                           kTagSoftening);
          if (!g.taken || g.count != n) stop_with(" ERROR - ireturned.NE.nnsendback gradhs");
          const int* list = mpiarri.listsendto.column(s + 1);
          gradh::for_each_unit(0, n - 1, [&](int j) {
            const int i = list[j] + 1;
            divve.divv(i) += divve.divv(istartrec + j);
            float* c3 = curl_vectors.at(i);
            const float* add = curl_vectors.at(istartrec + j);
            c3[0] += add[0];
            c3[1] += add[1];
            c3[2] += add[2];
            if (phase.iphase(i) == kPhaseGas)
              divve.curlv(i) = std::sqrt(c3[0] * c3[0] + c3[1] * c3[1] + c3[2] * c3[2]);
            gradhterms.gradhs(2, i) += gradhterms.gradhs(2, istartrec + j);
          });
        }
      },
      [&](int k) {
        for (int b = 1; b <= mpiint.inumofreturns; ++b) {
          if (mpiarri.iprocbatch(b) != k) continue;
          ++answered;
          const int first = mpiarri.istartbatch(b), n = mpiarri.nrecvbatch(b);
          MPI_Send(&divve.divv(first), n, MPI_FLOAT, k, kTagDivv, MPI_COMM_WORLD);
          MPI_Send(curl_vectors.at(first), n, triple, k, kTagCurlv, MPI_COMM_WORLD);
          MPI_Send(gradhterms.gradhs.at(first), n, pair, k, kTagSoftening, MPI_COMM_WORLD);
          break;
        }
      });
  if (answered != mpiint.inumofreturns)
    stop_with(free_line("ERROR2 - inumberreturned.NE.inumofreturns ", mpiall.iproc, answered,
                        mpiint.inumofreturns));
}

// The density of own particle i brought to tick itime; false when its equation of state cannot be
// evaluated (non-positive thermal variable).
bool extrapolate_particle(int i, double dt, int itime, PArray<float>& rho_out,
                          PArrayN<double, 4>& vxyzu, PArray<float>& pr, PArray<float>& vsound,
                          PArrayCols<double, 5>& ekcle) {
  int ticks = itime - timei.it0(i);
  if (timei.it1(i) == timei.itmax) ticks -= timei.isteps(i) / 2;
  const double elapsed = dt * ticks / timei.itfull;
  double drho = -elapsed * divve.divv(i);
  const double rho = densi.rho(i);
  if (std::fabs(drho) > 0.5 * rho) drho = std::copysign(0.5 * rho, drho);
  rho_out(i) = static_cast<float>(rho + drho);
  if (phase.iphase(i) != kPhaseGas) return true;
  // A radiative particle's heat capacity and opacity follow its new density.
  if (cgas.encal == "r" && vxyzu(4, i) > 0) {
    ekcle(3, i) = getcv(rho_out(i), vxyzu(4, i));
    ekcle(2, i) = getkappa(vxyzu(4, i), ekcle(3, i), rho_out(i));
  }
  return equation_of_state(i, vxyzu, rho_out(i), pr, vsound);
}

}  // namespace

void extrapolate(int i, double dt, int itime, PArray<float>& rho_out, PArrayN<double, 4>& vxyzu,
                 PArray<float>& pr, PArray<float>& vsound, PArrayCols<double, 5>& ekcle) {
  if (!extrapolate_particle(i, dt, itime, rho_out, vxyzu, pr, vsound, ekcle)) {
    fatal_on(kScreen, gradh::nonpositive_energy_message(i, vxyzu(4, i)));
  }
}

void divvcurlvgrad(int i, int npart, int ntot, const PArrayN<double, 5>& xyzmh,
                   const PArrayN<double, 4>& vxyzu, int n, const int* list, float* curl) {
  const long ki = i <= npart ? i : static_cast<long>(ntot) + i + 2;
  const double* ri = xyzmh.at(ki);
  const double* vi = vxyzu.at(i);
  const double hi = ri[4];
  const double hi2 = hi * hi;
  const double hi4 = hi2 * hi2;
  const std::int8_t* iphase = phase.iphase.data();
  const int ipi = iphase[i - 1];
  const bool gas = ipi == kPhaseGas;
  const double* xyz = xyzmh.data();
  const double* vel = vxyzu.data();

  double sdiv = 0, ssoft = 0, cx = 0, cy = 0, cz = 0;
  for (int k = 0; k < n; ++k) {
    const int j = list[k];
    if (iphase[j - 1] != ipi) continue;
    const double* rj = xyz + 5L * (j - 1);
    const double dx = ri[0] - rj[0], dy = ri[1] - rj[1], dz = ri[2] - rj[2];
    const double r2 = dx * dx + 1e-20 + dy * dy + dz * dz;
    const double q2 = r2 / hi2;
    if (!(q2 < 4.0)) continue;
    const KernelIndex ix = kernel_index(q2);
    const double grw = kernel_interp(table.grwkern, ix);
    const double dphidh = kernel_interp(table.dphidhkern, ix);
    const double f = grw / (hi4 * std::sqrt(r2));
    const double* vj = vel + 4L * (j - 1);
    const double ux = vi[0] - vj[0], uy = vi[1] - vj[1], uz = vi[2] - vj[2];
    const double mj = rj[3];
    sdiv -= mj * (ux * dx + uy * dy + uz * dz) * f;
    ssoft -= mj * dphidh / hi2;
    if (gas) {
      cx -= mj * f * (dy * uz - dz * uy);
      cy -= mj * f * (dz * ux - dx * uz);
      cz -= mj * f * (dx * uy - dy * ux);
    }
  }
  const double wnorm = kerne.wnorm;
  divve.divv(i) = static_cast<float>(wnorm * sdiv);
  divve.curlv(i) = gas ? static_cast<float>(wnorm * std::sqrt(cx * cx + cy * cy + cz * cz)) : 0.0f;
  if (curl) {
    curl[0] = static_cast<float>(wnorm * cx);
    curl[1] = static_cast<float>(wnorm * cy);
    curl[2] = static_cast<float>(wnorm * cz);
  }
  if (i <= npart) ssoft -= ri[3] * table.dphidhkern[0] / hi2;
  gradhterms.gradhs(2, i) = static_cast<float>(ssoft);
}

void divv_gradhsoft(double dt, int npart, int ntot, PArrayN<double, 5>& xyzmh,
                    PArrayN<double, 4>& vxyzu, int nlst_in, int nlst_end,
                    PArray<int>& listcurrent, int itime, PArrayCols<double, 5>& ekcle) {
  FArray<double, 200>& timers = perform.timers;
  timers(kDivvTimer + 1) = getused();
  gradh::refuse_unserved_energy_equation();
  const std::int8_t* iphase = phase.iphase.data();
  const int* listcompact = compact.listcompactneigh.data();

  // Sums of the active particles' stored entries, then of the imported particles'. The curl
  // vectors are kept only for the sums of other processes: on one process their storage stays
  // untouched.
  const bool vectors = several_processes();
  auto sums_of_entry = [&](int e) {
    const int* entry = compact.icompactentry.at(e);
    const int i = entry[2];
    divvcurlvgrad(i, npart, ntot, xyzmh, vxyzu, entry[0], listcompact + entry[1],
                  vectors ? curl_vectors.at(i) : nullptr);
  };
  gradh::for_each_unit(nlst_in, nlst_end, [&](int e) {
    const int ip = iphase[compact.icompactentry(3, e) - 1];
    if (!is_sink(ip) && ip != kPhaseRemoved) sums_of_entry(e);
  });
  const int nimported = mpiint.inumbertotal;
  const int first_imported = compact.ncompactlocal;
  gradh::for_each_unit(first_imported + 1, first_imported + nimported, sums_of_entry);

  // Returned partial sums of the imported particles would land from istartrec on.
  const long istartrec = static_cast<long>(ntot) + mpiint.inumbertotal + 1;
  if (istartrec + mpiint.maxnneighsentback > idim2) {
    fatal_on(kScreen, "ERROR - istartrec + maxnneighsentback.GT.2*idim");
  }
  if (several_processes()) return_imported_sums(istartrec);

  // The grad-h factors of the active particles.
  const double rhomin = rhominval.rhominval;
  gradh::for_each_unit(nlst_in, nlst_end, [&](int n) {
    const int i = listcurrent(n);
    const int ip = iphase[i - 1];
    if (is_sink(ip) || ip == kPhaseRemoved) return;
    const float g = gradhterms.gradhs(1, i);
    divve.divv(i) *= g;
    divve.curlv(i) *= g;
    gradhterms.gradhs(2, i) = static_cast<float>(gradhterms.gradhs(2, i) *
                                                 (-xyzmh(5, i) / ((densi.rho(i) + rhomin) * 3.0)));
  });

  // Inactive particles whose neighbours changed come up to the current time; then the ghosts copy
  // their real particles.
  const int nupdated = parms.numberupdated;
  const int* listparent = datums.listparent.data();
  const int* ireal = ghost.ireal.data();
  const bool radiative = cgas.encal == "r";
  const bool radiation_boundary = typef.ibound / 10 == 10;
  const bool startup = call.icall == 1;
  std::atomic<int> failed{0};
  gradh::for_each_unit(1, nupdated, [&](int n) {
    const int i = listparent[n - 1];
    updated.iupdated(i) = 0;
    if (!extrapolate_particle(i, dt, itime, dumderivi.dumrho, vxyzu, eosq.pr, eosq.vsound,
                             ekcle)) {
      int none = 0;
      failed.compare_exchange_strong(none, i);
    }
  });
  gradh::for_each_unit(npart + 1, ntot, [&](int k) {
    const int l = ireal[k - 1];
    dumderivi.dumrho(k) = dumderivi.dumrho(l);
    eosq.pr(k) = eosq.pr(l);
    eosq.vsound(k) = eosq.vsound(l);
    divve.divv(k) = divve.divv(l);
    divve.curlv(k) = divve.curlv(l);
    vxyzu(4, k) = vxyzu(4, l);
    gradhterms.gradhs(2, k) = gradhterms.gradhs(2, l);
    if (radiative) {
      raddust.dust(1, k) = raddust.dust(1, l);
      raddust.dust(2, k) = raddust.dust(2, l);
      if (radiation_boundary) {
        ekcle(1, k) = ekcle(1, l);
        if (startup)
          for (int c = 2; c <= 5; ++c) ekcle(c, k) = ekcle(c, l);
      }
    }
  });
  if (const int i = failed.load(); i != 0) {
    fatal_on(kScreen, gradh::nonpositive_energy_message(i, vxyzu(4, i)));
  }
  timers(kDivvTimer + 2) = getused();
  timers(kDivvTimer) += timers(kDivvTimer + 2) - timers(kDivvTimer + 1);
}

}  // namespace nubis
