/*
 * Reads LeafSM settings from a request's config, builds the signature headers and makes one signed
 * HTTP exchange. leafRequest serialises the payload first and signs exactly the bytes it will
 * send. It then appends the encoded query to the URL and classifies the answer by JSON shape
 * before HTTP status. The slash-trimmed base addresses from leafConfig are what request paths and
 * relative page addresses get joined onto.
 */
#include "mode/verification/tavisk/leafsm.h"

#include <utility>

#include "mode/shared/platform/http.h"
#include "mode/shared/platform/io.h"
#include "mode/shared/secrets.h"
#include "mode/shared/sign.h"
#include "mode/shared/text.h"
#include "mode/shared/timefmt.h"
#include "mode/shared/util.h"
#include "mode/shared/verification.h"

namespace tavisk {
namespace {

using shared::ObjectPtr;
using shared::Result;
using shared::TextMap;

constexpr int64_t kNonceLength = 18;

// Removes every trailing slash, so "a//" becomes "a".
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}


}  // namespace

Result<leafSettings> leafConfig(const ObjectPtr& config) {
  leafSettings s;
  s.AppID = shared::String(config, {"app_id", "LeafSMAppID", "TAVISK_APP_ID", "LEAFSM_APP_ID", "APP_ID"});
  s.AppSecret = shared::String(
      config, {"app_secret", "LeafSMAppSecret", "TAVISK_APP_SECRET", "LEAFSM_APP_SECRET", "APP_SECRET", "SECRET_KEY"});
  // This runs before the check below, so it happens even when the config is then refused.
  shared::AddSecret(s.AppSecret);
  s.BaseURL = shared::String(config, {"base_url", "LeafSMBaseURL", "TAVISK_API_BASE_URL", "LEAFSM_BASE_URL", "BASE_URL"});
  s.H5BaseURL = shared::String(config, {"h5_base_url", "LeafSMH5BaseURL", "LEAFSM_H5_BASE_URL", "H5_BASE_URL"});
  s.TimeoutSeconds = shared::Int(config, kDefaultTimeoutSeconds, {"timeout", "LeafSMTimeout", "TAVISK_TIMEOUT"});
  // Defaults fill in before the check, so a missing address never fails the config; only the app
  // id and secret can.
  if (s.BaseURL.empty()) s.BaseURL = kDefaultBaseURL;
  if (s.H5BaseURL.empty()) s.H5BaseURL = kDefaultH5BaseURL;
  if (s.AppID.empty() || s.AppSecret.empty()) return shared::Error("leafsm app_id/app_secret is required");
  // A configured base ending in "/" loses it here, so joined paths such as "/v/2" never double the
  // slash.
  s.BaseURL = TrimTrailingSlashes(std::move(s.BaseURL));
  s.H5BaseURL = TrimTrailingSlashes(std::move(s.H5BaseURL));
  return s;
}

TextMap leafHeaders(const leafSettings& settings, std::string_view method, std::string_view path,
                    std::string_view body) {
  const std::string timestamp = shared::FormatRFC3339UTC(platform::UnixSeconds());
  const std::string nonce = shared::RandomString(kNonceLength);
  const std::string body_hash = shared::SHA256Hex(body);
  // Only the signed text uppercases the method; the request carries the method as passed.
  std::string to_sign = shared::UpperForMatch(method);
  // The path alone is signed: neither the base URL nor the query enters it.
  to_sign.append("\n").append(path);
  to_sign.append("\n").append(timestamp);
  to_sign.append("\n").append(nonce);
  to_sign.append("\n").append(body_hash);
  return TextMap{
      {"Content-Type", "application/json"},
      {"X-App-Id", settings.AppID},
      {"X-Timestamp", timestamp},
      {"X-Nonce", nonce},
      {"X-Body-Sha256", body_hash},
      {"X-Signature", shared::hmacHex(settings.AppSecret, to_sign)},
  };
}

Result<ObjectPtr> leafRequest(const leafSettings& settings, std::string_view method, std::string_view path,
                              const ObjectPtr& payload, const std::optional<TextMap>& query) {
  platform::HttpRequest req;
  req.method = std::string(method);
  if (payload) {
    Result<std::string> body = shared::WriteJSON(shared::Value(payload));
    if (!body.ok()) return body.error();
    req.body = std::move(*body);
  }
  // The headers come from the same body string that is sent, so X-Body-Sha256 matches it; a
  // request with no body hashes the empty string.
  for (auto& [name, value] : leafHeaders(settings, method, path, req.body.value_or(""))) {
    req.headers.emplace_back(name, std::move(value));
  }
  req.url = settings.BaseURL + std::string(path);
  // An empty query map adds no "?".
  if (query && !query->empty()) {
    req.url.push_back('?');
    req.url += shared::Values(*query).Encode();
  }
  req.timeout_ms = shared::TimeoutMillis(settings.TimeoutSeconds);

  Result<platform::HttpResponse> res = platform::HttpDo(req);
  if (!res.ok()) return res.error();

  // Whatever the status, only a JSON object (or null) is an answer.
  Result<shared::Value> decoded = shared::ParseJSON(res->body);
  // Shape is checked before status, so an error page that is not JSON reports "non-json response"
  // rather than its status.
  if (!decoded.ok() || !(decoded->is_object() || decoded->is_null())) {
    return shared::Error("leafsm returned non-json response");
  }
  // A JSON null answer becomes an absent object, and callers then find no members in it.
  ObjectPtr answer = decoded->is_object() ? decoded->as_object() : nullptr;
  if (res->status >= 200 && res->status <= 299) return answer;
  std::string message = shared::firstAnyString({shared::Member(answer, "message"), shared::Member(answer, "msg"),
                                                shared::Member(answer, "detail")});
  // For a failed status whose answer has no message, a 404 gives "leafsm api error: HTTP 404".
  if (message.empty()) message = "HTTP " + std::to_string(res->status);
  return shared::Error("leafsm api error: " + message);
}

}  // namespace tavisk
