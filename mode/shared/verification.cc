/*
 * Builds the fixed-shape verdict and session objects that verification plug-ins return, and wraps
 * HMAC-SHA-256 as raw bytes or lower-case hex. It also reads loosely typed members of service
 * answers. firstAny chooses among candidate values by their text form, firstAnyString trims that
 * pick, and intFromAny folds numbers and numeric text into int64_t.
 */
#include "mode/shared/verification.h"

#include <limits>

#include "mode/shared/platform/crypto.h"
#include "mode/shared/sign.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace shared {

ObjectPtr VerificationResult(bool passed, std::string_view provider, std::string_view mode,
                             std::string_view status, std::string_view reason,
                             std::string_view external_id, const ObjectPtr& raw) {
  // Every call sets all members, so readers find each key even when its text is empty.
  ObjectPtr m = NewObject();
  (*m)["passed"] = passed;
  (*m)["provider"] = provider;
  (*m)["mode"] = mode;
  (*m)["status"] = status;
  (*m)["reason"] = reason;
  (*m)["external_id"] = external_id;
  (*m)["raw"] = Value(raw);
  return m;
}

ObjectPtr VerificationSession(std::string_view provider, std::string_view mode, std::string_view url,
                              std::string_view external_id, int64_t expires_in, const ObjectPtr& raw) {
  ObjectPtr m = NewObject();
  (*m)["passed"] = false;
  (*m)["provider"] = provider;
  (*m)["mode"] = mode;
  (*m)["status"] = kStatusPending;
  (*m)["url"] = url;
  (*m)["external_id"] = external_id;
  (*m)["expires_in"] = expires_in;
  (*m)["raw"] = Value(raw);
  return m;
}

std::string hmacBytes(std::string_view key, std::string_view text) {
  const platform::Sha256Digest d = platform::HmacSha256(key, text);
  // The digest bytes are copied unchanged, so the string can hold zero bytes and is not text.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string hmacHex(std::string_view key, std::string_view text) {
  const platform::Sha256Digest d = platform::HmacSha256(key, text);
  return HexLower(d.data(), d.size());
}

int64_t intFromAny(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kFloat:
      return TruncateToInt64(v.as_float());
    case Value::Kind::kString: {
      const std::string_view t = TrimSpace(v.as_string());
      // When ParseInt refuses the text, an optional sign followed only by ASCII digits is treated
      // as out of range and saturates. Anything else, a bare sign or empty text included, gives 0.
      if (std::optional<int64_t> n = ParseInt(t)) return *n;
      // A well-formed integer that does not fit takes the nearest limit.
      const size_t digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
      if (t.size() == digits || t.find_first_not_of("0123456789", digits) != std::string_view::npos) {
        return 0;
      }
      // Example: "-99999999999999999999" gives the int64_t minimum, and the same digits without
      // the sign give the maximum.
      return t[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    default:
      return 0;
  }
}

Value firstAny(std::initializer_list<Value> values) {
  for (const Value& v : values) {
    if (v.is_null()) continue;
    const std::string t = TextForm(v);
    // Any type qualifies once its text form is non-empty, so false and 0 are picked, while an
    // empty string or the text "<nil>" is skipped.
    if (t.empty() || t == "<nil>") continue;
    return v;
  }
  return Value();
}

std::string firstAnyString(std::initializer_list<Value> values) {
  const Value v = firstAny(values);
  if (v.is_null()) return "";
  return std::string(TrimSpace(TextForm(v)));
}

}  // namespace shared
