/*
 * Builds the texts that payment plug-ins send or check: random strings from a secure source,
 * lower-case hex digests, an MD5 signature over sorted request fields, whole-cent amounts and
 * joined URLs. SHA256Hex and MD5Hex both hex-encode through HexLower, MD5Sign feeds its joined
 * text to MD5Hex, and AmountCents relies on TrimSpace, ParseFloat and TruncateToInt64 from the
 * text helpers.
 */
#include "mode/shared/sign.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "mode/shared/platform/crypto.h"
#include "mode/shared/text.h"

namespace shared {

std::string RandomString(int64_t length) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (length <= 0) length = 16;
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  if (!platform::RandomBytes(bytes.data(), bytes.size())) {
    // Never fall back to a weak source for passwords and nonces; the frame
    // turns this into an error line.
    throw std::runtime_error("secure random source failed");
  }
  std::string out;
  out.reserve(bytes.size());
  // Each byte picks a character by b mod 62; for example, byte 200 gives index 14, which is 'o'.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

std::string HexLower(const unsigned char* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0xA7 becomes "a7".
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  const platform::Sha256Digest d = platform::Sha256(data);
  return HexLower(d.data(), d.size());
}

std::string MD5Hex(std::string_view data) {
  const platform::Md5Digest d = platform::Md5(data);
  return HexLower(d.data(), d.size());
}

std::string MD5Sign(const TextMap& params, std::string_view key) {
  std::string text;
  for (const auto& [name, value] : params) {  // TextMap iterates in byte order
    // Names are compared exactly, so "Sign" or "SIGN" stay in the text; values are appended raw,
    // with no escaping of & or =.
    if (value.empty() || name == "sign" || name == "sign_type" || name == "token") continue;
    if (!text.empty()) text.push_back('&');
    text += name;
    text.push_back('=');
    text += value;
  }
  // The key follows the last pair with no separator; when every field is excluded, the text is
  // just the key.
  text += key;
  return MD5Hex(text);
}

int64_t AmountCents(std::string_view value) {
  std::optional<double> f = ParseFloat(TrimSpace(value));
  if (!f) return 0;
  // For example, "0.125" gives 12.5 and std::round makes 13; "1.005" is stored slightly below its
  // decimal value, so its product rounds to 100.
  const double product = *f * 100;
  // NaN, infinity or a product beyond the 64-bit range comes back as the smallest int64.
  return TruncateToInt64(std::round(product));
}

std::string URLJoin(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view p = TrimSpace(path);
  if (p.substr(0, 7) == "http://" || p.substr(0, 8) == "https://") return std::string(p);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // base itself is never trimmed; only its trailing slashes were removed.
  std::string out(base);
  out.push_back('/');
  out += p;
  return out;
}

}  // namespace shared
