/*
 * Tests the run options for combinations that exclude each other and reads option files whose
 * records have a fixed order. The test yields a catalogue number that is passed on to error. The
 * reader takes one line per record and remembers that line and its number, so that a missing or
 * malformed required record can be located in the message that ends the run. The option file is
 * read through it straight into the shared option blocks; reading does not itself test the
 * combinations.
 */
#include "control/option_checks.h"

#include <cmath>
#include <sstream>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/report.h"
#include "control/error_catalogue.h"

namespace nubis {

using namespace blocks;

// ---------------------------------------------------------------------------------------------
// chekopt

int chekopt_failure() {
  // The first match wins, so the order decides the number: ipdv = 1 with nonzero damp gives 2
  // whatever the letter is. Without damping, letter 'a' with ipdv = 1 and ishock = 0 gives 4,
  // because that group needs both to be nonzero. A letter in none of the groups is tested for
  // damping only.
  const char e = cgas.encal[0];
  const int ipdv = typef.ipdv, ishock = typef.ishock;
  if (ipdv == 1 && dissi.damp != 0.0) return 2;
  if (e == 'i' && (ipdv == 1 || ishock == 1)) return 3;
  if ((e == 'a' || e == 'c' || e == 'r') && (ipdv == 0 || ishock == 0)) return 4;
  if ((e == 'p' || e == 'v' || e == 'x') && (ipdv == 1 || ishock == 1)) return 5;
  return 0;
}

void chekopt() {
  const int n = chekopt_failure();
  // error returns for warning entries, so a caller can get control back even after a failed test.
  if (n != 0) error("chekopt", n);
}

// ---------------------------------------------------------------------------------------------
// PositionalReader

PositionalReader::PositionalReader(int unit, std::string path, std::string what)
    : unit_(unit), path_(std::move(path)), what_(std::move(what)), report_unit_(kScreen) {
  try {
    // The stream belongs to the channel; in_ only points to it and also marks the file as open.
    in_ = &open_text_in(unit_, path_);
  } catch (const std::exception& e) {
    close_channel(unit_);
    fatal_on(report_unit_, "ERROR - cannot open " + what_ + " " + path_ + ": " + e.what());
  }
}

PositionalReader::~PositionalReader() { close(); }

// Clearing the pointer makes a second call harmless: the destructor after an explicit close does
// not close a unit that may since have been reused.
void PositionalReader::close() {
  if (in_) close_channel(unit_);
  in_ = nullptr;
}

// At the end of the file, or after close, the stored line and its number stay as they were, which
// is why messages can say after which line the file ended.
bool PositionalReader::next_line(std::string& line) {
  if (!in_ || !in_->read_line(line)) return false;
  ++line_no_;
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a file saved with CRLF line ends
  line_ = line;
  return true;
}

// record is the position in the expected layout, not the physical line, which callers put into
// detail. The channel is closed first because the fatal exit follows.
void PositionalReader::fail(int record, std::string_view fields, const std::string& detail) {
  std::string msg = "ERROR - " + what_ + " " + path_ + ", record " + std::to_string(record);
  if (!fields.empty()) msg += " (" + std::string(fields) + ")";
  msg += ": " + detail;
  close();
  fatal_on(report_unit_, msg);
}

// The line number quoted is that of the last line read, so a value has to be checked before the
// next record is taken.
void PositionalReader::out_of_range(int record, std::string_view field, long long value,
                                    std::string_view allowed) {
  fail(record, field,
       "line " + std::to_string(line_no_) + ": " + std::string(field) + " = " + std::to_string(value) +
           " is not one of the allowed values (" + std::string(allowed) + ")");
}

void PositionalReader::bad_text(int record, std::string_view field, std::string_view value,
                                std::string_view allowed) {
  fail(record, field,
       "line " + std::to_string(line_no_) + ": " + std::string(field) + " \"" + std::string(value) +
           "\" is not one of the allowed values (" + std::string(allowed) + ")");
}

bool PositionalReader::read_items(int record, std::string_view fields,
                                  std::span<const LTarget> targets, bool required) {
  std::string line;
  // An optional record may only be missing altogether; once a line is there, its values are
  // checked as strictly as those of a required one.
  if (!next_line(line)) {
    if (!required) return false;
    fail(record, fields, "the file ends before this record (after line " + std::to_string(line_no_) + ")");
  }
  // The values come from this line only, so that a missing record or value is caught here and
  // not taken silently from the next record.
  std::istringstream one(line);
  ListReader values(one, path_);
  try {
    values.read_items(targets);
  } catch (const ListReadError& e) {
    const std::string where = "line " + std::to_string(line_no_) + " \"" + line + "\"";
    // The stream holds a single line, so its end means too few values: "0.1 0.2" for a record of
    // three fails here.
    if (e.kind() == ListReadError::Kind::EndOfFile)
      fail(record, fields, where + " holds too few values");
    // The line reader numbers its one line 1; keep only its description of the value.
    std::string why = e.what();
    // The prefix is 8 characters long, so p + 8 is where the description of the value starts.
    const std::string::size_type p = why.find("line 1: ");
    if (p != std::string::npos) why.erase(0, p + 8);
    fail(record, fields, where + ": " + why);
  }
  // The writer refuses a value that is not a number; so does the reader.
  for (const LTarget& t : targets) {
    // Targets of other kinds are given 0.0 so that they pass. The test runs after the values have
    // been stored, so the targets are already overwritten when it fails.
    const double v = t.kind() == LTarget::Kind::Real8   ? *static_cast<const double*>(t.ptr())
                     : t.kind() == LTarget::Kind::Real4 ? *static_cast<const float*>(t.ptr())
                                                        : 0.0;
    if (!std::isfinite(v))
      fail(record, fields, "line " + std::to_string(line_no_) + " \"" + line + "\": a value is not a finite number");
  }
  return true;
}

std::string PositionalReader::text(int record, std::string_view field, std::size_t width, bool whole) {
  std::string out;
  if (!text_optional(record, field, width, out))
    fail(record, field, "the file ends before this record (after line " + std::to_string(line_no_) + ")");
  // Only non-blank characters beyond the width count: with a width of 7, "dump001" followed by
  // blanks passes and "dump0012" is refused.
  if (whole && line_.size() > width && line_.find_first_not_of(' ', width) != std::string::npos)
    fail(record, field,
         "line " + std::to_string(line_no_) + " \"" + line_ + "\": longer than " +
             std::to_string(width) + " characters; the name would be cut");
  return out;
}

bool PositionalReader::text_optional(int, std::string_view, std::size_t width, std::string& out) {
  std::string line;
  if (!next_line(line)) return false;
  out = line.substr(0, std::min(width, line.size()));
  // The result has exactly the requested width: "run1" with a width of 7 gets three trailing
  // blanks.
  out.resize(width, ' ');
  return true;
}

// The content is ignored, but the line must exist and is counted, so later line numbers stay
// right.
void PositionalReader::skip(int record, std::string_view what) {
  std::string line;
  if (!next_line(line))
    fail(record, what, "the file ends before this record (after line " + std::to_string(line_no_) + ")");
}

// ---------------------------------------------------------------------------------------------
// inopts

void read_option_subset(const std::string& path) {
  // Records are recognised by order alone; the numbers and names passed below serve only the
  // messages, so moving a call changes the file format.
  PositionalReader in(19, path, "option file");
  in.read(1, "ipres", typef.ipres);
  in.read(2, "ivisc, alphavisc, betavisc", typef.ivisc, numpa.alphavisc, numpa.betavisc);
  in.read(3, "ndivbsub, divbover, iresist, etamhd", divbcontrol.ndivbsub, divbcontrol.divbover,
          typef.iresist, dissi.etamhd);
  in.read(4, "ifcor", typef.ifcor);
  in.read(5, "ishock", typef.ishock);
  in.read(6, "ipdv", typef.ipdv);
  in.read(7, "damp", dissi.damp);
  in.read(8, "iexf", typef.iexf);
  in.read(9, "iexpan", typef.iexpan);
  in.read(10, "nstep", tming.nstep);
  in.read(11, "nfullevery", tming.nfullevery);
  in.read(12, "nptdump", ptdump.nptdump);
  in.read(13, "tolgas, tolptm, tolh", integ.tolgas, integ.tolptm, integ.tolh);
  in.read(14, "nbindump", recor.nbindump);
  in.read(15, "tmaxwall", tming.tmaxwall);
  in.read(16, "tstop", tming.tstop);
  in.read(17, "dtmax", stepopt.dtmax);
  in.read(18, "dtini", init.dtini);
  // Cleared first because their records are read only when the matching option is on; otherwise
  // values from earlier would remain.
  rotat.omega = 0.0;
  expan.vexpan = 0.0;
  if (typef.ifcor != 0) in.read(19, "omega", rotat.omega);
  if (typef.iexpan != 0) in.read(20, "vexpan", expan.vexpan);
  in.close();
}

void inopts() { read_option_subset("inspho"); }

}  // namespace nubis
