#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "mode/shared/platform/crypto.h"

namespace platform {
namespace {

// The plug-ins need no OpenSSL configuration file; skipping it saves a
// file read on every start.
void Init() {
  static const bool done = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return true;
  }();
  (void)done;
}

template <size_t N>
std::array<unsigned char, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

Md5Digest Md5(std::string_view data) {
  Init();
  return Digest<16>(EVP_md5(), data);
}

Sha256Digest Sha256(std::string_view data) {
  Init();
  return Digest<32>(EVP_sha256(), data);
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Init();
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

bool RandomBytes(unsigned char* out, size_t n) {
  Init();
  while (n > 0) {
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
