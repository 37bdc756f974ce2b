// Signing and formatting helpers that several plug-ins share: random
// texts, SHA-256 and the Epay MD5 signature, cent amounts and joined URLs.
#ifndef MODE_SHARED_SIGN_H_
#define MODE_SHARED_SIGN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/json.h"

namespace shared {

// length characters (16 when length <= 0) from a-z, A-Z, 0-9, one secure
// random byte each, mapped by b mod 62.
std::string RandomString(int64_t length);

// Lower-case hexadecimal of bytes.
std::string HexLower(const unsigned char* data, size_t n);

std::string SHA256Hex(std::string_view data);
std::string MD5Hex(std::string_view data);

// The Epay signature: MD5 of name=value pairs (non-empty values, without
// "sign", "sign_type" and "token") in byte order joined by "&", followed
// directly by the key.
std::string MD5Sign(const TextMap& params, std::string_view key);

// A money text in whole cents: value * 100 as a double, rounded half away
// from zero; 0 for a text that is no number.
int64_t AmountCents(std::string_view value);

// base without trailing "/" + "/" + path without leading "/", unless the
// trimmed path is itself an http:// or https:// address.
std::string URLJoin(std::string_view base, std::string_view path);

}  // namespace shared

#endif  // MODE_SHARED_SIGN_H_
