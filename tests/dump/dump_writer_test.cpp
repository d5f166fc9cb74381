// The dump writer on one process: the bytes of the leading records pinned to hand-assembled
// values, the layout of full and small dumps walked record by record, the full/small cadence and
// the identifier limit of small dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "dump/dump.h"
#include "dump/dump_format.h"
#include "dump_builder.h"
#include "dump_fixture.h"
#include "sph/fileident.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

using test::value_at;

// Bytes from a hex listing such as "18 00 00 00".
std::string hex(const std::string& listing) {
  std::string out;
  for (std::size_t i = 0; i < listing.size();) {
    if (listing[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(listing.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// A record framed by hand: count, payload, count.
std::string framed(const std::string& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  const std::string c(reinterpret_cast<const char*>(&n), 4);
  return c + payload + c;
}

std::string tag16(const std::string& s) { return test::padded(s, 16); }

class DumpWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    release_blocks();
    set_particle_capacity(64);
    allocate_blocks();
    mpiall = Mpiall{};
    recor = Recor{};
    headertotals = Headertotals{};
    test::fill_fixture(0, 1);
    // One directory per test (CTest runs tests side by side), not wiped: the children of the
    // death tests run this set-up again while the test that started them still works in it.
    dir_ = std::string(NUBIS_TEST_WORKDIR) + "/dump_writer_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(NUBIS_TEST_WORKDIR), 0); }

  // Writes one dump under `name` (kept as given) and returns its records.
  test::RecordFile write(const std::string& name = "gld0001") {
    files.dumpfiles(1) = name;
    actio.what = "initial";
    testing::internal::CaptureStdout();
    file();
    wdump_wrapper(11);
    testing::internal::GetCapturedStdout();
    return test::read_record_file(name);
  }
  std::string dir_;
};

// The leading records of a dump, byte for byte as the format fixes them: a framing, byte-order or
// value-class error cannot pass by being written and read by the same code.
TEST_F(DumpWriter, LeadingRecordsMatchHandAssembledBytes) {
  write();
  const std::string bytes = test::read_file("gld0001");

  const std::string record1 = hex(
      "18 00 00 00  61 ed 00 00  00 00 00 00 c0 b9 ed 40  ce ed 00 00  01 00 00 00  12 8a 0a 00"
      "  18 00 00 00");
  const std::string record2 =
      hex("64 00 00 00") + "FTNubis:gradh=on, MHD=none,RT=on " + std::string(67, ' ') + hex("64 00 00 00");
  const std::string int_count = hex("04 00 00 00 2d 00 00 00 04 00 00 00");
  const std::string first_tags = hex("d0 02 00 00") + tag16("nparttot") + tag16("n1") + tag16("n2") +
                                 tag16("nreassigntot") + tag16("naccretetot") + tag16("nkilltot") +
                                 tag16("nblocks") + tag16("iyr") + tag16("idum") + tag16("iv");
  std::size_t at = 0;
  EXPECT_EQ(bytes.substr(at, record1.size()), record1);
  at += record1.size();
  EXPECT_EQ(bytes.substr(at, record2.size()), record2);
  at += record2.size();
  EXPECT_EQ(bytes.substr(at, int_count.size()), int_count);
  at += int_count.size();
  EXPECT_EQ(bytes.substr(at, first_tags.size()), first_tags);
  at += 8 + 45 * 16;
  // nparttot 9, n1 3, n2 2, the removal counters 1 0 3, one block, iyr 678, idum 12345.
  EXPECT_EQ(bytes.substr(at, 40), hex("b4 00 00 00  09 00 00 00  03 00 00 00  02 00 00 00"
                                      "  01 00 00 00  00 00 00 00  03 00 00 00  01 00 00 00"
                                      "  a6 02 00 00  39 30 00 00"));
  at += 8 + 45 * 4;
  // No 8-, 16- or 32-bit integers; one 64-bit integer, iuniquemax = 500000; 46 default reals.
  const std::string zero = hex("04 00 00 00 00 00 00 00 04 00 00 00");
  EXPECT_EQ(bytes.substr(at, 3 * zero.size()), zero + zero + zero);
  at += 3 * zero.size();
  EXPECT_EQ(bytes.substr(at, 12 + 24 + 16),
            hex("04 00 00 00 01 00 00 00 04 00 00 00") + framed(tag16("iuniquemax")) +
                hex("08 00 00 00 20 a1 07 00 00 00 00 00 08 00 00 00"));
  at += 12 + 24 + 16;
  EXPECT_EQ(bytes.substr(at, 12 + 4 + 32), hex("04 00 00 00 2e 00 00 00 04 00 00 00 e0 02 00 00") +
                                              tag16("gt") + tag16("dtmax"));
  at += 12 + 8 + 46 * 16;
  // gt = 0.25 is the first default real.
  EXPECT_EQ(bytes.substr(at, 12), hex("70 01 00 00 00 00 00 00 00 00 d0 3f"));
  at += 8 + 46 * 8;
  // No 32-bit reals; the four units; three array-length records for one block.
  EXPECT_EQ(bytes.substr(at, 12), zero);
  at += 12;
  EXPECT_EQ(bytes.substr(at, 12 + 4 + 16), hex("04 00 00 00 04 00 00 00 04 00 00 00 40 00 00 00") +
                                              tag16("udist"));
  at += 12 + 8 + 64 + 8 + 32;
  EXPECT_EQ(bytes.substr(at, 12), hex("04 00 00 00 03 00 00 00 04 00 00 00"));
  at += 12;
  // Group 1: 9 particles; 2 default integers, 1 8-bit, 1 64-bit, 14 default reals (with the
  // abundances), 4 32-bit reals.
  EXPECT_EQ(bytes.substr(at, 48), hex("28 00 00 00  09 00 00 00 00 00 00 00  02 00 00 00 01 00 00 00"
                                      "  00 00 00 00 00 00 00 00 01 00 00 00 0e 00 00 00 04 00 00 00"
                                      "  00 00 00 00  28 00 00 00"));
  at += 3 * 48;
  // The first array: its tag, blank-padded, then nine 32-bit step lengths.
  EXPECT_EQ(bytes.substr(at, 24 + 4), framed(tag16("isteps")) + hex("24 00 00 00"));
}

// The records of one block, walked through its array-length records.
struct Walked {
  std::int64_t length[3] = {};
  std::int32_t nums[3][9] = {};
  std::vector<std::string> tags[3];
  std::vector<std::string> data[3];
};

Walked walk_block(const test::RecordFile& f, std::size_t first) {
  Walked w;
  std::size_t r = first;
  for (int g = 0; g < 3; ++g, ++r) {
    w.length[g] = value_at<std::int64_t>(f.records[r], 0);
    for (int c = 1; c <= 8; ++c) w.nums[g][c] = value_at<std::int32_t>(f.records[r].substr(8), c - 1);
  }
  for (int g = 0; g < 3; ++g)
    for (int c = 1; c <= 8; ++c)
      for (int k = 0; k < w.nums[g][c]; ++k) {
        std::string t = f.records[r++];
        while (!t.empty() && t.back() == ' ') t.pop_back();
        w.tags[g].push_back(t);
        w.data[g].push_back(f.records[r++]);
      }
  EXPECT_EQ(r, f.records.size()) << "records after the block";
  return w;
}

// Index of the first block's first array-length record in a one-block dump.
constexpr std::size_t kFirstBlockRecord = 2 + 3 + 3 + 3 + 3 + 1 + 3 + 1;

TEST_F(DumpWriter, FullDumpLayout) {
  plotinfo.iplotinfo = 1;
  for (long i = 1; i <= part.npart; ++i) {
    plotinfo.plotgd(1, i) = 1;
    plotinfo.plotgd(2, i) = 0;
  }
  const test::RecordFile f = write();
  const Walked w = walk_block(f, kFirstBlockRecord);
  const std::vector<std::string> group1 = {
      "isteps", "listinactive", "iphase", "iunique", "x",     "y",     "z",     "m",
      "h",      "vx",           "vy",     "vz",      "u",     "h2ratio", "abHIq", "abhpq",
      "abeq",   "abco",         "gas",    "dust",    "rho",   "gradh", "gradsoft", "alpha"};
  EXPECT_EQ(w.tags[0], group1);
  const std::vector<std::int32_t> counts1 = {2, 1, 0, 0, 1, 16, 4, 0};
  EXPECT_EQ(std::vector<std::int32_t>(w.nums[0] + 1, w.nums[0] + 9), counts1);
  EXPECT_EQ(w.tags[1], (std::vector<std::string>{"listpm", "spinx", "spiny", "spinz", "angaddx",
                                                 "angaddy", "angaddz", "spinadx", "spinady", "spinadz"}));
  EXPECT_EQ(w.tags[2], (std::vector<std::string>{"Erad", "opacity", "Cv", "lambda", "EddingtonFactor",
                                                 "DustTemperature", "DustOpacity", "Cplus", "AtomicC",
                                                 "CO", "HeatingISR", "Gphotoelectric", "Extinction",
                                                 "H2SelfShielding", "H2Frac", "dH2dt"}));
  EXPECT_EQ(w.length[0], 9);
  EXPECT_EQ(w.length[1], 2);
  EXPECT_EQ(w.length[2], 9);

  // Values in dump order, slot numbers in lists as dump positions.
  EXPECT_EQ(value_at<double>(w.data[0][5], 3), test::fv(0, 4, 2));           // y of position 4
  EXPECT_EQ(value_at<std::int64_t>(w.data[0][3], 8), 7 * 9 + 1);             // iunique(9)
  EXPECT_EQ(value_at<std::int8_t>(w.data[0][2], 2), -1);                     // position 3 dead
  EXPECT_EQ(value_at<float>(w.data[0][23], 0), test::ff(0, 1, 18));          // alpha
  const std::string& list = w.data[0][1];
  ASSERT_EQ(list.size(), 9u * 4);
  EXPECT_EQ(value_at<std::int32_t>(list, 0), 1);  // one dead slot
  EXPECT_EQ(value_at<std::int32_t>(list, 1), 3);  // at position 3
  EXPECT_EQ(value_at<std::int32_t>(list, 8), 1);  // free entries: the position of slot 1
  EXPECT_EQ(value_at<std::int32_t>(w.data[1][0], 0), 5);
  EXPECT_EQ(value_at<std::int32_t>(w.data[1][0], 1), 2);
  EXPECT_EQ(value_at<float>(w.data[2][15], 8), test::ff(0, 9, 35));  // dH2dt of position 9
}

// A process without particles or sinks still writes its block: empty value records, except the
// dead-slot list, which holds its count.
TEST_F(DumpWriter, EmptyBlock) {
  part.npart = 0;
  ptmass.nptmass = 0;
  inactive.nlistinactive = 0;
  const test::RecordFile f = write();
  const Walked w = walk_block(f, kFirstBlockRecord);
  EXPECT_EQ(w.length[0], 0);
  EXPECT_EQ(w.length[1], 0);
  ASSERT_EQ(w.tags[1].size(), 10u);
  for (int g = 0; g < 3; ++g)
    for (std::size_t k = 0; k < w.data[g].size(); ++k)
      EXPECT_EQ(w.data[g][k].size(), g == 0 && k == 1 ? 4u : 0u) << w.tags[g][k];
}

// Small dumps: partly single precision; the masses are left out when all gas shares one mass.
TEST_F(DumpWriter, SmallDumpLayout) {
  tming.nfullevery = 2;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one gas mass" : "several gas masses");
    if (shared)
      for (long i = 1; i <= part.npart; ++i)
        if (phase.iphase(i) == 0) part.xyzmh(4, i) = 0.5;
    recor.nsmalldump = 0;
    const test::RecordFile f = write();
    EXPECT_EQ(f.records[1].substr(0, 2), "ST");
    EXPECT_EQ(value_at<double>(f.records[13], 22), shared ? 0.5 : 0.0);  // pmassinitial
    const Walked w = walk_block(f, kFirstBlockRecord);
    const int C = shared ? 3 : 4;
    EXPECT_EQ(std::vector<std::int32_t>(w.nums[0] + 1, w.nums[0] + 9),
              (std::vector<std::int32_t>{0, 1, 0, 1, 0, C, 3, 0}));
    std::vector<std::string> tags = {"iphase", "iunique", "x", "y", "z", "m", "rho", "h", "u"};
    if (shared) tags.erase(tags.begin() + 5);
    EXPECT_EQ(w.tags[0], tags);
    EXPECT_EQ(w.tags[1], (std::vector<std::string>{"listpm", "m"}));
    EXPECT_EQ(w.tags[2], (std::vector<std::string>{"Erad", "Cv"}));
    EXPECT_EQ(w.data[0][1].size(), 9u * 4);  // identifiers narrowed to 32 bits
    EXPECT_EQ(value_at<std::int32_t>(w.data[0][1], 1), 7 * 2 + 1);
    const std::size_t h = shared ? 6 : 7;
    EXPECT_EQ(value_at<float>(w.data[0][h], 1), test::ff(0, 2, 5));  // h of position 2
    EXPECT_EQ(value_at<float>(w.data[2][1], 0), test::ff(0, 1, 22));  // Cv of position 1
    EXPECT_EQ(value_at<double>(w.data[1][1], 0), part.xyzmh(4, ptmass.listpm(1)));
  }
}

// Every nfullevery-th dump is full, counted from the small dumps since the last full one.
TEST_F(DumpWriter, FullAndSmallCadence) {
  struct Case {
    int nfullevery;
    std::string kinds;
  };
  for (const Case& c : {Case{1, "FFFF"}, Case{3, "SSFSSF"}, Case{0, "SSSS"}}) {
    recor = Recor{};
    tming.nfullevery = c.nfullevery;
    std::string kinds;
    for (std::size_t k = 0; k < c.kinds.size(); ++k) kinds += write().records[1][0];
    EXPECT_EQ(kinds, c.kinds) << "nfullevery " << c.nfullevery;
    EXPECT_EQ(recor.nbindump, static_cast<int>(c.kinds.size()));
    EXPECT_EQ(recor.nwdump, static_cast<int>(c.kinds.size()));
    if (c.nfullevery == 0) EXPECT_EQ(recor.nsmalldump, 4);
  }
}

TEST_F(DumpWriter, SmallDumpRefusesIdentifiersBeyond32Bits) {
  tming.nfullevery = 2;
  unique.iunique(3) = kSmallDumpIdLimit - 1;
  const test::RecordFile f = write();
  const Walked w = walk_block(f, kFirstBlockRecord);
  EXPECT_EQ(value_at<std::int32_t>(w.data[0][1], 2), 2147483646);
  unique.iunique(3) = kSmallDumpIdLimit;
  recor.nsmalldump = 0;
  EXPECT_EXIT(
      {
        dup2(2, 1);
        file();
        wdump_wrapper(11);
      },
      ::testing::ExitedWithCode(65), "ERROR - iunique\\(i\\)\\.GE\\. 2147483647");
}

// A write the system refuses (a full disk) ends the run through the catalogue, never silently.
TEST_F(DumpWriter, AFailedWriteStopsTheRun) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        open_records_out(11, "/dev/full");
        wdump_wrapper(11);
      },
      ::testing::ExitedWithCode(65), "ERROR DETECTED IN ROUTINE : .*wdump.*error number :    1");
}

TEST(DumpIdentifier, FeatureWordsAtFixedColumns) {
  FText<100> full, small, other;
  fileident("FT", full);
  fileident("ST", small);
  fileident("XY", other);
  EXPECT_EQ(full.view(), "FTNubis:gradh=on, MHD=none,RT=on " + std::string(67, ' '));
  EXPECT_EQ(small.view().substr(1), full.view().substr(1));
  EXPECT_EQ(other.view().substr(0, 8), "XYNubis:");
  EXPECT_EQ(tag(" m"), "m" + std::string(15, ' '));
  EXPECT_EQ(tag("a_name_longer_than_sixteen"), "a_name_longer_th");
}

}  // namespace
}  // namespace nubis
