/*
 * Reads the settings of a cloud face-verification API, signs requests with the TC3-HMAC-SHA256
 * scheme, posts them and boils the replies down. Each setting is read from the config object under
 * a list of alias names, and a fixed HTTPS endpoint is built from the host. tencentAction takes
 * those settings: it encodes the payload, gets an authorization from SignTC3 with a single clock
 * reading, posts, and turns an Error member into a failure. The Response object then passes
 * through sanitizeTencent, which drops image and video members and, through parseJSONMap, turns
 * the Text member into a map.
 */
#include "mode/shared/faceid.h"

#include <string>

#include "mode/shared/platform/http.h"
#include "mode/shared/platform/io.h"
#include "mode/shared/secrets.h"
#include "mode/shared/sign.h"
#include "mode/shared/text.h"
#include "mode/shared/timefmt.h"
#include "mode/shared/util.h"
#include "mode/shared/verification.h"

namespace shared {
namespace {

constexpr char kAlgorithm[] = "TC3-HMAC-SHA256";
constexpr char kContentType[] = "application/json; charset=utf-8";
// Must name exactly the headers written into the canonical request in SignTC3, in lower case and
// sorted.
constexpr char kSignedHeaders[] = "content-type;host";
constexpr char kHTTPS[] = "https://";
constexpr char kHTTP[] = "http://";
constexpr char kDefaultInfoType[] = "1";

// Members too bulky to hand on: images and videos of the check.
bool IsBulkyMember(std::string_view name) {
  // Names are compared exactly, with case counting; any other member is kept.
  for (std::string_view n : {"BestFrame", "BestFrames", "BestFrameBase64", "VideoData", "VideoBase64",
                             "IdCardData", "IdCardImage", "ImageBase64"}) {
    if (name == n) return true;
  }
  return false;
}

std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

Result<tencentSettings> tencentConfig(const ObjectPtr& config, bool floatRule) {
  tencentSettings s;
  s.SecretID = String(config, {"secret_id", "TencentSecretID", "TENCENT_SECRET_ID", "TENCENTCLOUD_SECRET_ID",
                               "SECRET_ID"});
  s.SecretKey = String(config, {"secret_key", "TencentSecretKey", "TENCENT_SECRET_KEY", "TENCENTCLOUD_SECRET_KEY",
                                "SECRET_KEY"});
  AddSecret(s.SecretKey);
  // The two flows look first under their own rule-id names and then fall back to the shared
  // rule_id aliases.
  s.RuleID = floatRule ? String(config, {"wechat_float_h5_rule_id", "TencentFloatRuleID", "rule_id",
                                         "TENCENT_RULE_ID", "RULE_ID"})
                       : String(config, {"wechat_h5_rule_id", "TencentWechatRuleID", "rule_id", "TENCENT_RULE_ID",
                                         "RULE_ID"});
  s.Host = String(config, {"endpoint", "TencentEndpoint", "TENCENT_ENDPOINT", "TENCENT_FACEID_ENDPOINT", "ENDPOINT"});
  s.InfoType = String(config, {"info_type", "TencentInfoType", "TENCENT_INFO_TYPE", "INFO_TYPE"});
  s.ScoreThreshold = Float(config, 80, {"score_threshold", "TencentScoreThreshold", "TENCENT_SCORE_THRESHOLD"});

  if (s.Host.empty()) s.Host = kFaceIDDefaultHost;
  // Whatever scheme the setting names, calls go over HTTPS; a port or a
  // path stays as written.
  s.Host = std::string(StripPrefix(StripPrefix(s.Host, kHTTPS), kHTTP));
  s.Endpoint = kHTTPS + s.Host;
  if (s.InfoType.empty()) s.InfoType = std::string(kDefaultInfoType);
  if (s.SecretID.empty() || s.SecretKey.empty() || s.RuleID.empty()) {
    return Error("tencent secret_id/secret_key/rule_id is required");
  }
  return s;
}

TC3Signature SignTC3(const TC3Input& in) {
  TC3Signature s;
  s.date = FormatDateUTC(in.timestamp);
  s.credential_scope = s.date + "/" + std::string(in.service) + "/tc3_request";
  // The URI is "/" and the query string is empty; the host header is signed exactly as given, port
  // or path included, and the body enters only as its SHA-256 hex digest.
  s.canonical_request = std::string("POST\n/\n\ncontent-type:") + kContentType + "\nhost:" + std::string(in.host) +
                        "\n\n" + kSignedHeaders + "\n" + SHA256Hex(in.body);
  s.string_to_sign = std::string(kAlgorithm) + "\n" + std::to_string(in.timestamp) + "\n" + s.credential_scope +
                     "\n" + SHA256Hex(s.canonical_request);
  // Each step's raw HMAC bytes become the key of the next (date, then service, then
  // "tc3_request"); only the final signature is turned into hex.
  const std::string date_key = hmacBytes("TC3" + std::string(in.secret_key), s.date);
  const std::string service_key = hmacBytes(date_key, in.service);
  const std::string signing_key = hmacBytes(service_key, "tc3_request");
  s.signature = hmacHex(signing_key, s.string_to_sign);
  s.authorization = std::string(kAlgorithm) + " Credential=" + std::string(in.secret_id) + "/" +
                    s.credential_scope + ", SignedHeaders=" + kSignedHeaders + ", Signature=" + s.signature;
  return s;
}

Result<ObjectPtr> tencentAction(const tencentSettings& cfg, std::string_view action, const ObjectPtr& payload) {
  // A null payload is sent as an empty JSON object rather than null.
  Result<std::string> body = WriteJSON(Value(payload ? payload : NewObject()));
  if (!body.ok()) return body.error();
  // One reading of the clock: the timestamp and the date of the scope
  // always belong to the same instant.
  const int64_t now = platform::UnixSeconds();
  const TC3Signature sig = SignTC3(TC3Input{cfg.SecretID, cfg.SecretKey, kFaceIDService, cfg.Host, *body, now});

  platform::HttpRequest http;
  http.method = "POST";
  http.url = cfg.Endpoint;
  // The client sends the Host of the URL: the Host setting itself, unless
  // that holds a path (which is then signed but not sent as the Host).
  http.headers = {{"Content-Type", kContentType},
                  {"X-Tc-Action", std::string(action)},
                  {"X-Tc-Version", kFaceIDVersion},
                  {"X-Tc-Timestamp", std::to_string(now)},
                  {"Authorization", sig.authorization}};
  http.body = std::move(*body);
  http.timeout_ms = kFaceIDTimeoutMs;
  Result<platform::HttpResponse> answer = platform::HttpDo(http);
  if (!answer.ok()) return answer.error();

  // The status is never looked at: the body alone tells.
  Result<ObjectPtr> decoded = ParseJSONObject(answer->body);
  // A reply that cannot be parsed gives a fixed message that leaves out the body.
  if (!decoded.ok()) return Error("tencent returned non-json response");
  const ObjectPtr response = Map(Member(*decoded, "Response"));
  const ObjectPtr error = Map(Member(response, "Error"));
  if (!error->empty()) {
    // The message comes from the first string of Message and Code.
    return Error("tencent api error: " + firstAnyString({Member(error, "Message"), Member(error, "Code")}));
  }
  // Only the Response member, filtered, is returned to the caller.
  return sanitizeTencent(response);
}

// A null input yields an empty object. Every member except the bulky ones is copied, and Text is
// replaced by the map parseJSONMap makes of it, which may be null.
ObjectPtr sanitizeTencent(const ObjectPtr& input) {
  ObjectPtr out = NewObject();
  if (!input) return out;
  for (const auto& [name, value] : *input) {
    if (IsBulkyMember(name)) continue;
    (*out)[name] = name == "Text" ? Value(parseJSONMap(value)) : value;
  }
  return out;
}

ObjectPtr parseJSONMap(const Value& value) {
  // A non-empty object value is returned as it is; anything else is read as text and parsed.
  ObjectPtr m = Map(value);
  if (!m->empty()) return m;
  const std::string text(TrimSpace(TextForm(value)));
  Result<Value> parsed = ParseJSON(text);
  // " {\"a\":1} " parses to {"a":1}; JSON null gives a null pointer, and any other text, such as
  // "abc", is wrapped as {"RawText":"abc"}.
  if (parsed.ok() && parsed->is_object()) return parsed->as_object();
  if (parsed.ok() && parsed->is_null()) return nullptr;
  ObjectPtr raw = NewObject();
  (*raw)["RawText"] = text;
  return raw;
}

}  // namespace shared
