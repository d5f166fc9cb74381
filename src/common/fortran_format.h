// Formatted text in the program's fixed layouts, and free-format (list-directed) lines.
//
// A layout is written as a format string of edit descriptors, e.g.
//   fmt("(' SPH run ',A20,' ended on : ',I2,'/',I2,'/',I4)", namerun, iday, imonth, iyear)
// Supported: quoted literals ('..' or ".." with doubled quotes inside) and nH texts, Iw, Iw.m,
// Fw.d, Ew.d, Ew.dEe, ESw.d, ENw.d, Dw.d, Gw.d, Gw.dEe, kP scale factors (1PE12.4: one digit
// before the point; a scale factor also multiplies F output, as it does in Fortran, and holds
// until changed, across reversion), A and Aw, Lw, nX, Tn, TLn, TRn, SP/SS/S, '/' (new line), ':'
// (stop when no items remain), repeat counts on descriptors and groups (3I4, 2(1X,F6.2)), and
// format reversion to the last top-level group (with its repeat count) when items remain.
// Blanks and commas between descriptors are optional, letters may be lower case.
// Output stops at the first data descriptor (or ':') that finds no item left; texts before it are
// written. nX, TRn and Tn only move the column: they add blanks only when something follows.
// Widths of 0 (I0, F0.3, G0) print the minimal width; G0 prints a real with 17 (64-bit) or 9
// (32-bit) significant digits, G0.d with d. A number that does not fit its field prints as w
// asterisks; infinities and NaN print as Infinity, Inf or NaN as wide as the field allows.
// Output matches gfortran byte for byte: values are rounded from their exact binary value to the
// nearest decimal (ties to even), three-digit exponents drop the letter (0.1000+100), and G picks
// its F-like or E-like form with the same arithmetic. An integer item prints under F, E, ES, EN, D
// (as the same real) and under G (as Iw); a real under I, or a text or logical under a numeric
// descriptor, is a FormatError. Not supported: zero widths for E, ES, EN and D (E0.d), Dw.dEe.
// The output is a list of lines (records), without line ends.
//
// Free-format lines: one leading blank, then the items; a blank separates two neighbouring items
// unless both are texts, which follow one another directly and as they are, blanks included
// (" Job: evolution  run1"). Integers print in full, logicals as T or F. Reals print in the
// shortest form that reads back to the same value (64-bit and 32-bit reals each at their own
// precision): plain decimals with at least one digit after the point for 0.001 <= |x| < 10^7
// ("0.1", "-3.0", "1234567.0"), otherwise one digit before the point and an exponent of at least
// two digits ("1.5E+20", "1.0E-05", "-2.5E+300"); also "0.0", "-0.0", "Infinity", "-Infinity",
// "NaN".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ftext.h"

namespace nubis {

// One item of a formatted or free-format write.
class FValue {
 public:
  enum class Kind { Integer, Real8, Real4, Logical, Text };

  FValue(int v) : kind_(Kind::Integer), i_(v) {}  // NOLINT: items convert implicitly
  FValue(long v) : kind_(Kind::Integer), i_(v) {}                 // NOLINT
  FValue(long long v) : kind_(Kind::Integer), i_(v) {}            // NOLINT
  FValue(short v) : kind_(Kind::Integer), i_(v) {}                // NOLINT
  FValue(signed char v) : kind_(Kind::Integer), i_(v) {}          // NOLINT
  FValue(unsigned v) : kind_(Kind::Integer), i_(v) {}             // NOLINT
  FValue(unsigned long v) : kind_(Kind::Integer), i_(static_cast<long long>(v)) {}       // NOLINT
  FValue(unsigned long long v) : kind_(Kind::Integer), i_(static_cast<long long>(v)) {}  // NOLINT
  FValue(double v) : kind_(Kind::Real8), d_(v) {}                 // NOLINT
  FValue(float v) : kind_(Kind::Real4), d_(v) {}                  // NOLINT
  FValue(bool v) : kind_(Kind::Logical), b_(v) {}                 // NOLINT
  FValue(std::string_view v) : kind_(Kind::Text), s_(v) {}        // NOLINT
  FValue(const char* v) : kind_(Kind::Text), s_(v) {}             // NOLINT
  FValue(const std::string& v) : kind_(Kind::Text), s_(v) {}      // NOLINT
  FValue(char c) = delete;  // a single character is a text: pass std::string_view(&c, 1)
  template <std::size_t N>
  FValue(const FText<N>& t) : kind_(Kind::Text), s_(t.view()) {}  // NOLINT

  Kind kind() const { return kind_; }
  long long integer() const { return i_; }
  double real() const { return d_; }  // a 32-bit real widened exactly
  bool logical() const { return b_; }
  std::string_view text() const { return s_; }

 private:
  Kind kind_;
  long long i_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
};

// A malformed format string, or an item whose kind its descriptor cannot print (a text under I).
class FormatError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Writes the items under the format; returns the lines.
std::vector<std::string> format_lines(std::string_view format, std::span<const FValue> items);

// The same, lines joined by '\n' (no trailing line end).
std::string format_text(std::string_view format, std::span<const FValue> items);

template <class... A>
std::string fmt(std::string_view format, const A&... a) {
  const FValue items[] = {FValue(a)..., FValue(0)};  // the trailing 0 is never used
  return format_text(format, std::span<const FValue>(items, sizeof...(A)));
}

// One free-format line.
std::string free_format(std::span<const FValue> items);

template <class... A>
std::string free_line(const A&... a) {
  const FValue items[] = {FValue(a)..., FValue(0)};
  return free_format(std::span<const FValue>(items, sizeof...(A)));
}

// Shortest text that reads back to the same value (no leading blank): "0.1", "1.5E+20", "-3.0".
std::string shortest_real(double v);
std::string shortest_real(float v);

// ---------------------------------------------------------------------------------------------
// Formatted input: reads one record (a line of text) under a format, as fixed-column input does.
// Iw, Fw.d / Ew.d / ESw.d / ENw.d / Dw.d / Gw.d (a number without a decimal point takes d implied
// decimals; an exponent may be written E, D or Q, or as a bare sign: "1.5-3"; without an exponent
// a kP scale factor divides the value by 10^k; blanks in a numeric field are ignored, or read as
// zeros after BZ; an all-blank field is zero; Inf and NaN are accepted), Aw / A (A reads N
// columns into an FText<N>, the rest of the record into a std::string), Lw (optional point, then
// T or F), nX, Tn, TLn, TRn, kP, BN/BZ, repeat counts and groups; G reads as I, F, L or A by the
// target's kind. A record shorter than the format reads as padded with blanks. A field that is
// not a number (or is out of the target's range) throws InputError naming the descriptor, the
// columns and the text found, e.g. "F7.2 field in columns 6-12: expected a real, found '  1.2.3'".
// A format with texts or '/', one that would need a second record, or a descriptor that cannot
// read its target (F into an int) is a FormatError.

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where one item of a formatted read goes.
class FTarget {
 public:
  enum class Kind { Int32, Int64, Real8, Real4, Logical, Text };
  FTarget(int& v) : kind_(Kind::Int32), p_(&v) {}               // NOLINT
  FTarget(long& v) : kind_(Kind::Int64), p_(&v) {}              // NOLINT
  FTarget(long long& v) : kind_(Kind::Int64), p_(&v) {}         // NOLINT
  FTarget(double& v) : kind_(Kind::Real8), p_(&v) {}            // NOLINT
  FTarget(float& v) : kind_(Kind::Real4), p_(&v) {}             // NOLINT
  FTarget(bool& v) : kind_(Kind::Logical), p_(&v) {}            // NOLINT
  FTarget(std::string& v) : kind_(Kind::Text), p_(&v), n_(0) {}  // NOLINT: takes the field as is
  template <std::size_t N>
  FTarget(FText<N>& t) : kind_(Kind::Text), p_(t.data()), n_(N), fixed_(true) {}  // NOLINT

  Kind kind() const { return kind_; }
  void set_integer(long long v) const;
  void set_real(double v) const;
  void set_logical(bool v) const;
  // Text of a field: an FText takes it as Fortran character assignment does (Aw with w > N keeps
  // the rightmost N characters, w < N pads with blanks).
  void set_text(std::string_view field) const;
  // N of an FText target, 0 for a std::string (A without a width reads N columns, or for a
  // std::string the rest of the record).
  std::size_t fixed_width() const { return fixed_ ? n_ : 0; }

 private:
  Kind kind_;
  void* p_;
  std::size_t n_ = 0;
  bool fixed_ = false;
};

void format_read(std::string_view record, std::string_view format, std::span<const FTarget> targets);

template <class... T>
void fscan(std::string_view record, std::string_view format, T&... out) {
  const FTarget targets[] = {FTarget(out)...};
  format_read(record, format, std::span<const FTarget>(targets, sizeof...(T)));
}

}  // namespace nubis
