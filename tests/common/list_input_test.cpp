/*
 * Checks list-directed reading of numbers, logicals and text, from a string or a file, along with
 * the errors it raises. The fixture turns a string into a fresh reader, and one read call takes
 * its items from as many lines as it needs, then gives up the rest of the last one. Successive
 * reads on one reader therefore also check where the next one starts. Errors are compared as whole
 * messages, so the line number, item number and quoted text are checked together with the kind.
 */
#include "common/list_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "support/run_program.h"

namespace nubis {
namespace {

// A reader over the given text, named "params" in its messages.
class ListInputTest : public ::testing::Test {
 protected:
  // Each call destroys the reader of the call before, so a reference kept from an earlier call
  // must not be used after it.
  ListReader& open(const std::string& text) {
    in_.str(text);
    // The stream may still carry the end-of-file flag of an earlier text; str() alone does not
    // clear it, and the new reader would find nothing to read.
    in_.clear();
    reader_ = std::make_unique<ListReader>(in_, "params");
    return *reader_;
  }

  // The message of the error a read throws, with its kind.
  template <class... T>
  std::string error_of(ListReader& r, ListReadError::Kind want, T&... out) {
    try {
      r.read(out...);
    } catch (const ListReadError& e) {
      // A wrong kind is noted without stopping, so the message is still returned for the caller to
      // compare.
      EXPECT_EQ(e.kind(), want) << e.what();
      return e.what();
    }
    // A read that succeeds returns this text, which differs from each expected message and so
    // fails the comparison.
    return "no error";
  }

 private:
  std::istringstream in_;
  std::unique_ptr<ListReader> reader_;
};

TEST_F(ListInputTest, ValuesSpanLinesAndTheRestOfTheLastLineIsSkipped) {
  ListReader& r = open("1, 2.5\n\n  3   0.5   gas tolerance\n7 8\n");
  int a = 0;
  double b = 0, d = 0;
  int c = 0;
  r.read(a, b, c, d);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2.5);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(d, 0.5);
  EXPECT_EQ(r.line(), 3);
  int e = 0;
  r.read(e);  // the next read begins on the next line
  EXPECT_EQ(e, 7);
  EXPECT_TRUE(r.at_end());
}

TEST_F(ListInputTest, RealForms) {
  struct Case {
    const char* text;
    double want;
  };
  // The exponent letter may be e, d or q, or be left out before a sign, so 1.5-3 is 0.0015. A
  // value too small for a double, 1e-400, reads as zero and is no error. EXPECT_EQ takes -0.0 and
  // 0.0 as equal, so the sign of "-0" is not checked.
  const Case table[] = {{"1", 1.0},           {"1.", 1.0},        {".5", 0.5},
                        {"1e5", 1e5},         {"1.0D-3", 1.0e-3}, {"-1.5E+20", -1.5e20},
                        {"+2.5q1", 25.0},     {"1.5-3", 1.5e-3},  {"0.1", 0.1},
                        {"-0", -0.0},         {"1e-400", 0.0},    {"000.00012345678901234567890123", 1.2345678901234567e-4}};
  for (const Case& c : table) {
    // The start value matches no row, so a read that leaves x untouched fails.
    double x = -999;
    open(std::string(c.text) + "\n").read(x);
    EXPECT_EQ(x, c.want) << c.text;
  }
  double inf = 0, nan = 0;
  open("-Infinity NaN\n").read(inf, nan);
  EXPECT_EQ(inf, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(nan));
  // A 32-bit real is rounded once, from the text (through a 64-bit value it would tie to 1).
  float f = 0;
  // The text lies 1e-24 above 1 + 2^-24, the midpoint between 1 and the next float, so rounding it
  // directly goes up.
  open("1.000000059604644775390626\n").read(f);
  EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));
}

TEST_F(ListInputTest, IntegersLogicalsAndTexts) {
  ListReader& r = open(
      "-2147483648 9223372036854775807 42\n"
      "T .false. .TRUE. f\n"
      "word 'it''s a b', \"x/y\" 'q' '' abcdef\n");
  int i = 0;
  long l = 0;
  long long ll = 0;
  r.read(i, l, ll);
  EXPECT_EQ(i, std::numeric_limits<int>::min());
  // The text holds 2^63 - 1, so this equality needs a 64-bit long.
  EXPECT_EQ(l, std::numeric_limits<long>::max());
  EXPECT_EQ(ll, 42);
  bool a = false, b = true, c = false, d = true;
  r.read(a, b, c, d);
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
  EXPECT_FALSE(d);
  std::string w, q, s;
  char ch = 0, empty = 0;
  FText<4> cut;
  // A doubled quote inside quotes stands for one quote, an empty quoted text gives a character a
  // blank, and a text longer than its fixed field is cut without an error.
  r.read(w, q, s, ch, empty, cut);
  EXPECT_EQ(w, "word");
  EXPECT_EQ(q, "it's a b");
  EXPECT_EQ(s, "x/y");  // a slash inside quotes is text
  EXPECT_EQ(ch, 'q');
  EXPECT_EQ(empty, ' ');
  EXPECT_EQ(cut.view(), "abcd");
  FText<6> padded;
  // The comma ends the text and is not part of it; blanks fill the other four places.
  open("ab,\n").read(padded);
  EXPECT_EQ(padded.view(), "ab    ");
}

TEST_F(ListInputTest, NullValuesRepeatsAndSlash) {
  // The value -1 appears in none of the texts here, so finding it after a read shows that the
  // variable was not written.
  int a = -1, b = -1, c = -1, d = -1, e = -1;
  open("1,,3\n").read(a, b, c);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -1);  // a null value leaves the variable alone
  EXPECT_EQ(c, 3);

  a = b = c = -1;
  // A comma before the first value makes item 1 a null, so 2 goes to the second variable.
  open(",2 , 3\n").read(a, b, c);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);

  a = b = -1;
  open("1\n,2\n").read(a, b);  // a comma after a line end separates, it is not a null
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);

  double x[5] = {0, 0, 0, 0, 0};
  // Five items come from two tokens: 3*2.5 fills x[0] to x[2], and 2* with nothing after it stands
  // for two nulls, which leave x[3] and x[4] at their initial zero.
  open("3*2.5 2*\n").read(x[0], x[1], x[2], x[3], x[4]);
  EXPECT_EQ(x[0], 2.5);
  EXPECT_EQ(x[2], 2.5);
  EXPECT_EQ(x[3], 0.0);
  EXPECT_EQ(x[4], 0.0);

  std::string s1, s2;
  // The repeat count applies to the whole quoted text, including its blank.
  open("2*'a b'\n").read(s1, s2);
  EXPECT_EQ(s1, "a b");
  EXPECT_EQ(s2, "a b");

  a = b = c = d = e = -1;
  // The 3 after the slash is dropped with its line, so the following read starts at the 4.
  ListReader& r = open("1 2 / 3\n4\n");
  r.read(a, b, c, d);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, -1);  // the slash ends the read
  EXPECT_EQ(d, -1);
  r.read(e);
  EXPECT_EQ(e, 4);
}

TEST_F(ListInputTest, BadValuesNameFileLineItemAndText) {
  int i = 0, j = 0;
  double x = 0;
  bool l = false;
  ListReader& r = open("first line\n5 abc\n");
  r.skip_line();
  EXPECT_EQ(error_of(r, ListReadError::Kind::BadValue, i, j),
            "params: line 2: expected an integer for item 2, found 'abc'");

  struct Case {
    const char* text;
    const char* message;
  };
  // Integers are strict: a decimal point, an exponent or quotes are refused even when the value is
  // whole. 2147483648 is one above the largest 32-bit int, and only such well-formed numbers get
  // the "(out of range)" ending.
  const Case ints[] = {
      {"3.0", "params: line 1: expected an integer for item 1, found '3.0'"},
      {"1e5", "params: line 1: expected an integer for item 1, found '1e5'"},
      {"2147483648", "params: line 1: expected an integer for item 1, found '2147483648' (out of range)"},
      {"'7'", "params: line 1: expected an integer for item 1, found ''7''"},
  };
  for (const Case& c : ints) EXPECT_EQ(error_of(open(c.text), ListReadError::Kind::BadValue, i), c.message);
  // An exponent needs digits both before and after its letter. Overflow is an error, unlike the
  // underflow accepted in RealForms.
  const Case reals[] = {
      {"1.2.3", "params: line 1: expected a real for item 1, found '1.2.3'"},
      {"e5", "params: line 1: expected a real for item 1, found 'e5'"},
      {"1e", "params: line 1: expected a real for item 1, found '1e'"},
      {"0x10", "params: line 1: expected a real for item 1, found '0x10'"},
      {"1e400", "params: line 1: expected a real for item 1, found '1e400' (out of range)"},
  };
  for (const Case& c : reals) EXPECT_EQ(error_of(open(c.text), ListReadError::Kind::BadValue, x), c.message);
  EXPECT_EQ(error_of(open("yes"), ListReadError::Kind::BadValue, l),
            "params: line 1: expected a logical for item 1, found 'yes'");
  std::string s;
  EXPECT_EQ(error_of(open("'open"), ListReadError::Kind::BadValue, s),
            "params: line 1: expected a text for item 1, found ''open' (unterminated quote)");
}

TEST_F(ListInputTest, EndOfFileNamesTheMissingItem) {
  int a = 0, b = 0;
  double x = 0;
  ListReader& r = open("1\n2 3\n");
  r.read(a);
  // Items taken from the last line do not make a short read succeed.
  EXPECT_EQ(error_of(r, ListReadError::Kind::EndOfFile, a, b, x),
            "params: line 3: end of file, expected a real for item 3");
  EXPECT_EQ(error_of(open(""), ListReadError::Kind::EndOfFile, x),
            "params: line 1: end of file, expected a real for item 1");
  ListReader& empty = open("");
  // Skipping a line at the end throws, whereas read_line reports the end by returning false.
  EXPECT_THROW(empty.skip_line(), ListReadError);
}

TEST_F(ListInputTest, LinesForColumnRecords) {
  ListReader& r = open("header\r\n  12  3.5\nlast");
  std::string line;
  EXPECT_EQ(r.line(), 0);
  ASSERT_TRUE(r.read_line(line));
  EXPECT_EQ(line, "header");  // a carriage return before the line end is dropped
  double x = 0;
  int n = 0;
  r.read(n, x);
  EXPECT_EQ(n, 12);
  EXPECT_FALSE(r.at_end());
  ASSERT_TRUE(r.read_line(line));
  EXPECT_EQ(line, "last");
  EXPECT_EQ(r.line(), 3);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.read_line(line));
}

TEST_F(ListInputTest, ReadsFilesAndReportsMissingOnes) {
  const std::string dir = test::fresh_dir("list_input");
  {
    // The inner block closes the file, so its text is on disk before the reader opens it.
    std::ofstream f(dir + "/answers");
    f << "  2.5  0.75  ! ratios\n";
  }
  ListReader r(dir + "/answers");
  double a = 0, b = 0;
  r.read(a, b);
  EXPECT_EQ(a, 2.5);
  EXPECT_EQ(b, 0.75);
  EXPECT_EQ(r.name(), dir + "/answers");
  try {
    ListReader missing(dir + "/nothing");
    FAIL();
  } catch (const ListReadError& e) {
    EXPECT_EQ(e.kind(), ListReadError::Kind::NoFile);
    EXPECT_NE(std::string(e.what()).find(dir + "/nothing"), std::string::npos);
  }
}

}  // namespace
}  // namespace nubis
