// Checks of the domain decomposition on several MPI processes.
//
//   restart_check write   <dump> <layout>          one process: writes a one-block dump of a
//                                                  deterministic fixture
//   restart_check restart <in> <out> <layout>      any number of processes: reads the one-block
//                                                  dump (split, sort, frame), checks that every
//                                                  particle sits on the process its layout names,
//                                                  and writes it back, one block per process
//   restart_check compare <in> <out> <layout>      one process: both files parsed record by record,
//                                                  every particle, sink and dead slot of the
//                                                  original compared bitwise with the restarted
//                                                  one (matched by identifier), and every particle
//                                                  of block b owned by process b
//
// Exit status 0 when every check passes; each failure prints one line.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/restart.h"
#include "tree/domain.h"
#include "tree/split.h"

#include "dump_parse.h"

using namespace nubis;
using namespace nubis::blocks;
using domaintest::ParsedBlock;
using domaintest::ParsedDump;
using domaintest::parse_dump;
using domaintest::value_as;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    if (failures <= 20) std::printf("CHECK FAILED (rank %d): %s\n", mpiall.iproc, what.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// The fixture: gas, dead slots, sinks and solids, with particles on the axes, at the origin, at
// the sector centre, in the plane z = 0, at azimuth pi and sharing one x.

constexpr int kN = 240;
constexpr double kDtmax = 0.125;
constexpr double kGt = 0.75;
constexpr double kHacc = 0.03125;
const double kCentre[3] = {0.1, -0.05, 0.02};

void common_settings(char layout) {
  unit();
  mpichar.mpitype = std::string(1, layout);
  for (int k = 1; k <= 3; ++k) mpireal.centrempi(k) = kCentre[k - 1];
  planet2.phirange = 1.6;  // the 'p' layout sends particles beyond 0.8 from the centre to 0
  stepopt.dtmax = kDtmax;
  typef.ipdv = 4;           // the five abundance arrays travel too
  cgas.encal = "a";         // not radiative: the radiation group must still follow its particles
  ptmass.hacc = kHacc;
  tming.nfullevery = 1;
  recor.nsmalldump = 0;
  timei.itmax = 1 << 30;
  timei.itfull = 1 << 29;
  actio.what = "initial";  // dump names are used as given
}

void build_fixture() {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  part.npart = kN;
  gtime.gt = kGt;
  dtmaxin.dtmaxin = kDtmax;
  for (int i = 1; i <= kN; ++i) {
    double x, y, z;
    do {
      x = u(rng), y = u(rng), z = u(rng);
    } while (x * x + y * y + z * z > 1.0);
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
    part.xyzmh(4, i) = 1e-3 * (1.0 + 0.5 * u(rng));
    part.xyzmh(5, i) = 0.05 + 0.01 * u(rng);
    for (int k = 1; k <= 4; ++k) part.vxyzu(k, i) = u(rng) + 10 * k;
    phase.iphase(i) = 0;
    timei.isteps(i) = 1 << (12 + static_cast<int>((u(rng) + 1) * 8));  // 2^12 .. 2^28
    densi.rho(i) = static_cast<float>(1.0 + u(rng));
    gradhterms.gradhs(1, i) = static_cast<float>(u(rng));
    gradhterms.gradhs(2, i) = static_cast<float>(u(rng));
    numpa.alpha(i) = static_cast<float>(0.5 + 0.25 * u(rng));
    for (int k = 1; k <= 5; ++k) radtrans.ekcle(k, i) = u(rng) + 100 * k;
    for (int k = 1; k <= 2; ++k) raddust.dust(k, i) = u(rng) + 200 * k;
    for (int k = 1; k <= 3; ++k) chem.chem(k, i) = static_cast<float>(u(rng) + 300 * k);
    for (int k = 1; k <= 4; ++k) extinc.heatingISR(k, i) = static_cast<float>(u(rng) + 400 * k);
    chem.h2frac(i) = static_cast<float>(u(rng));
    chem.dh2dt(1, i) = static_cast<float>(u(rng));
    abundances.h2ratio(i) = u(rng);
    abundances.abHIq(i) = u(rng);
    abundances.abhpq(i) = u(rng);
    abundances.abeq(i) = u(rng);
    abundances.abco(i) = u(rng);
    unique.iunique(i) = 100000 + 7 * ((i * 37) % kN) + 3;  // identifiers unrelated to slots
  }
  unique.iuniquemax = 100000 + 7 * kN + 3;
  // Special positions.
  auto place = [](int i, double x, double y, double z) {
    part.xyzmh(1, i) = x;
    part.xyzmh(2, i) = y;
    part.xyzmh(3, i) = z;
  };
  place(1, 0, 0, 0);                              // the origin
  place(2, 0, 0, 0.5);                            // on the z axis
  place(3, 0, 0, -0.5);
  place(4, kCentre[0], kCentre[1], kCentre[2]);   // the sector centre
  place(5, kCentre[0], kCentre[1], -0.7);         // on the sector axis below it
  place(6, -0.5, kCentre[1], -0.3);               // azimuth pi about the centre, dz < 0
  place(7, -0.5, kCentre[1], 0.3);                // azimuth pi, dz > 0
  place(8, 0.4, 0.3, 0.0);                        // in the plane z = 0
  place(9, -0.2, -0.6, 0.0);
  for (int i = 10; i <= 14; ++i) part.xyzmh(1, i) = 0.25;  // one x shared
  place(15, -0.5, 0.0, -0.25);                    // azimuth pi about the origin
  place(16, 0.95, 0.0, 0.0);                      // beyond phirange/2 of the centre

  // Dead slots, listed.
  const int dead[] = {17, 40, 41, 99, 180, 240};
  inactive.nlistinactive = 0;
  for (int s : dead) {
    phase.iphase(s) = -1;
    inactive.listinactive(++inactive.nlistinactive) = s;
  }
  // Solids.
  phase.iphase(50) = 11;
  phase.iphase(51) = 12;
  // Sinks: smallest step of all live particles, smoothing length hacc.
  int minstep = 1 << 30;
  for (int i = 1; i <= kN; ++i)
    if (phase.iphase(i) != -1) minstep = std::min(minstep, timei.isteps(i));
  const int sinks[] = {2, 60, 130, 201};
  ptmass.nptmass = 0;
  for (int s : sinks) {
    const int k = ++ptmass.nptmass;
    phase.iphase(s) = static_cast<std::int8_t>(k == 2 ? 5 : 1);
    timei.isteps(s) = minstep;
    part.xyzmh(5, s) = kHacc;
    ptmass.listpm(k) = s;
    ptmass.spinx(k) = 1.5 * k;
    ptmass.spiny(k) = -2.5 * k;
    ptmass.spinz(k) = 3.25 * k;
    ptmass.angaddx(k) = 0.1 * k;
    ptmass.angaddy(k) = 0.2 * k;
    ptmass.angaddz(k) = 0.3 * k;
    ptmass.spinadx(k) = 7.0 + k;
    ptmass.spinady(k) = 8.0 + k;
    ptmass.spinadz(k) = 9.0 + k;
  }
  ptmass.nptmasstot = ptmass.nptmass;
  for (int i = 1; i <= kN; ++i) {
    sort.iorder(i) = i;
    sort.isort(i) = i;
  }
}

void write_dump(const std::string& name) {
  files.dumpfiles(1) = name;
  if (mpiall.iproc == 0) file();
  wdump_wrapper(11);
}

// ---------------------------------------------------------------------------------------------
// The particles, sinks and dead slots of a parsed dump, by identifier.

struct Particle {
  std::map<std::string, std::string> values;  // tag -> bytes
  int block = 0;
};

struct Content {
  std::map<std::int64_t, Particle> particles;
  std::map<std::int64_t, std::map<std::string, std::string>> sinks;  // by sink particle id
  std::set<std::int64_t> dead;
};

Content content(const ParsedDump& p) {
  Content c;
  for (int b = 0; b < p.nblocks; ++b) {
    const ParsedBlock& blk = p.blocks[static_cast<std::size_t>(b)];
    const std::vector<std::string>& ids = blk.particles.at("iunique");
    for (std::size_t j = 0; j < ids.size(); ++j) {
      const std::int64_t id = value_as<std::int64_t>(ids[j]);
      check(c.particles.count(id) == 0, "identifier " + std::to_string(id) + " twice");
      Particle& q = c.particles[id];
      q.block = b;
      for (const auto& [tag, values] : blk.particles) {
        if (tag == "listinactive") continue;
        check(values.size() == ids.size(), "array " + tag + " of another length");
        if (j < values.size()) q.values[tag] = values[j];
      }
    }
    const std::vector<std::string>& list = blk.particles.at("listinactive");
    const int ndead = value_as<std::int32_t>(list[0]);
    for (int k = 1; k <= ndead; ++k) {
      const int pos = value_as<std::int32_t>(list[static_cast<std::size_t>(k)]);
      c.dead.insert(value_as<std::int64_t>(ids.at(static_cast<std::size_t>(pos - 1))));
    }
    const std::vector<std::string>& listpm = blk.sinks.at("listpm");
    for (std::size_t k = 0; k < listpm.size(); ++k) {
      const int pos = value_as<std::int32_t>(listpm[k]);
      const std::int64_t id = value_as<std::int64_t>(ids.at(static_cast<std::size_t>(pos - 1)));
      for (const auto& [tag, values] : blk.sinks)
        if (tag != "listpm") c.sinks[id][tag] = values[k];
    }
  }
  return c;
}

int compare(const std::string& a, const std::string& b, char layout) {
  const ParsedDump pa = parse_dump(a), pb = parse_dump(b);
  check(pa.nblocks == 1, "the original dump has one block");
  const Content ca = content(pa), cb = content(pb);
  check(ca.particles.size() == static_cast<std::size_t>(kN), "the original holds every particle");
  check(ca.particles.size() == cb.particles.size(),
        "particle counts " + std::to_string(ca.particles.size()) + " and " + std::to_string(cb.particles.size()));
  for (const auto& [id, q] : ca.particles) {
    const auto it = cb.particles.find(id);
    if (it == cb.particles.end()) {
      check(false, "particle " + std::to_string(id) + " lost");
      continue;
    }
    check(q.values == it->second.values, "particle " + std::to_string(id) + " changed");
  }
  check(ca.sinks == cb.sinks, "sinks differ");
  check(ca.sinks.size() == 4, "four sinks in the original");
  check(ca.dead == cb.dead, "dead slots differ");
  check(ca.dead.size() == 6, "six dead slots in the original");

  // Block b of the restarted dump was written by process b: every particle there belongs to it.
  mpiall.numproc = pb.nblocks;
  for (const auto& [id, q] : cb.particles) {
    const double x = value_as<double>(q.values.at("x")), y = value_as<double>(q.values.at("y")),
                 z = value_as<double>(q.values.at("z"));
    check(split_owner(layout, x, y, z) == q.block,
          "particle " + std::to_string(id) + " in block " + std::to_string(q.block));
    if (layout != 's') {
      const double xyz[3] = {x, y, z};
      check(classify(layout, xyz, 0) == q.block, "classify disagrees for " + std::to_string(id));
    }
  }
  return failures;
}

// ---------------------------------------------------------------------------------------------

int restart(const std::string& in, const std::string& out, char layout) {
  open_records_in(11, in);
  int ierr = 0;
  rdump_wrapper(11, ierr, 0);
  close_channel(11);
  check(ierr == 0, "read error");
  const int n = part.npart;
  for (int i = 1; i <= n; ++i) {
    check(split_owner(layout, part.xyzmh(1, i), part.xyzmh(2, i), part.xyzmh(3, i)) == mpiall.iproc,
          "slot " + std::to_string(i) + " on the wrong process");
    check(sort.isort(sort.iorder(i)) == i, "isort(iorder(i)) != i");
  }
  for (int k = 1; k <= ptmass.nptmass; ++k)
    check(is_sink(phase.iphase(ptmass.listpm(k))), "listpm does not point at a sink");
  for (int k = 1; k <= inactive.nlistinactive; ++k)
    check(phase.iphase(inactive.listinactive(k)) == -1, "listinactive does not point at a dead slot");
  // Bins ascending, then x within a bin (the restart order), among the live particles: the key
  // (x normalised over the process's particles) + log2(step) ascends, up to the rounding of the
  // logarithm where the largest x of one bin meets the smallest x of the next.
  double xlo = 1e30, xhi = -1e30;
  for (int i = 1; i <= n; ++i) {
    xlo = std::min(xlo, part.xyzmh(1, i));
    xhi = std::max(xhi, part.xyzmh(1, i));
  }
  double previous = -1;
  for (int i = 1; i <= n; ++i) {
    if (phase.iphase(i) == -1) continue;
    const double xterm = xhi > xlo ? (part.xyzmh(1, i) - xlo) / (xhi - xlo) : 0.0;
    const double key = xterm + std::log2(static_cast<double>(timei.isteps(i)));
    check(key >= previous - 1e-9, "live particles not in the order of bin and x");
    previous = key;
  }
  int total = n;
  MPI_Allreduce(&n, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  check(total == kN, "particles lost in the split: " + std::to_string(total));
  write_dump(out);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: restart_check write|restart|compare ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool parallel = mode == "restart" || mode == "write";
  if (parallel) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &mpiall.iproc);
    MPI_Comm_size(MPI_COMM_WORLD, &mpiall.numproc);
  }
  set_particle_capacity(4096);
  allocate_blocks();
  init_locks();
  const char layout = argv[argc - 1][0];
  common_settings(layout);

  int result = 0;
  if (mode == "write" && argc == 4) {
    build_fixture();
    write_dump(argv[2]);
    result = failures;
  } else if (mode == "restart" && argc == 5) {
    result = restart(argv[2], argv[3], layout);
  } else if (mode == "compare" && argc == 5) {
    result = compare(argv[2], argv[3], layout);
  } else {
    std::printf("unknown mode or arguments\n");
    result = 2;
  }
  std::fflush(stdout);
  if (result == 0) std::printf("%s %s: all checks passed\n", mode.c_str(), argv[argc - 1]);
  if (parallel) MPI_Finalize();
  return result == 0 ? 0 : 1;
}
