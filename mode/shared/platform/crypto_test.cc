// Known answers for every crypto backend: the same table must hold on each
// operating system.
#include "mode/shared/platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each byte becomes two lowercase hex digits, high half first, to match the tables below; for byte
// 0xab, c >> 4 is 10 and gives 'a', and c & 15 is 11 and gives 'b'.
template <size_t N>
std::string Hex(const std::array<unsigned char, N>& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// Every byte value from 0 to 255 appears once, so zero bytes and bytes with the high bit set are
// both hashed; three copies make 768 bytes.
std::string AllBytes() {
  std::string out;
  for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
  return out;
}

TEST(Digests, MatchKnownAnswers) {
  struct Case {
    std::string data, md5, sha256;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Repeat("a", 1000000), "7707d6ae4e027c70eea2a935c2296f21",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {Repeat(AllBytes(), 3), "e6899eaaf06fd702f3ed3f988eb19362", ""},
  };
  for (const Case& c : cases) {
    // Failures are tagged with the input's length rather than the input itself, which can be a
    // million bytes.
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(Hex(platform::Md5(c.data)), c.md5);
    // An empty expected SHA-256 marks a case that checks only MD5.
    if (!c.sha256.empty()) {
      EXPECT_EQ(Hex(platform::Sha256(c.data)), c.sha256);
    }
  }
}

TEST(HmacSha256, MatchesKnownAnswers) {
  struct Case {
    std::string key, data, mac;
  };
  // The two empty-key cases pin down that an empty key and the single zero byte the CNG backend
  // puts in its place give the same MAC on every backend.
  const Case cases[] = {
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"", "abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    EXPECT_EQ(Hex(platform::HmacSha256(c.key, c.data)), c.mac);
  }
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // 64 bytes that are all still zero would mean nothing was written.
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(platform::RandomBytes(a, sizeof a));
  ASSERT_TRUE(platform::RandomBytes(b, sizeof b));
  // The second check catches a source that hands out the same bytes on every call.
  EXPECT_NE(std::string(a, a + 64), std::string(64, '\0'));
  EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
  // A zero-length request writes nothing and must still succeed; both backends skip their loops
  // when n is 0.
  EXPECT_TRUE(platform::RandomBytes(a, 0));
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  EXPECT_TRUE(platform::ConstantTimeEqual("", ""));
  EXPECT_TRUE(platform::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(platform::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(platform::ConstantTimeEqual("abc", "ab"));
  // Explicit lengths keep the embedded zero bytes, so the strings differ only in their last byte,
  // past the '\0'.
  EXPECT_FALSE(platform::ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
