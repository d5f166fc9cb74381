// The tagged binary dump format: the constants that the writer puts into every dump and the
// reader checks, the eight value classes, the tags of the header values in file order, and the
// tag list of the older untagged dumps.
//
// Layout of a dump (every item one record of the record framing of common/records.h):
//   1  int32 60769, float64 60878.0, int32 60878, int32 format version, int32 690706
//   2  the 100-character identifier ("FT" full or "ST" small dump, then the build's features)
//   3  header blocks, one per value class in class order: a count c, then (c > 0) the c tags of
//      16 characters and the c values of that class
//   4  int32: 3 x the number of blocks (the number of array-length records that follow)
//   5  one block per process in rank order: three array-length records (int64 length L, then the
//      number of arrays of each class, eight int32), then the arrays of the three groups, each
//      array a tag record followed by its L values
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nubis {

// Record 1.
inline constexpr std::int32_t kDumpIntMagic = 60769;       // first integer (also 690706 accepted)
inline constexpr double kDumpRealMagic = 60878.0;          // the 64-bit float
inline constexpr std::int32_t kDumpRealMagicInt = 60878;   // third item (also 780806 accepted)
inline constexpr std::int32_t kDumpFormatVersion = 1;      // fourth item
inline constexpr std::int32_t kDumpIntCheck = 690706;      // fifth item
inline constexpr std::int32_t kDumpIntMagicAlt = 690706;
inline constexpr std::int32_t kDumpRealMagicAlt = 780806;
// Highest format version this program reads; a fourth item of 690706 is the unversioned layout.
inline constexpr std::int32_t kDumpVersionReadable = 1;

inline constexpr std::size_t kDumpIdentLength = 100;
inline constexpr std::size_t kTagLength = 16;

// Value classes, numbered 1 to 8 in the order in which every block lists them.
enum DumpClass : int {
  kClassInt = 1,     // default integer: int32
  kClassInt1 = 2,    // int8
  kClassInt2 = 3,    // int16
  kClassInt4 = 4,    // int32
  kClassInt8 = 5,    // int64
  kClassReal = 6,    // default real: float64
  kClassReal4 = 7,   // float32
  kClassReal8 = 8,   // float64
};
inline constexpr int kNumClasses = 8;

// Bytes of one value of a class (1-based class number).
inline constexpr std::size_t class_width(int cls) {
  constexpr std::size_t w[kNumClasses + 1] = {0, 4, 1, 2, 4, 8, 8, 4, 8};
  return w[cls];
}

// The 16-character tag of a name: leading blanks removed, left-justified, blank-padded or cut.
std::string tag(std::string_view name);

// Default-integer header values, in file order (45).
inline constexpr int kHeaderInts = 45;
const std::array<std::string_view, kHeaderInts>& header_int_tags();

// The number of grain-size bins of the binned grain model, written as "HY09_dust_bins".
inline constexpr std::int32_t kHy09DustBins = 53;

// Default-real header values, in file order (46).
inline constexpr int kHeaderReals = 46;
const std::array<std::string_view, kHeaderReals>& header_real_tags();

// 64-bit-real header values: the units.
inline constexpr int kHeaderReal8s = 4;
const std::array<std::string_view, kHeaderReal8s>& header_real8_tags();

// Tags assumed for the default reals of an untagged (older) dump; entry 23 and every entry after
// the 46th are blank and match nothing.
const std::array<std::string_view, kHeaderReals>& untagged_real_tags();

// Groups of a block and the arrays that a full dump writes in each.
inline constexpr int kGroupsPerBlock = 3;
inline constexpr int kFullRealsBase = 9;       // x y z m h vx vy vz u
inline constexpr int kAbundanceReals = 5;      // h2ratio abHIq abhpq abeq abco (ipdv = 4)
inline constexpr int kPlotReals = 2;           // gas dust (iplotinfo = 1)
inline constexpr int kSinkReals = 9;           // spins and accreted angular momenta

// Largest identifier a small dump can hold in its 32-bit identifier array, plus one.
inline constexpr std::int64_t kSmallDumpIdLimit = 2147483647;

}  // namespace nubis
