// Free-format (list-directed) input of parameter files, answer files and text tables.
//
// Each `read` begins at the next line (record) and takes its values in order, separated by
// blanks (or tabs), commas or line ends, continuing over as many lines as it needs (blank lines
// included); what remains on the last line it used is skipped (a trailing label such as
// "0.5   gas tolerance" is ignored). A read of no items skips one line.
// Reals: [sign] digits [. digits] or [sign] . digits, with an optional exponent written with E,
// D or Q ("1.5D-3") or as a bare sign ("1.5-3"); also Inf, Infinity and NaN. A 32-bit real is
// rounded once, from the text. Integers must be whole numbers within the target's range ("3.0"
// is an error); a logical is T, F, .TRUE. or .FALSE. (first letter after an optional point
// decides); a text item is a word up to the next blank, comma or slash, or a quoted string
// ('it''s' or "a b", on one line); a char takes the first character of its item, an FText is
// cut or padded with blanks. A null value (two commas in a row, or a comma first) leaves the
// variable unchanged; a comma that follows a value, even after line ends, only separates.
// r*value repeats a value r times and r* gives r null values; a slash ends the read and leaves
// the remaining variables unchanged. A trailing carriage return on a line is dropped.
//
// Errors throw `ListReadError`, whose message names the file, the line and what was expected:
//   "params: line 12: expected an integer for item 2, found 'abc'"
//   "params: line 12: expected an integer for item 1, found '9999999999' (out of range)"
//   "params: line 40: end of file, expected a real for item 3"
// (at the end of the file the line named is the one that is missing), and whose kind tells end
// of file from a malformed value. A read that runs out of lines is an end of file even when it
// took some items from the last line.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/ftext.h"

namespace nubis {

class ListReadError : public std::runtime_error {
 public:
  enum class Kind { EndOfFile, BadValue, NoFile };
  ListReadError(Kind k, const std::string& msg) : std::runtime_error(msg), kind_(k) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Where one item of a free-format read goes.
class LTarget {
 public:
  enum class Kind { Int32, Int64, Real8, Real4, Logical, Char, Text, FixedText };
  LTarget(int& v) : kind_(Kind::Int32), p_(&v) {}          // NOLINT
  LTarget(long& v) : kind_(Kind::Int64), p_(&v) {}         // NOLINT
  LTarget(long long& v) : kind_(Kind::Int64), p_(&v) {}    // NOLINT
  LTarget(double& v) : kind_(Kind::Real8), p_(&v) {}       // NOLINT
  LTarget(float& v) : kind_(Kind::Real4), p_(&v) {}        // NOLINT
  LTarget(bool& v) : kind_(Kind::Logical), p_(&v) {}       // NOLINT
  LTarget(char& v) : kind_(Kind::Char), p_(&v) {}          // NOLINT: first character of the item
  LTarget(std::string& v) : kind_(Kind::Text), p_(&v) {}   // NOLINT
  template <std::size_t N>
  LTarget(FText<N>& t) : kind_(Kind::FixedText), p_(t.data()), n_(N) {}  // NOLINT: cut or padded

  Kind kind() const { return kind_; }
  void* ptr() const { return p_; }
  std::size_t width() const { return n_; }

 private:
  Kind kind_;
  void* p_;
  std::size_t n_ = 0;
};

class ListReader {
 public:
  // Reads from a stream; `name` is the file name used in messages.
  ListReader(std::istream& in, std::string name);
  // Opens the file; throws ListReadError (NoFile) when it cannot be opened.
  explicit ListReader(const std::string& path);

  // One free-format read starting at the next line.
  void read_items(std::span<const LTarget> targets);

  template <class... T>
  void read(T&... out) {
    const LTarget targets[] = {LTarget(out)...};
    read_items(std::span<const LTarget>(targets, sizeof...(T)));
  }

  // The next line as it stands (for column-bound records and formatted reads); false at the end.
  bool read_line(std::string& line);

  // Skips one line; throws ListReadError (EndOfFile) at the end of the file.
  void skip_line();

  // Line number of the last line read (1-based; 0 before the first read).
  int line() const { return line_; }
  const std::string& name() const { return name_; }
  bool at_end();

 private:
  bool next_line();  // reads the next line into buf_; false at the end of the file
  [[noreturn]] void end_of_file(const LTarget& t, std::size_t item) const;
  [[noreturn]] void bad_value(const LTarget& t, std::size_t item, std::string_view found,
                              const char* why = nullptr) const;
  void assign(const LTarget& t, std::size_t item, std::string_view token, bool quoted);

  std::unique_ptr<std::ifstream> owned_;
  std::istream* in_;
  std::string name_;
  int line_ = 0;
  std::string buf_;   // the current line
  std::string text_;  // the current quoted text, quotes removed
};

}  // namespace nubis
