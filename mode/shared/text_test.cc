/*
 * Pins the text rules with tables: the two float printers at their exponent-form boundaries, the
 * accepted and refused float syntaxes and special words, the decimal integer range, truncation to
 * int64, Unicode trimming, case mapping for matching, and UTF-8 decoding of valid and malformed
 * sequences.
 */
#include "mode/shared/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace shared {
namespace {

// 999999 against 1000000, and 0.0001 against 0.00001, sit on either side of the switch to exponent
// form; the exponent is padded to two digits.
TEST(FormatFloatText, NumberRule) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {-2, "-2"},
      {0.5, "0.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1500000, "1.5e+06"},
      {12345678, "1.2345678e+07"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012, "1.2e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {12.5, "12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatText(c.v), c.want) << c.want;
}

// 1e-6 and 1e21 are the switch points here; exponents carry no padding, and 1e20 prints all of its
// zeros.
TEST(FormatFloatJSON, WriterForm) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},       {1000000, "1000000"},
      {0.5, "0.5"},       {0.000001, "0.000001"}, {0.0000001, "1e-7"},
      {2.5e-7, "2.5e-7"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1.5e300, "1.5e+300"}, {1e-10, "1e-10"}, {-123.25, "-123.25"},
      {12345678, "12345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatJSON(c.v), c.want) << c.want;
}

// Underscores are skipped after a base prefix or between digits, a hex mantissa may start at the
// point ("0x.8p1" is 0.5 × 2), and 1e-400 underflows to 0 instead of being refused.
TEST(ParseFloat, AcceptedSyntax) {
  const struct {
    const char* in;
    double want;
  } cases[] = {
      {"0", 0},        {"1", 1},          {"+1.5", 1.5},       {"-2.5e3", -2500},  {"1E2", 100},
      {".5", 0.5},     {"5.", 5},         {"1e-400", 0},       {"0x1p4", 16},      {"0X1.8P1", 3},
      {"-0x10p-4", -1}, {"1_000", 1000},  {"1_000.5", 1000.5}, {"0x_1p0", 1},      {"1e1_0", 1e10},
      {"12.9", 12.9},  {"1e308", 1e308},  {"0x.8p1", 1},
  };
  for (const auto& c : cases) {
    std::optional<double> v = ParseFloat(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(*v, c.want) << c.in;
  }
}

TEST(ParseFloat, SpecialWords) {
  for (const char* s : {"inf", "Inf", "+INF", "-inf", "infinity", "-Infinity", "+iNfInItY"}) {
    std::optional<double> v = ParseFloat(s);
    ASSERT_TRUE(v.has_value()) << s;
    EXPECT_TRUE(std::isinf(*v)) << s;
    // The word's own sign alone decides the sign of the infinity.
    EXPECT_EQ(*v < 0, s[0] == '-') << s;
  }
  for (const char* s : {"nan", "NaN", "NAN"}) {
    std::optional<double> v = ParseFloat(s);
    ASSERT_TRUE(v.has_value()) << s;
    EXPECT_TRUE(std::isnan(*v)) << s;
  }
}

// Surrounding spaces are not trimmed, a hex number without a p exponent is refused, binary
// prefixes and non-ASCII digits do not read, and misplaced underscores fail.
TEST(ParseFloat, RefusedSyntax) {
  for (const char* s : {"", " 1", "1 ", "abc", "1e400", "-1e400", "0x1p2000", "0x10", "0x", "1e", "1e+",
                        "_1", "1_", "1__0", "1_.5", "1._5", "+nan", "-nan", "infin", "infinityx", "1.2.3",
                        "--1", "e5", ".", "0b101", "1,5", "12abc", "0x1.8", "١"}) {
    EXPECT_FALSE(ParseFloat(s).has_value()) << s;
  }
}

TEST(ParseInt, DecimalOnly) {
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("-0"), 0);
  EXPECT_EQ(ParseInt("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // Values just beyond each end of the 64-bit range fail, and so do underscores, points,
  // exponents, spaces and hex.
  for (const char* s : {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1_000", "1.0", "1e3",
                        " 1", "0x10"}) {
    EXPECT_FALSE(ParseInt(s).has_value()) << s;
  }
}

TEST(TruncateToInt64, RangeAndSpecials) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(TruncateToInt64(12.9), 12);
  // Truncation goes toward zero, so -0.5 gives 0.
  EXPECT_EQ(TruncateToInt64(-0.5), 0);
  EXPECT_EQ(TruncateToInt64(-12.9), -12);
  EXPECT_EQ(TruncateToInt64(1e30), kMin);
  // 2^63 is just outside the range, while -2^63 converts to the minimum itself.
  EXPECT_EQ(TruncateToInt64(9223372036854775808.0), kMin);
  EXPECT_EQ(TruncateToInt64(-9223372036854775808.0), kMin);
  EXPECT_EQ(TruncateToInt64(std::numeric_limits<double>::infinity()), kMin);
  EXPECT_EQ(TruncateToInt64(std::numeric_limits<double>::quiet_NaN()), kMin);
}

TEST(TrimSpace, UnicodeSpaces) {
  // Vertical tab and form feed count as space, like the Unicode separators in the next checks.
  EXPECT_EQ(TrimSpace("  x y \t\r\n\v\f"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(TrimSpace("\u2000\u200ax\u202f\u205f\u1680"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero width space is no white space
  EXPECT_EQ(TrimSpace("\xa0x\xa0"), "\xa0x\xa0");  // stray bytes are not spaces
  // A truncated lead byte at the end is not a space and stays.
  EXPECT_EQ(TrimSpace("x\xc2"), "x\xc2");
}

TEST(CaseMapping, MatchesASCIIWords) {
  EXPECT_EQ(LowerForMatch("SuBmIt"), "submit");
  // U+0130 and U+212A lower to ASCII letters, while É keeps its bytes.
  EXPECT_EQ(LowerForMatch("\u0130\u212a"), "ik");
  EXPECT_EQ(LowerForMatch("\xc3\x89"), "\xc3\x89");
  EXPECT_EQ(UpperForMatch("trade_success"), "TRADE_SUCCESS");
  EXPECT_EQ(UpperForMatch("pa\u0131d \u017f"), "PAID S");
  // A lone 0xFF byte passes through unchanged.
  EXPECT_EQ(LowerForMatch("\xff"), "\xff");
  EXPECT_EQ(FoldName("out_Trade_no"), "OUT_TRADE_NO");
  // Long s and the Kelvin sign fold onto S and K.
  EXPECT_EQ(FoldName("\u017fign \u212aey"), "SIGN KEY");
  EXPECT_EQ(FoldName("\u0131d"), "\u0131D");  // dotless i folds onto no ASCII letter
}

// Covers an overlong form, an encoded surrogate, a truncated sequence, a lone continuation byte
// and a rune above U+10FFFF, each giving (U+FFFD, 1); a real encoded U+FFFD differs only by its
// size of 3.
TEST(DecodeRune, ValidAndInvalid) {
  const struct {
    const char* in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},          {"\xc3\xa9", 0xE9, 2},       {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4}, {"\xc0\x80", 0xFFFD, 1}, {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xe4\xb8", 0xFFFD, 1}, {"\x80", 0xFFFD, 1},       {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xef\xbf\xbd", 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

}  // namespace
}  // namespace shared
