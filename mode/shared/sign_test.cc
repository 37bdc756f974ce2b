/*
 * Checks the signing helpers against fixed expectations: random strings for length and alphabet,
 * digests against well-known values, the MD5 signature by rebuilding its expected signed text and
 * hashing it with MD5Hex, and table cases for cent amounts and URL joins.
 */
#include "mode/shared/sign.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace shared {
namespace {

TEST(RandomString, LengthAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Zero and negative lengths both fall back to the default of 16.
  for (int64_t n : {0, -5}) EXPECT_EQ(RandomString(n).size(), 16u);
  EXPECT_EQ(RandomString(18).size(), 18u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = RandomString(32);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
    seen.insert(s);
  }
  // Fifty 32-character strings are expected to be all distinct, showing that each call draws fresh
  // bytes.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Digests, KnownValues) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5Sign, SignedText) {
  const TextMap params{{"type", "alipay"}, {"pid", "1001"}, {"name", ""}, {"money", "0.01"},
                       {"sign", "x"},      {"sign_type", "MD5"}, {"token", "t"}};
  // The empty name and the three excluded fields drop out, and the rest appear in byte order:
  // money, pid, type.
  EXPECT_EQ(MD5Sign(params, "KEY"), MD5Hex("money=0.01&pid=1001&type=alipay" "KEY"));
  EXPECT_EQ(MD5Sign({{"sign", "a"}, {"sign_type", "b"}, {"token", "c"}, {"x", ""}}, "KEY"), MD5Hex("KEY"));
  // Exclusion matches names exactly, and a value of one space counts as non-empty.
  EXPECT_EQ(MD5Sign({{"Sign", "a"}, {"b", " "}}, "K"), MD5Hex("Sign=a&b= K"));
  // Values are not escaped, and the key is appended as raw bytes.
  EXPECT_EQ(MD5Sign({{"a", "x&y=z"}}, "\xe4\xb8\xad"), MD5Hex("a=x&y=z\xe4\xb8\xad"));
}

TEST(AmountCents, Table) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 0.125 becomes 12.5 and rounds away to 13; 1.005 and 0.285 land just below the half after
  // multiplying; 1e17 makes 1e19, past 2^63, so it gives the smallest int64; 1e400 is refused by
  // ParseFloat and gives 0; the no-break and ideographic spaces around 3 are trimmed.
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0.29", 29},     {"19.99", 1999}, {"1.005", 100}, {"0.285", 28}, {"10.075", 1007}, {"2.675", 268},
      {"0.125", 13},    {"-0.125", -13}, {"0.005", 1},   {" 12.5 ", 1250}, {"1e2", 10000}, {"", 0},
      {"abc", 0},       {"NaN", kMin},   {"inf", kMin},  {"1e17", kMin}, {"1e400", 0},   {"\u00a03\u3000", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(AmountCents(c.in), c.want) << c.in;
}

TEST(URLJoin, Cases) {
  const struct {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://pay.example///", "/submit.php", "https://pay.example/submit.php"},
      {"B", "", "B/"},
      {"B", "//api//x", "B/api//x"},
      {"B", "  https://other.example/x ", "https://other.example/x"},
      {"B", "http://h/y", "http://h/y"},
      {"B", "HTTP://h/y", "B/HTTP://h/y"},
      {" B ", " p ", " B /p"},
      {"B", "ftp://x", "B/ftp://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLJoin(c.base, c.path), c.want) << c.base << " " << c.path;
}

}  // namespace
}  // namespace shared
