/*
 * Writes binary record files and reads them back, comparing raw bytes, values and error kinds. A
 * record is a payload between two equal 4-byte counts. The writer either frames a list of values
 * in one call or is told the length first and then given the pieces; the reader moves to a record
 * with next, which returns its length, and then takes typed values from it. Files are closed
 * before they are read.
 */
#include "common/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/run_program.h"

namespace nubis {
namespace {

// Returns the whole file; one that cannot be opened gives an empty vector.
std::vector<unsigned char> bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Opening for output truncates, so each call replaces whatever the path held.
void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class RecordsTest : public ::testing::Test {
 protected:
  std::string dir = test::fresh_dir("records");
  // Built from dir, so dir has to stay declared before it.
  std::string path = dir + "/f.dat";
};

TEST_F(RecordsTest, RecordsAreFramedByLittleEndianCounts) {
  {
    RecordWriter w(path);
    w.record(std::int32_t{1}, 2.5, std::string_view("AB"));
    w.close();
  }
  // 4 + 8 + 2 = 14 bytes of payload between two counts of 14.
  const std::vector<unsigned char> expect = {14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 64,
                                             'A', 'B', 14, 0, 0, 0};
  // The eight bytes before 'A' are 2.5 as a double, 0x4004000000000000, lowest byte first, so only
  // the last two, 4 and 64, are nonzero.
  EXPECT_EQ(bytes_of(path), expect);
}

TEST_F(RecordsTest, ValuesAndStreamedArraysReadBack) {
  std::vector<double> big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = 0.5 * static_cast<double>(i);
  {
    RecordWriter w(path);
    w.record(std::int64_t{-7}, 1.5f);
    // The leading count precedes the data in the file, so the length must be known before the
    // first value: here 300000 * 8 = 2400000 bytes.
    w.begin(big.size() * sizeof(double));
    w.put_array(big.data(), big.size());
    w.end();
    w.begin(8);
    w.put_text("run", 8);
    w.end();
    w.close();
  }
  RecordReader r(path);
  EXPECT_EQ(r.next(), 12u);
  EXPECT_EQ(r.get<std::int64_t>(), -7);
  EXPECT_EQ(r.get<float>(), 1.5f);
  std::vector<double> back(big.size());
  EXPECT_EQ(r.next(), big.size() * 8);
  r.get_array(back.data(), back.size());
  EXPECT_EQ(back, big);
  EXPECT_EQ(r.next(), 8u);
  // The three letters were padded with blanks to the eight bytes asked for.
  EXPECT_EQ(r.get_text(8), "run     ");
  try {
    r.next();
    FAIL() << "expected end of file";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.kind(), RecordError::Kind::EndOfFile);
  }
}

TEST_F(RecordsTest, UnreadValuesAreSkippedAndAppendExtendsTheFile) {
  {
    RecordWriter w(path);
    w.record(1, 2, 3);
    w.close();
    // Mode "a" keeps the first record; the default mode would start the file afresh.
    RecordWriter a(path, "a");
    a.record(4);
    a.close();
  }
  RecordReader r(path);
  r.next();
  EXPECT_EQ(r.get<int>(), 1);
  EXPECT_EQ(r.next(), 4u);  // the rest of record 1 is skipped
  EXPECT_EQ(r.get<int>(), 4);
  EXPECT_EQ(r.record_number(), 2);
}

TEST_F(RecordsTest, DamagedFilesReportWhatIsWrong) {
  {
    RecordWriter w(path);
    w.record(1.0, 2.0);
    w.close();
  }
  const std::vector<unsigned char> good = bytes_of(path);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    RecordError::Kind kind;
  };
  // The intact file has 4 + 16 + 4 = 24 bytes. Dropping 6 leaves 14 bytes of payload, which cuts
  // into the second double. Byte 20 is the low byte of the trailing count, changed from 16 to 15.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 6);
  std::vector<unsigned char> bad_tail = good;
  bad_tail[good.size() - 4] = 15;
  std::vector<unsigned char> half_count(good.begin(), good.begin() + 2);
  const Case cases[] = {
      {"ends inside the payload", truncated, RecordError::Kind::Truncated},
      {"trailing count differs", bad_tail, RecordError::Kind::ShortRecord},
      {"ends inside the leading count", half_count, RecordError::Kind::Truncated},
      {"empty file", {}, RecordError::Kind::EndOfFile},
  };
  for (const Case& c : cases) {
    write_bytes(path, c.bytes);
    RecordReader r(path);
    try {
      // One sequence serves each kind of damage; the test fixes the kind of the error, not which
      // call throws it.
      r.next();
      r.get<double>();
      r.get<double>();
      r.finish();
      FAIL() << c.name << ": no error";
    } catch (const RecordError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
  // Asking for more values than the record holds.
  write_bytes(path, good);
  RecordReader r(path);
  r.next();
  r.get<double>();
  r.get<double>();
  EXPECT_THROW(
      {
        try {
          // Both doubles have used up the 16 bytes. The inner handler checks the kind and
          // rethrows, so that EXPECT_THROW still sees the exception.
          r.get<int>();
        } catch (const RecordError& e) {
          EXPECT_EQ(e.kind(), RecordError::Kind::Overrun);
          throw;
        }
      },
      RecordError);
}

TEST_F(RecordsTest, WriterRefusesARecordOfTheWrongLength) {
  RecordWriter w(path);
  w.begin(8);
  w.put(1);
  // Only 4 of the 8 announced bytes were put, which shows when the record is ended.
  EXPECT_THROW(w.end(), RecordError);
  RecordWriter w2(dir + "/g.dat");
  w2.begin(4);
  // Too much data is refused at once: 8 bytes do not fit a record of 4.
  EXPECT_THROW(w2.put(1.0), RecordError);
}

TEST(RecordsOpen, MissingFileIsNoFile) {
  try {
    RecordReader r("/nonexistent/dir/x.dat");
    FAIL();
  } catch (const RecordError& e) {
    EXPECT_EQ(e.kind(), RecordError::Kind::NoFile);
  }
}

}  // namespace
}  // namespace nubis
