// The dump reader. Every process reads the dump file itself: the two leading records, the typed
// header blocks (header reals found by their tags, older untagged dumps through a built-in tag
// list), then the per-process blocks, of which it takes its own rank's (a one-block dump whole,
// for the particle split; with the bisection layout at time 0, two of twice as many blocks).
//
// The reader is tolerant of older dumps (missing optional header reals take defaults, optional
// arrays may be absent) but never misreads one: a tag or an array size that does not match what
// it expects, a format version it does not know, a small dump, the end of the file or a damaged
// record stops the read. Such a failure is agreed between the processes before any further
// collective operation: the lowest failing rank prints its one message and every process stops.
#include <mpi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/channels.h"

#include "common/storage.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sph_state.h"
#include "control/energies.h"
#include "control/parameter_file.h"
#include "control/random.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/dump_format.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Dtmaxin dtmaxin;
Unitsin unitsin;
Bxyzvar bxyzvar;
Radsinki radsinki;
Headertotals headertotals;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::dtmaxin, blocks::unitsin, blocks::bxyzvar, blocks::radsinki, blocks::headertotals);
}  // namespace

namespace {

std::string g_last_read;

// A condition that ends the read: its message lines, printed once all processes agree.
struct ReadFailure {
  std::vector<std::string> lines;
};

[[noreturn]] void fail(std::string line) { throw ReadFailure{{std::move(line)}}; }

void say(const std::string& line) { put_line(kScreen, line); }

// Which pages of a range of memory are in memory (mincore). Looking at the values instead would
// bring the pages in: a read of an untouched page takes memory too.
class ResidentPages {
 public:
  ResidentPages(const void* first, const void* end)
      : base_(reinterpret_cast<std::uintptr_t>(first) / page() * page()) {
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(end);
    if (b <= base_) return;
    in_.resize((b - base_ + page() - 1) / page());
    // Unknown residency counts as resident.
    if (mincore(reinterpret_cast<void*>(base_), b - base_, in_.data()) != 0)
      std::fill(in_.begin(), in_.end(), 1);
  }
  bool any() const {
    return std::any_of(in_.begin(), in_.end(), [](unsigned char c) { return c & 1; });
  }
  // The page of p, inside the range, is in memory.
  bool holds(const void* p) const { return in_[(reinterpret_cast<std::uintptr_t>(p) - base_) / page()] & 1; }

 private:
  static std::uintptr_t page() {
    static const std::uintptr_t size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
  std::uintptr_t base_;
  std::vector<unsigned char> in_;
};

// True for +0 (not -0, which a reader of the array could tell apart).
template <class T>
bool is_zero_bits(T v) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(T) == sizeof(Bits));
  return std::bit_cast<Bits>(v) == 0;
}

// A header value that the run divides by or compares with must be a number.
void require_finite(const char* name, double value) {
  if (!std::isfinite(value)) fail(free_line("ERROR in rdump: header value " + std::string(name) + " =", value, "is not finite"));
}

// The header reals kept for the lookup: at most 128 tag-value pairs in file order.
constexpr int kMaxHeaderReals = 128;

struct HeaderReals {
  std::array<std::string, kMaxHeaderReals> tags;
  std::array<double, kMaxHeaderReals> values{};
  int n = 0;  // entries in the header block (only the first min(n, 128) can be found)
};

std::string trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::string trim_right(std::string_view s) {
  const std::size_t e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

// Looks one header real up by name: status 0 found, 1 missing. Leading blanks of a stored tag are
// significant, those of the name sought are not. A missing name is reported unless the caller
// stops on it (`fatal`), in which case the same line is the failure's message.
void extract(std::string_view name, double& value, const HeaderReals& h, int& status,
             bool fatal = false) {
  status = 1;
  value = 0;
  const std::string sought = trim(name);
  const int n = std::min(h.n, kMaxHeaderReals);
  for (int i = 0; i < n; ++i) {
    if (trim_right(h.tags[i]) == sought) {
      value = h.values[i];
      status = 0;
      return;
    }
  }
  const std::string line = " ERROR: could not find " + sought + " in header";
  if (fatal) fail(line);
  say(line);
}

using Nums = std::array<std::int32_t, kNumClasses + 1>;  // 1-based: nums[1] .. nums[8]

struct GroupCounts {
  std::int64_t length = 0;
  Nums nums{};
};

// The state of one read, handed from the header to the blocks.
class DumpRead {
 public:
  DumpRead(RecordReader& in, std::string path) : in_(in), path_(std::move(path)) {}

  void header();
  void blocks();
  void finish_after_agreement();

 private:
  // ---- records
  std::int32_t read_count() {
    in_.next();
    return in_.get<std::int32_t>();
  }
  GroupCounts read_lengths() {
    GroupCounts g;
    in_.next();
    g.length = in_.get<std::int64_t>();
    for (int c = 1; c <= kNumClasses; ++c) g.nums[c] = in_.get<std::int32_t>();
    return g;
  }
  void skip_array() {
    if (tagged_) in_.skip();
    in_.skip();
  }
  void skip_arrays(long count) {
    for (long k = 0; k < count; ++k) skip_array();
  }
  // The tag record of the next array (when tagged) must name it.
  void checktag(std::string_view expected) {
    if (!tagged_) return;
    in_.next();
    const std::string tagread = in_.get_text(kTagLength);
    if (trim_right(tagread) != trim_right(expected))
      fail(" ERROR in rdump: read tag \"" + trim_right(tagread) + "\" but expected \"" +
           std::string(expected) + "\" (record " + std::to_string(in_.record_number()) + " of " +
           path_ + ")");
  }
  // Starts the data record of an array of `count` values of class `cls`; its size must match.
  void begin_values(std::string_view name, int cls, long count) {
    in_.next();
    const std::uint64_t expected = static_cast<std::uint64_t>(count) * class_width(cls);
    if (in_.length() != expected)
      fail(" ERROR in rdump: array \"" + std::string(name) + "\" (record " +
           std::to_string(in_.record_number()) + " of " + path_ + ") holds " +
           std::to_string(in_.length()) + " bytes, not " + std::to_string(count) +
           " values of " + std::to_string(class_width(cls)) + " bytes");
  }
  // Reads `ntake` values of type T from the current record in runs: run(j0, values, m) for the
  // values j0 .. j0 + m - 1.
  template <class T, class Run>
  void take_runs(long ntake, Run&& run) {
    constexpr long kChunk = 8192;
    T buf[kChunk];
    for (long j0 = 1; j0 <= ntake; j0 += kChunk) {
      const long m = std::min(kChunk, ntake - j0 + 1);
      in_.get_array(buf, static_cast<std::size_t>(m));
      run(j0, static_cast<const T*>(buf), m);
    }
  }
  // Reads `ntake` values of type T from the current record, store(j, value) for j = 1..ntake.
  template <class T, class Store>
  void take_values(long ntake, Store&& store) {
    take_runs<T>(ntake, [&](long j0, const T* v, long m) {
      for (long k = 0; k < m; ++k) store(j0 + k, v[k]);
    });
  }
  // One array of the taken block: tag, size check, the first `ntake` of its `length` values.
  template <class T, class Store>
  void take_array(std::string_view name, int cls, long length, long ntake, Store&& store) {
    checktag(name);
    begin_values(name, cls, length);
    take_values<T>(ntake, std::forward<Store>(store));
  }
  // The same for an array that runs which never use it dump as zeros (radiation, chemistry,
  // abundances), its value j going to *at(j): a zero whose destination page was never touched is
  // not written, since that page reads zero already; left so, the page holds no memory.
  template <class T, class At>
  void take_array_sparing_zeros(std::string_view name, int cls, long length, long ntake, At&& at) {
    checktag(name);
    begin_values(name, cls, length);
    take_runs<T>(ntake, [&](long j0, const T* v, long m) {
      const ResidentPages resident(at(j0), at(j0 + m - 1) + 1);
      const bool some = resident.any();
      for (long k = 0; k < m; ++k)
        if (!is_zero_bits(v[k]) || (some && resident.holds(at(j0 + k)))) *at(j0 + k) = v[k];
    });
  }

  void check_counts(int group, const GroupCounts& g, bool taken);
  void take_particles(const GroupCounts& g1);
  void take_sinks(const GroupCounts& g2);
  void take_radiation(const GroupCounts& g3);
  void dead_slot_check();

  RecordReader& in_;
  std::string path_;
  bool tagged_ = false;
  int nblocks_ = 1;
  int ngroups_ = 0;
  bool doubled_ = false;
  long total_ = 0;       // the dump's particle count (header)
  std::optional<int> dumpdrag_;  // the dump's drag scheme, when its header carries one

  // Offsets of the particles, dead-slot and sink entries already held.
  long noffset_ = 0;
  int ninactoffset_ = 0;
  int nsinkoffset_ = 0;
  std::int64_t iuniqueoffset_ = 0;
  std::int64_t nskipped_ = 0;

  // The block being taken.
  int iblock_ = 0;
  long nread_ = 0;
  long nradread_ = 0;
  int nsinkblock_ = 0;
  int ndeadblock_ = 0;
  bool one_block_pending_ = false;

  friend void nubis::rdump(int, int&, int);
};

// ---------------------------------------------------------------------------------------------
// Header

void DumpRead::header() {
  say(free_line("reading header"));

  // Record 1: byte order, word sizes and the format version.
  in_.next();
  const auto i1 = in_.get<std::int32_t>();
  (void)in_.get<double>();
  const auto i2 = in_.get<std::int32_t>();
  const auto i3 = in_.get<std::int32_t>();
  const auto i4 = in_.get<std::int32_t>();
  say(free_line("have read header"));
  if (i1 != kDumpIntMagicAlt && i1 != kDumpIntMagic) fail(free_line("ERROR 1 in rdump: ENDIANNESS wrong?"));
  if (i2 != kDumpRealMagicAlt && i2 != kDumpRealMagicInt)
    fail(free_line("ERROR 2 in rdump: default real size wrong"));
  if (i4 != kDumpIntCheck) fail(free_line("ERROR 3 in rdump: default integer size wrong"));
  const int version = i3 == kDumpIntCheck ? 0 : i3;
  if (version > kDumpVersionReadable)
    fail(free_line("ERROR 4 in rdump: format version is ", version,
                   " but this version of Nubis can only read ", kDumpVersionReadable));

  // Record 2: the identifier. Its second character marks a tagged dump; a small dump ("ST")
  // lacks most of what a restart needs.
  in_.next();
  const std::string ident = in_.get_text(kDumpIdentLength);
  tagged_ = ident[1] == 'T';
  if (ident[0] == 'S' && ident[1] == 'T')
    fail(" ERROR in rdump: " + path_ +
         " is a small dump (identifier \"ST\"); a restart or a dump tool needs a full dump");

  // Default integers, by position.
  const std::int32_t n = read_count();
  say(free_line("number ints ", n));
  if (n < 6) fail(free_line("ERROR 4 in rdump: not enough default ints"));
  if (tagged_) in_.skip();
  const bool with_table = n >= 41 && n <= 45;
  const int ntake = with_table ? n : (n == 7 ? 7 : 6);
  in_.next();
  std::array<std::int32_t, 45> v{};
  for (int k = 0; k < ntake; ++k) v[k] = in_.get<std::int32_t>();
  total_ = v[0];
  bodys.n1 = v[1];
  bodys.n2 = v[2];
  binary.nreassign = headertotals.nreassign = v[3];
  binary.naccrete = headertotals.naccrete = v[4];
  binary.nkill = headertotals.nkill = v[5];
  nblocks_ = (n == 7 || with_table) ? v[6] : 1;
  if (with_table) {
    savernd.iyr = v[7];
    savernd.idum = v[8];
    for (int k = 1; k <= 32; ++k) savernd.iv(k) = v[8 + k];
    if (n >= 42) typef.iplanetesimals = v[41];
    if (n >= 43) typef.irotpot = v[42];
    if (n >= 44) dumpdrag_ = v[43];
  }
  switch (n) {
    case 41: say(free_line("USING 9+NTAB")); break;
    case 42: say(free_line("USING 10+NTAB")); break;
    case 43: say(free_line("USING 11+NTAB", typef.iplanetesimals, typef.irotpot)); break;
    case 44: say(free_line("USING 12+NTAB", typef.irotpot, typef.idragscheme)); break;
    default: break;
  }
  part.npart = static_cast<int>(total_);
  if (total_ < 0)
    fail(free_line("ERROR in rdump: particle count", total_, "in the header of", path_));
  if (nblocks_ < 1)
    fail(free_line("ERROR in rdump: nblocks =", nblocks_, "in the header of", path_,
                   "; a dump holds one block or more"));
  if (total_ > idim && nblocks_ == 1) fail(free_line("ERROR in rdump: npart>idim"));

  // Integers of 8, 16 and 32 bits: none in a dump of this format.
  for (int bits : {8, 16, 32}) {
    const std::int32_t c = read_count();
    say(free_line("number int1,2,4 ", c));
    if (c != 0)
      fail(free_line("ERROR in rdump: the header holds", c, "integers of", bits,
                     "bits, which are not part of a dump this program reads"));
  }

  // 64-bit integers: the largest identifier.
  const std::int32_t n8 = read_count();
  say(free_line("number int8 ", n8));
  if (n8 == 1) {
    if (tagged_) in_.skip();
    in_.next();
    unique.iuniquemax = in_.get<std::int64_t>();
  } else if (n8 == 0) {
    unique.iuniquemax = total_;
  } else {
    fail(free_line("ERROR in rdump: the header holds", n8,
                   "64-bit integers; a dump of this format holds 0 or 1"));
  }
  // Appended particles are numbered after those held.
  unique.iuniquemax += iuniqueoffset_;

  // Default reals, found by tag.
  HeaderReals h;
  h.n = read_count();
  say(free_line("number real ", h.n));
  if (h.n < 14) fail(free_line("ERROR 5 in rdump: not enough default reals"));
  const int keep = std::min(h.n, kMaxHeaderReals);
  if (tagged_) {
    in_.next();
    for (int i = 0; i < keep; ++i) h.tags[i] = in_.get_text(kTagLength);
  } else {
    const auto& builtin = untagged_real_tags();
    for (int i = 0; i < keep; ++i)
      h.tags[i] = i < kHeaderReals ? std::string(builtin[i]) : std::string();
  }
  in_.next();
  for (int i = 0; i < keep; ++i) h.values[i] = in_.get<double>();

  int status = 0;
  extract("gt", gtime.gt, h, status, true);
  if (gtime.gt > 0 && dumpdrag_ && *dumpdrag_ != typef.idragscheme)
    say(free_line("WARNING: dragscheme has changed ", typef.idragscheme, *dumpdrag_));
  extract("dtmax", dtmaxin.dtmaxin, h, status, true);
  require_finite("dtmax", dtmaxin.dtmaxin);
  extract("gamma", cgas.gamma, h, status, true);
  extract("rhozero", polyk2.rhozero, h, status, true);
  extract("RK2", polyk2.RK2, h, status, true);
  extract("escap", fracg.escap, h, status);
  extract("tkin", ener2.tkin, h, status);
  extract("tgrav", ener2.tgrav, h, status);
  extract("tterm", ener2.tterm, h, status);
  extract("anglostx", binary.anglostx, h, status);
  extract("anglosty", binary.anglosty, h, status);
  extract("anglostz", binary.anglostz, h, status);
  extract("specang", binary.specang, h, status);
  extract("ptmassin", binary.ptmassin, h, status);
  headertotals.escap = fracg.escap;
  headertotals.tkin = ener2.tkin;
  headertotals.tgrav = ener2.tgrav;
  headertotals.tterm = ener2.tterm;
  headertotals.anglostx = binary.anglostx;
  headertotals.anglosty = binary.anglosty;
  headertotals.anglostz = binary.anglostz;
  headertotals.specang = binary.specang;
  headertotals.ptmassin = binary.ptmassin;
  extract("hzero", xforce.hzero, h, status, typef.iexf == 10);
  extract("uzero_n2", polyk2.uzero_n2, h, status);
  if (bodys.n2 >= 1) say(free_line(" read u for surrounding medium = ", polyk2.uzero_n2));
  extract("hmass", rbnd.hmass, h, status);
  extract("gapfac", planet2.gapfac, h, status);
  extract("sdprof", planet2.sdprof, h, status);
  if (status == 1) {
    planet2.sdprof = -0.5;
    say(free_line("Surface density pre vary (goes as r^-0.5)"));
  }
  extract("rorbit_orig", pxpy.rorbit_orig, h, status);
  migration_duration_from_stop_radius();
  extract("min_rplan", planetesimal.min_rplan, h, status);
  extract("max_rplan", planetesimal.max_rplan, h, status);
  if (status == 1) planetesimal.max_rplan = 1.0e6;
  say(free_line("Setting planetesimal boundaries; check values."));
  say(free_line("r_min = ", planetesimal.min_rplan));
  say(free_line("r_max = ", planetesimal.max_rplan));
  if (!tagged_) {
    say(free_line("DO NOT USE CODE WITH DUMPS MADE FROM APRIL 2011"));
    say(free_line(" AND BEFORE 16/05/2011. For these, reals 26, 27 are"));
    say(free_line(" planetesimal radius and density respectively."));
  }
  extract("planetesimalmass", planetesimal.planetesimalmass, h, status);
  say(free_line("Planetesimal mass ", planetesimal.planetesimalmass));
  extract("coremass_orig", planet2.coremass_orig, h, status);
  say(free_line("Core mass orig ", planet2.coremass_orig));
  extract("coremass", planet2.coremass, h, status);
  say(free_line("Core mass running record ", planet2.coremass));

  // 32-bit reals: none in a dump of this format.
  const std::int32_t n4 = read_count();
  if (n4 != 0)
    fail(free_line("ERROR in rdump: the header holds", n4,
                   "32-bit reals, which are not part of a dump this program reads"));

  // 64-bit reals: the dump's units.
  const std::int32_t nreal8 = read_count();
  if (nreal8 < 3) fail(free_line("ERROR 6 in rdump: nreal8 too small header"));
  if (tagged_) in_.skip();
  in_.next();
  unitsin.udistin = in_.get<double>();
  unitsin.umassin = in_.get<double>();
  require_finite("udist", unitsin.udistin);
  require_finite("umass", unitsin.umassin);
  unitsin.utimein = in_.get<double>();
}

// ---------------------------------------------------------------------------------------------
// Blocks

void DumpRead::check_counts(int group, const GroupCounts& g, bool taken) {
  const Nums& c = g.nums;
  bool ok = g.length >= 0;
  for (int k = 1; k <= kNumClasses; ++k) ok = ok && c[k] >= 0;
  if (ok && taken) {
    switch (group) {
      case 1:  // isteps [listinactive] | iphase | | | [iunique] | x .. u ... | rho ... |
        ok = c[1] >= 1 && c[1] <= 2 && c[2] == 1 && c[3] == 0 && c[4] == 0 && c[5] <= 1 &&
             c[6] >= kFullRealsBase && c[7] >= 1 && c[8] == 0;
        break;
      case 2:  // listpm | ... | spins and the optional stellar arrays | | skipped
        ok = c[1] == 1 && c[2] == 0 && c[3] == 0 && c[4] == 0 && c[5] == 0 &&
             (c[6] == 9 || c[6] == 10 || c[6] == 15 || c[6] == 19) && c[7] == 0;
        break;
      case 3:  // skipped 16-bit | Erad .. [dust] ... | chemistry ...
        ok = c[1] == 0 && c[2] == 0 && c[4] == 0 && c[5] == 0 && c[6] >= 5 && c[8] == 0;
        break;
      default: break;
    }
  }
  if (!ok) {
    fail(free_line("ERROR in rdump: group", group, "of block", iblock_, "of", path_, "(length",
                   g.length, ", arrays by class", c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8],
                   ") does not hold the arrays of a full dump"));
  }
}

void DumpRead::take_particles(const GroupCounts& g1) {
  const Nums& nums1 = g1.nums;
  const long L = g1.length;
  const long n = nread_;
  const long off = noffset_;

  take_array<std::int32_t>("isteps", kClassInt, L, n,
                           [&](long j, std::int32_t v) { timei.isteps(off + j) = v; });

  // The dead-slot list: its count, then up to n - 1 entries.
  ndeadblock_ = 0;
  bool list_fits = true;
  if (nums1[1] >= 2) {
    checktag("listinactive");
    begin_values("listinactive", kClassInt, std::max(L, 1L));
    ndeadblock_ = in_.get<std::int32_t>();
    const long nentries = std::max(n - 1, 0L);
    take_values<std::int32_t>(nentries, [&](long k, std::int32_t v) {
      inactive.listinactive(ninactoffset_ + k) = v;
    });
    // The record holds at most n - 1 entries: a block whose every particle is dead cannot list
    // all of them, and its list is rebuilt from the types below.
    list_fits = ndeadblock_ >= 0 && ndeadblock_ <= nentries;
    if (list_fits && off >= 1)
      for (int k = 1; k <= ndeadblock_; ++k) inactive.listinactive(ninactoffset_ + k) += off;
    say(free_line(mpiall.iproc, ": READ nlistinactive ", ndeadblock_));
  }

  take_array<std::int8_t>("iphase", kClassInt1, L, n,
                          [&](long j, std::int8_t v) { phase.iphase(off + j) = v; });
  // A live particle's step is a number of ticks of the integer clock.
  for (long j = 1; j <= n; ++j) {
    const std::int32_t s = timei.isteps(off + j);
    if (is_live(phase.iphase(off + j)) && (s < 0 || s > timei.itmax))
      fail(free_line("ERROR in rdump: particle", off + j, "has step", s, "outside the clock's range 0 ..",
                     timei.itmax));
  }
  say(free_line("iphases ", n >= 1 ? phase.iphase(off + 1) : 0, n >= 1 ? phase.iphase(off + n) : 0,
                nums1[5], off));

  if (!list_fits) {
    ndeadblock_ = -1;  // forces the rebuild
  }
  dead_slot_check();

  if (nums1[5] >= 1) {
    take_array<std::int64_t>("iunique", kClassInt8, L, n, [&](long j, std::int64_t v) {
      unique.iunique(off + j) = v == 0 ? off + j : v;
    });
    if (iuniqueoffset_ > 0)
      for (long j = 1; j <= n; ++j) unique.iunique(off + j) += iuniqueoffset_;
  } else {
    // Older dumps without identifiers: the block's particles are numbered in file order.
    std::vector<FValue> items{FValue("Read iunique ")};
    for (long j = off + 1; j <= std::min(off + 10, idim2); ++j) items.emplace_back(unique.iunique(j));
    say(free_format(items));
    for (long j = 1; j <= n; ++j) unique.iunique(off + j) = nskipped_ + iuniqueoffset_ + off + j;
  }

  static constexpr std::string_view kPos[] = {"x", "y", "z", "m", "h"};
  for (int k = 1; k <= 5; ++k)
    take_array<double>(kPos[k - 1], kClassReal, L, n,
                       [&](long j, double v) { part.xyzmh(k, off + j) = v; });
  static constexpr std::string_view kVel[] = {"vx", "vy", "vz", "u"};
  for (int k = 1; k <= 4; ++k)
    take_array<double>(kVel[k - 1], kClassReal, L, n,
                       [&](long j, double v) { part.vxyzu(k, off + j) = v; });
  int consumed = kFullRealsBase;
  if (typef.ipdv == 4) {
    if (nums1[6] < kFullRealsBase + kAbundanceReals)
      fail(free_line("ERROR - nums1(6).LT.iwanted ", nums1[6], kFullRealsBase + kAbundanceReals));
    const std::pair<std::string_view, PArray<double>*> ab[] = {
        {"h2ratio", &abundances.h2ratio}, {"abHIq", &abundances.abHIq},
        {"abhpq", &abundances.abhpq},     {"abeq", &abundances.abeq},
        {"abco", &abundances.abco}};
    for (const auto& [name, a] : ab)
      take_array_sparing_zeros<double>(name, kClassReal, L, n, [&](long j) { return &(*a)(off + j); });
    consumed += kAbundanceReals;
  }
  skip_arrays(nums1[6] - consumed);

  take_array<float>("rho", kClassReal4, L, n, [&](long j, float v) { densi.rho(off + j) = v; });
  if (nums1[7] >= 2)
    take_array<float>("gradh", kClassReal4, L, n,
                      [&](long j, float v) { gradhterms.gradhs(1, off + j) = v; });
  if (nums1[7] >= 3)
    take_array<float>("gradsoft", kClassReal4, L, n,
                      [&](long j, float v) { gradhterms.gradhs(2, off + j) = v; });
  ener3.potextra.zero();
  if (nums1[7] >= 4) {
    take_array<float>("alpha", kClassReal4, L, n, [&](long j, float v) { numpa.alpha(off + j) = v; });
    if (gtime.gt != 0 && typef.ivisc >= 6) {
      for (long j = 1; j <= n; ++j) {
        float& a = numpa.alpha(off + j);
        if (a < numpa.alphamin || a > numpa.alphamax) a = static_cast<float>(numpa.alphamin);
      }
    }
  }
  skip_arrays(nums1[7] - std::min(nums1[7], 4));
}

// Every listed dead slot must be a dead particle of the block; a list that is not (or that the
// record could not hold) is rebuilt from the particle types.
void DumpRead::dead_slot_check() {
  const long off = noffset_;
  const long n = nread_;
  // Every bad entry is reported; one rebuild then serves them all.
  bool rebuild = ndeadblock_ < 0;
  if (rebuild) say(free_line("Rebuilding inactive list"));
  for (int k = 1; k <= ndeadblock_; ++k) {
    const int i = ninactoffset_ + k;
    const int p = inactive.listinactive(i);
    const bool inside = p > off && p <= off + n;
    if (!inside || phase.iphase(p) != kPhaseRemoved) {
      say(free_line("ERROR - Read active particle as inactive ", i, ninactoffset_, p, off, n,
                    inside ? static_cast<int>(phase.iphase(p)) : 0));
      say(free_line("Rebuilding inactive list"));
      rebuild = true;
    }
  }
  if (!rebuild) return;
  int count = 0;
  for (long s = off + 1; s <= off + n; ++s)
    if (phase.iphase(s) < 0) inactive.listinactive(ninactoffset_ + ++count) = static_cast<int>(s);
  ndeadblock_ = count;
  say(free_line("New nlistinactive: ", count));
}

void DumpRead::take_sinks(const GroupCounts& g2) {
  const Nums& nums2 = g2.nums;
  const long L = g2.length;
  const int ns = nsinkblock_;
  const int so = nsinkoffset_;
  take_array<std::int32_t>("listpm", kClassInt, L, ns,
                           [&](long k, std::int32_t v) { ptmass.listpm(so + k) = v; });
  using Field = FArray<double, iptdim>;
  const std::pair<std::string_view, Field*> spins[] = {
      {"spinx", &ptmass.spinx},     {"spiny", &ptmass.spiny},     {"spinz", &ptmass.spinz},
      {"angaddx", &ptmass.angaddx}, {"angaddy", &ptmass.angaddy}, {"angaddz", &ptmass.angaddz},
      {"spinadx", &ptmass.spinadx}, {"spinady", &ptmass.spinady}, {"spinadz", &ptmass.spinadz}};
  for (const auto& [name, a] : spins)
    take_array<double>(name, kClassReal, L, ns, [&](long k, double v) { (*a)(so + k) = v; });

  std::vector<std::pair<std::string_view, Field*>> extra;
  if (nums2[6] == 10) extra = {{"stellarmass", &ptmass.stellarmass}};
  if (nums2[6] >= 15)
    extra = {{"ptmassform", &ptmass.ptmassform},       {"diskinit", &ptmass.diskinit},
             {"stellartime", &ptmass.stellartime},     {"stellarmass", &ptmass.stellarmass},
             {"stellarradius", &ptmass.stellarradius}, {"stellarlum", &ptmass.stellarlum}};
  if (nums2[6] == 19) {
    extra.push_back({"lyontime", &ptmass.lyontime});
    extra.push_back({"lyonmass", &ptmass.lyonmass});
    extra.push_back({"lyonradius", &ptmass.lyonradius});
    extra.push_back({"lyonlum", &ptmass.lyonlum});
  }
  for (const auto& [name, a] : extra)
    take_array<double>(name, kClassReal, L, ns, [&](long k, double v) { (*a)(so + k) = v; });
  skip_arrays(nums2[8]);
}

void DumpRead::take_radiation(const GroupCounts& g3) {
  const Nums& nums3 = g3.nums;
  const long L = g3.length;
  const long n = nradread_;
  const long off = noffset_;
  skip_arrays(nums3[3]);
  static constexpr std::string_view kRad[] = {"Erad", "opacity", "Cv", "lambda", "EddingtonFactor"};
  for (int k = 1; k <= 5; ++k)
    take_array_sparing_zeros<double>(kRad[k - 1], kClassReal, L, n,
                                     [&](long j) { return &radtrans.ekcle(k, off + j); });
  int consumed = 5;
  if (nums3[6] >= 7) {
    take_array_sparing_zeros<double>("DustTemperature", kClassReal, L, n,
                                     [&](long j) { return &raddust.dust(1, off + j); });
    take_array_sparing_zeros<double>("DustOpacity", kClassReal, L, n,
                                     [&](long j) { return &raddust.dust(2, off + j); });
    consumed = 7;
  }
  skip_arrays(nums3[6] - consumed);
  if (nums3[7] >= 9) {
    static constexpr std::string_view kChem[] = {"Cplus", "AtomicC", "CO"};
    for (int k = 1; k <= 3; ++k)
      take_array_sparing_zeros<float>(kChem[k - 1], kClassReal4, L, n,
                                      [&](long j) { return &chem.chem(k, off + j); });
    static constexpr std::string_view kIsr[] = {"HeatingISR", "Gphotoelectric", "Extinction",
                                                "H2SelfShielding"};
    for (int k = 1; k <= 4; ++k)
      take_array_sparing_zeros<float>(kIsr[k - 1], kClassReal4, L, n,
                                      [&](long j) { return &extinc.heatingISR(k, off + j); });
    take_array_sparing_zeros<float>("H2Frac", kClassReal4, L, n,
                                    [&](long j) { return &chem.h2frac(off + j); });
    take_array_sparing_zeros<float>("dH2dt", kClassReal4, L, n,
                                    [&](long j) { return &chem.dh2dt(1, off + j); });
    skip_arrays(nums3[7] - 9);
  } else {
    skip_arrays(nums3[7]);
  }
}

void DumpRead::blocks() {
  const int iproc = mpiall.iproc;
  const int numproc = mpiall.numproc;

  const std::int32_t narrays = read_count();
  say(free_line(iproc, ": Number of array lengths & blocks", narrays, nblocks_));
  if (narrays < 2 || narrays / nblocks_ < 2) fail(free_line("ERROR 7 in rdump ", narrays, 3));
  ngroups_ = narrays / nblocks_;
  if (ngroups_ > 4)
    fail(free_line("ERROR in rdump: blocks of", ngroups_, "groups in", path_,
                   "; a dump holds at most 4"));

  doubled_ = mpichar.mpitype == "b" && nblocks_ / 2 == numproc;
  if (doubled_) {
    if (gtime.gt != 0)
      throw ReadFailure{{free_line("ERROR in rdump: nblocks.NE.numproc ", nblocks_, 3, numproc),
                         free_line("You are not allowed to restart a job with a",
                                   " different number of MPI processes."),
                         free_line("If you ignore this error message, you may",
                                   " be able to do so, but you should be careful!")}};
    say(free_line("CHANGING number of MPI processes from ", nblocks_, " to ", numproc));
  } else if (nblocks_ != 1 && nblocks_ != numproc) {
    throw ReadFailure{{free_line("ERROR in rdump: nblocks.NE.numproc ", nblocks_, 3, numproc),
                       free_line("Cannot start up job with different number of MPI",
                                 " processes")}};
  }

  for (iblock_ = 1; iblock_ <= nblocks_; ++iblock_) {
    say(free_line(iproc, ": Doing block ", iblock_));
    const bool readsblock =
        nblocks_ == 1 || iblock_ == iproc + 1 ||
        (doubled_ && iproc == (iblock_ - 1) % (nblocks_ / 2));

    const GroupCounts g1 = read_lengths();
    if ((g1.length < total_ && nblocks_ == 1) || g1.length > idim || g1.length < 0)
      fail(free_line("ERROR 8 in rdump: npart wrong", g1.length, total_, idim));
    if (readsblock) {
      nread_ = std::min(total_, static_cast<long>(g1.length));
      if (noffset_ + nread_ > idim) fail(free_line("ERROR - idim exceeded ", noffset_, nread_, idim));
    } else {
      nskipped_ += g1.length;
    }

    const GroupCounts g2 = read_lengths();
    if (g2.length > iptdim || (readsblock && nsinkoffset_ + g2.length > iptdim))
      fail(free_line("ERROR 8.5 in rdump: nptmass exceeds dimensions!!", nsinkoffset_ + g2.length,
                     iptdim));
    if (readsblock) nsinkblock_ = static_cast<int>(g2.length);

    GroupCounts g3, g4;
    nradread_ = 0;
    if (ngroups_ >= 3) {
      g3 = read_lengths();
      say(free_line("nums3 ", g3.nums[1], g3.nums[2], g3.nums[3], g3.nums[4], g3.nums[5],
                    g3.nums[6], g3.nums[7], g3.nums[8]));
      if (g3.length > idim) fail(free_line("ERROR 9 in rdump: iradtrans wrong ", g3.length, idim, total_));
      nradread_ = std::min(total_, static_cast<long>(g3.length));
    }
    if (ngroups_ >= 4) {
      g4 = read_lengths();
      say(free_line("nums4 ", g4.nums[1], g4.nums[2], g4.nums[3], g4.nums[4], g4.nums[5],
                    g4.nums[6], g4.nums[7], g4.nums[8]));
    }

    // The radiation group is taken only when it covers the particles taken.
    const bool takes_radiation = readsblock && nradread_ == nread_ && nradread_ <= idim;
    check_counts(1, g1, readsblock);
    check_counts(2, g2, readsblock);
    if (ngroups_ >= 3) check_counts(3, g3, takes_radiation);
    if (ngroups_ >= 4) check_counts(4, g4, readsblock);

    auto skip_group = [&](const GroupCounts& g) {
      for (int c = 1; c <= kNumClasses; ++c) skip_arrays(g.nums[c]);
    };
    if (!readsblock) {
      skip_group(g1);
      skip_group(g2);
      if (ngroups_ >= 3) skip_group(g3);
      if (ngroups_ >= 4) skip_group(g4);
      continue;
    }

    take_particles(g1);
    take_sinks(g2);
    if (ngroups_ >= 3) {
      if (takes_radiation)
        take_radiation(g3);
      else
        skip_group(g3);  // keeps the file position for the blocks that follow
    }
    if (ngroups_ >= 4) skip_group(g4);

    // Stored sink positions are positions within the block: slot numbers once shifted.
    for (int k = 1; k <= nsinkblock_; ++k) ptmass.listpm(nsinkoffset_ + k) += static_cast<int>(noffset_);

    if (nblocks_ == 1) {
      one_block_pending_ = true;  // shared out by the particle split once all agree
      break;
    }
    noffset_ += nread_;
    nsinkoffset_ += nsinkblock_;
    ninactoffset_ += ndeadblock_;
    if (doubled_)
      say(free_line("Totals at this point npart, nptmass ", noffset_, nsinkoffset_));
    else
      say(free_line(iproc, ": MAINTAIN PARTICLE SPLIT ", total_, nread_));
    if (nblocks_ == numproc && iblock_ == iproc + 1) break;
  }

  // The last record taken must end as framed too.
  in_.finish();

  if (doubled_) {
    say(fmt("(I3,': Final npart, nptmass ',I10,1X,I4,1X,I10)", iproc, noffset_, nsinkoffset_,
            ninactoffset_));
    for (int i = 1; i <= ninactoffset_; ++i) {
      const int p = inactive.listinactive(i);
      const bool inside = p >= 1 && p <= noffset_;
      if (!inside || phase.iphase(p) != kPhaseRemoved)
        fail(free_line("ERROR - iphase(listinactive(i)).NE.-1", i, ninactoffset_, p,
                       inside ? static_cast<int>(phase.iphase(p)) : 0));
    }
  }
}

void DumpRead::finish_after_agreement() {
  if (one_block_pending_) {
    int nkept = 0, nsink = nsinkblock_, ndead = ndeadblock_;
    split_one_block(static_cast<int>(noffset_), static_cast<int>(nread_), nsinkoffset_,
                    ninactoffset_, nkept, nsink, ndead);
    noffset_ += nkept;
    nsinkoffset_ += nsink;
    ninactoffset_ += ndead;
  }
  part.npart = static_cast<int>(noffset_);
  ptmass.nptmass = nsinkoffset_;
  inactive.nlistinactive = ninactoffset_;
}

// Stops every process when any failed: the lowest failing rank prints its message.
void agree_or_stop(const std::vector<std::string>* failure) {
  const int mine = failure ? mpiall.iproc : INT_MAX;
  int lowest = mine;
  if (mpi_active()) MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (lowest == INT_MAX) return;
  if (mpiall.iproc == lowest && failure)
    for (const std::string& line : *failure) say(line);
  std::fflush(stdout);
  if (mpi_active()) MPI_Barrier(MPI_COMM_WORLD);
  quit(0);
}

}  // namespace

const std::string& last_dump_read() { return g_last_read; }

void rdump(int iunit, int& ierr, int nalready) {
  ierr = 0;
  RecordReader& in = records_in(iunit);
  DumpRead r(in, channel_path(iunit));

  // Appending to the particles already held.
  if (part.npart >= 1 && part.npart == nalready) {
    r.noffset_ = part.npart;
    r.ninactoffset_ = inactive.nlistinactive;
    r.nsinkoffset_ = ptmass.nptmass;
    r.iuniqueoffset_ = unique.iuniquemax;
    r.nskipped_ = nalready;
  }
  typef.iplanetesimals = 0;
  typef.irotpot = 0;

  std::vector<std::string> failure;
  bool failed = false;
  try {
    r.header();
    r.blocks();
  } catch (const ReadFailure& f) {
    failure = f.lines;
    failed = true;
  } catch (const RecordError& e) {
    const std::string what = e.what();
    if (e.kind() == RecordError::Kind::EndOfFile || e.kind() == RecordError::Kind::Truncated)
      failure = {free_line("END OF FILE REACHED IN RDUMP: ", what)};
    else
      failure = {free_line("ERROR in rdump: damaged dump: ", what)};
    failed = true;
  }
  agree_or_stop(failed ? &failure : nullptr);

  r.finish_after_agreement();

  int nptmasstot = ptmass.nptmass;
  if (mpi_active())
    MPI_Allreduce(&ptmass.nptmass, &nptmasstot, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  ptmass.nptmasstot = nptmasstot;
  say(free_line(mpiall.iproc, " FINISHED READ ", part.npart, ptmass.nptmass, ptmass.nptmasstot));
  radsinki.nradsink = ptmass.nptmass;
  g_last_read = r.path_;
}

}  // namespace nubis
