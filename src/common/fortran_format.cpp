// Formatted text: edit-descriptor output and fixed-column input, and free-format lines.
//
// A format string is parsed once per call into a flat list of tokens (groups are an Open token and
// its matching Close). One driver walks the tokens for both directions: it repeats groups, stops at
// the first data descriptor (or ':') once the items are used up, and reverts to the last top-level
// group when the format ends with items left. Output builds each field in a reused buffer and
// places it in the current record at the current column, so that T/TL/TR can overwrite.
//
// Numbers are rounded from their exact binary value to the nearest decimal, ties to even (what
// std::to_chars with a precision does), which is how gfortran rounds.
#include "common/fortran_format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace nubis {
namespace {

// These limits also size fixed stack buffers: kDigitBuf, the digit buffers of the input fields,
// and the group stacks of the parser and the driver. Raising one enlarges those frames.
constexpr int kMaxWidth = 1000;    // largest w or d accepted in a format
constexpr int kMaxScale = 400;     // largest |k| of a kP scale factor
constexpr int kMaxDepth = 32;      // deepest group nesting

enum class Op : unsigned char {
  Open, Close, Lit,
  I, F, E, ES, EN, D, G, A, L,  // data edit descriptors, I..L
  X, T, TL, TR, Slash, Colon, P, SP, SS, S, BN, BZ
};

bool is_data(Op op) { return op >= Op::I && op <= Op::L; }

// The text member is a view into the format string, so tokens must not outlive the format they
// were parsed from.
struct Tok {
  explicit Tok(Op o) : op(o) {}
  Op op;
  int rep = 1;             // repeat count; n of nX/Tn/TLn/TRn and n/; k of kP
  int w = -1, d = -1, e = -1;  // -1 when absent (d is m for Iw.m)
  int other = 0;           // Open: index of its Close
  char quote = 0;          // Lit: the quote character ('\0' for nH text)
  std::string_view text;   // Lit: raw text; data descriptors: the descriptor as written
};

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// ---------------------------------------------------------------------------------------------
// Format parsing

class FormatParser {
 public:
  FormatParser(std::string_view f, std::vector<Tok>& out) : f_(f), t_(out) {}

  // The open array holds the token indices of the groups not yet closed; a ')' pops one and stores
  // the index of its Close in it. For (I5,2(F8.3)) the tokens are Open, I5, Open with rep 2, F8.3,
  // Close, Close, so token 2 gets other = 4 and token 0 gets other = 5.
  void parse() {
    t_.clear();
    if (peek() != '(') fail("a format must begin with '('");
    ++i_;
    t_.push_back(Tok{Op::Open});
    int open[kMaxDepth];
    int depth = 0;
    open[depth++] = 0;
    for (;;) {
      int c = peek();
      if (c < 0) fail("missing ')'");
      // Commas are simply skipped, so they are optional between descriptors: (I5F8.3) gives the
      // same tokens as (I5,F8.3).
      if (c == ',') {
        ++i_;
      } else if (c == ')') {
        ++i_;
        int o = open[--depth];
        t_[o].other = static_cast<int>(t_.size());
        t_.push_back(Tok{Op::Close});
        if (depth == 0) break;
      } else if (c == '(') {
        ++i_;
        if (depth == kMaxDepth) fail("groups nested too deeply");
        open[depth++] = static_cast<int>(t_.size());
        t_.push_back(Tok{Op::Open});
      } else if (c == '\'' || c == '"') {
        literal(static_cast<char>(c));
      } else if (c == '/') {
        ++i_;
        t_.push_back(Tok{Op::Slash});
      } else if (c == ':') {
        ++i_;
        t_.push_back(Tok{Op::Colon});
      } else if (std::isdigit(c) || c == '+' || c == '-') {
        // Receives the group stack because a count may precede '(' and so open a group.
        counted(open, depth);
      } else if (std::isalpha(c)) {
        descriptor(1);
      } else {
        fail("unexpected character");
      }
    }
    // Blanks may follow the closing parenthesis, since peek skips them; anything else is an error.
    if (peek() >= 0) fail("text after the closing ')'");
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw FormatError("format " + quoted(f_) + ": " + what + " at column " + std::to_string(i_ + 1));
  }
  // Skips blanks and returns the next character in upper case without consuming it, or -1 at the
  // end. Afterwards i_ stands on that character, so callers consume it with a plain ++i_.
  int peek() {
    while (i_ < f_.size() && (f_[i_] == ' ' || f_[i_] == '\t')) ++i_;
    return i_ < f_.size() ? std::toupper(static_cast<unsigned char>(f_[i_])) : -1;
  }
  bool digit_next() {
    int c = peek();
    return c >= 0 && std::isdigit(c);
  }
  int number() {
    if (!digit_next()) fail("a number is missing");
    long v = 0;
    while (i_ < f_.size() && std::isdigit(static_cast<unsigned char>(f_[i_]))) {
      v = v * 10 + (f_[i_++] - '0');
      // Checked after each digit, so neither v nor the later cast to int can overflow, however
      // many digits the format holds.
      if (v > 100000) fail("number too large");
    }
    return static_cast<int>(v);
  }

  // Scans the raw characters instead of using peek, because blanks and case matter inside a text.
  // Doubled quotes stay doubled in the token, so 'it''s' is kept as it''s, and Writer::control
  // reduces them when it prints.
  void literal(char q) {
    std::size_t start = ++i_;
    for (;;) {
      if (i_ >= f_.size()) fail("unterminated text");
      if (f_[i_] == q) {
        if (i_ + 1 < f_.size() && f_[i_ + 1] == q) {
          i_ += 2;
          continue;
        }
        break;
      }
      ++i_;
    }
    Tok t{Op::Lit};
    t.quote = q;
    t.text = f_.substr(start, i_ - start);
    ++i_;
    t_.push_back(t);
  }

  // A descriptor, group, slash or scale factor preceded by a (possibly signed) number.
  void counted(int* open, int& depth) {
    bool sign = false, neg = false;
    int c = peek();
    if (c == '+' || c == '-') {
      sign = true;
      neg = c == '-';
      ++i_;
    }
    int n = number();
    c = peek();
    // P is tested first because it alone may carry a sign, and because 0P is valid: it resets the
    // scale factor.
    if (c == 'P') {
      ++i_;
      if (n > kMaxScale) fail("scale factor too large");
      Tok t{Op::P};
      t.rep = neg ? -n : n;
      t_.push_back(t);
      return;
    }
    if (sign) fail("a sign is allowed only before P");
    if (c == 'X') {
      ++i_;
      Tok t{Op::X};
      t.rep = n;
      t_.push_back(t);
    } else if (c == 'H') {
      ++i_;
      // The count covers raw characters, blanks included, starting right after the H: 5HHello
      // yields Hello. The quote member stays 0, which tells the writer to print the text without
      // reducing doubled quotes.
      if (n == 0 || i_ + n > f_.size()) fail("H text runs past the end of the format");
      Tok t{Op::Lit};
      t.text = f_.substr(i_, n);
      i_ += n;
      t_.push_back(t);
    } else if (c == '/') {
      ++i_;
      if (n == 0) fail("repeat count must be positive");
      Tok t{Op::Slash};
      t.rep = n;
      t_.push_back(t);
    } else if (c == '(') {
      ++i_;
      if (n == 0) fail("repeat count must be positive");
      if (depth == kMaxDepth) fail("groups nested too deeply");
      open[depth++] = static_cast<int>(t_.size());
      Tok t{Op::Open};
      t.rep = n;
      t_.push_back(t);
    } else if (c >= 0 && std::isalpha(c)) {
      if (n == 0) fail("repeat count must be positive");
      descriptor(n);
    } else {
      fail("a number must be followed by an edit descriptor");
    }
  }

  // Expects i_ to stand on the letter. Two-letter names such as ES or TL are recognised only when
  // the second letter follows directly, since next_is does not skip blanks.
  void descriptor(int rep) {
    std::size_t start = i_;
    int c = std::toupper(static_cast<unsigned char>(f_[i_++]));
    Tok t{Op::I};
    t.rep = rep;
    auto next_is = [&](char ch) {
      if (i_ < f_.size() && std::toupper(static_cast<unsigned char>(f_[i_])) == ch) {
        ++i_;
        return true;
      }
      return false;
    };
    switch (c) {
      case 'I': t.op = Op::I; break;
      case 'F': t.op = Op::F; break;
      case 'D': t.op = Op::D; break;
      case 'G': t.op = Op::G; break;
      case 'A': t.op = Op::A; break;
      case 'L': t.op = Op::L; break;
      case 'E': t.op = next_is('S') ? Op::ES : next_is('N') ? Op::EN : Op::E; break;
      case 'X': t.op = Op::X; break;
      case 'T': t.op = next_is('L') ? Op::TL : next_is('R') ? Op::TR : Op::T; break;
      case 'S': t.op = next_is('P') ? Op::SP : next_is('S') ? Op::SS : Op::S; break;
      case 'B':
        if (next_is('N')) t.op = Op::BN;
        else if (next_is('Z')) t.op = Op::BZ;
        else fail("unknown edit descriptor");
        break;
      case 'P': fail("P needs a scale factor before it");
      default: --i_; fail("unknown edit descriptor");
    }
    if (!is_data(t.op)) {
      if (rep != 1) fail("this descriptor takes no repeat count");
      // For T, TL and TR the number follows the letter and is stored in rep, the same member that
      // holds the n of nX, so the writer and the reader treat it as a column or a distance.
      if (t.op == Op::T || t.op == Op::TL || t.op == Op::TR) {
        t.rep = number();
        if (t.op == Op::T && t.rep < 1) fail("T needs a column of 1 or more");
      }
      t_.push_back(t);
      return;
    }
    if (digit_next()) t.w = number();
    if (peek() == '.') {
      ++i_;
      t.d = number();
    }
    // An E after the decimals is an exponent width only if a digit follows it directly. E12.4E3
    // therefore gets e = 3, while in E12.4ES10.2 the second E starts a new descriptor.
    if ((t.op == Op::E || t.op == Op::ES || t.op == Op::EN || t.op == Op::G) && t.d >= 0 &&
        peek() == 'E' && i_ + 1 < f_.size() && std::isdigit(static_cast<unsigned char>(f_[i_ + 1]))) {
      ++i_;
      t.e = number();
      if (t.e < 1 || t.e > 100) fail("exponent width out of range");
    }
    if (t.w > kMaxWidth || t.d > kMaxWidth) fail("field too wide");
    switch (t.op) {
      case Op::I:
        if (t.w < 0) fail("I needs a width");
        // A width of 0 means the minimal width, so the limit on the minimum digits applies only to
        // a positive width.
        if (t.w > 0 && t.d > t.w) fail("I: minimum digits exceed the width");
        break;
      case Op::F:
        if (t.w < 0 || t.d < 0) fail("F needs a width and decimals (Fw.d)");
        break;
      case Op::E: case Op::ES: case Op::EN: case Op::D:
        if (t.w < 0 || t.d < 0) fail("E, ES, EN and D need a width and decimals (Ew.d)");
        if (t.w == 0) fail("a zero width is supported only for I, F, G, A and L");
        break;
      case Op::G:
        // Missing decimals are accepted here because G also serves integers, logicals and texts;
        // g_field refuses them for a real with a positive width.
        if (t.w < 0) fail("G needs a width");
        break;
      default:
        if (t.d >= 0) fail("A and L take a width only");
        break;
    }
    t.text = f_.substr(start, i_ - start);
    t_.push_back(t);
  }

  std::string_view f_;
  std::vector<Tok>& t_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The driver shared by output and input.

template <class Visitor>
void drive(std::string_view format, const std::vector<Tok>& t, std::size_t nitems, Visitor& v) {
  // Reversion point: the last group directly inside the outer parentheses, else the whole format.
  int rev = 0;
  // Jumping to the matching Close skips nested groups, so rev ends on the last group at the top
  // level. The bound leaves out the Close of the whole format.
  for (int i = 1; i + 1 < static_cast<int>(t.size()); ++i)
    if (t[i].op == Op::Open) {
      rev = i;
      i = t[i].other;
    }
  // A format without data descriptors could never use up its items, so it is refused at the
  // closing parenthesis when items are left.
  const bool any_data = std::any_of(t.begin(), t.end(), [](const Tok& k) { return is_data(k.op); });
  struct Frame {
    int open;
    int left;
  };
  Frame stack[kMaxDepth + 1];
  int sp = 0;
  std::size_t item = 0;
  bool reverted = false;
  std::size_t item_at_reversion = 0;
  int pc = 0;
  for (;;) {
    const Tok& k = t[pc];
    switch (k.op) {
      case Op::Open:
        stack[sp++] = {pc, k.rep};
        ++pc;
        break;
      case Op::Close: {
        // The count drops at the Close, so a group's body runs rep times: with rep 2 the first
        // Close goes back to the token after the Open and the second one leaves the group.
        Frame& f = stack[sp - 1];
        if (--f.left > 0) {
          pc = f.open + 1;
          break;
        }
        --sp;
        if (sp > 0) {
          ++pc;
          break;
        }
        // Reached at the end of the whole format. If items are left, a full pass since the last
        // reversion must have used at least one of them; otherwise, as with (I5,(1X)) and two
        // items, the walk would never end.
        if (item >= nitems) return;
        if (!any_data || (reverted && item == item_at_reversion))
          throw FormatError("format " + quoted(format) + ": no data edit descriptor for item " +
                            std::to_string(item + 1));
        reverted = true;
        item_at_reversion = item;
        v.revert();
        // The outer group was popped above and must be on the stack again before the walk resumes.
        // Starting at the Open of the reversion group also renews its repeat count: (I5,2(F8.3))
        // with five items prints three fields on the first line and two on the second.
        stack[sp++] = {0, 1};
        pc = rev == 0 ? 1 : rev;
        break;
      }
      case Op::Colon:
        // Stops before the descriptors that follow the colon: (3(I3,:,',')) with three items
        // prints commas between the numbers and none after the last.
        if (item >= nitems) return;
        ++pc;
        break;
      default:
        if (is_data(k.op)) {
          for (int r = 0; r < k.rep; ++r) {
            // The walk ends only on reaching a data descriptor without an item, so control
            // descriptors before it still act: (I3,' km',I5) with one item prints the km. The
            // check also stops in the middle of a repeat.
            if (item >= nitems) return;
            v.data(k, item);
            ++item;
          }
        } else {
          v.control(k);
        }
        ++pc;
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Decimal digits

constexpr std::size_t kDigitBuf = 2 * kMaxWidth + 2 * kMaxScale + 400;

// |a| (finite, non-zero) rounded to p >= 1 significant digits. Writes the p digits to `dig` and
// returns X with |a| ~ 0.dig x 10^X.
int sig_digits(double a, int p, char* dig) {
  char tmp[kDigitBuf];
  // The scientific form has one digit before the point, hence p - 1 decimals. For 1234.5 and p = 3
  // it is 1.23e+03: the digits become 123 and the result is 4, as 0.123 x 10^4.
  auto r = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(a), std::chars_format::scientific, p - 1);
  int n = 0;
  const char* q = tmp;
  for (; q < r.ptr && *q != 'e'; ++q)
    if (*q != '.') dig[n++] = *q;
  int ex = 0;
  // std::from_chars does not accept a leading '+', so it is stepped over.
  std::from_chars(q + 1 + (q[1] == '+'), r.ptr, ex);
  return ex + 1;
}

// |a| x 10^f (a finite) rounded to the nearest integer, ties to even, as decimal digits without
// leading zeros; returns the number of digits (0 for zero).
int scaled_integer(double a, int f, char* dig) {
  a = std::fabs(a);
  char tmp[kDigitBuf];
  int n = 0;
  if (f >= 0) {
    // Printing f decimals lets to_chars do the rounding; dropping the point and the leading zeros
    // then leaves the integer. For 0.0456 and f = 3 the text 0.046 becomes 46.
    auto r = std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::fixed, f);
    for (const char* q = tmp; q < r.ptr; ++q)
      if (*q != '.' && (n > 0 || *q != '0')) dig[n++] = *q;
    return n;
  }
  // Rounding to tens or coarser: the integer part is exact, the fraction only breaks ties.
  double t = std::trunc(a);
  // Remembers a fraction that the truncation removed. With f = -2, 1250 is a tie and gives 12, the
  // even neighbour, but 1250.5 lies above the tie and gives 13.
  bool sticky = a != t;
  auto r = std::to_chars(tmp, tmp + sizeof tmp, t, std::chars_format::fixed, 0);
  int len = static_cast<int>(r.ptr - tmp);
  if (len == 1 && tmp[0] == '0') len = 0;
  int m = -f;  // digits dropped
  int keep = len - m;
  // Compare the dropped digits with one half (5 followed by zeros).
  int cmp = 0;
  // More digits are dropped than the number has, so it is below a tenth of the rounding unit and
  // rounds to zero.
  if (keep < 0) {
    cmp = -1;
  } else {
    const char* dropped = tmp + keep;
    if (dropped[0] != '5') {
      cmp = dropped[0] > '5' ? 1 : -1;
    } else {
      cmp = sticky ? 1 : 0;
      for (int j = 1; j < m && cmp == 0; ++j)
        if (dropped[j] != '0') cmp = 1;
    }
  }
  // No digit is kept, so the result is 0 or 1 unit. With f = -2, 70 gives 1 and 50 gives 0,
  // because a tie goes to the even zero.
  if (keep <= 0) {
    if (keep == 0 && (cmp > 0)) {
      dig[0] = '1';
      return 1;
    }
    return 0;
  }
  std::memcpy(dig, tmp, keep);
  bool up = cmp > 0 || (cmp == 0 && (dig[keep - 1] - '0') % 2 == 1);
  if (up) {
    // Carries through trailing nines. If every kept digit was a nine the number grows by one
    // digit: 995 with f = -1 keeps 99 and becomes 100.
    int j = keep - 1;
    while (j >= 0 && dig[j] == '9') dig[j--] = '0';
    if (j >= 0) {
      ++dig[j];
    } else {
      std::memmove(dig + 1, dig, keep);
      dig[0] = '1';
      ++keep;
    }
  }
  return keep;
}

// ---------------------------------------------------------------------------------------------
// Field bodies (without the leading blanks that right-justify them)

void put_sign(std::string& s, bool neg, bool plus) {
  // Callers take neg from the sign bit of a real, so negative zero and negative values that round
  // to zero keep their minus sign: -0.001 under F6.2 prints -0.00.
  if (neg) s += '-';
  else if (plus) s += '+';
}

// Infinity and NaN, as gfortran prints them for width w (0: minimal).
void special_body(std::string& s, double x, int w, bool plus) {
  if (std::isnan(x)) {
    s += "NaN";
    return;
  }
  bool sign = std::signbit(x) || plus;
  put_sign(s, std::signbit(x), plus);
  // Infinity has eight letters and needs a ninth column for a sign. A width of 0 falls through to
  // the short form.
  if (w >= (sign ? 9 : 8)) s += "Infinity";
  else s += "Inf";
}

// Fw.d body with scale factor k. `zero` says whether a zero before the point is always written
// (otherwise only when it fits in w, or when there are no decimals).
void f_body(std::string& s, double x, int w, int d, int k, bool plus, bool zero) {
  char dig[kDigitBuf];
  // The scale factor multiplies the printed value by 10^k, which is the same as asking for k more
  // decimals and then placing the point d digits from the right. 1.5 under 2PF8.1 gives the digits
  // 1500 and prints 150.0.
  int n = scaled_integer(x, d + k, dig);
  put_sign(s, std::signbit(x), plus);
  if (n > d) {
    s.append(dig, n - d);
  } else if (d == 0 || zero || (w > 0 && static_cast<int>(s.size()) + 2 + d <= w)) {
    s += '0';
  }
  s += '.';
  // A small value has fewer digits than decimals, and the gap is filled with zeros: 0.05 with d =
  // 3 gives the digits 50 and prints .050 after the optional zero.
  if (n < d) {
    s.append(d - n, '0');
    s.append(dig, n);
  } else {
    s.append(dig + n - d, d);
  }
}

// The exponent part; e < 0: default (E+dd, or +ddd without the letter), e == 0: minimal digits
// with the letter, e > 0: the letter and e digits. False when the exponent does not fit.
bool exponent(std::string& s, int ex, int e, char letter) {
  char num[16];
  int a = ex < 0 ? -ex : ex;
  auto r = std::to_chars(num, num + sizeof num, a);
  int nd = static_cast<int>(r.ptr - num);
  char sign = ex < 0 ? '-' : '+';
  if (e == 0) {
    s += letter;
    s += sign;
  } else if (e > 0) {
    if (nd > e) return false;
    s += letter;
    s += sign;
    s.append(e - nd, '0');
  } else if (a <= 99) {
    s += letter;
    s += sign;
    s.append(2 - nd, '0');
  } else if (a <= 999) {
    // Dropping the letter keeps a three-digit exponent in four columns, as wide as E+05.
    s += sign;
  } else {
    return false;
  }
  s.append(num, nd);
  return true;
}

// E also covers the D descriptor, which differs only in its letter, and the E-like form of G.
enum class EKind { E, ES, EN };

// Ew.d / Dw.d / ESw.d / ENw.d body; false when the exponent does not fit. `zero` as in f_body.
bool e_body(std::string& s, double x, int w, int d, int e, int k, char letter, EKind kind,
            bool plus, bool zero, std::string_view format, const Tok& tok) {
  char dig[kDigitBuf];
  const bool nonzero = x != 0;
  put_sign(s, std::signbit(x), plus);
  std::size_t zero_at = std::string::npos;  // where an optional 0 before the point would go
  int ex = 0;
  if (kind == EKind::E) {
    // This range ensures at least one digit to print and no negative count after the point: p is d
    // + k for k <= 0, and for k > 0 the p - k digits left are at least 0.
    if (k <= -d || k >= d + 2)
      throw FormatError("format " + quoted(format) + ": scale factor " + std::to_string(k) +
                        "P out of range for " + std::string(tok.text));
    // A positive scale factor moves digits before the point and shows one more in all. 1234.5
    // under 1PE12.4 takes p = 5, digits 12345 and exponent 4 - 1 = 3, and prints 1.2345E+03.
    int p = k > 0 ? d + 1 : d + k;
    if (nonzero) ex = sig_digits(x, p, dig) - k;
    else std::memset(dig, '0', p);
    if (k <= 0) {
      // Only the position is noted here, because whether the zero fits depends on the length of
      // the exponent still to come.
      zero_at = s.size();
      s += '.';
      s.append(-k, '0');
      s.append(dig, p);
    } else {
      s.append(dig, k);
      s += '.';
      s.append(dig + k, p - k);
    }
  } else if (kind == EKind::ES) {
    int p = d + 1;
    if (nonzero) ex = sig_digits(x, p, dig) - 1;
    else std::memset(dig, '0', p);
    s += dig[0];
    s += '.';
    s.append(dig + 1, d);
  } else {
    int lead = 1;
    if (nonzero) {
      // The exponent of the unrounded value decides how many digits go before the point. When
      // the rounding carries into the next power of ten, the value is exactly that power.
      int x10 = sig_digits(x, 17, dig) - 1;
      // Rounds the exponent down to a multiple of three, also below zero, where plain integer
      // division would round up. Exponent 4 gives 3 with two leading digits; exponent -2 gives -3,
      // so 0.05 becomes 50 x 10^-3.
      int e3 = x10 >= 0 ? x10 / 3 * 3 : -((-x10 + 2) / 3 * 3);
      lead = x10 - e3 + 1;
      int got = sig_digits(x, d + lead, dig) - 1;
      // Rounding reached the next power of ten, so the grouping is worked out again. 999.96 with d
      // = 1 rounds to 1000 in four digits; e3 moves from 0 to 3, lead from 3 to 1, and the body is
      // 1.0E+03.
      if (got != x10) {
        e3 = got >= 0 ? got / 3 * 3 : -((-got + 2) / 3 * 3);
        lead = got - e3 + 1;
        dig[0] = '1';
        std::memset(dig + 1, '0', d + lead - 1);
      }
      ex = e3;
    } else {
      std::memset(dig, '0', d + 1);
    }
    s.append(dig, lead);
    s += '.';
    s.append(dig + lead, d);
  }
  // Zero has no exponent of its own and is printed with exponent 0.
  if (!exponent(s, nonzero ? ex : 0, e, letter)) return false;
  if (zero_at != std::string::npos && (zero || (w > 0 && static_cast<int>(s.size()) < w)))
    s.insert(zero_at, 1, '0');
  return true;
}

template <class T>
T power_of_ten(int n) {
  // Multiplies in T, so a float caller gets a power with float rounding, which g_decimals needs
  // for its comparisons.
  T r = 1;
  for (int i = 0; i < (n >= 0 ? n : -n); ++i) r *= 10;
  return n >= 0 ? r : T(1) / r;
}

// Decimals of the F-like form that Gw.d uses for m = |x| > 0, or -1 for the E-like form. The
// choice repeats gfortran's arithmetic in the value's own precision (T), so that a
// value on a rounding boundary (9.9995 under G12.4) goes the same way: m is compared with
// 10^(s-1) (1 - 0.5 10^-d) for the number s of digits before the point.
template <class T>
int g_decimals(T m, int d) {
  const T exp_d = power_of_ten<T>(d);
  const T r = 0.5;
  const T r_sc = 1 - r / exp_d;
  // volatile makes each threshold be stored as a T, so that no wider intermediate takes part in
  // the comparisons below.
  volatile T temp = static_cast<T>(0.1 * static_cast<double>(r_sc));
  // Outside the range of the F-like form. With d = 4 this means m below 0.099995, or m from 9999.5
  // up, which would round to 10000 and need a fifth digit.
  if (m < temp || r >= exp_d - m) return -1;
  // Bisects over the power of ten until the bounds are neighbours. mid must end on the upper one,
  // so the branch that raises lbound adds one before it leaves.
  int low = 0, high = d + 1, lbound = 0, ubound = d + 1, mid = 0;
  while (low <= high) {
    mid = (low + high) / 2;
    temp = power_of_ten<T>(mid - 1) * r_sc;
    if (m < temp) {
      ubound = mid;
      if (ubound == lbound + 1) break;
      high = mid - 1;
    } else if (m > temp) {
      lbound = mid;
      if (ubound == lbound + 1) {
        ++mid;
        break;
      }
      low = mid + 1;
    } else {
      ++mid;
      break;
    }
  }
  // For m = 12.5 and d = 4 the search meets the thresholds 9.9995, 999.95 and 99.995 and ends with
  // mid = 3, which leaves 2 decimals: 12.50, four significant digits.
  return d + 1 - mid;
}

// Places a body right-justified in w (w == 0: as is); a body wider than w becomes w asterisks.
void justify(std::string& s, int w) {
  if (w <= 0) return;
  int n = static_cast<int>(s.size());
  if (n > w) s.assign(w, '*');
  else if (n < w) s.insert(0, w - n, ' ');
}

void i_body(std::string& s, long long v, int m, bool plus) {
  // Negating in unsigned arithmetic is defined even for the smallest long long, whose magnitude
  // does not fit in the signed type.
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, mag);
  int nd = static_cast<int>(r.ptr - num);
  // The empty body is then filled with blanks by justify.
  if (v == 0 && m == 0) return;  // Iw.0 prints zero as blanks
  put_sign(s, v < 0, plus);
  // m is -1 when the descriptor gives no minimum, so nothing is added; under I5.3 the value 7
  // becomes 007.
  if (m > nd) s.append(m - nd, '0');
  s.append(num, nd);
}

const char* kind_name(FValue::Kind k) {
  switch (k) {
    case FValue::Kind::Integer: return "an integer";
    case FValue::Kind::Real8: case FValue::Kind::Real4: return "a real";
    case FValue::Kind::Logical: return "a logical";
    case FValue::Kind::Text: return "a text";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Output

class Writer {
 public:
  // Keeps views of the format and the items, so both must outlive the writer. The writer itself
  // serves one call: column, scale factor and sign mode all start afresh.
  Writer(std::string_view format, std::span<const FValue> items) : format_(format), items_(items) {
    field_.reserve(64);
  }

  std::string out;
  std::vector<std::size_t> ends;  // end offset of each finished record

  // Reversion starts a new record, so leftover items continue on the next line.
  void revert() { end_record(); }
  void finish() { ends.push_back(out.size()); }

  void control(const Tok& k) {
    switch (k.op) {
      case Op::Lit:
        if (k.quote == 0) {
          put(k.text);
        } else {
          field_.clear();
          for (std::size_t i = 0; i < k.text.size(); ++i) {
            field_ += k.text[i];
            if (k.text[i] == k.quote) ++i;  // a doubled quote stands for one
          }
          put(field_);
        }
        break;
      // Only the column moves; put writes the blanks once something follows. A trailing 5X
      // therefore leaves no blanks at the end of the line.
      case Op::X: case Op::TR: pos_ += k.rep; break;
      case Op::T: pos_ = k.rep - 1; break;
      // A move past the left edge stops at the first column.
      case Op::TL: pos_ = pos_ > static_cast<std::size_t>(k.rep) ? pos_ - k.rep : 0; break;
      case Op::Slash:
        for (int r = 0; r < k.rep; ++r) end_record();
        break;
      // The scale factor stays in force for the later real fields of the call, also across records
      // and reversion, until another P changes it.
      case Op::P: scale_ = k.rep; break;
      case Op::SP: plus_ = true; break;
      case Op::SS: case Op::S: plus_ = false; break;
      default: break;  // BN, BZ: input only
    }
  }

  // Builds the field for one item in field_ and places it at the current column. A kind that does
  // not suit the descriptor throws, with one relaxation: the real descriptors also take an
  // integer, converted to double.
  void data(const Tok& k, std::size_t idx) {
    const FValue& v = items_[idx];
    std::string& s = field_;
    s.clear();
    const bool real = v.kind() == FValue::Kind::Real8 || v.kind() == FValue::Kind::Real4;
    const bool numeric = real || v.kind() == FValue::Kind::Integer;
    switch (k.op) {
      case Op::I:
        if (v.kind() != FValue::Kind::Integer) mismatch(k, v, idx);
        i_body(s, v.integer(), k.d, plus_);
        justify(s, k.w);
        break;
      case Op::F: case Op::E: case Op::ES: case Op::EN: case Op::D:
        if (!numeric) mismatch(k, v, idx);
        real_field(k, real ? v.real() : static_cast<double>(v.integer()));
        break;
      case Op::G:
        switch (v.kind()) {
          case FValue::Kind::Integer:
            // A minimum of -1 means none, so any decimals of the G descriptor have no effect on an
            // integer.
            i_body(s, v.integer(), -1, plus_);
            justify(s, k.w);
            break;
          case FValue::Kind::Logical: logical(k.w, v.logical()); break;
          case FValue::Kind::Text: text(k.w, v.text()); break;
          default: g_field(k, v.real(), v.kind() == FValue::Kind::Real4); break;
        }
        break;
      case Op::A:
        if (v.kind() != FValue::Kind::Text) mismatch(k, v, idx);
        text(k.w, v.text());
        break;
      case Op::L:
        if (v.kind() != FValue::Kind::Logical) mismatch(k, v, idx);
        logical(k.w, v.logical());
        break;
      default: break;
    }
    put(s);
  }

 private:
  [[noreturn]] void mismatch(const Tok& k, const FValue& v, std::size_t idx) const {
    throw FormatError("format " + quoted(format_) + ": item " + std::to_string(idx + 1) + " is " +
                      kind_name(v.kind()) + ", which " + std::string(k.text) + " cannot print");
  }

  void logical(int w, bool b) {
    // The letter stands in the last column: L5 gives four blanks and T. Without a width only the
    // letter is printed.
    field_.assign(w > 1 ? w - 1 : 0, ' ');
    field_ += b ? 'T' : 'F';
  }

  // A: the text as it is; Aw: right-justified when w is wider, else its first w characters.
  void text(int w, std::string_view t) {
    if (w <= 0) field_.assign(t);
    else if (w > static_cast<int>(t.size())) field_.assign(w - t.size(), ' ').append(t);
    else field_.assign(t.substr(0, w));
  }

  void real_field(const Tok& k, double x) {
    std::string& s = field_;
    // Handled first, because the digit routines below expect a finite value.
    if (!std::isfinite(x)) {
      special_body(s, x, k.w, plus_);
      justify(s, k.w);
      return;
    }
    bool ok = true;
    switch (k.op) {
      case Op::F: f_body(s, x, k.w, k.d, scale_, plus_, false); break;
      case Op::E: ok = e_body(s, x, k.w, k.d, k.e, scale_, 'E', EKind::E, plus_, false, format_, k); break;
      case Op::D: ok = e_body(s, x, k.w, k.d, k.e, scale_, 'D', EKind::E, plus_, false, format_, k); break;
      // ES and EN pass a scale factor of 0, so a preceding kP does not change them.
      case Op::ES: ok = e_body(s, x, k.w, k.d, k.e, 0, 'E', EKind::ES, plus_, false, format_, k); break;
      case Op::EN: ok = e_body(s, x, k.w, k.d, k.e, 0, 'E', EKind::EN, plus_, false, format_, k); break;
      default: break;
    }
    // An exponent that does not fit fills the whole field with asterisks, as a body that is too
    // wide does in justify.
    if (!ok) s.assign(k.w, '*');
    else justify(s, k.w);
  }

  // Gw.d[Ee] for a real: F-like (with n trailing blanks) when the value rounded to d significant
  // digits lies in [0.1, 10^d), E-like otherwise. G0 prints the minimal width with 17 (64-bit) or
  // 9 (32-bit) significant digits unless d is given.
  void g_field(const Tok& k, double x, bool real4) {
    std::string& s = field_;
    const int w = k.w;
    if (!std::isfinite(x)) {
      special_body(s, x, w, plus_);
      justify(s, w);
      return;
    }
    int d = k.d;
    if (w == 0 && d < 0) d = real4 ? 9 : 17;
    if (d <= 0)
      throw FormatError("format " + quoted(format_) + ": " + std::string(k.text) +
                        " needs decimals (Gw.d with d > 0) for a real");
    // The blanks take the place of the exponent, so that numbers of both forms line up in a
    // column. 12.5 under G12.4 is set in 8 columns as 12.50, followed by 4 blanks.
    int n = w == 0 ? 0 : (k.e > 0 ? k.e + 2 : 4);  // trailing blanks of the F-like form
    // Leaves at least one column for the number itself in a narrow field.
    if (w > 0 && n >= w) n = w - 1;
    // Zero lies outside the range that g_decimals handles; it gets d - 1 decimals, so G12.4 prints
    // 0.000.
    const int fd = x == 0 ? d - 1
                   : real4 ? g_decimals(std::fabs(static_cast<float>(x)), d)
                           : g_decimals(std::fabs(x), d);
    if (fd >= 0) {
      // The scale factor is passed as 0 because it acts only on the E-like form of G.
      f_body(s, x, w == 0 ? 0 : w - n, fd, 0, plus_, w == 0);
      if (w > 0) {
        // The body must fit in the columns before the blanks, but the asterisks fill the whole
        // field.
        if (static_cast<int>(s.size()) > w - n) {
          s.assign(w, '*');
        } else {
          justify(s, w - n);
          s.append(n, ' ');
        }
      }
      return;
    }
    // G0 asks for an exponent with minimal digits, a scale factor of 0 and a zero before the
    // point.
    bool ok = e_body(s, x, w, d, w == 0 ? 0 : k.e, w == 0 ? 0 : scale_, 'E', EKind::E, plus_,
                     w == 0, format_, k);
    if (!ok) s.assign(w, '*');
    else justify(s, w);
  }

  void put(std::string_view s) {
    // len is the length of the current record. A column beyond it is first filled up with blanks,
    // and a column inside it overwrites what is there: (A,T1,A) with abcdef and XY gives XYcdef.
    // Text that runs past the old end is appended.
    std::size_t len = out.size() - rec_;
    if (pos_ > len) {
      out.append(pos_ - len, ' ');
      len = pos_;
    }
    if (pos_ == len) {
      out.append(s);
    } else {
      std::size_t over = std::min(s.size(), len - pos_);
      std::memcpy(&out[rec_ + pos_], s.data(), over);
      out.append(s.substr(over));
    }
    pos_ += s.size();
  }

  void end_record() {
    // The offset is taken before the line end is added, so the '\n' belongs to no record;
    // format_lines relies on this when it steps over it.
    ends.push_back(out.size());
    out += '\n';
    rec_ = out.size();
    pos_ = 0;
  }

  std::string_view format_;
  std::span<const FValue> items_;
  std::string field_;
  std::size_t rec_ = 0;
  std::size_t pos_ = 0;
  int scale_ = 0;
  bool plus_ = false;
};

// Parses the format anew on every call, walks it with the writer and closes the last record, which
// gets no line end.
void run_writer(std::string_view format, std::span<const FValue> items, Writer& w) {
  std::vector<Tok> toks;
  toks.reserve(32);
  FormatParser(format, toks).parse();
  drive(format, toks, items.size(), w);
  w.finish();
}

}  // namespace

std::vector<std::string> format_lines(std::string_view format, std::span<const FValue> items) {
  Writer w(format, items);
  run_writer(format, items, w);
  std::vector<std::string> lines;
  lines.reserve(w.ends.size());
  std::size_t start = 0;
  // Cuts at the recorded offsets and not at each '\n', so a line end inside a text item does not
  // split its record.
  for (std::size_t e : w.ends) {
    lines.emplace_back(w.out, start, e - start);
    start = e + 1;
  }
  return lines;
}

std::string format_text(std::string_view format, std::span<const FValue> items) {
  Writer w(format, items);
  run_writer(format, items, w);
  return std::move(w.out);
}

// ---------------------------------------------------------------------------------------------
// Free format

namespace {

// Lays out the shortest round-trip digits "d[.ddd]e±x" produced by std::to_chars.
std::string layout_shortest(const char* p, const char* end) {
  // Collects the digits without the point and reads the exponent ex, then writes the number
  // plainly or with an exponent. The text always shows a point with a digit on each side, so 1e7
  // becomes 1.0E+07.
  std::string s;
  if (*p == '-') {
    s += '-';
    ++p;
  }
  char dig[32];
  int n = 0;
  const char* q = p;
  for (; q < end && *q != 'e'; ++q)
    if (*q != '.') dig[n++] = *q;
  int ex = 0;
  std::from_chars(q + 1 + (q[1] == '+'), end, ex);
  // Values from 0.001 up to, but not including, 10^7 are written without an exponent.
  if (ex >= -3 && ex < 7) {
    if (ex >= 0) {
      // ip digits go before the point, with zeros where the digits run out: 1234.5 has ex = 3 and
      // ip = 4, while 100 has the single digit 1 and gives 100.0.
      int ip = ex + 1;
      for (int i = 0; i < ip; ++i) s += i < n ? dig[i] : '0';
      s += '.';
      if (n > ip) s.append(dig + ip, n - ip);
      else s += '0';
    } else {
      s += "0.";
      // 0.00123 has ex = -3, so two zeros stand between the point and the digits 123.
      s.append(-ex - 1, '0');
      s.append(dig, n);
    }
    return s;
  }
  s += dig[0];
  s += '.';
  if (n > 1) s.append(dig + 1, n - 1);
  else s += '0';
  s += 'E';
  s += ex < 0 ? '-' : '+';
  int a = ex < 0 ? -ex : ex;
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

// The type matters: a float gets the shortest digits that identify it among floats, so 0.1f prints
// as 0.1 and not with the digits of its double value.
template <class T>
std::string shortest(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_shortest(buf, r.ptr);
}

}  // namespace

std::string shortest_real(double v) { return shortest(v); }
std::string shortest_real(float v) { return shortest(v); }

std::string free_format(std::span<const FValue> items) {
  std::string s = " ";
  bool prev_text = true;  // no separator before the first item
  bool first = true;
  for (const FValue& v : items) {
    const bool is_text = v.kind() == FValue::Kind::Text;
    // Items are separated by one blank, except that two texts in a row are joined: a, b and 3 give
    // the line ' ab 3', with the leading blank of a list-directed record.
    if (!first && !(prev_text && is_text)) s += ' ';
    first = false;
    prev_text = is_text;
    switch (v.kind()) {
      case FValue::Kind::Integer: {
        char num[24];
        auto r = std::to_chars(num, num + sizeof num, v.integer());
        s.append(num, r.ptr);
        break;
      }
      case FValue::Kind::Real8: s += shortest(v.real()); break;
      // Converted back to float so that the shortest digits are chosen in the item's own
      // precision.
      case FValue::Kind::Real4: s += shortest(static_cast<float>(v.real())); break;
      case FValue::Kind::Logical: s += v.logical() ? 'T' : 'F'; break;
      case FValue::Kind::Text: s += v.text(); break;
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Formatted input

void FTarget::set_integer(long long v) const {
  // Converts to the target's type without a range check; Reader::read_integer has already held the
  // value to the limits of the target's kind.
  switch (kind_) {
    case Kind::Int32: *static_cast<int*>(p_) = static_cast<int>(v); break;
    case Kind::Int64: std::memcpy(p_, &v, sizeof v); break;  // a long or a long long, both 64-bit
    case Kind::Real8: *static_cast<double*>(p_) = static_cast<double>(v); break;
    case Kind::Real4: *static_cast<float*>(p_) = static_cast<float>(v); break;
    case Kind::Logical: *static_cast<bool*>(p_) = v != 0; break;
    case Kind::Text: break;
  }
}

// Reader calls this only for real targets. The integer cases drop the fraction.
void FTarget::set_real(double v) const {
  switch (kind_) {
    case Kind::Real8: *static_cast<double*>(p_) = v; break;
    case Kind::Real4: *static_cast<float*>(p_) = static_cast<float>(v); break;
    case Kind::Int32: *static_cast<int*>(p_) = static_cast<int>(v); break;
    case Kind::Int64: {
      long long i = static_cast<long long>(v);
      std::memcpy(p_, &i, sizeof i);
      break;
    }
    default: break;
  }
}

void FTarget::set_logical(bool v) const {
  if (kind_ == Kind::Logical) *static_cast<bool*>(p_) = v;
}

void FTarget::set_text(std::string_view field) const {
  if (kind_ != Kind::Text) return;
  if (!fixed_) {
    static_cast<std::string*>(p_)->assign(field);
    return;
  }
  char* c = static_cast<char*>(p_);
  // A fixed target has no terminator: a longer field keeps its rightmost n_ characters and a
  // shorter one is filled with blanks on the right. The field abcdefgh read into four characters
  // gives efgh.
  if (field.size() >= n_) {
    std::memcpy(c, field.data() + field.size() - n_, n_);
  } else {
    std::memcpy(c, field.data(), field.size());
    std::memset(c + field.size(), ' ', n_ - field.size());
  }
}

namespace {

const char* target_name(FTarget::Kind k) {
  switch (k) {
    case FTarget::Kind::Int32: case FTarget::Kind::Int64: return "an integer";
    case FTarget::Kind::Real8: case FTarget::Kind::Real4: return "a real";
    case FTarget::Kind::Logical: return "a logical";
    case FTarget::Kind::Text: return "a text";
  }
  return "?";
}

// Converts digits x 10^ex to the target's precision. False when the magnitude overflows.
bool decimal_value(const char* dig, int n, long ex, bool neg, bool real4, double& out) {
  // Without leading zeros the value lies between 10^(ex+n-1) and 10^(ex+n), and the range tests
  // below depend on that.
  while (n > 0 && *dig == '0') {
    ++dig;
    --n;
  }
  // No digits are left, either because all were zeros or because the field was blank; the value is
  // zero and keeps its sign.
  if (n == 0) {
    out = neg ? -0.0 : 0.0;
    return true;
  }
  // Magnitudes far outside the range of a double are settled here, before any parsing.
  if (ex + n > 400) return false;
  if (ex + n < -400) {
    out = neg ? -0.0 : 0.0;
    return true;
  }
  char buf[kMaxWidth + 32];
  std::memcpy(buf, dig, n);
  char* p = buf + n;
  *p++ = 'e';
  p = std::to_chars(p, buf + sizeof buf, ex).ptr;
  // A float is parsed directly from the digits; going through double would round twice and could
  // end on a neighbouring float.
  if (real4) {
    float f = 0;
    auto r = std::from_chars(buf, p, f);
    // The same code reports overflow and underflow. When ex + n is positive the value is at least
    // 1, so it must be an overflow; otherwise it is too small and becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
      if (ex + n > 0) return false;
      f = 0;
    }
    out = neg ? -static_cast<double>(f) : f;
  } else {
    double v = 0;
    auto r = std::from_chars(buf, p, v);
    if (r.ec == std::errc::result_out_of_range) {
      if (ex + n > 0) return false;
      v = 0;
    }
    out = neg ? -v : v;
  }
  return true;
}

// Only a is folded to lower case, so b must already be in lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Reads the fields of one record and stores them through the targets. It follows the driver as
// Writer does, with its own column, scale factor and blank mode, and treats columns past the end
// of the record as blanks.
class Reader {
 public:
  Reader(std::string_view record, std::string_view format, std::span<const FTarget> targets)
      : rec_(record), format_(format), targets_(targets) {}

  void revert() {
    // Reversion would continue on a next record, and a one-record read has none.
    throw FormatError("format " + quoted(format_) + ": has fewer fields than the " +
                      std::to_string(targets_.size()) + " items of a one-record read");
  }

  void control(const Tok& k) {
    switch (k.op) {
      case Op::X: case Op::TR: pos_ += k.rep; break;
      case Op::T: pos_ = k.rep - 1; break;
      case Op::TL: pos_ = pos_ > static_cast<std::size_t>(k.rep) ? pos_ - k.rep : 0; break;
      case Op::P: scale_ = k.rep; break;
      case Op::BN: zeros_ = false; break;
      case Op::BZ: zeros_ = true; break;
      case Op::Lit: case Op::Slash:
        throw FormatError("format " + quoted(format_) +
                          ": texts and '/' cannot be read in a one-record read");
      default: break;
    }
  }

  void data(const Tok& k, std::size_t idx) {
    const FTarget& t = targets_[idx];
    using K = FTarget::Kind;
    const bool integer = t.kind() == K::Int32 || t.kind() == K::Int64;
    const bool real = t.kind() == K::Real8 || t.kind() == K::Real4;
    switch (k.op) {
      case Op::I:
        if (!integer) mismatch(k, t, idx);
        read_integer(k, t);
        break;
      case Op::F: case Op::E: case Op::ES: case Op::EN: case Op::D:
        if (!real) mismatch(k, t, idx);
        read_real(k, t);
        break;
      case Op::G:
        if (integer) read_integer(k, t);
        else if (real) read_real(k, t);
        else if (t.kind() == K::Logical) read_logical(k, t);
        else read_text(k, t);
        break;
      case Op::A:
        if (t.kind() != K::Text) mismatch(k, t, idx);
        read_text(k, t);
        break;
      case Op::L:
        if (t.kind() != K::Logical) mismatch(k, t, idx);
        read_logical(k, t);
        break;
      default: break;
    }
  }

 private:
  [[noreturn]] void mismatch(const Tok& k, const FTarget& t, std::size_t idx) const {
    throw FormatError("format " + quoted(format_) + ": item " + std::to_string(idx + 1) + " is " +
                      target_name(t.kind()) + ", which " + std::string(k.text) + " cannot read");
  }

  // The next w columns that lie inside the record (the record is padded with blanks).
  std::string_view field(const Tok& k, int w) {
    if (w <= 0)
      throw FormatError("format " + quoted(format_) + ": " + std::string(k.text) +
                        " needs a width for reading");
    // The column moves by the full width even past the end of the record, so later fields and the
    // columns named by bad stay right. The view returned may be shorter than w, or empty.
    start_ = pos_;
    pos_ += w;
    if (start_ >= rec_.size()) return {};
    return rec_.substr(start_, std::min<std::size_t>(w, rec_.size() - start_));
  }

  [[noreturn]] void bad(const Tok& k, const char* what, std::string_view found) const {
    throw InputError(std::string(k.text) + " field in columns " + std::to_string(start_ + 1) + "-" +
                     std::to_string(pos_) + ": expected " + what + ", found " + quoted(found));
  }

  // The field's characters with blanks dropped (BN) or read as zeros (BZ).
  int squeeze(std::string_view f, char* out) const {
    // Leading blanks are dropped in both modes. The field '1 2 ' gives 12 under BN and 1020 under
    // BZ.
    int n = 0;
    for (char c : f) {
      if (c == ' ' || c == '\t') {
        if (zeros_ && n > 0) out[n++] = '0';
      } else {
        out[n++] = c;
      }
    }
    return n;
  }

  void read_integer(const Tok& k, const FTarget& t) {
    std::string_view f = field(k, k.w);
    char buf[kMaxWidth + 1];
    int n = squeeze(f, buf);
    int i = 0;
    bool neg = false;
    if (n > 0 && (buf[0] == '+' || buf[0] == '-')) {
      neg = buf[0] == '-';
      ++i;
    }
    // A blank field reads as zero, but a sign without digits is an error.
    if (n == 0) {
      t.set_integer(0);
      return;
    }
    if (i == n) bad(k, "an integer", f);
    unsigned long long mag = 0;
    const unsigned long long limit =
        t.kind() == FTarget::Kind::Int32
            ? static_cast<unsigned long long>(std::numeric_limits<int>::max()) + (neg ? 1 : 0)
            : static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (neg ? 1 : 0);
    for (; i < n; ++i) {
      if (buf[i] < '0' || buf[i] > '9') bad(k, "an integer", f);
      unsigned dgt = buf[i] - '0';
      // Tests before multiplying, so mag never passes the limit. For a 32-bit target 2147483648 is
      // refused, while -2147483648 passes because the limit is one higher for a negative number.
      if (mag > (limit - dgt) / 10) bad(k, "an integer in range", f);
      mag = mag * 10 + dgt;
    }
    // Subtracting in unsigned arithmetic also gives the most negative value correctly.
    t.set_integer(neg ? static_cast<long long>(0ULL - mag) : static_cast<long long>(mag));
  }

  void read_real(const Tok& k, const FTarget& t) {
    std::string_view f = field(k, k.w);
    char buf[kMaxWidth + 1];
    int n = squeeze(f, buf);
    const bool real4 = t.kind() == FTarget::Kind::Real4;
    int i = 0;
    bool neg = false;
    if (n > 0 && (buf[0] == '+' || buf[0] == '-')) {
      neg = buf[0] == '-';
      ++i;
    }
    std::string_view word(buf + i, n - i);
    if (ieq(word, "inf") || ieq(word, "infinity")) {
      t.set_real(neg ? -HUGE_VAL : HUGE_VAL);
      return;
    }
    if (ieq(word, "nan")) {
      t.set_real(std::numeric_limits<double>::quiet_NaN());
      return;
    }
    char dig[kMaxWidth + 1];
    int nd = 0;
    int frac = -1;  // digits after the point, -1 without a point
    for (; i < n; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        // Digits from both sides of the point go into one string, and frac counts those after it,
        // so the point becomes part of the exponent.
        dig[nd++] = c;
        if (frac >= 0) ++frac;
      } else if (c == '.' && frac < 0) {
        frac = 0;
      } else {
        break;
      }
    }
    long ex = 0;
    bool has_exp = false;
    if (i < n) {
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
      // The letter may be missing when a sign marks the exponent: 1.5+3 reads as 1500.
      if (c == 'E' || c == 'D' || c == 'Q') ++i;
      else if (c != '+' && c != '-') bad(k, "a real", f);
      bool eneg = false;
      if (i < n && (buf[i] == '+' || buf[i] == '-')) eneg = buf[i++] == '-';
      if (i == n || nd == 0) bad(k, "a real", f);
      for (; i < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') bad(k, "a real", f);
        // Growth stops once ex reaches 100000, which keeps it from overflowing yet leaves it large
        // enough for decimal_value to see a value out of range. The remaining characters are still
        // checked to be digits.
        if (ex < 100000) ex = ex * 10 + (buf[i] - '0');
      }
      if (eneg) ex = -ex;
      has_exp = true;
    }
    // A field without a point takes d implied decimals; without an exponent the scale factor
    // divides the value by 10^k.
    long e10 = ex - (frac >= 0 ? frac : std::max(k.d, 0)) - (has_exp ? 0 : scale_);
    double v = 0;
    // 12345 under F8.3 has no point, so e10 is -3 and the value 12.345; a preceding 2P makes e10
    // -5 and the value 0.12345. 1.5E3 has one decimal and an exponent, so e10 is 2 and the value
    // 15 x 10^2.
    if (!decimal_value(dig, nd, e10, neg, real4, v)) bad(k, "a real in range", f);
    t.set_real(v);
  }

  void read_logical(const Tok& k, const FTarget& t) {
    // L without a width reads one column. After blanks and an optional point only the first letter
    // counts, so T, .TRUE. and true all give true, and a blank field is an error.
    std::string_view f = field(k, k.w < 0 ? 1 : k.w);
    std::size_t i = f.find_first_not_of(" \t");
    if (i != std::string_view::npos && f[i] == '.') ++i;
    char c = i < f.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(f[i]))) : ' ';
    if (c != 'T' && c != 'F') bad(k, "a logical", f);
    t.set_logical(c == 'T');
  }

  void read_text(const Tok& k, const FTarget& t) {
    int w = k.w;
    if (w <= 0) {
      // Without a width, a fixed target reads as many columns as it has characters, and a
      // std::string takes the rest of the record.
      if (t.fixed_width() > 0) {
        w = static_cast<int>(t.fixed_width());
      } else {
        start_ = pos_;
        std::string_view rest = pos_ < rec_.size() ? rec_.substr(pos_) : std::string_view();
        // pos_ may already lie past the end after an X or T, and must not move back.
        pos_ = std::max(pos_, rec_.size());
        t.set_text(rest);
        return;
      }
    }
    std::string_view f = field(k, w);
    if (static_cast<int>(f.size()) == w) {
      t.set_text(f);
    } else {
      // The record ended inside the field, so blanks make up the full width. The buffer is reused
      // by later fields, which is possible because set_text copies the characters.
      padded_.assign(f);
      padded_.append(w - f.size(), ' ');
      t.set_text(padded_);
    }
  }

  std::string_view rec_;
  std::string_view format_;
  std::span<const FTarget> targets_;
  std::string padded_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  int scale_ = 0;
  bool zeros_ = false;
};

}  // namespace

// Targets are stored one by one as the walk reaches them, so when a later field throws, the
// earlier targets already hold their new values.
void format_read(std::string_view record, std::string_view format, std::span<const FTarget> targets) {
  std::vector<Tok> toks;
  toks.reserve(32);
  FormatParser(format, toks).parse();
  Reader r(record, format, targets);
  drive(format, toks, targets.size(), r);
}

}  // namespace nubis
