// A dump of the fixture written on every process of the run, read back on as many: every value
// where it was, the dump written again byte for byte the same, and the totals restored from a
// dump counted once at the next dump together with what each process added since.
#include <gtest/gtest.h>
#include <mpi.h>

#include <string>

#include "common/channels.h"
#include "common/process.h"
#include "dump_on_processes.h"
#include "support/mpi_work_dir.h"

namespace nubis {
namespace {

using namespace blocks;
using namespace test;

TEST(DumpOnProcesses, RoundTripKeepsEveryValueAndTheBytes) {
  logun.iprint = kScreen;
  set_particle_capacity(2000);
  reset_blocks();
  enter_fresh_dir("roundtrip_np" + std::to_string(mpiall.numproc));
  const int iproc = mpiall.iproc, numproc = mpiall.numproc;

  fill_fixture(iproc, numproc);
  write_dump("rtp0001", true);
  clear_restored();
  read_dump("rtp0001");
  EXPECT_EQ(read_errors(numproc, false), "");
  identity_order();
  write_dump("rtp0002", true);
  if (iproc == 0) {
    const std::string a = slurp("rtp0001"), b = slurp("rtp0002");
    EXPECT_GT(a.size(), 0u);
    std::size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    EXPECT_TRUE(a == b) << "rtp0001 (" << a.size() << " bytes) and rtp0002 (" << b.size()
                        << " bytes) differ from byte " << k;
  }

  // Totals restored from a dump are counted once at the next dump, together with what each
  // process has added since.
  binary.nkill += iproc + 1;
  binary.ptmassin += 0.25;
  write_dump("rtp0003", true);
  clear_restored();
  read_dump("rtp0003");
  EXPECT_EQ(binary.nkill, 3 * numproc + numproc * (numproc + 1) / 2);
  EXPECT_EQ(binary.ptmassin, 1.75 * numproc);
}

}  // namespace
}  // namespace nubis
