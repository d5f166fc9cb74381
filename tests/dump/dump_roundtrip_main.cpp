// Writes and reads dumps of the test fixture under MPI.
//
//   dump_roundtrip roundtrip DIR          write rtp0001, read it back, check every value, write
//                                         rtp0002 and compare the two files byte for byte; then
//                                         add to the restored totals, write and read rtp0003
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
#include <fstream>
#include <iterator>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "dump_fixture.h"

using namespace nubis;
using namespace nubis::blocks;
using namespace nubis::test;

namespace {

[[noreturn]] void mismatch(const std::string& what) {
  std::fprintf(stdout, "%d: MISMATCH\n%s", mpiall.iproc, what.c_str());
  std::fflush(stdout);
  quit(1);
}

void write_dump(const std::string& name, bool full) {
  tming.nfullevery = full ? 1 : 2;
  recor.nsmalldump = 0;
  files.dumpfiles(1) = name;
  actio.what = "initial";  // keep the name as given
  if (mpiall.iproc == 0) file();
  wdump_wrapper(11);
  // The writer returns on each process once its own block is out; the file is whole when all
  // have returned.
  MPI_Barrier(MPI_COMM_WORLD);
}

void read_dump(const std::string& name) {
  int ierr = 0;
  open_records_in(11, name);
  rdump(11, ierr, 0);
  close_channel(11);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The blocks a process holds after a read: its own, or with the bisection layout its own and the
// one numproc further on.
void verify_read(int nwriters, bool doubled) {
  std::string err = verify_header(nwriters, doubled ? 0.0 : 0.25);
  if (!doubled) {
    err += verify_block(mpiall.iproc, nwriters, 0, 0, 0);
    if (part.npart != block_plan(mpiall.iproc, nwriters).n) err += "npart\n";
  } else {
    const int a = mpiall.iproc, b = mpiall.iproc + mpiall.numproc;
    const BlockPlan pa = block_plan(a, nwriters), pb = block_plan(b, nwriters);
    err += verify_block(a, nwriters, 0, 0, 0);
    err += verify_block(b, nwriters, pa.n, static_cast<int>(pa.dead.size()),
                        static_cast<int>(pa.sinks.size()));
    if (part.npart != pa.n + pb.n) err += "npart\n";
    if (inactive.nlistinactive != static_cast<int>(pa.dead.size() + pb.dead.size()))
      err += "nlistinactive\n";
    if (ptmass.nptmass != static_cast<int>(pa.sinks.size() + pb.sinks.size())) err += "nptmass\n";
  }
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
    std::fprintf(stderr, "usage: dump_roundtrip roundtrip|write|read DIR [NAME] [small|b]\n");
    quit(1);
  }
  const std::string mode = argv[1];
  const int iproc = mpiall.iproc, numproc = mpiall.numproc;

  if (mode == "roundtrip") {
    fill_fixture(iproc, numproc);
    write_dump("rtp0001", true);
    clear_restored();
    read_dump("rtp0001");
    verify_read(numproc, false);
    identity_order();
    write_dump("rtp0002", true);
    if (iproc == 0) {
      const std::string a = slurp("rtp0001"), b = slurp("rtp0002");
      if (a != b) {
        std::size_t k = 0;
        while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
        mismatch("rtp0001 (" + std::to_string(a.size()) + " bytes) and rtp0002 (" +
                 std::to_string(b.size()) + " bytes) differ from byte " + std::to_string(k) + "\n");
      }
    }
    // Totals restored from a dump are counted once at the next dump, together with what each
    // process has added since.
    binary.nkill += iproc + 1;
    binary.ptmassin += 0.25;
    write_dump("rtp0003", true);
    clear_restored();
    read_dump("rtp0003");
    if (binary.nkill != 3 * numproc + numproc * (numproc + 1) / 2 ||
        binary.ptmassin != 1.75 * numproc)
      mismatch("restored totals: nkill " + std::to_string(binary.nkill) + ", ptmassin " +
               std::to_string(binary.ptmassin) + "\n");
    if (iproc == 0)
      std::printf("OK roundtrip %d processes, %zu bytes\n", numproc, slurp("rtp0001").size());
  } else if (mode == "write" && argc >= 4) {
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
