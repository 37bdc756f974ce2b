/*
 * Runs one Baidu face-API verification. BaiduFace reads the key pair from the request config,
 * registers the secret key for masking, fetches a fresh access token with baiduToken, builds the
 * idmatch or verify body from the mode, and hands it to baiduPost, which posts it and turns the
 * answer into a verification result object. A nonzero error_code comes back as a rejected verdict,
 * while transport failures, non-2xx statuses and non-object bodies come back as errors.
 */
#include "mode/verification/yarvik/baidu.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "mode/shared/httpjson.h"
#include "mode/shared/platform/http.h"
#include "mode/shared/secrets.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace yarvik {
namespace {

using shared::Error;
using shared::ObjectPtr;
using shared::Result;
using shared::Value;

// Keys are tried in order and the first nonblank value wins, so an empty api_key falls through to
// BAIDU_FACE_API_KEY.
const shared::Keys kAPIKeyKeys = {"access_key", "api_key", "BaiduAccessKey",
                                  "ACCESS_KEY", "API_KEY", "BAIDU_FACE_API_KEY"};
const shared::Keys kSecretKeyKeys = {"secret_key", "BaiduSecretKey", "SECRET_KEY", "BAIDU_FACE_SECRET_KEY"};
const shared::Keys kThresholdKeys = {"score_threshold", "BaiduScoreThreshold", "SCORE_THRESHOLD"};
// Used when no threshold key yields a number; an unparsable value such as "x" falls through to the
// next key.
constexpr double kDefaultThreshold = 80;

constexpr int64_t kTokenTimeoutMs = 20000;
constexpr int64_t kFaceTimeoutMs = 20000;

// Two decimals, as the reason texts print scores: NaN, +Inf and -Inf for
// the values that have no digits.
std::string Fixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 400 bytes hold the fixed form of any finite double: the largest have 309 integer digits, plus
  // the point and two decimals (79.999 prints as "80.00").
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

std::string FaceURL(std::string_view api_base, std::string_view path, const std::string& token) {
  // The token is query-escaped, so +, / and = become %2B, %2F and %3D.
  return std::string(api_base) + std::string(path) + "?access_token=" + shared::QueryEscape(token);
}

}  // namespace

Result<ObjectPtr> BaiduFace(const shared::VerificationRequest& request, std::string_view api_base) {
  const std::string api_key = shared::String(request.config, kAPIKeyKeys);
  const std::string secret_key = shared::String(request.config, kSecretKeyKeys);
  // Registered as soon as it is read, before any request, so error text that echoes it can be
  // masked later.
  shared::AddSecret(secret_key);
  if (api_key.empty() || secret_key.empty()) return Error("baidu api key/secret key is required");

  // The token comes first: a refused mode still costs one token request.
  Result<std::string> token = baiduToken(api_key, secret_key, api_base);
  // A token failure is returned as it came, before the mode is looked at, so it takes precedence
  // over a refused mode.
  if (!token.ok()) return token.error();

  ObjectPtr body = shared::NewObject();
  (*body)["id_card_number"] = request.id_card_no;
  (*body)["name"] = request.real_name;
  // The mode is matched exactly and case-sensitively: an empty mode means two_factor, and
  // "FACE_API" or " two_factor" are refused.
  if (request.mode.empty() || request.mode == shared::kModeTwoFactor) {
    return baiduPost(FaceURL(api_base, "/rest/2.0/face/v3/person/idmatch", *token), body, shared::kModeTwoFactor, 0,
                     kProvider);
  }
  if (request.mode == shared::kModeFaceAPI) {
    // The threshold is read only in the face mode; two_factor passes 0, which baiduPost does not
    // read.
    const double threshold = shared::Float(request.config, kDefaultThreshold, kThresholdKeys);
    (*body)["image"] = request.image_base64;
    (*body)["image_type"] = "BASE64";
    (*body)["quality_control"] = "LOW";
    (*body)["liveness_control"] = "NORMAL";
    (*body)["spoofing_control"] = "NORMAL";
    return baiduPost(FaceURL(api_base, "/rest/2.0/face/v3/person/verify", *token), body, shared::kModeFaceAPI,
                     threshold, kProvider);
  }
  // The mode is quoted as given, untrimmed.
  return Error("yarvik does not support mode " + request.mode);
}

Result<std::string> baiduToken(std::string_view api_key, std::string_view secret_key, std::string_view api_base) {
  shared::FormValues form;
  form.Set("grant_type", "client_credentials");
  form.Set("client_id", std::string(api_key));
  form.Set("client_secret", std::string(secret_key));

  platform::HttpRequest req;
  req.method = "POST";
  req.url = std::string(api_base) + "/oauth/2.0/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Encode gives the fields in name order, client_id, client_secret, grant_type, as the tests pin.
  req.body = form.Encode();
  req.timeout_ms = kTokenTimeoutMs;
  req.redact_query_in_errors = true;
  // The status is not looked at: the answer's members tell.
  Result<platform::HttpResponse> answer = platform::HttpDo(req);
  if (!answer.ok()) return answer.error();

  Result<ObjectPtr> decoded = shared::ParseJSONObject(answer->body);
  if (!decoded.ok()) return decoded.error();
  const ObjectPtr& obj = *decoded;
  // Any error member that is present and not null fails, even "" or false; the description is
  // quoted in its text form, "<nil>" when absent, and 7e6 prints as "7e+06".
  if (obj->count("error") != 0 && !obj->at("error").is_null()) {
    return Error("baidu token error: " + shared::MemberText(obj, "error_description"));
  }
  std::string token(shared::TrimSpace(shared::MemberText(obj, "access_token")));
  // MemberText gives "<nil>" for an absent or null member, so that text counts as empty, as does a
  // token that trims to nothing or a literal null body.
  if (token.empty() || token == "<nil>") return Error("baidu returned empty access token");
  // Registered so the token is masked wherever a later error might carry it.
  shared::AddSecret(token);
  return token;
}

Result<ObjectPtr> baiduPost(std::string_view raw_url, const ObjectPtr& payload, std::string_view mode, double threshold,
                            std::string_view provider) {
  Result<shared::HTTPJSONResponse> answer =
      shared::HTTPJSON(shared::HTTPClient{kFaceTimeoutMs}, "POST", raw_url, std::nullopt, Value(payload));
  if (!answer.ok()) return answer.error();
  // Any status outside 200–299, redirects included, is an error before the body is read, even when
  // it holds JSON.
  if (answer->status < 200 || answer->status >= 300) {
    return Error("baidu api HTTP " + std::to_string(answer->status));
  }
  const ObjectPtr& result = answer->decoded;
  // decoded is null when the body is not a JSON object: null, an array, HTML, or the empty body of
  // a 204.
  if (!result) return Error("baidu api returned non-json response");

  // The tests show 2.7 giving 2 and the string "-3.5" giving 0, which then counts as success.
  const int64_t error_code = shared::intFromAny(shared::Member(result, "error_code"));
  // Numbers print in their text form, so log_id 1234567 becomes "1.234567e+06"; an absent log_id
  // becomes "<nil>".
  const std::string external_id(shared::TrimSpace(shared::MemberText(result, "log_id")));
  if (error_code != 0) {
    std::string reason(shared::TrimSpace(shared::MemberText(result, "error_msg")));
    if (reason.empty() || reason == "<nil>") reason = "baidu verification rejected: " + std::to_string(error_code);
    return shared::VerificationResult(false, provider, mode, shared::kStatusRejected, reason, external_id, result);
  }
  if (mode == shared::kModeFaceAPI) {
    // A missing score, or a result that is not an object, scores 0.
    const double score = shared::Float(shared::Map(shared::Member(result, "result")), 0, {"score"});
    // Not-a-number, on either side, never passes.
    const bool passed = score >= threshold;
    const std::string reason = passed ? "" : "face score " + Fixed2(score) + " below threshold " + Fixed2(threshold);
    ObjectPtr verdict =
        shared::VerificationResult(passed, provider, mode, passed ? shared::kStatusVerified : shared::kStatusRejected,
                                   reason, external_id, result);
    (*verdict)["score"] = score;
    return verdict;
  }
  // In two_factor mode a zero error_code passes whatever result holds, even null.
  return shared::VerificationResult(true, provider, mode, shared::kStatusVerified, "", external_id, result);
}

}  // namespace yarvik
