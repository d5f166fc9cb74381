#include "common/fortran_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nubis {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One item under one format. The expected strings were printed by gfortran 12 for the same
// format and value (64-bit reals unless the value is written with an f suffix).
struct OneItem {
  const char* format;
  FValue value;
  const char* want;
};

void expect_table(std::initializer_list<OneItem> table) {
  for (const OneItem& c : table) {
    std::string got;
    try {
      got = format_text(c.format, std::span<const FValue>(&c.value, 1));
    } catch (const std::exception& e) {
      got = std::string("exception: ") + e.what();
    }
    EXPECT_EQ(got, c.want) << "format " << c.format;
  }
}

TEST(FortranFormat, FEditingRoundsTheExactBinaryValue) {
  // Ties of the exact binary value go to even (0.125 -> 0.12, 0.375 -> 0.38); 2.675 is below
  // its decimal text; negative values that round to zero keep their sign; the zero before the
  // point is dropped when the field is too narrow for it; a scale factor multiplies F output.
  expect_table({
      {"(F5.2)", 0.125, " 0.12"},
      {"(F5.2)", 0.375, " 0.38"},
      {"(F3.0)", 2.5, " 2."},
      {"(F3.0)", 0.5, " 0."},
      {"(F5.2)", -0.0, "-0.00"},
      {"(F5.2)", -0.001, "-0.00"},
      {"(F0.2)", -0.001, "-.00"},
      {"(F3.2)", 0.5, ".50"},
      {"(F4.2)", -0.5, "-.50"},
      {"(F0.3)", 0.5, ".500"},
      {"(F0.0)", 0.0, "0."},
      {"(F0.0)", 12.6, "13."},
      {"(F0.3)", -12.5, "-12.500"},
      {"(F4.0)", -0.4, " -0."},
      {"(F2.0)", 0.4, "0."},
      {"(F1.0)", 0.4, "*"},
      {"(F2.1)", 0.04, ".0"},
      {"(F8.3)", 9.9996, "  10.000"},
      {"(F5.3)", 9.9996, "*****"},
      {"(F9.2)", 2.675, "     2.67"},
      {"(F30.1)", 1e20, "       100000000000000000000.0"},
      {"(F25.20)", 0.1, "   0.10000000000000000555"},
      {"(F25.20)", 0.1f, "   0.10000000149011611938"},
      {"(F6.2)", 1e300, "******"},
      {"(1PF12.4)", 12345.678, " 123456.7800"},
      {"(-2PF12.4)", 12345.678, "    123.4568"},
      {"(-2PF12.1)", 12345.678, "       123.5"},
      {"(SP,F8.2)", 3.0, "   +3.00"},
  });
}

TEST(FortranFormat, EEsEnAndDEditing) {
  // Three-digit exponents drop the letter; Ee fixes the exponent digits (asterisks when they
  // do not suffice); kP moves digits before the point; ES and EN ignore the scale factor.
  expect_table({
      {"(E12.4)", 0.0, "  0.0000E+00"},
      {"(E12.4)", -0.0, " -0.0000E+00"},
      {"(E10.2)", 0.125, "  0.12E+00"},
      {"(E12.4)", 9.99996, "  0.1000E+02"},
      {"(E12.4)", 1e100, "  0.1000+101"},
      {"(E12.4)", 1e-100, "  0.1000E-99"},
      {"(E10.4)", 1e100, "0.1000+101"},
      {"(E9.4)", 1e100, ".1000+101"},
      {"(E10.4)", 1e10, "0.1000E+11"},
      {"(E9.4)", 1e10, ".1000E+11"},
      {"(E10.4)", -1e10, "-.1000E+11"},
      {"(E12.4E3)", 1e10, " 0.1000E+011"},
      {"(E12.4E1)", 1e10, "************"},
      {"(E12.4E1)", 1e5, "   0.1000E+6"},
      {"(E10.3E4)", 1e-10, ".100E-0009"},
      {"(E12.4)", 1e-310, "  0.1000-309"},
      {"(E11.4)", -1e308, "-0.1000+309"},
      {"(E15.7)", 0.1f, "  0.1000000E+00"},
      {"(1PE12.4)", 12345.678, "  1.2346E+04"},
      {"(-1PE12.4)", 12345.678, "  0.0123E+06"},
      {"(2PE12.4)", 12345.678, "  12.346E+03"},
      {"(5PE12.4)", 12345.678, "  12346.E+00"},
      {"(-3PE12.4)", 12345.678, "  0.0001E+08"},
      {"(1PE12.0)", 5.0, "      5.E+00"},
      {"(1PE12.4)", 0.0, "  0.0000E+00"},
      {"(2PE12.4)", 0.0, "  00.000E+00"},
      {"(1PE12.4)", 9.99996, "  1.0000E+01"},
      {"(ES12.4)", 12345.678, "  1.2346E+04"},
      {"(ES12.4)", 0.0, "  0.0000E+00"},
      {"(ES12.4)", 1e100, "  1.0000+100"},
      {"(ES12.4)", 9.99996, "  1.0000E+01"},
      {"(EN12.4)", 12345.678, " 12.3457E+03"},
      {"(EN12.4)", 0.0012345678, "  1.2346E-03"},
      {"(EN12.4)", 999.99999, "  1.0000E+03"},
      {"(EN12.4)", 9.99996, " 10.0000E+00"},
      {"(EN12.4)", 0.0, "  0.0000E+00"},
      {"(EN14.4)", 1e-100, "  100.0000-102"},
      {"(D12.4)", 12345.678, "  0.1235D+05"},
      {"(D12.4)", 1e-200, "  0.1000-199"},
      {"(1PD12.4)", 3.0, "  3.0000D+00"},
      {"(SP,E12.4)", 3.0, " +0.3000E+01"},
  });
}

TEST(FortranFormat, GEditingChoosesFOrELikeForms) {
  // The F-like form leaves 4 (or e+2) trailing blanks and ignores the scale factor; the choice
  // is made on the value rounded to d digits (9.9995 is just below its text, yet prints 10.00 as
  // gfortran does); G0 prints 17 (64-bit) or 9 (32-bit) digits in the minimal width.
  expect_table({
      {"(G12.4)", 0.0, "   0.000    "},
      {"(G12.4)", -0.0, "  -0.000    "},
      {"(G12.4)", 0.09, "  0.9000E-01"},
      {"(G12.4E3)", 0.09, " 0.9000E-001"},
      {"(1PG12.4)", 0.09, "  9.0000E-02"},
      {"(1PG12.4)", 0.1, "  0.1000    "},
      {"(G12.4)", 0.0999996, "  0.1000    "},
      {"(G12.4)", 1.0, "   1.000    "},
      {"(G12.4)", 9.9999, "   10.00    "},
      {"(G12.4)", 1234.5, "   1234.    "},
      {"(G12.4)", 9999.4, "   9999.    "},
      {"(G12.4)", 9999.5, "  0.1000E+05"},
      {"(G12.4)", 12345.6, "  0.1235E+05"},
      {"(G12.4)", 9.9995, "   10.00    "},
      {"(G12.4)", 0.99995f, "   1.000    "},
      {"(G12.4E3)", -1.5, " -1.500     "},
      {"(G10.4)", 1e100, "0.1000+101"},
      {"(G15.6)", 123456.7, "    123457.    "},
      {"(G6.2)", 0.5, "******"},
      {"(G6.2)", 0.0, ".0    "},
      {"(G4.1)", 9.5, "****"},
      {"(G3.1)", 0.5, "***"},
      {"(G0)", 0.1, "0.10000000000000001"},
      {"(G0)", 0.1f, "0.100000001"},
      {"(G0)", 0.09, "0.89999999999999997E-1"},
      {"(G0)", 12345.6, "12345.600000000000"},
      {"(G0)", 1e100, "0.10000000000000000E+101"},
      {"(G0)", -0.0, "-0.0000000000000000"},
      {"(G0)", 1.5e20f, "0.150000003E+21"},
      {"(G0.4)", 9999.5, "0.1000E+5"},
      {"(G0.4)", 0.1, "0.1000"},
      {"(G0)", -123, "-123"},
      {"(G12.4)", -1234567, "    -1234567"},
      {"(G0)", true, "T"},
      {"(G0)", "abc", "abc"},
  });
}

TEST(FortranFormat, IntegerLogicalAndTextEditing) {
  expect_table({
      {"(I5)", 42, "   42"},
      {"(I5)", -42, "  -42"},
      {"(I2)", -42, "**"},
      {"(I2)", 100, "**"},
      {"(I5.3)", 7, "  007"},
      {"(I5.3)", -7, " -007"},
      {"(I5.0)", 0, "     "},
      {"(I5.0)", 3, "    3"},
      {"(I0)", 0, "0"},
      {"(I0)", -12345, "-12345"},
      {"(I0.3)", 5, "005"},
      {"(I3.3)", -5, "***"},
      {"(I20)", -9223372036854775807LL - 1, "-9223372036854775808"},
      {"(SP,I5)", 42, "  +42"},
      {"(L1)", false, "F"},
      {"(L3)", true, "  T"},
      {"(L0)", true, "T"},
      {"(L)", true, "T"},
      {"(A)", "hello", "hello"},
      {"(A8)", "hello", "   hello"},
      {"(A3)", "hello", "hel"},
      {"(A5)", "hello", "hello"},
  });
}

TEST(FortranFormat, InfinityAndNaN) {
  expect_table({
      {"(F10.2)", kInf, "  Infinity"},
      {"(F8.2)", -kInf, "    -Inf"},
      {"(F3.2)", -kInf, "***"},
      {"(F3.2)", kInf, "Inf"},
      {"(F2.2)", kNaN, "**"},
      {"(F4.2)", kNaN, " NaN"},
      {"(F0.2)", -kInf, "-Inf"},
      {"(SP,F9.2)", kInf, "+Infinity"},
      {"(SP,F8.2)", kInf, "    +Inf"},
      {"(G12.4)", kInf, "    Infinity"},
      {"(E12.4)", kNaN, "         NaN"},
      {"(G0)", -kInf, "-Inf"},
  });
}

TEST(FortranFormat, IntegersPrintUnderRealDescriptors) {
  EXPECT_EQ(fmt("(F8.2,1X,E10.3)", 3, -2), "    3.00 -0.200E+01");
}

struct Layout {
  const char* format;
  std::vector<FValue> items;
  std::vector<std::string> lines;
};

TEST(FortranFormat, RecordsRepeatsTabsAndReversion) {
  // Expected lines printed by gfortran 12.
  const std::vector<FValue> one_to_7 = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<FValue> mixed = {1, 1.5, -2.25, 1e10, 0.0, 3e-5};
  const Layout table[] = {
      // Output stops at the first data descriptor without an item; texts before it are written.
      {"('<',2I3,'>')", one_to_7, {"<  1  2>", "<  3  4>", "<  5  6>", "<  7"}},
      {"(' h',I2,3(I3,'y'),'e')", {1, 2, 3, 4}, {" h 1  2y  3y  4ye"}},
      {"(' h',I2,3(I3,'y'),:,'e')", {1, 2, 3, 4}, {" h 1  2y  3y  4y"}},
      {"(1X,F8.2,']',2('x',I3),']')", {3.0}, {"     3.00]x"}},
      {"(I3/I3)", {1}, {"  1", ""}},
      {"()", {}, {""}},
      // Reversion goes back to the last top-level group, with its repeat count, on a new record.
      {"(' h',I2,2(I3,'x'),3(I2,':'),'e')", one_to_7, {" h 1  2x  3x 4: 5: 6:e", " 7:"}},
      {"(' h',I2,2(I3,2(I2,'y')),'e')", one_to_7, {" h 1  2 3y 4y  5 6y 7ye"}},
      {"(1X,5(I3))", one_to_7, {"   1  2  3  4  5", "  6  7"}},
      {"(1X,5I3)", one_to_7, {"   1  2  3  4  5", "   6  7"}},
      {"(2(I2)3(I2))", one_to_7, {" 1 2 3 4 5", " 6 7"}},
      {"(1X,3(I3,/))", one_to_7, {"   1", "  2", "  3", "", "  4", "  5", "  6", "", "  7", ""}},
      // The scale factor holds until changed, across reversion, and multiplies F output.
      {"(I3,2P,F8.2,2(F8.2))", mixed, {"  1  150.00 -225.00********", "    0.00    0.00"}},
      {"(I3,1PE12.4,(F8.2))", mixed, {"  1  1.5000E+00  -22.50", "********", "    0.00", "    0.00"}},
      // Tabs move within the record and overwrite; moving past the end writes nothing by itself.
      {"(2(I2),T2,I1)", {1, 2, 3}, {" 3 2"}},
      {"(F8.2,TL3,TR5'|')", {3.0}, {"    3.00  |"}},
      {"(T5,F8.2,T1,'<')", {3.0}, {"<       3.00"}},
      {"(F8.2,TL20,'<')", {3.0}, {"<   3.00"}},
      {"(F8.2,10X,']',TL5,'<')", {3.0}, {"    3.00      <   ]"}},
      {"(F8.2,2X)", {3.0}, {"    3.00"}},
      {"(F8.2,T20,']')", {3.0}, {"    3.00           ]"}},
      // Quotes, H texts, slashes, lower case and blanks in the format.
      {"(F8.2,'it''s',\"a\"\"b\")", {3.0}, {"    3.00it'sa\"b"}},
      {"(5H ab ,F8.2)", {3.0}, {" ab ,    3.00"}},
      {"('a',//'b',F8.2)", {3.0}, {"a", "", "b    3.00"}},
      {"(f8.2 , 1 x , ']',1pe12.4)", {3.0}, {"    3.00 ]"}},
  };
  for (const Layout& c : table) EXPECT_EQ(format_lines(c.format, c.items), c.lines) << c.format;
}

TEST(FortranFormat, FmtJoinsRecordsAndTakesTexts) {
  EXPECT_EQ(fmt("(' SPH run ',A20,' ended on : ',I2,'/',I2,'/',I4)", FText<8>("run1"), 5, 11, 2024),
            " SPH run             run1     ended on :  5/11/2024");
  EXPECT_EQ(fmt("(I2/I2)", 1, 2), " 1\n 2");
  EXPECT_EQ(fmt("(' hello')"), " hello");
  const std::string s = "abc";
  EXPECT_EQ(fmt("(A,1X,A2)", s, std::string_view("xyz")), "abc xy");
}

TEST(FortranFormat, BadFormatsAndItemsThrow) {
  const char* bad_formats[] = {"I5", "(I5", "(I5))", "(Q5)", "(F8)", "(I)", "(E0.3)", "(3'a')",
                               "(I5.6)", "('abc)", "(P,F8.2)", "(T0)", "(0I3)"};
  for (const char* f : bad_formats) EXPECT_THROW(fmt(f, 1), FormatError) << f;

  EXPECT_THROW(fmt("(I5)", 1.5), FormatError);        // a real under I
  EXPECT_THROW(fmt("(F8.2)", "abc"), FormatError);    // a text under F
  EXPECT_THROW(fmt("(A)", 3), FormatError);
  EXPECT_THROW(fmt("(L2)", 1), FormatError);
  EXPECT_THROW(fmt("(6PE12.4)", 1.0), FormatError);   // scale factor beyond d+1
  EXPECT_THROW(fmt("(-4PE12.4)", 1.0), FormatError);  // ... or at -d
  EXPECT_THROW(fmt("(G12)", 1.0), FormatError);       // G needs decimals for a real
  EXPECT_THROW(fmt("('x')", 1), FormatError);         // items but no data descriptor
  EXPECT_THROW(fmt("(I3,2('x'))", 1, 2), FormatError);  // reverts to a group without one
  try {
    fmt("(I4,F8.2)", 1, "two");
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("item 2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("F8.2"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Free format

TEST(FreeFormat, ShortestRealLayout) {
  struct Case {
    double v;
    const char* want;
  };
  const Case table[] = {
      {0.1, "0.1"},          {-3.0, "-3.0"},         {1.5e20, "1.5E+20"},   {1e-5, "1.0E-05"},
      {0.001, "0.001"},      {2.5e-4, "2.5E-04"},    {1234567.0, "1234567.0"},
      {1e7, "1.0E+07"},      {12345678.9, "1.23456789E+07"}, {0.0, "0.0"}, {-0.0, "-0.0"},
      {1e300, "1.0E+300"},   {5e-324, "5.0E-324"},   {kInf, "Infinity"},    {-kInf, "-Infinity"},
      {kNaN, "NaN"},         {2.0 / 3.0, "0.6666666666666666"}};
  for (const Case& c : table) EXPECT_EQ(shortest_real(c.v), c.want) << c.v;
  EXPECT_EQ(shortest_real(0.1f), "0.1");
  EXPECT_EQ(shortest_real(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(shortest_real(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(shortest_real(3.0e38f), "3.0E+38");
}

TEST(FreeFormat, ShortestRealsReadBackExactly) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mant(-10.0, 10.0);
  std::uniform_int_distribution<int> ex(-320, 300);
  for (int i = 0; i < 20000; ++i) {
    const double v = mant(rng) * std::pow(10.0, ex(rng));
    const std::string s = shortest_real(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    const float f = static_cast<float>(mant(rng) * std::pow(10.0, ex(rng) % 38));
    const std::string t = shortest_real(f);
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), f) << t;
  }
}

TEST(FreeFormat, LineLayout) {
  // Texts run together as they are (an FText keeps its blanks); other items are set apart.
  EXPECT_EQ(free_line("Job: ", FText<11>("evolution"), FText<11>("run1")), " Job: evolution  run1       ");
  EXPECT_EQ(free_line("n =", 5, 2.5, true, 0.1f, "end", -7LL), " n = 5 2.5 T 0.1 end -7");
  EXPECT_EQ(free_line(1, 2), " 1 2");
  EXPECT_EQ(free_line(), " ");
}

// ---------------------------------------------------------------------------------------------
// Formatted input

TEST(FormattedRead, RealFields) {
  struct Case {
    const char* record;
    const char* format;
    double want;
  };
  const Case table[] = {
      {"     12345", "(F10.3)", 12.345},     // implied decimals
      {"12345", "(F10.3)", 12.345},          // a short record reads as padded with blanks
      {"  12.3", "(F10.3)", 12.3},           // a point overrides d
      {"", "(F8.3)", 0.0},                   // all blank
      {"1 2 3", "(F5.3)", 0.123},            // blanks are ignored
      {"1 2 3", "(BZ,F5.0)", 10203.0},       // ... or are zeros under BZ
      {" 1.5E2", "(E6.1)", 150.0},
      {"1.5d3", "(D5.1)", 1500.0},
      {"1.5+3", "(E5.2)", 1500.0},           // a signed exponent without its letter
      {"15-3", "(E4.2)", 1.5e-4},
      {"15e3", "(E4.2)", 150.0},
      {"-1.5e-2", "(G7.1)", -0.015},
      {".5", "(F2.0)", 0.5},
      {"9.5xyz", "(F3.1)", 9.5},             // only the field's columns are read
      {"  12345", "(2PF7.1)", 12.345},       // no exponent: the scale factor divides
      {"12345E1", "(2PF7.1)", 12345.0},      // with an exponent it does not
      {"   0.1", "(F6.0)", 0.1},
  };
  for (const Case& c : table) {
    double x = -999;
    fscan(c.record, c.format, x);
    EXPECT_EQ(x, c.want) << c.record << " " << c.format;
  }
  // A 32-bit real is rounded once, from the decimal text (not through a 64-bit value).
  float f = 0;
  fscan("1.000000059604644775390626", "(F26.0)", f);
  EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));
}

TEST(FormattedRead, ColumnsIntegersTextsAndLogicals) {
  FText<10> name;
  int n = 0;
  double x = 0;
  bool flag = false;
  fscan("run1      00042  3.25   T", "(A10,I5,F7.2,L4)", name, n, x, flag);
  EXPECT_EQ(name, "run1");
  EXPECT_EQ(n, 42);
  EXPECT_EQ(x, 3.25);
  EXPECT_TRUE(flag);

  int a = 0, b = 0;
  std::string tail;
  fscan("abcde   12   345 xyz", "(T9,I2,TL4,I3,1X,A)", a, b, tail);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 1);  // TL4 goes back from column 11 to column 7: "  1"
  EXPECT_EQ(tail, "   345 xyz");

  FText<3> right;
  FText<4> padded;
  std::string exact;
  fscan("abcdefg", "(A5,A2,A4)", right, padded, exact);
  EXPECT_EQ(right.view(), "cde");    // Aw wider than the text keeps the rightmost characters
  EXPECT_EQ(padded.view(), "fg  ");  // narrower pads with blanks
  EXPECT_EQ(exact, "    ");          // past the end of the record: blanks

  long long big = 0;
  bool f1 = true, f2 = false;
  fscan("-9223372036854775808 .false. t", "(I20,L8,L2)", big, f1, f2);
  EXPECT_EQ(big, std::numeric_limits<long long>::min());
  EXPECT_FALSE(f1);
  EXPECT_TRUE(f2);

  int blank = 7;
  fscan("      ", "(I6)", blank);
  EXPECT_EQ(blank, 0);
}

TEST(FormattedRead, MalformedFieldsNameDescriptorColumnsAndText) {
  int i = 0;
  double x = 0;
  bool l = false;
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  const Case table[] = {
      {[&] { fscan("   12  1.2.3", "(I5,F7.2)", i, x); },
       "F7.2 field in columns 6-12: expected a real, found '  1.2.3'"},
      {[&] { fscan("  1.2", "(I5)", i); }, "I5 field in columns 1-5: expected an integer, found '  1.2'"},
      {[&] { fscan("    -", "(I5)", i); }, "I5 field in columns 1-5: expected an integer, found '    -'"},
      {[&] { fscan("99999999999", "(I11)", i); },
       "I11 field in columns 1-11: expected an integer in range, found '99999999999'"},
      {[&] { fscan("  abc", "(2X,F3.0)", x); }, "F3.0 field in columns 3-5: expected a real, found 'abc'"},
      {[&] { fscan("1e", "(F4.0)", x); }, "F4.0 field in columns 1-4: expected a real, found '1e'"},
      {[&] { fscan("1e999", "(E5.0)", x); },
       "E5.0 field in columns 1-5: expected a real in range, found '1e999'"},
      {[&] { fscan("    ", "(L4)", l); }, "L4 field in columns 1-4: expected a logical, found '    '"},
  };
  for (const Case& c : table) {
    try {
      c.read();
      ADD_FAILURE() << "no error, expected: " << c.message;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(FormattedRead, FormatsThatCannotReadTheItems) {
  int i = 0;
  double x = 0;
  std::string s;
  EXPECT_THROW(fscan("12", "(F4.1)", i), FormatError);  // an integer under F
  EXPECT_THROW(fscan("12", "(I2)", x), FormatError);
  EXPECT_THROW(fscan("12", "(I2)", s), FormatError);
  EXPECT_THROW(fscan("12", "('x',I2)", i), FormatError);  // texts cannot be read
  EXPECT_THROW(fscan("1 2", "(I2)", i, i), FormatError);  // reversion needs a second record
}

}  // namespace
}  // namespace nubis
