// Free-format (list-directed) input: values separated by blanks, commas or line ends.
//
// A read scans its lines in place (one reused line buffer, no per-character virtual calls): each
// value is a view into the line, converted straight into its target. A comma that follows a value
// (on the same line or after line ends) is that value's separator; any other comma stands for a
// null value, which leaves its target unchanged.
#include "common/list_input.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace nubis {
namespace {

// `assign` stores both kinds of 64-bit target by copying the bytes of a long long, so with a
// 32-bit long it would write past the end of the variable.
static_assert(sizeof(long) == sizeof(long long), "Int64 targets are long or long long");

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/'; }

const char* expected(LTarget::Kind k) {
  switch (k) {
    case LTarget::Kind::Int32: case LTarget::Kind::Int64: return "an integer";
    case LTarget::Kind::Real8: case LTarget::Kind::Real4: return "a real";
    case LTarget::Kind::Logical: return "a logical";
    case LTarget::Kind::Char: return "a character";
    case LTarget::Kind::Text: case LTarget::Kind::FixedText: return "a text";
  }
  return "a value";
}

bool ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

enum class Parse { Ok, Bad, Range };

// A whole number with an optional sign, within [lo, hi].
Parse parse_integer(std::string_view s, long long lo, long long hi, long long& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return Parse::Bad;
  // Largest magnitude allowed for the sign just read. Unsigned arithmetic lets it hold the lower
  // bound too: for a 32-bit int it is 2147483648 after a minus and 2147483647 otherwise.
  const unsigned long long limit =
      neg ? 0ULL - static_cast<unsigned long long>(lo) : static_cast<unsigned long long>(hi);
  unsigned long long mag = 0;
  bool range = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Parse::Bad;
    unsigned d = s[i] - '0';
    // Tests for overflow before multiplying. With limit 2147483647 and mag 214748364, digit 7
    // gives 2147483640 / 10 = 214748364 and passes, while digit 8 gives 214748363 and is out of
    // range. The scan goes on, so a later non-digit still makes the text Bad rather than Range.
    if (mag > (limit - d) / 10) range = true;
    else mag = mag * 10 + d;
  }
  if (range) return Parse::Range;
  out = neg ? static_cast<long long>(0ULL - mag) : static_cast<long long>(mag);
  return Parse::Ok;
}

// A real: [sign] digits [. digits] or [sign] . digits, then optionally an exponent E, D or Q with
// an optional sign, or a bare signed exponent ("1.5-3"); also Inf, Infinity and NaN.
template <class T>
Parse parse_real(std::string_view s, T& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view word = s.substr(i);
  if (ieq(word, "inf") || ieq(word, "infinity")) {
    out = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return Parse::Ok;
  }
  if (ieq(word, "nan")) {
    out = std::numeric_limits<T>::quiet_NaN();
    return Parse::Ok;
  }
  // Collects the digits without the point and leaves the rounding to `from_chars`. The 512 digits
  // leave 88 characters for the `e` and the exponent. "0.00123" becomes the digits 123 with frac
  // 5, hence 123e-5.
  char buf[600];       // significant digits, then the exponent for from_chars
  const int kMaxDigits = 512;
  int nd = 0;
  long drop = 0;       // integer digits beyond kMaxDigits, which scale the value up
  long frac = 0;       // digits after the point, leading zeros included
  bool point = false, any = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (nd == 0 && c == '0') {
        if (point) ++frac;  // leading zeros after the point only shift the exponent
        continue;
      }
      if (nd < kMaxDigits) {
        buf[nd++] = c;
        if (point) ++frac;
      } else if (!point) {
        ++drop;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return Parse::Bad;
  long ex = 0;
  if (i < s.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    // Without a letter the sign itself starts the exponent, so i stays on it: "1.5-3" has digits
    // 15, frac 1 and ex -3, giving 15e-4.
    if (c == 'E' || c == 'D' || c == 'Q') ++i;
    else if (c != '+' && c != '-') return Parse::Bad;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) return Parse::Bad;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return Parse::Bad;
      // Growth stops once seven digits are held, so a long exponent cannot overflow ex; the
      // remaining characters are still checked to be digits.
      if (ex < 1000000) ex = ex * 10 + (s[i] - '0');
    }
    if (eneg) ex = -ex;
  }
  if (nd == 0) {
    out = neg ? -T(0) : T(0);
    return Parse::Ok;
  }
  long e10 = ex - frac + drop;
  // The value lies between 10^(e10+nd-1) and 10^(e10+nd). Beyond 400 either way it is out of reach
  // of float and double alike, so it is settled here: too large is an error, too small becomes a
  // signed zero.
  if (e10 + nd > 400) return Parse::Range;
  if (e10 + nd < -400) {
    out = neg ? -T(0) : T(0);
    return Parse::Ok;
  }
  buf[nd] = 'e';
  char* q = std::to_chars(buf + nd + 1, buf + sizeof buf, e10).ptr;
  T v = 0;
  auto r = std::from_chars(buf, q, v);
  // `from_chars` reports overflow and underflow with the same code, so the size of the number
  // tells them apart. For a float, 1e39 has e10 + nd = 40 and is an error; 1e-50 has -49 and
  // becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    if (e10 + nd > 0) return Parse::Range;
    v = 0;
  } else if (r.ec != std::errc()) {
    return Parse::Bad;
  }
  out = neg ? -v : v;
  return Parse::Ok;
}

}  // namespace

ListReader::ListReader(std::istream& in, std::string name) : in_(&in), name_(std::move(name)) {}

// `in_` is taken from `owned_`, so `owned_` must stay declared before it in the class.
ListReader::ListReader(const std::string& path)
    : owned_(std::make_unique<std::ifstream>(path)), in_(owned_.get()), name_(path) {
  if (!owned_->is_open())
    throw ListReadError(ListReadError::Kind::NoFile,
                        path + ": cannot open for reading: " + std::strerror(errno));
}

// Replaces buf_, which invalidates views into it, so a token must be assigned before the next
// call. line_ counts only lines actually read; end-of-file messages therefore add one to name the
// missing line.
bool ListReader::next_line() {
  if (!std::getline(*in_, buf_)) return false;
  if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
  ++line_;
  return true;
}

bool ListReader::read_line(std::string& line) {
  if (!next_line()) return false;
  line = buf_;
  return true;
}

void ListReader::skip_line() {
  if (!next_line())
    throw ListReadError(ListReadError::Kind::EndOfFile,
                        name_ + ": line " + std::to_string(line_ + 1) + ": end of file, expected a line");
}

bool ListReader::at_end() {
  if (!*in_) return true;
  return in_->peek() == std::char_traits<char>::eof();
}

void ListReader::end_of_file(const LTarget& t, std::size_t item) const {
  throw ListReadError(ListReadError::Kind::EndOfFile,
                      name_ + ": line " + std::to_string(line_ + 1) + ": end of file, expected " +
                          expected(t.kind()) + " for item " + std::to_string(item + 1));
}

void ListReader::bad_value(const LTarget& t, std::size_t item, std::string_view found,
                           const char* why) const {
  std::string msg = name_ + ": line " + std::to_string(line_) + ": expected " + expected(t.kind()) +
                    " for item " + std::to_string(item + 1) + ", found '" + std::string(found) + "'";
  if (why) msg += std::string(" (") + why + ")";
  throw ListReadError(ListReadError::Kind::BadValue, msg);
}

// `token` is the item as written, quotes included, and serves the error messages; the contents of
// a quoted item come from text_, which `read_items` fills first. Numbers and logicals refuse
// quoted items.
void ListReader::assign(const LTarget& t, std::size_t item, std::string_view token, bool quoted) {
  using K = LTarget::Kind;
  const std::string_view text = quoted ? std::string_view(text_) : token;
  switch (t.kind()) {
    case K::Int32: case K::Int64: {
      long long v = 0;
      Parse r = quoted ? Parse::Bad
                : t.kind() == K::Int32
                    ? parse_integer(token, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v)
                    : parse_integer(token, std::numeric_limits<long long>::min(),
                                    std::numeric_limits<long long>::max(), v);
      if (r != Parse::Ok) bad_value(t, item, token, r == Parse::Range ? "out of range" : nullptr);
      if (t.kind() == K::Int32) *static_cast<int*>(t.ptr()) = static_cast<int>(v);
      else std::memcpy(t.ptr(), &v, sizeof v);  // a long or a long long, both 64-bit
      break;
    }
    case K::Real8: {
      double v = 0;
      Parse r = quoted ? Parse::Bad : parse_real(token, v);
      if (r != Parse::Ok) bad_value(t, item, token, r == Parse::Range ? "out of range" : nullptr);
      *static_cast<double*>(t.ptr()) = v;
      break;
    }
    case K::Real4: {
      float v = 0;
      Parse r = quoted ? Parse::Bad : parse_real(token, v);
      if (r != Parse::Ok) bad_value(t, item, token, r == Parse::Range ? "out of range" : nullptr);
      *static_cast<float*>(t.ptr()) = v;
      break;
    }
    case K::Logical: {
      // Skips one leading point, so .TRUE. and T are judged by the same letter; a quoted item or a
      // lone point yields a blank, which fails the test below.
      std::size_t i = !quoted && !token.empty() && token[0] == '.' ? 1 : 0;
      char c = !quoted && i < token.size()
                   ? static_cast<char>(std::toupper(static_cast<unsigned char>(token[i])))
                   : ' ';
      if (c != 'T' && c != 'F') bad_value(t, item, token);
      *static_cast<bool*>(t.ptr()) = c == 'T';
      break;
    }
    case K::Char: *static_cast<char*>(t.ptr()) = text.empty() ? ' ' : text[0]; break;
    case K::Text: static_cast<std::string*>(t.ptr())->assign(text); break;
    case K::FixedText: {
      char* c = static_cast<char*>(t.ptr());
      std::size_t n = std::min(text.size(), t.width());
      std::memcpy(c, text.data(), n);
      std::memset(c + n, ' ', t.width() - n);
      break;
    }
  }
}

// Walks the line with p while item names the next target. Targets are filled as their values are
// met, so those before an error or a slash keep their new values.
void ListReader::read_items(std::span<const LTarget> targets) {
  if (targets.empty()) {
    skip_line();
    return;
  }
  const std::size_t n = targets.size();
  std::size_t item = 0;
  if (!next_line()) end_of_file(targets[0], 0);
  std::size_t p = 0;
  bool need_sep = false;  // a value was taken and no comma has followed it yet
  while (item < n) {
    while (p < buf_.size() && is_blank(buf_[p])) ++p;
    if (p == buf_.size()) {
      if (!next_line()) end_of_file(targets[item], item);
      p = 0;
      continue;
    }
    const char c = buf_[p];
    if (c == ',') {
      ++p;
      // In "1,,3" the first comma clears need_sep and the second skips item 2. need_sep survives
      // line ends, so a comma opening the next line still belongs to the value before it.
      if (need_sep) need_sep = false;
      else ++item;  // null value
      continue;
    }
    if (c == '/') return;

    // r*value or r* (r null values)
    long long rep = 1;
    bool null = false;
    // Looks ahead for digits followed by `*`. Without the star p has not moved, and the digits are
    // read again as the start of an ordinary value.
    std::size_t q = p;
    while (q < buf_.size() && buf_[q] >= '0' && buf_[q] <= '9') ++q;
    if (q > p && q < buf_.size() && buf_[q] == '*') {
      long long r = 0;
      if (parse_integer(std::string_view(buf_).substr(p, q - p), 1, std::numeric_limits<int>::max(), r) !=
          Parse::Ok)
        bad_value(targets[item], item, std::string_view(buf_).substr(p, q - p + 1), "bad repeat count");
      rep = r;
      p = q + 1;
      // "2*,7" skips two items; the comma then counts as the separator of the repeated null, so 7
      // goes to the third item.
      null = p == buf_.size() || ends_value(buf_[p]);
    }

    std::string_view token;
    bool quoted = false;
    if (!null) {
      const char quote = buf_[p];
      std::size_t start = p;
      if (quote == '\'' || quote == '"') {
        quoted = true;
        text_.clear();
        ++p;
        for (;;) {
          if (p == buf_.size())
            bad_value(targets[item], item, std::string_view(buf_).substr(start), "unterminated quote");
          if (buf_[p] == quote) {
            // A doubled quote stands for one literal quote and does not close the text; a quote of
            // the other kind needs no doubling.
            if (p + 1 < buf_.size() && buf_[p + 1] == quote) {
              text_ += quote;
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          text_ += buf_[p++];
        }
        // Text glued to a closing quote, as in 'ab'cd, is an error; the scan to the next separator
        // puts the whole word in the message.
        if (p < buf_.size() && !ends_value(buf_[p])) {
          while (p < buf_.size() && !ends_value(buf_[p])) ++p;
          bad_value(targets[item], item, std::string_view(buf_).substr(start, p - start));
        }
      } else {
        while (p < buf_.size() && !ends_value(buf_[p])) ++p;
      }
      token = std::string_view(buf_).substr(start, p - start);
    }
    // The token is converted anew for each target, so a repeat may span targets of different
    // kinds. Repeats beyond the last target are dropped: "5*0" read into three items sets three.
    for (long long r = 0; r < rep && item < n; ++r, ++item)
      if (!null) assign(targets[item], item, token, quoted);
    need_sep = true;
  }
}

}  // namespace nubis
