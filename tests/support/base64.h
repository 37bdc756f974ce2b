// Base64 as the tests, the fuzz targets and the benchmarks write it, kept
// apart from the kit's own encoder so that a fault there cannot hide in
// both. Header only; pure.
#ifndef TESTS_SUPPORT_BASE64_H_
#define TESTS_SUPPORT_BASE64_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

// s in base64: the standard or the URL-safe alphabet, with "=" padding or
// without.
inline std::string Base64(std::string_view s, bool url_safe = false, bool padded = true) {
  const char* digits = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    if (i + 1 < s.size()) {
      out += digits[(v >> 6) & 63];
    } else if (padded) {
      out += '=';
    }
    if (i + 2 < s.size()) {
      out += digits[v & 63];
    } else if (padded) {
      out += '=';
    }
  }
  return out;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_BASE64_H_
