/*
 * Checks the readers and the writer of the physics tables against synthetic files whose numbers
 * encode their own position, so a value stored in the wrong place shows up as a wrong number. A
 * test writes its tables into the fixture's directory, calls a reader, then compares the global
 * block structures that the reader fills. Those globals and the environment are shared by the
 * whole process, so the fixture resets and releases them around each test. Bad input is expected
 * to end the process, so those cases run as death tests that match the exit code and the message.
 * The large gas tables pass through pipes instead, with a callback working at the other end.
 */
#include "control/physics_tables.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/exit.h"
#include "common/options.h"
#include "common/records.h"
#include "common/storage.h"
#include "control/units.h"
#include "sph/gas_table_pipes.h"
#include "sph/gas_tables.h"
#include "sph/test_util.h"

namespace nubis {

using namespace blocks;
namespace {

// Fixtures live in a short directory of their own: table paths are limited to 100 characters.
// The child process of a death test re-runs the test from its start; it finds the directory's
// name in the environment and uses it, so that only the parent creates and removes it.
class PhysicsTables : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* inherited = std::getenv("NUBIS_TEST_TABLE_DIR")) {
      root_ = inherited;
    } else {
      // mkdtemp() replaces the six X characters in place, so the template must be a writable array
      // and not a pointer to a literal.
      char tmpl[] = "/tmp/nbtabXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      // Stays false in a death test's child, whose TearDown() must leave the directory to the
      // parent.
      owner_ = true;
      setenv("NUBIS_TEST_TABLE_DIR", tmpl, 1);
    }
    dir_ = root_ + "/tables/";
    // Makes "tables" and its subdirectory in one call, and accepts that they exist already, as
    // they do in a death test's child.
    std::filesystem::create_directories(dir_ + "Fergusonetal2005");
    test::small_blocks();
    // The readers store into these globals. Starting from fresh values keeps data of an earlier
    // test from satisfying a check that the reader under test should have met itself.
    optbl = Optbl{};
    optorus = Optorus{};
    dusttbl = Dusttbl{};
    opvals = Opvals{};
  }
  void TearDown() override {
    if (owner_) {
      std::filesystem::remove_all(root_);
      // Without this the next test in the process would take the removed directory for an
      // inherited one, and would not own it.
      unsetenv("NUBIS_TEST_TABLE_DIR");
    }
    release_blocks();
  }

  // A text table: `lines` records, each produced by `line(k)` (k = 1..lines), after `header` lines.
  void write_text(const std::string& name, int header, int lines, const std::function<std::string(int)>& line) {
    // Opening truncates, so a second call with the same name replaces the earlier table.
    std::ofstream f(dir_ + name);
    for (int h = 1; h <= header; ++h) f << " header line " << h << " of " << name << "\n";
    for (int k = 1; k <= lines; ++k) f << line(k) << "\n";
  }
  // Seventeen significant digits bring a double back unchanged from text, which is why the tests
  // can compare most table entries with exact equality.
  static std::string values(int n, const std::function<double(int)>& v) {
    std::string s;
    char buf[40];
    for (int j = 1; j <= n; ++j) {
      std::snprintf(buf, sizeof buf, " %.17g", v(j));
      s += buf;
    }
    return s;
  }

  // Low-temperature tables and the dust table; values encode their place.
  static double pollack(int k, int j) { return k * 100.0 + j; }
  // Alexander values: larger than Pollack's in odd columns, smaller in even ones.
  static double alexander(int row, int j) { return pollack(row, j) + (j % 2 ? 0.5 : -0.5); }
  // The three parts do not overlap: rows stay below 100 and columns below 100, so file 16, row 86,
  // column 1 gives 160860.01 and a misplaced entry can be traced to its source.
  static double fergus(int row, int j, int s) { return s * 10000.0 + row * 10.0 + j * 0.01; }

  void write_opacity_fixtures() {
    write_text("opacitytbl_Pollacketal1985", 0, 95, [](int k) {
      // a record may run over two lines: 10 values, then 6 with a trailing comment
      return values(10, [k](int j) { return pollack(k, j); }) + "\n" +
             values(6, [k](int j) { return pollack(k, j + 10); }) + "   trailing words";
    });
    // The 34 records belong to rows 62 to 95 of the Pollack table: record m = 1 is row 62, m = 34
    // is row 95.
    write_text("opacitytbl_Alexander1975_Model_KingIVa", 1, 34,
               [](int m) { return values(16, [m](int j) { return alexander(61 + m, j); }); });
    // Stored as powers of ten although the test expects k * 0.001 + c, so the reader has to take
    // the logarithm.
    write_text("opacitytbl_DL1984_1mu_albedo.dat", 2, 150,
               [](int k) { return values(3, [k](int c) { return std::pow(10.0, k * 0.001 + c); }); });
    write_text("dusttbl2", 0, 1001, [](int k) { return values(5, [k](int c) { return k * 10.0 + c; }); });
    for (int s = 1; s <= 16; ++s) {
      // The order fixes the file number s, which is also the third index of optabfg; s = 10 is
      // "g7.02.tron".
      static const char* names[16] = {"g7.0.tron",  "g7.00001.tron", "g7.00003.tron", "g7.0001.tron",
                                      "g7.0003.tron", "g7.001.tron", "g7.002.tron",  "g7.004.tron",
                                      "g7.01.tron", "g7.02.tron",    "g7.03.tron",    "g7.04.tron",
                                      "g7.05.tron", "g7.06.tron",    "g7.08.tron",    "g7.1.tron"};
      // Header: 6 characters of text, then 19 fields of 7 columns; the fields without a decimal
      // point carry 3 implied decimals ("  -7500" is -7.5).
      std::string header = "logR  ";
      for (int j = 2; j <= 20; ++j) {
        const double v = header_value(j, s);
        char buf[16];
        // Odd columns get a decimal point and even ones whole thousandths, so both forms occur in
        // one header. For s = 1, column 2 is -7.999 and is written "  -7999", column 3 is -7.499
        // and is written " -7.499". Rounding matters, because a plain conversion to long could cut
        // -7998.999... to -7998.
        if (j % 2) std::snprintf(buf, sizeof buf, "%7.3f", v);
        else std::snprintf(buf, sizeof buf, "%7ld", std::lround(v * 1000));
        header += buf;
      }
      std::ofstream f(dir_ + "Fergusonetal2005/" + names[s - 1]);
      f << "first\nsecond\nthird\n" << header << "\n";
      // Rows are written from the last to the first: line m = 1 is row 86 and m = 85 is row 2, so
      // the reader must store them in reverse order.
      for (int m = 1; m <= 85; ++m) f << values(20, [m, s](int j) { return fergus(87 - m, j, s); }) << "\n";
    }
  }
  // Columns are 0.5 apart and files 0.001 apart, so three decimals hold the value fully. Column 20
  // of file 16 is -8 + 9 + 0.016 = 1.016.
  static double header_value(int j, int s) { return -8.0 + 0.5 * (j - 2) + 0.001 * s; }

  std::string root_, dir_;
  bool owner_ = false;
};

TEST_F(PhysicsTables, TableDirectoryFromSphHome) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* dir;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, "tables/", true},
      {"", "tables/", true},
      {"/data", "/data/tables/", false},  // the separator is inserted
      {"/data/", "/data/tables/", false},
      {"/data/   ", "/data/tables/", false},  // trailing blanks removed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("SPH_HOME", c.value, 1);
    else unsetenv("SPH_HOME");
    testing::internal::CaptureStdout();
    EXPECT_EQ(table_directory(), c.dir);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.warns ? " WARNING: SPH_HOME not set.\n" : "");
  }
  // The slash and 100 letters make 101 characters, one more than allowed.
  setenv("SPH_HOME", ("/" + std::string(100, 'd')).c_str(), 1);
  // The comma expression redirects the report inside the child process, because EXPECT_EXIT
  // matches its pattern against the child's stderr only.
  EXPECT_EXIT((test::screen_to_stderr(), table_directory()), testing::ExitedWithCode(kAbortCode),
              "ERROR - SPH_HOME is longer than 100 characters");
  // The next call gets its directory as an argument and does not need the variable. Its path has 1
  // + 95 + 8 characters of directory and 6 of file name, 110 in all.
  unsetenv("SPH_HOME");
  // a path that would not fit its 100 characters is refused, not cut
  EXPECT_EXIT((test::screen_to_stderr(), read_gap_table("/" + std::string(95, 'd') + "/tables/")),
              testing::ExitedWithCode(kAbortCode), "ERROR - table file /d+/tables/gaptbl: path longer than 100");
}

TEST_F(PhysicsTables, LowTemperatureOpacityModels) {
  write_opacity_fixtures();
  for (int model : {0, 2}) {
    SCOPED_TRACE(model);
    // Cleared for each model, since the second read would otherwise be checked against arrays the
    // first one had filled.
    optbl = Optbl{};
    optorus = Optorus{};
    rbnd.iopmodel = model;
    read_opacity_tables(dir_);
    for (int k = 1; k <= 95; ++k)
      for (int j = 1; j <= 16; ++j) {
        // rows 62 .. 95 take the larger value of the two tables
        const double want = k >= 62 ? std::max(pollack(k, j), alexander(k, j)) : pollack(k, j);
        ASSERT_EQ(optbl.optab(k, j), want) << k << " " << j;
      }
    // In row 62, column 1 compares 6201 with 6201.5 and Alexander wins; column 2 compares 6202
    // with 6201.5 and Pollack stays. Together they show that the larger value is chosen entry by
    // entry, not by table.
    EXPECT_EQ(optbl.optab(62, 1), alexander(62, 1));
    EXPECT_EQ(optbl.optab(62, 2), pollack(62, 2));
    // The indices are swapped against the file: the column comes first, the record second. Model 0
    // must leave the array at zero.
    for (int k = 1; k <= 150; ++k)
      for (int c = 1; c <= 3; ++c)
        ASSERT_NEAR(optorus.optorustab(c, k), model == 2 ? k * 0.001 + c : 0.0, 1e-12) << k << " " << c;
    for (int k = 1; k <= 1001; ++k)
      for (int c = 1; c <= 5; ++c) ASSERT_EQ(dusttbl.dusttbl(k, c), k * 10.0 + c);
  }
}

TEST_F(PhysicsTables, MetallicityDependentOpacities) {
  write_opacity_fixtures();
  struct Case {
    double metallicity;
    double opzlog;
    int iopz;
  };
  // Zero metallicity has no logarithm and gets the list's first entry, -10. Metallicity 1.0 stands
  // for 0.02, the tenth file. The largest case is held at the list's last entry, -1, with the
  // index at 15, one below the last file.
  const Case cases[] = {{0.0, -10.0, 1}, {1.0, std::log10(0.02), 10}, {10.0, -1.0, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metallicity);
    optbl = Optbl{};
    rbnd.iopmodel = 10;
    rbnd.metallicity = c.metallicity;
    read_opacity_tables(dir_);
    EXPECT_DOUBLE_EQ(opvals.opzlog, c.opzlog);
    EXPECT_EQ(opvals.iopz, c.iopz);
  }
  // From here on the checks see the result of the last pass, since optbl is cleared at the start
  // of each one.
  EXPECT_EQ(optbl.opzlist(1), -10.0);
  EXPECT_DOUBLE_EQ(optbl.opzlist(16), -1.0);
  for (int s = 1; s <= 16; ++s) {
    EXPECT_EQ(optbl.optabfg(1, 1, s), 0.0);  // never set
    // Row 1 takes the header fields, which went through decimal text and implied decimals, hence a
    // tolerance here and exact equality for the rows below.
    for (int j = 2; j <= 20; ++j) ASSERT_NEAR(optbl.optabfg(1, j, s), header_value(j, s), 1e-12) << j << " " << s;
    for (int row = 2; row <= 86; ++row)
      for (int j = 1; j <= 20; ++j) ASSERT_EQ(optbl.optabfg(row, j, s), fergus(row, j, s)) << row << " " << j << " " << s;
  }
  // the grid of the last file
  EXPECT_NEAR(opvals.opgrid(1), header_value(20, 16), 1e-12);
  EXPECT_NEAR(opvals.opgrid(2), header_value(2, 16), 1e-12);
  EXPECT_NEAR(opvals.opgrid(3), 0.5, 1e-12);
  // Entries 1 to 3 are the largest header value, the smallest and their spacing; 4 to 6 are the
  // same for the first column of the rows, 160860.01, 160020.01 and 10. The last tolerance is
  // wider because subtracting numbers near 160000 loses digits.
  EXPECT_EQ(opvals.opgrid(4), fergus(86, 1, 16));
  EXPECT_EQ(opvals.opgrid(5), fergus(2, 1, 16));
  EXPECT_NEAR(opvals.opgrid(6), 10.0, 1e-9);
  // no merge of the Alexander table in this model
  EXPECT_EQ(optbl.optab(62, 1), pollack(62, 1));
}

TEST_F(PhysicsTables, UnknownOpacityModelsStop) {
  // With every table in place, the stop comes from the model number and not from a file that
  // cannot be opened.
  write_opacity_fixtures();
  const std::pair<int, const char*> cases[] = {
      {3, "ERROR - unknown low-T opacity model"},
      {-1, "ERROR - unknown low-T opacity model"},
      {21, "ERROR - unknown low-H opacity model"},
      {-10, "ERROR - unknown low-H opacity model"},
  };
  for (const auto& [model, message] : cases) {
    rbnd.iopmodel = model;
    EXPECT_EXIT((test::screen_to_stderr(), read_opacity_tables(dir_)), testing::ExitedWithCode(kAbortCode),
                message)
        << model;
  }
}

TEST_F(PhysicsTables, GapAndPlanetesimalHeatingTables) {
  write_text("gaptbl", 0, 7, [](int k) { return values(9, [k](int j) { return k * 10.0 + j; }); });
  {
    std::ofstream f(dir_ + "planetesimals");
    // One line separates its numbers by a blank and the other by a comma; the reader must take
    // both.
    f << "0.25 4.5\n1.0, 10.0\n";
    for (int k = 1; k <= 100; ++k) f << values(1000, [k](int j) { return k * 1e4 + j; }) << "\n";
  }
  read_gap_table(dir_);
  for (int k = 1; k <= 7; ++k)
    for (int j = 1; j <= 9; ++j) ASSERT_EQ(gaptbl.gaptbl(k, j), k * 10.0 + j);
  read_planetesimal_heating_table(dir_);
  EXPECT_EQ(vorlan.heattblgrid(1), 0.25);
  EXPECT_EQ(vorlan.heattblgrid(2), 4.5);
  // The file gives masses in multiples of 5.9742e27, which the reader turns into code units.
  EXPECT_DOUBLE_EQ(vorlan.heattblmass(1), 5.9742e27 / units.umass);
  EXPECT_DOUBLE_EQ(vorlan.heattblmass(2), 10 * 5.9742e27 / units.umass);
  const double to_code = units.utime / units.uergg;
  // The strides sample 12 rows and 28 columns and still reach both ends: 1 + 11 * 9 = 100 and 1 +
  // 27 * 37 = 1000.
  for (int k = 1; k <= 100; k += 9)
    for (int j = 1; j <= 1000; j += 37) ASSERT_DOUBLE_EQ(vorlan.heattbl(k, j), (k * 1e4 + j) * to_code) << k << " " << j;
  EXPECT_DOUBLE_EQ(vorlan.heattbl(100, 1000), (100 * 1e4 + 1000) * to_code);
}

TEST_F(PhysicsTables, BadTextTablesStopNamingTheFile) {
  // Five of the seven records, so the reader runs out of input. A child that starts the test over
  // writes the same files again before reaching its own statement, while the parent waits for it.
  write_text("gaptbl", 0, 5, [](int k) { return values(9, [k](int j) { return k * 10.0 + j; }); });
  EXPECT_EXIT((test::screen_to_stderr(), read_gap_table(dir_)), testing::ExitedWithCode(kAbortCode),
              "ERROR - table file /tmp/nbtab.*/tables/gaptbl: .*");
  write_text("gaptbl", 0, 7, [](int k) { return k == 3 ? std::string("1 2 3 abc 5 6 7 8 9") : values(9, [](int j) { return j; }); });
  EXPECT_EXIT((test::screen_to_stderr(), read_gap_table(dir_)), testing::ExitedWithCode(kAbortCode),
              "ERROR - table file /tmp/nbtab.*/tables/gaptbl: .*line 3.*abc");
  std::filesystem::remove(dir_ + "gaptbl");
  EXPECT_EXIT((test::screen_to_stderr(), read_gap_table(dir_)), testing::ExitedWithCode(kAbortCode),
              "ERROR - table file /tmp/nbtab.*/tables/gaptbl");
}

using test::GasFile;
using test::GasTablePipes;
using test::kGasFiles;

TEST_F(PhysicsTables, GasTableFilesWrittenInTheirFixedLayout) {
  for (const GasFile& f : kGasFiles)
    for (long i = 1; i <= f.cols; ++i)
      for (long j = 1; j <= f.rows; ++j) (*f.table)(j, i) = f.value(j, i);
  struct Seen {
    long records = 0, bad_lengths = 0, bad_values = 0;
    std::string error;
  };
  // Declared before the pipes, whose callback refers to it, so that it outlives them. Each file
  // has its own entry.
  std::array<Seen, 3> seen;
  GasTablePipes pipes(dir_, true, [&](std::size_t n, const std::string& path) {
    const GasFile& f = kGasFiles[n];
    Seen& s = seen[n];
    try {
      RecordReader in(path);
      std::vector<double> v;
      for (;;) {
        std::uint64_t len = 0;
        try {
          len = in.next();
        } catch (const RecordError& e) {
          // Running out of records is the normal end of the loop; other record errors go on to the
          // outer handler and are kept as text.
          if (e.kind() == RecordError::Kind::EndOfFile) break;
          throw;
        }
        ++s.records;
        v.resize(len / sizeof(double));
        in.get_array(v.data(), v.size());  // the whole record, whatever its length
        in.finish();
        if (len != static_cast<std::uint64_t>(f.values()) * sizeof(double)) {
          ++s.bad_lengths;
          // A record of the wrong length may hold fewer values than the comparison below would
          // index.
          continue;
        }
        for (long k = 1; k <= f.values(); ++k) s.bad_values += v[static_cast<std::size_t>(k - 1)] != f.in_record(s.records, k);
      }
    } catch (const std::exception& e) {
      s.error = e.what();
    }
  });
  // A failure of the writer is noted rather than passed on, so that finish() is still reached.
  try {
    write_gas_tables(dir_);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The results are examined only after this call, when the callbacks have done their work.
  pipes.finish();
  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(kGasFiles[n].name);
    EXPECT_EQ(seen[n].error, "");
    EXPECT_EQ(seen[n].records, kGasFiles[n].records());
    EXPECT_EQ(seen[n].bad_lengths, 0);
    EXPECT_EQ(seen[n].bad_values, 0);
  }
}

TEST_F(PhysicsTables, GasTableFilesReadIntoTheirPlaces) {
  std::array<std::string, 3> errors;
  // The directions are reversed here: the callback writes each file and the reader under test
  // consumes it. An empty string means that writing succeeded.
  GasTablePipes pipes(dir_, false,
                      [&](std::size_t n, const std::string& path) { errors[n] = kGasFiles[n].write(path); });
  read_gas_tables(dir_);
  pipes.finish();
  for (std::size_t n = 0; n < 3; ++n) {
    const GasFile& f = kGasFiles[n];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(errors[n], "");
    long bad = 0;
    for (long i = 1; i <= f.cols; ++i)
      for (long j = 1; j <= f.rows; ++j) bad += (*f.table)(j, i) != f.value(j, i);
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(PhysicsTables, BadGasTableFilesStopNamingTheFile) {
  // Writes an ordinary file with the given number of equal records; lengths are in bytes, 8 for
  // each value.
  const auto write = [&](const std::string& name, int records, int values_per_record) {
    RecordWriter w(dir_ + name);
    std::vector<double> v(static_cast<std::size_t>(values_per_record), 1.0);
    for (int r = 0; r < records; ++r) {
      w.begin(v.size() * 8);
      w.put_array(v.data(), v.size());
      w.end();
    }
    w.close();
  };
  EXPECT_EXIT((test::screen_to_stderr(), read_gas_tables(dir_)), testing::ExitedWithCode(kAbortCode),
              "ERROR - table file /tmp/nbtab.*/tables/gasttbl_lowdens");
  // The record length is right, so the reader accepts record 1 and then misses the second. The
  // other gas files are absent throughout, so this file has to be read first for its name to
  // appear.
  write("gasttbl_lowdens", 1, kTgCols);
  EXPECT_EXIT((test::screen_to_stderr(), read_gas_tables(dir_)), testing::ExitedWithCode(kAbortCode),
              "gasttbl_lowdens: the file ends after 1 records, 1799 expected");
  // Ten values make 80 bytes where 6601 values, 52808 bytes, are due. The length is refused at
  // record 1, before the missing records could matter.
  write("gasttbl_lowdens", 2, 10);
  EXPECT_EXIT((test::screen_to_stderr(), read_gas_tables(dir_)), testing::ExitedWithCode(kAbortCode),
              "gasttbl_lowdens: record 1 holds 80 bytes, 52808 expected");
}

}  // namespace
}  // namespace nubis
