// The three binary gas tables of the tabulated equation of state, at full size, for tests that
// read or write them without touching the disk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/records.h"
#include "common/storage.h"
#include "sph/gas_tables.h"

namespace nubis::test {

// The three binary gas tables at full size, streamed through named pipes in place of the files:
// the 285 MB pass through memory and never touch the disk. Each pipe is served by a thread of its
// own, so the program may open the files in any order. Every value encodes its table, row and
// column, and the layout below is the one the reader takes (the temperature and molecular-weight tables
// one record per energy row, the internal-energy table one record per density column), so a
// transposed table, a record in the wrong place or a short record shows at once.
struct GasFile {
  const char* name;
  PArray2<double>* table;
  long rows, cols;
  bool by_column;
  int tag;
  long records() const { return by_column ? cols : rows; }
  long values() const { return by_column ? rows : cols; }
  double value(long j, long i) const { return tag * 1e8 + static_cast<double>(j) * 1e4 + static_cast<double>(i); }
  // Value n of record k in the file.
  double in_record(long k, long n) const { return by_column ? value(n, k) : value(k, n); }
  // Writes the whole file at `path` in its layout; returns the error, or "" when it is written.
  std::string write(const std::string& path) const {
    try {
      RecordWriter out(path);
      std::vector<double> v(static_cast<std::size_t>(values()));
      for (long k = 1; k <= records(); ++k) {
        for (long m = 1; m <= values(); ++m) v[static_cast<std::size_t>(m - 1)] = in_record(k, m);
        out.begin(v.size() * sizeof(double));
        out.put_array(v.data(), v.size());
        out.end();
      }
      out.close();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};
inline const GasFile kGasFiles[3] = {
    {"gasttbl_lowdens", &tgtbl.tgtab, kTgRows, kTgCols, false, 1},
    {"utbl_lowdens", &utbl.utab, kURows, kUCols, true, 2},
    {"molmasstbl_lowdens", &mutbl.mutab, kMuRows, kMuCols, false, 3},
};

class GasTablePipes {
 public:
  using Serve = std::function<void(std::size_t file, const std::string& path)>;
  // servers_read: the servers read what the program writes (else they write what it reads).
  GasTablePipes(const std::string& dir, bool servers_read, Serve serve) : servers_read_(servers_read) {
    old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a write error
    for (const GasFile& f : kGasFiles) {
      paths_.push_back(dir + f.name);
      std::filesystem::remove(paths_.back());
      EXPECT_EQ(mkfifo(paths_.back().c_str(), 0600), 0) << paths_.back();
    }
    for (std::size_t n = 0; n < 3; ++n)
      threads_.emplace_back([this, n, serve] {
        serve(n, paths_[n]);
        done_[n] = true;
      });
  }
  // Waits for every server. A pipe the program never opened is opened here from the other end and
  // closed again, so that its server sees an empty stream (servers that read) or a reader that
  // went away (servers that write) and ends.
  void finish() {
    for (int tries = 0; tries < 1000; ++tries) {
      bool all = true;
      for (std::size_t n = 0; n < 3; ++n) {
        if (done_[n]) continue;
        all = false;
        const int fd = ::open(paths_[n].c_str(), (servers_read_ ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::signal(SIGPIPE, old_sigpipe_);
  }
  ~GasTablePipes() {
    if (!threads_.empty()) finish();
  }

 private:
  bool servers_read_;
  std::vector<std::string> paths_;
  std::vector<std::thread> threads_;
  std::array<std::atomic<bool>, 3> done_{};
  void (*old_sigpipe_)(int) = SIG_DFL;
};

}  // namespace nubis::test
