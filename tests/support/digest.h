// Digests for the fakes that check signatures, computed with OpenSSL
// directly: never through the kit's own signing code, which is what the
// fakes test.
#ifndef TESTS_SUPPORT_DIGEST_H_
#define TESTS_SUPPORT_DIGEST_H_

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

// Lower-case hexadecimal of the bytes.
inline std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexOf(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// HMAC-SHA-256 of data under key: the raw bytes, and in hexadecimal.
inline std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d, &n);
  return std::string(reinterpret_cast<const char*>(d), n);
}
inline std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexOf(HmacSha256(key, data));
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_DIGEST_H_
