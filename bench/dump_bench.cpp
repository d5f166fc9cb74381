// Dump throughput: writes and reads a full dump of 10^6 particles (and writes a small one) on one
// process, and compares with a plain sequential write and read of the same number of bytes.
//
//   dump_bench [particles] [directory]
//
// The writer's and reader's progress lines go to dump_bench.log in the directory.
// Prints MB/s (10^6 bytes per second) of each (the dump write both into the page cache and
// carried through to the disk, against a plain write of the same size carried through to the
// disk) and the growth of the peak resident memory, which stays small because every array
// streams through a bounded buffer.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/units.h"
#include "dump/dump.h"
#include "sph/kernel.h"

using namespace nubis;
using namespace nubis::blocks;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long file_size(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

void fill(long n) {
  unit();
  kerne.hfact = 1.2;
  stepopt.dtmax = 0.1;
  cgas.gamma = 5.0 / 3.0;
  polyk2.rhozero = 1.0;
  polyk2.RK2 = 1.0;
  mpichar.mpitype = "d";
  part.npart = static_cast<int>(n);
  std::uint64_t s = 12345;
  auto rnd = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  };
  for (long i = 1; i <= n; ++i) {
    sort.iorder(i) = static_cast<int>(i);
    sort.isort(i) = static_cast<int>(i);
    unique.iunique(i) = i;
    timei.isteps(i) = 1 << 20;
    for (int k = 1; k <= 5; ++k) part.xyzmh(k, i) = rnd();
    for (int k = 1; k <= 4; ++k) part.vxyzu(k, i) = rnd();
    densi.rho(i) = static_cast<float>(rnd());
    for (int k = 1; k <= 2; ++k) gradhterms.gradhs(k, i) = static_cast<float>(rnd());
    numpa.alpha(i) = static_cast<float>(rnd());
    for (int k = 1; k <= 5; ++k) radtrans.ekcle(k, i) = rnd();
    for (int k = 1; k <= 2; ++k) raddust.dust(k, i) = rnd();
    for (int k = 1; k <= 3; ++k) chem.chem(k, i) = static_cast<float>(rnd());
    for (int k = 1; k <= 4; ++k) extinc.heatingISR(k, i) = static_cast<float>(rnd());
    chem.h2frac(i) = static_cast<float>(rnd());
    for (int k = 1; k <= 2; ++k) chem.dh2dt(k, i) = static_cast<float>(rnd());
    inactive.listinactive(i) = 0;
    phase.iphase(i) = 0;
    ener3.potextra(i) = 0;
  }
  unique.iuniquemax = n;
}

void write_dump(const std::string& name, bool full) {
  tming.nfullevery = full ? 1 : 2;
  recor.nsmalldump = 0;
  files.dumpfiles(1) = name;
  actio.what = "initial";
  file();
  wdump_wrapper(11);
}

void sync_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Plain sequential write and read of `bytes` bytes in 1 MiB pieces.
void raw_io(const std::string& path, long bytes, double& tw, double& tr) {
  std::vector<char> buf(1 << 20, 'x');
  double t0 = now();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (long done = 0; done < bytes; done += static_cast<long>(buf.size()))
    std::fwrite(buf.data(), 1, std::min<long>(static_cast<long>(buf.size()), bytes - done), f);
  std::fclose(f);
  sync_file(path);
  tw = now() - t0;
  t0 = now();
  f = std::fopen(path.c_str(), "rb");
  while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
  }
  std::fclose(f);
  tr = now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir = argc > 2 ? argv[2] : ".";
  if (chdir(dir.c_str()) != 0) {
    std::printf("cannot enter %s\n", dir.c_str());
    return 1;
  }
  set_particle_capacity(std::max(n, 1000L));
  allocate_blocks();
  fill(n);
  const long rss_filled = peak_rss_kb();

  // Progress lines of the writer and reader go to a file of their own.
  std::fflush(stdout);
  const int screen = dup(1);
  if (!std::freopen("dump_bench.log", "w", stdout)) return 1;
  double best_w = 1e30, best_r = 1e30, best_s = 1e30;
  // A new name for every repetition: a dump that was read is never overwritten.
  for (int rep = 1; rep <= 3; ++rep) {
    const std::string full = "bnf000" + std::to_string(rep);
    double t0 = now();
    write_dump(full, true);
    best_w = std::min(best_w, now() - t0);
    t0 = now();
    write_dump("bns0001", false);
    best_s = std::min(best_s, now() - t0);
    t0 = now();
    int ierr = 0;
    open_records_in(11, full);
    rdump(11, ierr, 0);
    close_channel(11);
    best_r = std::min(best_r, now() - t0);
    if (rep < 3) std::remove(full.c_str());
  }
  // The same write carried through to the disk.
  double t0 = now();
  write_dump("bnf0004", true);
  sync_file("bnf0004");
  const double synced = now() - t0;
  std::remove("bnf0004");
  const long rss_after = peak_rss_kb();
  const long full_bytes = file_size("bnf0003"), small_bytes = file_size("bns0001");
  double raw_w = 0, raw_r = 0;
  raw_io("bnraw", full_bytes, raw_w, raw_r);
  std::remove("bnf0003");
  std::remove("bns0001");
  std::remove("bnraw");
  std::fflush(stdout);
  dup2(screen, 1);

  auto mbs = [](long bytes, double t) { return bytes / t / 1e6; };
  std::printf("particles                : %ld\n", n);
  std::printf("full dump                : %.1f MB\n", full_bytes / 1e6);
  std::printf("  write                  : %.3f s  %.0f MB/s\n", best_w, mbs(full_bytes, best_w));
  std::printf("  read                   : %.3f s  %.0f MB/s\n", best_r, mbs(full_bytes, best_r));
  std::printf("  write through to disk  : %.3f s  %.0f MB/s\n", synced, mbs(full_bytes, synced));
  std::printf("small dump               : %.1f MB\n", small_bytes / 1e6);
  std::printf("  write                  : %.3f s  %.0f MB/s\n", best_s, mbs(small_bytes, best_s));
  std::printf("plain write to disk      : %.0f MB/s\n", mbs(full_bytes, raw_w));
  std::printf("plain read               : %.0f MB/s\n", mbs(full_bytes, raw_r));
  std::printf("peak memory growth in I/O: %ld kB\n", rss_after - rss_filled);
  return 0;
}
