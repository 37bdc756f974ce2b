// The Tencent Cloud FaceID API 3.0 client of the FaceID plug-ins: their
// settings, the TC3-HMAC-SHA256 signature, one signed call of one action,
// and the cleaning of the answer (images and videos dropped, "Text" read
// as an object). Every call is made once: no retry, no cache, no state
// between calls. The secret key only derives the signing key; it is never
// sent and never named in an error. Single-threaded use.
#ifndef MODE_SHARED_FACEID_H_
#define MODE_SHARED_FACEID_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"

namespace shared {

inline constexpr char kFaceIDDefaultHost[] = "faceid.tencentcloudapi.com";
inline constexpr char kFaceIDService[] = "faceid";
inline constexpr char kFaceIDVersion[] = "2018-03-01";
inline constexpr int64_t kFaceIDTimeoutMs = 20000;

struct tencentSettings {
  std::string SecretID;
  std::string SecretKey;  // signs only; never sent
  std::string RuleID;
  std::string Host;      // as signed: no scheme, a port or path kept
  std::string Endpoint;  // "https://" + Host: every call goes over HTTPS
  std::string InfoType;
  double ScoreThreshold = 80;  // 0 or less: no score test
};

// The settings from config; floatRule picks the floating-window rule keys.
// Fails when the secret id, the secret key or the rule id is missing.
Result<tencentSettings> tencentConfig(const ObjectPtr& config, bool floatRule);

// What a TC3-HMAC-SHA256 signature is made of, for a POST of a JSON body
// to "/" with no query and the signed headers content-type and host.
struct TC3Input {
  std::string_view secret_id;
  std::string_view secret_key;
  std::string_view service;  // "faceid"
  std::string_view host;     // the host line as signed
  std::string_view body;     // the exact bytes sent
  int64_t timestamp = 0;     // Unix seconds; the date is its UTC date
};

struct TC3Signature {
  std::string date;  // "2019-02-25"
  std::string credential_scope;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header's value
};

TC3Signature SignTC3(const TC3Input& in);

// One signed call of action with payload as its JSON body. Returns the
// answer's "Response" object after sanitizeTencent; a non-empty "Error" in
// it, a body that is no JSON object and transport failures are errors.
Result<ObjectPtr> tencentAction(const tencentSettings& cfg, std::string_view action, const ObjectPtr& payload);

// A new map of input's members without the image and video members; "Text"
// goes through parseJSONMap. Nested members are left alone.
ObjectPtr sanitizeTencent(const ObjectPtr& input);

// A non-empty object unchanged; else the value's trimmed text form read as
// a JSON object (the text null gives null); else {"RawText": that text}.
ObjectPtr parseJSONMap(const Value& value);

}  // namespace shared

#endif  // MODE_SHARED_FACEID_H_
