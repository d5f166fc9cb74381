// The dump writer: rank 0 writes the header and its own block, then every other process appends
// its block in rank order, handed on by a one-integer token (message tag 99).
//
// Every per-particle array is written in dump order (position j holds the particle of slot
// isort(j)) and streams through a small buffer: no array is copied whole.
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sph_state.h"
#include "control/clock.h"
#include "control/energies.h"
#include "control/error_catalogue.h"
#include "control/random.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/dump_format.h"
#include "sph/fileident.h"
#include "sph/kernel.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr int kTokenTag = 99;

// ---- record helpers

void put_count(RecordWriter& out, std::int32_t c) { out.record(c); }

void put_tag_text(RecordWriter& out, std::string_view name) { out.put_text(tag(name), kTagLength); }

void put_tag(RecordWriter& out, std::string_view name) {
  out.begin(kTagLength);
  put_tag_text(out, name);
  out.end();
}

void put_tags(RecordWriter& out, std::initializer_list<std::string_view> names) {
  out.begin(names.size() * kTagLength);
  for (std::string_view n : names) put_tag_text(out, n);
  out.end();
}

template <std::size_t N>
void put_tags(RecordWriter& out, const std::array<std::string_view, N>& names) {
  out.begin(N * kTagLength);
  for (std::string_view n : names) put_tag_text(out, n);
  out.end();
}

// One record of n values of type T, value(j) for j = 1..n, gathered through a bounded buffer.
template <class T, class F>
void put_values(RecordWriter& out, long n, F&& value) {
  constexpr long kChunk = 8192;
  T buf[kChunk];
  out.begin(static_cast<std::uint64_t>(n) * sizeof(T));
  for (long j0 = 1; j0 <= n; j0 += kChunk) {
    const long m = std::min(kChunk, n - j0 + 1);
    for (long k = 0; k < m; ++k) buf[k] = static_cast<T>(value(j0 + k));
    out.put_array(buf, static_cast<std::size_t>(m));
  }
  out.end();
}

// A tagged array: its tag record, then its values.
template <class T, class F>
void put_array(RecordWriter& out, std::string_view name, long n, F&& value) {
  put_tag(out, name);
  put_values<T>(out, n, std::forward<F>(value));
}

// An array-length record: the group length and the number of arrays of each value class.
void put_lengths(RecordWriter& out, std::int64_t length, const std::array<std::int32_t, 8>& nums) {
  out.begin(8 + 8 * 4);
  out.put(length);
  for (std::int32_t c : nums) out.put(c);
  out.end();
}

// ---- header

// The sums over processes that the header carries, formed on rank 0. A total restored from the
// dump that was read sits on every process; it is counted once (rank 0's value), the other
// processes adding only what changed since.
struct HeaderSums {
  std::int32_t nparttot = 0, nreassign = 0, naccrete = 0, nkill = 0;
  double escap = 0, tkin = 0, tgrav = 0, tterm = 0, anglostx = 0, anglosty = 0, anglostz = 0,
         specang = 0, ptmassin = 0, tmag = 0;
};

HeaderSums header_sums() {
  const bool root = mpiall.iproc == 0;
  const Headertotals& b = headertotals;
  auto own = [root](auto value, auto restored) { return root ? value : value - restored; };
  std::int32_t ints[4] = {part.npart, own(binary.nreassign, b.nreassign),
                          own(binary.naccrete, b.naccrete), own(binary.nkill, b.nkill)};
  double reals[10] = {own(fracg.escap, b.escap),      own(ener2.tkin, b.tkin),
                      own(ener2.tgrav, b.tgrav),      own(ener2.tterm, b.tterm),
                      own(binary.anglostx, b.anglostx), own(binary.anglosty, b.anglosty),
                      own(binary.anglostz, b.anglostz), own(binary.specang, b.specang),
                      own(binary.ptmassin, b.ptmassin), ener2.tmag};
  if (mpi_active()) {
    std::int32_t isum[4];
    double rsum[10];
    MPI_Reduce(ints, isum, 4, MPI_INT32_T, MPI_SUM, 0, MPI_COMM_WORLD);
    MPI_Reduce(reals, rsum, 10, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    std::copy(isum, isum + 4, ints);
    std::copy(rsum, rsum + 10, reals);
  }
  HeaderSums s;
  s.nparttot = ints[0];
  s.nreassign = ints[1];
  s.naccrete = ints[2];
  s.nkill = ints[3];
  s.escap = reals[0];
  s.tkin = reals[1];
  s.tgrav = reals[2];
  s.tterm = reals[3];
  s.anglostx = reals[4];
  s.anglosty = reals[5];
  s.anglostz = reals[6];
  s.specang = reals[7];
  s.ptmassin = reals[8];
  s.tmag = reals[9];
  return s;
}

// Small dumps leave the particle masses out when every gas particle of every process has one and
// the same mass: then C = 3 and the header carries that mass, otherwise C = 4 and 0.
struct MassTest {
  int C = 4;
  double pmassinitial = 0;
};

MassTest gas_mass_test() {
  bool uniform = true, found = false;
  double p = 0;
  for (long i = 1; i <= part.npart; ++i) {
    if (phase.iphase(i) != kPhaseGas) continue;
    const double m = part.xyzmh(4, i);
    if (!found) {
      p = m;
      found = true;
    } else if (m != p) {
      uniform = false;
    }
  }
  if (found && p != p) uniform = false;  // a NaN mass is never "the same"
  // Agreed over all processes: any process with mixed masses, and the smallest and largest of the
  // processes' masses (a process without gas has no say).
  const double inf = std::numeric_limits<double>::infinity();
  double v[3] = {uniform ? 0.0 : 1.0, found ? -p : -inf, found ? p : -inf};
  if (mpi_active()) {
    double g[3];
    MPI_Allreduce(v, g, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    std::copy(g, g + 3, v);
  }
  MassTest t;
  const bool any_gas = v[2] != -inf;
  if (v[0] == 0.0 && (!any_gas || -v[1] == v[2])) {
    t.C = 3;
    t.pmassinitial = any_gas ? v[2] : 0.0;
  }
  return t;
}

void write_header(RecordWriter& out, bool full, const HeaderSums& s, double pmassinitial) {
  const int numproc = mpiall.numproc;

  // Default integers.
  put_count(out, kHeaderInts);
  put_tags(out, header_int_tags());
  out.begin(kHeaderInts * 4);
  const std::int32_t head[] = {s.nparttot, bodys.n1,  bodys.n2,     s.nreassign, s.naccrete,
                               s.nkill,    numproc,   savernd.iyr,  savernd.idum};
  for (std::int32_t v : head) out.put(v);
  for (int k = 1; k <= 32; ++k) out.put(static_cast<std::int32_t>(savernd.iv(k)));
  out.put(static_cast<std::int32_t>(typef.iplanetesimals));
  out.put(static_cast<std::int32_t>(typef.irotpot));
  out.put(static_cast<std::int32_t>(typef.idragscheme));
  out.put(kHy09DustBins);
  out.end();
  put_line(kScreen, free_line("Wrote to dump file ", kHy09DustBins));

  // No 8-, 16- or 32-bit integers.
  put_count(out, 0);
  put_count(out, 0);
  put_count(out, 0);

  // 64-bit integers.
  put_count(out, 1);
  put_tags(out, {"iuniquemax"});
  out.record(static_cast<std::int64_t>(unique.iuniquemax));

  // Default reals.
  const double reals[kHeaderReals] = {
      gtime.gt,           stepopt.dtmax,       cgas.gamma,          polyk2.rhozero,
      polyk2.RK2,         s.escap,             s.tkin,              s.tgrav,
      s.tterm,            s.anglostx,          s.anglosty,          s.anglostz,
      s.specang,          s.ptmassin,          s.tmag,              presb.Bextx,
      presb.Bexty,        presb.Bextz,         xforce.hzero,        polyk2.uzero_n2,
      rbnd.hmass,         planet2.gapfac,      full ? 0.0 : pmassinitial,
      planet2.sdprof,     pxpy.rorbit_orig,    planetesimal.min_rplan,
      planetesimal.max_rplan, planetesimal.planetesimalmass, planet2.coremass_orig,
      planet2.coremass,   kerne.hfact,         rbnd.xmin,           rbnd.xmax,
      rbnd.ymin,          rbnd.ymax,           rbnd.zmin,           rbnd.zmax,
      rbnd.rmax,          rbnd.rcyl,           hy09dustprops.HY09_size_min,
      hy09dustprops.HY09_size_max, hy09dustprops.HY09_cutoff, hy09dustprops.HY09_slope,
      hy09dustprops.HY09_dustdensity, hy09dustprops.HY09dustgasratio,
      hy09dustprops.HY09_vcoag_coeff};
  put_count(out, kHeaderReals);
  put_tags(out, header_real_tags());
  out.begin(kHeaderReals * 8);
  for (double v : reals) out.put(v);
  out.end();

  // No 32-bit reals.
  put_count(out, 0);

  // 64-bit reals: the units.
  put_count(out, kHeaderReal8s);
  put_tags(out, header_real8_tags());
  out.record(units.udist, units.umass, units.utime, units.umagfd);

  // The number of array-length records: three per block, one block per process.
  put_count(out, kGroupsPerBlock * numproc);
}

// ---- blocks

void write_full_block(RecordWriter& out) {
  const long n = part.npart;
  const long nptm = ptmass.nptmass;
  const int nreal = kFullRealsBase + (typef.ipdv == 4 ? kAbundanceReals : 0) +
                    (plotinfo.iplotinfo == 1 ? kPlotReals : 0);
  put_lengths(out, n, {2, 1, 0, 0, 1, nreal, 4, 0});
  put_lengths(out, nptm, {1, 0, 0, 0, 0, kSinkReals, 0, 0});
  put_lengths(out, n, {0, 0, 0, 0, 0, 7, 9, 0});

  const PArray<int>& isort = sort.isort;
  const PArray<int>& iorder = sort.iorder;

  // Group 1: particles.
  put_array<std::int32_t>(out, "isteps", n, [&](long j) { return timei.isteps(isort(j)); });

  // The dead-slot list: its count, then the list in dump positions; the free entries up to npart
  // are set to 1 first, so the record always holds max(npart, 1) values.
  PArray<int>& list = inactive.listinactive;
  const int nlist = inactive.nlistinactive;
  for (long k = std::max(nlist, 0) + 1; k <= n; ++k) list(k) = 1;
  put_array<std::int32_t>(out, "listinactive", std::max(n, 1L),
                          [&](long j) { return j == 1 ? nlist : iorder(list(j - 1)); });

  put_array<std::int8_t>(out, "iphase", n, [&](long j) { return phase.iphase(isort(j)); });
  put_array<std::int64_t>(out, "iunique", n, [&](long j) { return unique.iunique(j); });

  static constexpr std::string_view kPos[] = {"x", "y", "z", "m", "h"};
  for (int k = 1; k <= 5; ++k)
    put_array<double>(out, kPos[k - 1], n, [&](long j) { return part.xyzmh(k, isort(j)); });
  static constexpr std::string_view kVel[] = {"vx", "vy", "vz", "u"};
  for (int k = 1; k <= 4; ++k)
    put_array<double>(out, kVel[k - 1], n, [&](long j) { return part.vxyzu(k, isort(j)); });
  if (typef.ipdv == 4) {
    const std::pair<std::string_view, const PArray<double>*> ab[] = {
        {"h2ratio", &abundances.h2ratio}, {"abHIq", &abundances.abHIq},
        {"abhpq", &abundances.abhpq},     {"abeq", &abundances.abeq},
        {"abco", &abundances.abco}};
    for (const auto& [name, a] : ab)
      put_array<double>(out, name, n, [&](long j) { return (*a)(isort(j)); });
  }
  if (plotinfo.iplotinfo == 1) {
    put_array<double>(out, "gas", n, [&](long j) { return plotinfo.plotgd(1, isort(j)); });
    put_array<double>(out, "dust", n, [&](long j) { return plotinfo.plotgd(2, isort(j)); });
  }
  put_array<float>(out, "rho", n, [&](long j) { return densi.rho(isort(j)); });
  put_array<float>(out, "gradh", n, [&](long j) { return gradhterms.gradhs(1, isort(j)); });
  put_array<float>(out, "gradsoft", n, [&](long j) { return gradhterms.gradhs(2, isort(j)); });
  put_array<float>(out, "alpha", n, [&](long j) { return numpa.alpha(isort(j)); });

  // Group 2: sinks.
  put_array<std::int32_t>(out, "listpm", nptm, [&](long k) { return iorder(ptmass.listpm(k)); });
  const std::pair<std::string_view, const FArray<double, iptdim>*> spins[] = {
      {"spinx", &ptmass.spinx},     {"spiny", &ptmass.spiny},     {"spinz", &ptmass.spinz},
      {"angaddx", &ptmass.angaddx}, {"angaddy", &ptmass.angaddy}, {"angaddz", &ptmass.angaddz},
      {"spinadx", &ptmass.spinadx}, {"spinady", &ptmass.spinady}, {"spinadz", &ptmass.spinadz}};
  for (const auto& [name, a] : spins) put_array<double>(out, name, nptm, [&](long k) { return (*a)(k); });

  // Group 3: radiation and chemistry.
  static constexpr std::string_view kRad[] = {"Erad", "opacity", "Cv", "lambda", "EddingtonFactor"};
  for (int k = 1; k <= 5; ++k)
    put_array<double>(out, kRad[k - 1], n, [&](long j) { return radtrans.ekcle(k, isort(j)); });
  put_array<double>(out, "DustTemperature", n, [&](long j) { return raddust.dust(1, isort(j)); });
  put_array<double>(out, "DustOpacity", n, [&](long j) { return raddust.dust(2, isort(j)); });
  static constexpr std::string_view kChem[] = {"Cplus", "AtomicC", "CO"};
  for (int k = 1; k <= 3; ++k)
    put_array<float>(out, kChem[k - 1], n, [&](long j) { return chem.chem(k, isort(j)); });
  static constexpr std::string_view kIsr[] = {"HeatingISR", "Gphotoelectric", "Extinction",
                                              "H2SelfShielding"};
  for (int k = 1; k <= 4; ++k)
    put_array<float>(out, kIsr[k - 1], n, [&](long j) { return extinc.heatingISR(k, isort(j)); });
  put_array<float>(out, "H2Frac", n, [&](long j) { return chem.h2frac(isort(j)); });
  put_array<float>(out, "dH2dt", n, [&](long j) { return chem.dh2dt(1, isort(j)); });
}

void write_small_block(RecordWriter& out, int C) {
  const long n = part.npart;
  const long nptm = ptmass.nptmass;
  put_lengths(out, n, {0, 1, 0, 1, 0, C, 3, 0});
  put_lengths(out, nptm, {1, 0, 0, 0, 0, 1, 0, 0});
  put_lengths(out, n, {0, 0, 0, 0, 0, 0, 2, 0});

  const PArray<int>& isort = sort.isort;

  put_array<std::int8_t>(out, "iphase", n, [&](long j) { return phase.iphase(isort(j)); });

  // The identifiers narrowed to 32 bits: every one must fit.
  for (long j = 1; j <= n; ++j) {
    if (unique.iunique(j) >= kSmallDumpIdLimit) {
      put_line(kScreen, free_line("ERROR - iunique(i).GE.", kSmallDumpIdLimit));
      quit(0);
    }
  }
  put_array<std::int32_t>(out, "iunique", n, [&](long j) { return unique.iunique(j); });

  static constexpr std::string_view kPos[] = {"x", "y", "z", "m"};
  for (int k = 1; k <= (C == 3 ? 3 : 4); ++k)
    put_array<double>(out, kPos[k - 1], n, [&](long j) { return part.xyzmh(k, isort(j)); });
  // Single precision, rounded to nearest.
  put_array<float>(out, "rho", n, [&](long j) { return densi.rho(isort(j)); });
  put_array<float>(out, "h", n, [&](long j) { return static_cast<float>(part.xyzmh(5, isort(j))); });
  put_array<float>(out, "u", n, [&](long j) { return static_cast<float>(part.vxyzu(4, isort(j))); });

  put_array<std::int32_t>(out, "listpm", nptm,
                          [&](long k) { return sort.iorder(ptmass.listpm(k)); });
  put_array<double>(out, "m", nptm, [&](long k) { return part.xyzmh(4, ptmass.listpm(k)); });

  put_array<float>(out, "Erad", n,
                   [&](long j) { return static_cast<float>(radtrans.ekcle(1, isort(j))); });
  put_array<float>(out, "Cv", n,
                   [&](long j) { return static_cast<float>(radtrans.ekcle(3, isort(j))); });
}

[[noreturn]] void write_failed() {
  error("wdump  ", 1);
  quit(1);  // the catalogue aborts; never report success should it return
}

}  // namespace

void wdump(int iunit) {
  const int iproc = mpiall.iproc;
  const int numproc = mpiall.numproc;
  const bool root = iproc == 0;

  // Only channel 11 names its file (dumpfiles(1)) to the other processes, which append to it.
  if (numproc > 1 && iunit != 11) {
    if (root)
      put_line(kScreen, free_line("ERROR - wdump: a dump on channel ", iunit,
                                  " is written by one process only; numproc =", numproc));
    if (mpi_active()) MPI_Barrier(MPI_COMM_WORLD);
    quit(1);
  }

  // Full or small.
  recor.nbindump += 1;
  const int c = recor.nsmalldump + 1;
  const bool full = c == tming.nfullevery;
  recor.nsmalldump = full ? 0 : c;

  RecordWriter* out = root ? &records_out(iunit) : nullptr;
  MassTest mass;
  try {
    if (root) {
      out->record(kDumpIntMagic, kDumpRealMagic, kDumpRealMagicInt, kDumpFormatVersion,
                  kDumpIntCheck);
      FText<100> ident;
      fileident(full ? "FT" : "ST", ident);
      out->record(ident.view());
    }

    mpiint.nparttot = part.npart;
    const HeaderSums sums = header_sums();
    if (root) mpiint.nparttot = sums.nparttot;

    if (!full) mass = gas_mass_test();

    if (root) write_header(*out, full, sums, mass.pmassinitial);
  } catch (const RecordError&) {
    write_failed();
  }

  // The other processes append in rank order.
  if (iproc > 0) {
    int token = 0;
    if (mpi_active()) {
      MPI_Recv(&token, 1, MPI_INT, iproc - 1, kTokenTag, MPI_COMM_WORLD, &mpireq.istatus);
      int count = 0;
      MPI_Get_count(&mpireq.istatus, MPI_INT, &count);
      if (count != 1) {
        put_line(kScreen, free_line(iproc, ": ERROR - wdump token of", count, "integers"));
        quit(1);
      }
    }
    file();
    out = &records_out(11);
  }

  try {
    if (full)
      write_full_block(*out);
    else
      write_small_block(*out, mass.C);
    out->close();
  } catch (const RecordError&) {
    write_failed();
  }
  close_channel(iproc > 0 ? 11 : iunit);

  if (iproc < numproc - 1 && mpi_active()) {
    int token = 1;
    MPI_Send(&token, 1, MPI_INT, iproc + 1, kTokenTag, MPI_COMM_WORLD);
  }
}

void wdump_wrapper(int iunit) {
  // The write is timed on the accumulator that the step report prints as the sort time, with
  // the restart sort's start and stop readings.
  FArray<double, 200>& timers = perform.timers;
  timers(66) = getused();
  wdump(iunit);
  recor.nwdump += 1;
  timers(67) = getused();
  timers(68) += timers(67) - timers(66);
}

}  // namespace nubis
