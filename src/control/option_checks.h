// Option consistency (`chekopt`), the option subset file "inspho" (`inopts`), and the reader of
// positional option files that both the subset file and the parameter file use.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/list_input.h"

namespace nubis {

// Checks that the energy options agree with the energy equation `encal`; on a conflict reports
// the "chekopt" entry of the error catalogue and does not return:
//   2  ipdv = 1 with damp != 0
//   3  encal "i" with ipdv = 1 or ishock = 1
//   4  encal "a", "c" or "r" with ipdv = 0 or ishock = 0
//   5  encal "p", "v" or "x" with ipdv = 1 or ishock = 1
void chekopt();

// Number of the first rule of `chekopt` that fails (2 .. 5), 0 when the options agree.
int chekopt_failure();

// Reads the option subset file "inspho" (channel 19) into the option blocks; every value in code
// units. Every process that calls it reads the file itself.
void inopts();
// The same from a named file.
void read_option_subset(const std::string& path);

// Reader of a positional option file on a channel: one record per line, the meaning of a value
// given by its position. Free-form records take their values from the start of their own line
// (blanks or commas between them) and ignore the rest of the line, the label; text records are
// read by columns. Every failure prints one line that names the file, the record and what was
// expected, and ends every process with a failure status.
class PositionalReader {
 public:
  // Opens `path` on `unit`; a missing or unreadable file is a failure.
  PositionalReader(int unit, std::string path, std::string what);
  ~PositionalReader();
  PositionalReader(const PositionalReader&) = delete;
  PositionalReader& operator=(const PositionalReader&) = delete;

  // Required free-form record `record`; `fields` names its values for the messages
  // ("tolgas, tolptm, tolh").
  template <class... T>
  void read(int record, std::string_view fields, T&... out) {
    const LTarget t[] = {LTarget(out)...};
    read_items(record, fields, t, true);
  }
  // Optional free-form record: false (nothing read) when the file has ended.
  template <class... T>
  bool read_optional(int record, std::string_view fields, T&... out) {
    const LTarget t[] = {LTarget(out)...};
    return read_items(record, fields, t, false);
  }

  // Text record read by columns: the first `width` characters of the line, blank-padded.
  // `whole` set: characters past `width` must be blank (a name must not be cut).
  std::string text(int record, std::string_view field, std::size_t width, bool whole = false);
  // The same for an optional record: false at the end of the file.
  bool text_optional(int record, std::string_view field, std::size_t width, std::string& out);

  // Passes over a record without taking a value.
  void skip(int record, std::string_view what);

  // Free-form record `record` into `targets` (a record described by a table); false when the
  // file has ended and the record is not `required`.
  bool read_items(int record, std::string_view fields, std::span<const LTarget> targets,
                  bool required);

  // A value read from `record` that lies outside its allowed range.
  [[noreturn]] void out_of_range(int record, std::string_view field, long long value,
                                 std::string_view allowed);
  [[noreturn]] void bad_text(int record, std::string_view field, std::string_view value,
                             std::string_view allowed);
  [[noreturn]] void fail(int record, std::string_view fields, const std::string& detail);

  // Closes the channel (also done on destruction).
  void close();

  // Failures go to `unit` from now on (the report channel once the run output file is open);
  // before that they go to the screen.
  void report_on(int unit) { report_unit_ = unit; }

 private:
  bool next_line(std::string& line);

  int unit_;
  std::string path_;
  std::string what_;
  ListReader* in_ = nullptr;
  int line_no_ = 0;
  std::string line_;
  int report_unit_;
};

}  // namespace nubis
