// Digests, HMAC and random bytes from Windows' CNG (bcrypt.dll), which
// every Windows has: nothing to ship or link statically.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "mode/shared/platform/crypto.h"

namespace platform {
namespace {

// The provider handles are opened once per process and kept: opening one
// is the costly step.
BCRYPT_ALG_HANDLE Provider(LPCWSTR algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, flags))) return nullptr;
  return alg;
}

BCRYPT_ALG_HANDLE Md5Provider() {
  static const BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_MD5_ALGORITHM, 0);
  return alg;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_SHA256_ALGORITHM, 0);
  return alg;
}

BCRYPT_ALG_HANDLE HmacSha256Provider() {
  static const BCRYPT_ALG_HANDLE alg = Provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return alg;
}

// The counts CNG takes are 32-bit; longer inputs go in pieces.
constexpr size_t kMaxChunk = 0x40000000;

// One digest of data, or with a key (from an HMAC provider) one HMAC. A
// digest that cannot be computed must never pass for one: the failure is
// thrown, and the frame answers it with its internal error.
template <size_t N>
std::array<unsigned char, N> Digest(BCRYPT_ALG_HANDLE alg, bool hmac, std::string_view key, std::string_view data) {
  std::array<unsigned char, N> out{};
  // HMAC pads its key with zero bytes, so an empty key and one zero byte
  // give the same result; the latter keeps CNG from ever seeing a null key.
  static const char kZero[1] = {0};
  if (hmac && key.empty()) key = std::string_view(kZero, 1);
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = alg != nullptr && key.size() <= kMaxChunk &&
            BCRYPT_SUCCESS(::BCryptCreateHash(
                alg, &hash, nullptr, 0,
                reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())), static_cast<ULONG>(key.size()), 0));
  while (ok && !data.empty()) {
    const size_t chunk = data.size() > kMaxChunk ? kMaxChunk : data.size();
    ok = BCRYPT_SUCCESS(::BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(chunk), 0));
    data.remove_prefix(chunk);
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (!ok) throw std::runtime_error("digest unavailable");
  return out;
}

}  // namespace

Md5Digest Md5(std::string_view data) { return Digest<16>(Md5Provider(), false, {}, data); }

Sha256Digest Sha256(std::string_view data) { return Digest<32>(Sha256Provider(), false, {}, data); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  return Digest<32>(HmacSha256Provider(), true, key, data);
}

bool RandomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    const size_t chunk = n > kMaxChunk ? kMaxChunk : n;
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    out += chunk;
    n -= chunk;
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at; volatile keeps the compiler from stopping at
  // the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace platform
