/*
 * Loads the run's physics tables from text and binary files into global blocks. A reader builds
 * its path with table_path, opens the file on one shared channel inside guarded, and passes each
 * record to a small callback that places it at 1-based indices; an exception on the way ends in
 * table_failed, which prints the path and quits. The opacity reader needs rbnd.iopmodel and
 * rbnd.metallicity set beforehand, and the planetesimal reader needs the units. The gas tables can
 * also be written back, from the same file list that drives their reading.
 */
#include "control/physics_tables.h"

#include "common/storage.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "control/units.h"
#include "sph/gas_tables.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Optbl optbl;
Opvals opvals;
Optorus optorus;
Dusttbl dusttbl;
Gaptbl gaptbl;
Vorlan vorlan;
Radtran3 radtran3;
}  // namespace blocks

namespace {
// The constant exists for the call in its initialiser. It stands after the block definitions
// because objects in one source file are initialised in order of definition, so the blocks are
// constructed when they are registered.
const bool blocks_registered = register_blocks(blocks::optbl, blocks::opvals, blocks::optorus, blocks::dusttbl, blocks::gaptbl, blocks::vorlan, blocks::radtran3);
}  // namespace

// The metallicity-dependent opacity set: file names and metal mass fractions, slab order.
const std::array<OpacitySlab, 16> kOpacitySlabs = {{
    {"g7.0.tron", 0.0},      {"g7.00001.tron", 1e-5}, {"g7.00003.tron", 3e-5}, {"g7.0001.tron", 1e-4},
    {"g7.0003.tron", 3e-4},  {"g7.001.tron", 0.001},  {"g7.002.tron", 0.002},  {"g7.004.tron", 0.004},
    {"g7.01.tron", 0.01},    {"g7.02.tron", 0.02},    {"g7.03.tron", 0.03},    {"g7.04.tron", 0.04},
    {"g7.05.tron", 0.05},    {"g7.06.tron", 0.06},    {"g7.08.tron", 0.08},    {"g7.1.tron", 0.1}}};

namespace {

// Shared by all the readers here, so only one table can be open at a time and each reader closes
// the channel before the next opens it.
constexpr int kTableChannel = 8;
constexpr std::size_t kPathField = 100;  // characters of the directory value and of each path

// The three binary gas tables, in the order they are read: the temperature and molecular-weight
// tables hold one record per energy row (its density columns in order), the internal-energy table
// one record per density column (its temperature rows in order).
struct GasTableFile {
  const char* name;
  PArray2<double>* table;
  long rows, cols;
  bool by_column;
  // The file's record count and record length swap with by_column: the internal-energy table has
  // kUCols records of kURows values, the other two have one record per row.
  long records() const { return by_column ? cols : rows; }
  long values() const { return by_column ? rows : cols; }
};

// Built on the first call. The table pointers refer to global blocks and own nothing. Reader and
// writer both loop over this list, so a changed size or order reaches both.
const std::array<GasTableFile, 3>& gas_table_files() {
  static const std::array<GasTableFile, 3> files = {{
      {"gasttbl_lowdens", &tgtbl.tgtab, kTgRows, kTgCols, false},
      {"utbl_lowdens", &utbl.utab, kURows, kUCols, true},
      {"molmasstbl_lowdens", &mutbl.mutab, kMuRows, kMuCols, false},
  }};
  return files;
}

// Quits directly instead of throwing, so it also works from table_path, which runs outside
// guarded.
[[noreturn]] void table_failed(const std::string& path, const std::string& what) {
  close_channel(kTableChannel);
  writel(kScreen, "ERROR - table file " + path + ": " + what);
  quit(1);
}

// Runs a reader on `path`; any input error stops every process with the file named.
template <class F>
void guarded(const std::string& path, F&& read) {
  try {
    read();
  } catch (const std::exception& e) {
    // With path "tables/gaptbl", a message "tables/gaptbl: bad value" becomes "bad value", since
    // table_failed puts the path in front again. Leading colons and blanks go even when the path
    // was not there.
    std::string what = e.what();
    // The list and record readers name the file themselves; keep the message short otherwise.
    if (what.rfind(path, 0) == 0) what = what.substr(path.size());
    while (!what.empty() && (what.front() == ':' || what.front() == ' ')) what.erase(0, 1);
    table_failed(path, what);
  }
}

// Joins the two parts as they are, so dir must already end in a separator, as the result of
// table_directory does.
std::string table_path(const std::string& dir, const char* name) {
  std::string path = dir + name;
  if (path.size() > kPathField)
    table_failed(path, "path longer than " + std::to_string(kPathField) + " characters");
  return path;
}

// Reads n free-format values from the next record(s) of a text table.
void read_values(ListReader& in, double* v, int n) {
  std::vector<LTarget> targets;
  targets.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) targets.emplace_back(v[k]);
  in.read_items(std::span<const LTarget>(targets.data(), targets.size()));
}

void skip_records(ListReader& in, int n) {
  for (int k = 0; k < n; ++k) in.skip_line();
}

// A text table of `nrec` records of `nval` values; store(k, values) receives record k (1-based).
template <class Store>
void read_text_table(const std::string& path, int skip, int nrec, int nval, Store&& store) {
  guarded(path, [&] {
    ListReader& in = open_text_in(kTableChannel, path);
    skip_records(in, skip);
    // One buffer serves all records, so store must copy the values out and not keep the pointer.
    std::vector<double> v(static_cast<std::size_t>(nval));
    for (int k = 1; k <= nrec; ++k) {
      read_values(in, v.data(), nval);
      store(k, v.data());
    }
    close_channel(kTableChannel);
  });
}

// A binary table of `nrec` records of `nval` doubles each.
template <class Store>
void read_record_table(const std::string& path, long nrec, long nval, Store&& store) {
  guarded(path, [&] {
    RecordReader& in = open_records_in(kTableChannel, path);
    std::vector<double> v(static_cast<std::size_t>(nval));
    // The length each record must have, for example 80 bytes for 10 values. It is compared before
    // anything is copied, so a table written with other dimensions is refused, not loaded shifted.
    const std::uint64_t bytes = static_cast<std::uint64_t>(nval) * sizeof(double);
    for (long k = 1; k <= nrec; ++k) {
      std::uint64_t len = 0;
      try {
        len = in.next();
      } catch (const RecordError& e) {
        // Only the end of the file is reworded, with the count of whole records read: failing at k
        // = 4 reports 3. Other record errors pass unchanged to guarded.
        if (e.kind() == RecordError::Kind::EndOfFile)
          throw std::runtime_error("the file ends after " + std::to_string(k - 1) + " records, " +
                                   std::to_string(nrec) + " expected");
        throw;
      }
      if (len != bytes)
        throw std::runtime_error("record " + std::to_string(k) + " holds " + std::to_string(len) +
                                 " bytes, " + std::to_string(bytes) + " expected (" +
                                 std::to_string(nval) + " values)");
      in.get_array(v.data(), v.size());
      in.finish();
      store(k, v.data());
    }
    close_channel(kTableChannel);
  });
}

void read_metallicity_set(const std::string& dir) {
  // Holds plain mass fractions only until the loop below replaces them by logarithms.
  for (int s = 1; s <= 16; ++s) optbl.opzlist(s) = kOpacitySlabs[static_cast<std::size_t>(s - 1)].z;
  // A metallicity of 1 means a mass fraction of 0.02, so opzlog is about -1.70. The floor of 1e-10
  // keeps log10 finite at zero metallicity, and the cap of -1 is the 0.1 of the last slab.
  opvals.opzlog = std::min(-1.0, std::log10(std::max(0.02 * rbnd.metallicity, 1e-10)));
  for (int s = 1; s <= 16; ++s) optbl.opzlist(s) = std::log10(std::max(optbl.opzlist(s), 1e-10));
  // Finds the last slab not above the run's value, which relies on kOpacitySlabs ascending in z.
  // Metallicity 0.75 gives 0.015, between slab 9 (0.01) and slab 10 (0.02), so iopz is 9. Slab 1
  // sits at the floor of -10 and therefore suits any value.
  opvals.iopz = 1;
  for (int s = 1; s <= 16; ++s)
    if (optbl.opzlist(s) <= opvals.opzlog) opvals.iopz = s;
  // Keeps slab iopz + 1 within the set when the run's value reaches the last slab.
  opvals.iopz = std::min(opvals.iopz, 15);

  for (int s = 1; s <= 16; ++s) {
    const std::string path = table_path(dir, (std::string("Fergusonetal2005/") + kOpacitySlabs[static_cast<std::size_t>(s - 1)].file).c_str());
    guarded(path, [&] {
      ListReader& in = open_text_in(kTableChannel, path);
      skip_records(in, 3);
      // Header: 6 characters of text, then the 19 log10 R of the columns in fields of 7.
      std::string line;
      if (!in.read_line(line)) throw std::runtime_error("the file ends before the header line");
      std::string label;
      std::array<double, 19> r{};
      // The targets refer to label and r, so both must outlive the format_read call.
      std::vector<FTarget> targets;
      targets.emplace_back(label);
      for (double& x : r) targets.emplace_back(x);
      try {
        format_read(line, "(A6,19F7.3)", std::span<const FTarget>(targets.data(), targets.size()));
      } catch (const std::exception& e) {
        throw std::runtime_error("line " + std::to_string(in.line()) + " (header): " + e.what());
      }
      // Columns are shifted by one because column 1 is kept for log10 T; element (1, 1) is not set
      // here.
      for (int j = 2; j <= 20; ++j) optbl.optabfg(1, j, s) = r[static_cast<std::size_t>(j - 2)];
      // Each slab overwrites opgrid, so the values of slab 16 remain and the sixteen files must
      // share one grid. The steps come from the first two entries alone, which presumes even
      // spacing.
      opvals.opgrid(1) = optbl.optabfg(1, 20, s);
      opvals.opgrid(2) = optbl.optabfg(1, 2, s);
      opvals.opgrid(3) = optbl.optabfg(1, 3, s) - optbl.optabfg(1, 2, s);
      // The data run from the highest temperature down: record m is row 87 - m.
      std::array<double, 20> v{};
      // m = 1 fills row 86 and m = 85 fills row 2, leaving the header in row 1. The reversal makes
      // log10 T rise with the row number, which the opgrid entries below depend on.
      for (int m = 1; m <= 85; ++m) {
        read_values(in, v.data(), 20);
        for (int j = 1; j <= 20; ++j) optbl.optabfg(87 - m, j, s) = v[static_cast<std::size_t>(j - 1)];
      }
      opvals.opgrid(4) = optbl.optabfg(86, 1, s);
      opvals.opgrid(5) = optbl.optabfg(2, 1, s);
      opvals.opgrid(6) = optbl.optabfg(3, 1, s) - optbl.optabfg(2, 1, s);
      close_channel(kTableChannel);
    });
  }
}

}  // namespace

std::string table_directory() {
  const char* env = std::getenv("SPH_HOME");
  std::string value = env ? env : "";
  while (!value.empty() && value.back() == ' ') value.pop_back();
  // Trailing blanks are already gone, so a value of blanks alone counts as unset.
  if (value.empty()) {
    writel(kScreen, "WARNING: SPH_HOME not set.");
    return "tables/";
  }
  if (value.size() > kPathField) {
    writel(kScreen, "ERROR - SPH_HOME is longer than " + std::to_string(kPathField) +
                        " characters: " + value);
    quit(1);
  }
  // back() is valid because an empty value has returned above. "/data" and "/data/" both give
  // "/data/tables/".
  if (value.back() != '/') value += '/';
  return value + "tables/";
}

void read_opacity_tables(const std::string& dir) {
  // The two decimal digits choose separately: iopmodel 12 gives low 2 and high 1. A negative
  // remainder is refused below.
  const int low = rbnd.iopmodel % 10;   // remainder with the sign of iopmodel
  const int high = rbnd.iopmodel / 10;  // truncating
  if (low < 0 || low > 2) {
    writel(kScreen, "ERROR - unknown low-T opacity model");
    quit(0);
  }
  // Must come before the high-temperature step, which compares its values with the rows stored
  // here.
  read_text_table(table_path(dir, "opacitytbl_Pollacketal1985"), 0, 95, 16, [](int k, const double* v) {
    for (int j = 1; j <= 16; ++j) optbl.optab(k, j) = v[j - 1];
  });
  // Models 0 and 1 load the same files here; only 2 adds the dust absorption law, stored as
  // logarithms, so its values must be positive.
  if (low == 2) {
    read_text_table(table_path(dir, "opacitytbl_DL1984_1mu_albedo.dat"), 2, 150, 3, [](int k, const double* v) {
      for (int c = 1; c <= 3; ++c) optorus.optorustab(c, k) = std::log10(v[c - 1]);
    });
  }
  if (high == 0) {
    // The high-temperature rows 62 .. 95 take the larger opacity of the two tables.
    read_text_table(table_path(dir, "opacitytbl_Alexander1975_Model_KingIVa"), 1, 34, 16,
                    [](int m, const double* v) {
                      // m = 1 goes to row 62 and m = 34 to row 95. The maximum also covers column
                      // 1, the log10 T, which stays unchanged only if both files use the same
                      // temperatures.
                      for (int j = 1; j <= 16; ++j) optbl.optab(61 + m, j) = std::max(optbl.optab(61 + m, j), v[j - 1]);
                    });
  } else if (high == 1) {
    // Fills optabfg and leaves the low-temperature table optab as read.
    read_metallicity_set(dir);
  } else {
    writel(kScreen, "ERROR - unknown low-H opacity model");
    quit(0);
  }
  read_text_table(table_path(dir, "dusttbl2"), 0, 1001, 5, [](int k, const double* v) {
    for (int c = 1; c <= 5; ++c) dusttbl.dusttbl(k, c) = v[c - 1];
  });
}

void read_gas_tables(const std::string& dir) {
  for (const GasTableFile& f : gas_table_files()) {
    PArray2<double>& t = *f.table;
    read_record_table(table_path(dir, f.name), f.records(), f.values(), [&](long k, const double* v) {
      if (f.by_column) {
        // A column is contiguous in memory, so the record is copied in one piece; a row is not,
        // hence the element loop in the other branch.
        std::copy(v, v + f.rows, t.column(k));
      } else {
        for (long i = 1; i <= f.cols; ++i) t(k, i) = v[i - 1];
      }
    });
  }
}

void read_gap_table(const std::string& dir) {
  read_text_table(table_path(dir, "gaptbl"), 0, 7, 9, [](int k, const double* v) {
    for (int j = 1; j <= 9; ++j) gaptbl.gaptbl(k, j) = v[j - 1];
  });
}

void read_planetesimal_heating_table(const std::string& dir) {
  const std::string path = table_path(dir, "planetesimals");
  constexpr double kEarthMass = 5.9742e27;  // g
  guarded(path, [&] {
    ListReader& in = open_text_in(kTableChannel, path);
    read_values(in, vorlan.heattblgrid.data(), 2);
    read_values(in, vorlan.heattblmass.data(), 2);
    // The file gives Earth masses; they become grams, then code units, so units.umass must be set
    // before this call.
    for (int k = 1; k <= 2; ++k) vorlan.heattblmass(k) = vorlan.heattblmass(k) * kEarthMass / units.umass;
    std::vector<double> v(1000);
    for (int k = 1; k <= 100; ++k) {
      read_values(in, v.data(), 1000);
      for (int j = 1; j <= 1000; ++j) vorlan.heattbl(k, j) = v[static_cast<std::size_t>(j - 1)];
    }
    close_channel(kTableChannel);
  });
  // erg/g/s to code units
  const double factor = units.utime / units.uergg;
  // Dividing by uergg converts the energy and multiplying by utime the rate: with utime 100 and
  // uergg 1e10, 1 erg/g/s becomes 1e-8. A repeated read does not compound the factor, since every
  // element is first overwritten from the file.
  for (int j = 1; j <= 1000; ++j)
    for (int k = 1; k <= 100; ++k) vorlan.heattbl(k, j) *= factor;
}

void write_gas_tables(const std::string& dir) {
  for (const GasTableFile& f : gas_table_files()) {
    const PArray2<double>& t = *f.table;
    // No guarded here: a write error propagates to the caller as an exception. The path is dir
    // plus the name, so dir needs its trailing separator.
    RecordWriter out(dir + f.name);
    std::vector<double> v(static_cast<std::size_t>(f.values()));
    for (long k = 1; k <= f.records(); ++k) {
      if (f.by_column) {
        // Takes column k straight from storage, which assumes columns of exactly f.rows elements
        // with no padding between them.
        std::copy(t.data() + (k - 1) * f.rows, t.data() + k * f.rows, v.begin());
      } else {
        for (long i = 1; i <= f.cols; ++i) v[static_cast<std::size_t>(i - 1)] = t(k, i);
      }
      // The announced length is the one read_record_table checks for.
      out.begin(v.size() * sizeof(double));
      out.put_array(v.data(), v.size());
      out.end();
    }
    out.close();
  }
}

}  // namespace nubis
