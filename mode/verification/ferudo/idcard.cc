/*
 * Asks the market ID-card API whether a name and an ID-card number match, and turns the answer
 * into a two_factor verification result. Ferudo reads the AppCode and the endpoint through alias
 * keys. It sends one GET with both values in the query and the AppCode in the Authorization
 * header. The body must be a JSON object or null before the HTTP status is looked at. On 200,
 * status "01" passes, "9999" is an error, and anything else is a rejection whose reason is the
 * trimmed "msg".
 */
#include "mode/verification/ferudo/idcard.h"

#include <string>

#include "mode/shared/platform/http.h"
#include "mode/shared/secrets.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace ferudo {
namespace {

using shared::Error;
using shared::ObjectPtr;
using shared::Result;

// Aliases are tried in order, and the first with non-blank text wins; null and "" are passed over.
const shared::Keys kAppCodeKeys = {"appcode", "AliyunAppCode", "FERUDO_APPCODE", "ALIYUN_APPCODE", "APPCODE"};
const shared::Keys kEndpointKeys = {"endpoint", "AliyunEndpoint", "FERUDO_ENDPOINT", "ENDPOINT"};
constexpr int64_t kTimeoutMs = 20000;

// MemberText renders non-strings as text. A numeric traceId 7000000 becomes "7e+06", and a missing
// member becomes "<nil>".
std::string Trimmed(const ObjectPtr& obj, std::string_view key) {
  return std::string(shared::TrimSpace(shared::MemberText(obj, key)));
}

}  // namespace

Result<ObjectPtr> Ferudo(const shared::VerificationRequest& request) {
  const std::string appcode = shared::String(request.config, kAppCodeKeys);
  // Registered before the empty check and before any request, so a gateway message that quotes the
  // AppCode is masked in error output.
  shared::AddSecret(appcode);
  if (appcode.empty()) return Error("ferudo appcode is required");
  std::string endpoint = shared::String(request.config, kEndpointKeys);
  if (endpoint.empty()) endpoint = kDefaultEndpoint;

  // Spaces are encoded as + and non-ASCII characters as percent-encoded UTF-8, so "a b" gives
  // name=a+b.
  shared::FormValues query;
  query.Set("idCard", request.id_card_no);
  query.Set("name", request.real_name);
  platform::HttpRequest req;
  req.method = "GET";
  // The endpoint is used as it stands: a "?" goes on even after a query.
  req.url = endpoint + "?" + query.Encode();
  req.headers = {{"Authorization", "APPCODE " + appcode}, {"Accept", "application/json"}};
  req.timeout_ms = kTimeoutMs;
  // The query carries the person's name and ID-card number, which hosts
  // would keep in their logs with the error text.
  req.redact_query_in_errors = true;
  Result<platform::HttpResponse> answer = platform::HttpDo(req);
  // Transport failures are returned as they come. Because the query is redacted, they name the URL
  // without it, also after redirects.
  if (!answer.ok()) return answer.error();

  // The body must be JSON whatever the status; null reads as no members.
  Result<shared::Value> decoded = shared::ParseJSON(answer->body);
  // An array, a bare string or an empty body fails here, even when the status is not 200.
  if (!decoded.ok() || !(decoded->is_object() || decoded->is_null())) {
    return Error("ferudo returned non-json response");
  }
  // raw stays null for a null body, so the verdict writes "raw":null, while obj gives the lookups
  // an empty object.
  const ObjectPtr raw = decoded->is_object() ? decoded->as_object() : nullptr;
  const ObjectPtr obj = raw ? raw : shared::NewObject();

  // Any status but 200, 201 included, is an error. The gateway's X-Ca-Error-Message header, when
  // present, is used instead of the bare status.
  if (answer->status != 200) {
    const std::string gateway = answer->Header("X-Ca-Error-Message");
    if (gateway.empty()) return Error("ferudo error: HTTP " + std::to_string(answer->status));
    return Error("ferudo error: " + gateway);
  }
  const std::string status = Trimmed(obj, "status");
  const std::string external_id = Trimmed(obj, "traceId");
  // The status is compared as trimmed text, so " 01 " passes but the number 1 does not.
  if (status == "01") {
    return shared::VerificationResult(true, kProvider, shared::kModeTwoFactor, shared::kStatusVerified, "", external_id,
                                      raw);
  }
  // Maintenance gives no verdict, so it is reported as an error rather than a rejection.
  if (status == "9999") return Error("ferudo service maintenance");
  std::string reason = Trimmed(obj, "msg");
  // A missing msg reads as "<nil>", so it gets the fixed reason just as an empty msg does.
  if (reason.empty() || reason == "<nil>") reason = "identity verification rejected";
  return shared::VerificationResult(false, kProvider, shared::kModeTwoFactor, shared::kStatusRejected, reason,
                                    external_id, raw);
}

}  // namespace ferudo
