// Digests, HMAC and the secure random source. One backend (OpenSSL's
// libcrypto, linked statically) implements this header.
#ifndef MODE_SHARED_PLATFORM_CRYPTO_H_
#define MODE_SHARED_PLATFORM_CRYPTO_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace platform {

using Md5Digest = std::array<unsigned char, 16>;
using Sha256Digest = std::array<unsigned char, 32>;

Md5Digest Md5(std::string_view data);
Sha256Digest Sha256(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Fills out with bytes from the cryptographically secure source; false when
// the source fails.
bool RandomBytes(unsigned char* out, size_t n);

// Whether a and b hold the same bytes, in time that depends only on their
// lengths, not on where they differ (for comparing signatures).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // MODE_SHARED_PLATFORM_CRYPTO_H_
