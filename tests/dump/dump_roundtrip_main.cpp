// Writes and reads dumps of the test fixture under MPI, for the dump tests that run it under
// mpirun.
//
//   dump_roundtrip write DIR NAME [VARIANT]  write the fixture as dump NAME; VARIANT small: a
//                                         small dump (small-uniform: one gas mass everywhere,
//                                         small-rankmass: one per process, small-gasless0:
//                                         one mass, no gas on rank 0); t0: at time 0
//   dump_roundtrip write7 DIR NAME        write the fixture as dump NAME on channel 7 (the
//                                         single-process tools' channel)
//   dump_roundtrip read DIR NAME [b]      read dump NAME and check it against the fixture; "b"
//                                         reads it with the bisection layout (two blocks each)
//                                         and expects time 0
//
// Prints "OK ..." on rank 0 and exits 0 on success; a mismatch ends every process with status 1.
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "dump_on_processes.h"

using namespace nubis;
using namespace nubis::blocks;
using namespace nubis::test;

namespace {

[[noreturn]] void mismatch(const std::string& what) {
  std::fprintf(stdout, "%d: MISMATCH\n%s", mpiall.iproc, what.c_str());
  std::fflush(stdout);
  quit(1);
}

void verify_read(int nwriters, bool doubled) {
  const std::string err = read_errors(nwriters, doubled);
  if (!err.empty()) mismatch(err);
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &mpiall.iproc);
  MPI_Comm_size(MPI_COMM_WORLD, &mpiall.numproc);
  logun.iprint = kScreen;
  set_particle_capacity(2000);
  allocate_blocks();
  if (argc < 3 || chdir(argv[2]) != 0) {
    std::fprintf(stderr, "usage: dump_roundtrip write|write7|read DIR [NAME] [small|b]\n");
    quit(1);
  }
  const std::string mode = argv[1];
  const int iproc = mpiall.iproc, numproc = mpiall.numproc;

  if (mode == "write" && argc >= 4) {
    const std::string variant = argc >= 5 ? argv[4] : "";
    fill_fixture(iproc, numproc);
    if (variant == "t0") gtime.gt = 0;
    // Small dumps whose gas has one mass on every process, or one mass per process, or one
    // mass on every process but rank 0, which holds no gas (its particles become solids).
    if (variant == "small-uniform" || variant == "small-rankmass" || variant == "small-gasless0")
      for (long i = 1; i <= part.npart; ++i) {
        if (phase.iphase(i) != 0) continue;
        part.xyzmh(4, i) = 0.5 + (variant == "small-rankmass" ? iproc : 0);
        if (variant == "small-gasless0" && iproc == 0) phase.iphase(i) = 11;
      }
    write_dump(argv[3], variant.rfind("small", 0) != 0);
    if (iproc == 0) std::printf("OK write\n");
  } else if (mode == "write7" && argc >= 4) {
    // A dump on channel 7, which only rank 0 has open.
    fill_fixture(iproc, numproc);
    if (iproc == 0) open_records_out(7, argv[3]);
    wdump_wrapper(7);
    if (iproc == 0) std::printf("OK write7\n");
  } else if (mode == "read" && argc >= 4) {
    const bool doubled = argc >= 5 && std::string(argv[4]) == "b";
    set_run_settings();
    if (doubled) {
      mpichar.mpitype = "b";
    }
    clear_restored();
    read_dump(argv[3]);
    verify_read(doubled ? 2 * numproc : numproc, doubled);
    if (iproc == 0) std::printf("OK read\n");
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    quit(1);
  }
  std::fflush(stdout);
  MPI_Finalize();
  return 0;
}
