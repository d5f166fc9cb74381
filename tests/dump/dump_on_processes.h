// Writing and reading the dump fixture on every process of an MPI run: shared by the round-trip
// test and the program the dump tests drive under mpirun.
#pragma once

#include <mpi.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/channels.h"
#include "common/process.h"
#include "dump_fixture.h"

namespace nubis::test {

// Writes the fixture as dump `name` (a small dump unless `full`), the name kept as given.
inline void write_dump(const std::string& name, bool full) {
  tming.nfullevery = full ? 1 : 2;
  recor.nsmalldump = 0;
  files.dumpfiles(1) = name;
  actio.what = "initial";
  if (mpiall.iproc == 0) file();
  wdump_wrapper(11);
  // The writer returns on each process once its own block is out; the file is whole when all
  // have returned.
  MPI_Barrier(MPI_COMM_WORLD);
}

inline void read_dump(const std::string& name) {
  int ierr = 0;
  open_records_in(11, name);
  rdump(11, ierr, 0);
  close_channel(11);
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What a read of a dump of `nwriters` blocks got wrong on this process ("" when nothing): the
// blocks a process holds are its own, or with the bisection layout (`doubled`) its own and the
// one numproc further on.
inline std::string read_errors(int nwriters, bool doubled) {
  std::string err = verify_header(nwriters, doubled ? 0.0 : 0.25);
  if (!doubled) {
    err += verify_block(mpiall.iproc, nwriters, 0, 0, 0);
    if (part.npart != block_plan(mpiall.iproc, nwriters).n) err += "npart\n";
    return err;
  }
  const int a = mpiall.iproc, b = mpiall.iproc + mpiall.numproc;
  const BlockPlan pa = block_plan(a, nwriters), pb = block_plan(b, nwriters);
  err += verify_block(a, nwriters, 0, 0, 0);
  err += verify_block(b, nwriters, pa.n, static_cast<int>(pa.dead.size()),
                      static_cast<int>(pa.sinks.size()));
  if (part.npart != pa.n + pb.n) err += "npart\n";
  if (inactive.nlistinactive != static_cast<int>(pa.dead.size() + pb.dead.size()))
    err += "nlistinactive\n";
  if (ptmass.nptmass != static_cast<int>(pa.sinks.size() + pb.sinks.size())) err += "nptmass\n";
  return err;
}

}  // namespace nubis::test
