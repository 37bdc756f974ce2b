/*
 * Serves one payment channel over RPC. EpayDispatch sends "payment.create", "payment.notify" and
 * "payment.query" to CreateEpay, HandleEpayNotify and QueryEpay. Each reads its settings from the
 * request's config and registers the merchant key with AddSecret as soon as it is read. Creating
 * an order either builds a signed link for the browser or posts the signed form to the gateway's
 * server API. Notifications are accepted only when their MD5 signature matches. Every success is
 * an object with "ok" set to true and the gateway's data under "raw".
 */
#include "mode/shared/epay.h"

#include <cstdio>

#include "mode/shared/platform/crypto.h"
#include "mode/shared/platform/http.h"
#include "mode/shared/secrets.h"
#include "mode/shared/sign.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace shared {
namespace {

// Each Keys list gives the names one setting may go by in the config.
const Keys kAPIURLKeys = {"api_url", "PAYMENT_EPAY_API_URL", "EPAY_API_URL"};
const Keys kPIDKeys = {"pid", "PAYMENT_EPAY_PID", "EPAY_PID"};
const Keys kKeyKeys = {"key", "PAYMENT_EPAY_KEY", "EPAY_KEY"};
const Keys kMAPIPathKeys = {"mapi_path", "PAYMENT_EPAY_MAPI_PATH", "EPAY_MAPI_PATH"};
const Keys kSubmitPathKeys = {"submit_path", "PAYMENT_EPAY_SUBMIT_PATH", "EPAY_SUBMIT_PATH"};
const Keys kCreateModeKeys = {"create_mode", "PAYMENT_EPAY_CREATE_MODE", "EPAY_CREATE_MODE"};
const Keys kTimeoutKeys = {"timeout", "PAYMENT_EPAY_TIMEOUT", "EPAY_TIMEOUT"};
const Keys kAPIPathKeys = {"api_path", "PAYMENT_EPAY_API_PATH", "EPAY_API_PATH"};

// Used when no timeout setting is given. It only applies to server-API orders, since redirect
// orders make no request.
constexpr int64_t kDefaultCreateTimeoutSeconds = 15;
// Status queries use this fixed 10 s, whatever the timeout setting says.
constexpr int64_t kQueryTimeoutMs = 10000;

constexpr std::string_view kMissingSettings = "missing epay api_url/pid/key";

// Strips every trailing slash, so "host//" becomes "host"; an unset URL stays empty and later
// fails the settings check.
std::string BaseURL(const ObjectPtr& config) {
  std::string base = String(config, kAPIURLKeys);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The settings' time-out in seconds as the client's milliseconds; 0 or
// less means none, and one too long to count is as good as none.

std::string AmountText(const PaymentCreateRequest& req) {
  // A given amount text wins unchanged. Otherwise cents become yuan with two decimals: 1234 gives
  // "12.34" and 5 gives "0.05". Zero or negative cents give an empty money field.
  if (!req.amount.empty()) return req.amount;
  if (req.amount_cents <= 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(req.amount_cents / 100),
                static_cast<long long>(req.amount_cents % 100));
  return buf;
}

// A missing field and an empty one both come back as "", so callers can't tell them apart.
std::string FieldOrEmpty(const TextMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// The gateway's answer to an order placed through the server API.
Result<ObjectPtr> ServerAPIResult(const std::string& body) {
  // There are three outcomes. A JSON object is checked. JSON null becomes an empty object, which
  // has no code and so fails with the default message. Anything else passes as raw text.
  Result<Value> decoded = ParseJSON(body);
  ObjectPtr answer;
  if (decoded.ok() && decoded->is_object()) {
    answer = decoded->as_object();
  } else if (decoded.ok() && decoded->is_null()) {
    answer = NewObject();
  } else {
    // Some gateways answer with a page or plain text; hand it to the host.
    ObjectPtr raw = NewObject();
    (*raw)["text"] = body;
    ObjectPtr result = NewObject();
    (*result)["ok"] = true;
    (*result)["raw"] = raw;
    return result;
  }

  // Only a code of "1" or "1.0" counts as success.
  const std::string code = MemberText(answer, "code");
  if (code != "1" && code != "1.0") {
    std::string msg(TrimSpace(MemberText(answer, "msg")));
    // Covers a blank message and the literal "<nil>" some answers carry.
    if (msg.empty() || msg == "<nil>") msg = "epay provider returned error";
    return Error(msg);
  }
  ObjectPtr result = NewObject();
  (*result)["ok"] = true;
  (*result)["raw"] = answer;
  // Copies only the non-blank link fields, trimmed; blank ones are left out rather than set to "".
  for (const char* name : {"trade_no", "payurl", "qrcode", "urlscheme"}) {
    std::string v(TrimSpace(MemberText(answer, name)));
    if (!v.empty() && v != "<nil>") (*result)[name] = v;
  }
  return result;
}

}  // namespace

// A blank subject becomes "Balance recharge". Subjects longer than 127 bytes are cut to their
// first 127 bytes, and others pass untrimmed.
std::string defaultSubject(std::string_view subject) {
  if (TrimSpace(subject).empty()) return "Balance recharge";
  if (subject.size() > 127) return std::string(subject.substr(0, 127));
  return std::string(subject);
}

// Replaces a trailing "mapi.php", matched without regard to case, with "submit.php".
// "/pay/MAPI.php" gives "/pay/submit.php". A blank path or any other ending gives "/submit.php".
std::string deriveSubmitPath(std::string_view mapi_path) {
  std::string_view p = TrimSpace(mapi_path);
  if (p.empty()) return "/submit.php";
  const std::string lower = LowerForMatch(p);
  constexpr std::string_view kSuffix = "mapi.php";
  if (lower.size() >= kSuffix.size() && lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
      p.size() >= kSuffix.size()) {
    return std::string(p.substr(0, p.size() - kSuffix.size())) + "submit.php";
  }
  return "/submit.php";
}

// Returns the first value that isn't blank, trimmed, or "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// The channel's method name goes into the form's "type" field. Defaults fill in before the
// settings check, so only the URL, pid and key are required.
Result<ObjectPtr> CreateEpay(const PaymentCreateRequest& req, std::string_view method) {
  const ObjectPtr& config = req.config;
  const std::string base = BaseURL(config);
  const std::string pid = String(config, kPIDKeys);
  const std::string key = String(config, kKeyKeys);
  AddSecret(key);
  std::string mapi_path = String(config, kMAPIPathKeys);
  if (mapi_path.empty()) mapi_path = "/mapi.php";
  std::string submit_path = String(config, kSubmitPathKeys);
  if (submit_path.empty()) submit_path = deriveSubmitPath(mapi_path);
  // The mode is lowercased, so "API" and "api" are the same value.
  std::string mode = LowerForMatch(String(config, kCreateModeKeys));
  const int64_t timeout_seconds = Int(config, kDefaultCreateTimeoutSeconds, kTimeoutKeys);
  // An empty mode, "submit" and "direct" all mean redirect; any other value uses the server API.
  if (mode.empty() || mode == "submit" || mode == "direct") mode = "redirect";

  if (base.empty() || pid.empty() || key.empty()) return Error(std::string(kMissingSettings));

  TextMap form;
  form["device"] = "pc";
  form["pid"] = pid;
  form["type"] = std::string(method);
  form["out_trade_no"] = req.out_trade_no;
  form["notify_url"] = req.notify_url;
  form["return_url"] = req.return_url;
  form["name"] = defaultSubject(req.subject);
  form["money"] = AmountText(req);
  form["clientip"] = req.client_ip;
  form["param"] = std::to_string(req.user_id);
  // The signature is computed before "sign" and "sign_type" are added, so neither is part of the
  // signed fields.
  form["sign"] = MD5Sign(form, key);
  form["sign_type"] = "MD5";
  const std::string encoded = Values(form).Encode();

  // Redirect mode makes no network call and returns the same signed link as both payurl and
  // qrcode.
  if (mode == "redirect") {
    const std::string url = URLJoin(base, submit_path) + "?" + encoded;
    ObjectPtr raw = NewObject();
    (*raw)["mode"] = "redirect";
    (*raw)["submit_path"] = submit_path;
    ObjectPtr result = NewObject();
    (*result)["ok"] = true;
    (*result)["payurl"] = url;
    (*result)["qrcode"] = url;
    (*result)["raw"] = raw;
    return result;
  }

  platform::HttpRequest http;
  http.method = "POST";
  http.url = URLJoin(base, mapi_path);
  http.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  http.body = encoded;
  http.timeout_ms = TimeoutMillis(timeout_seconds);
  Result<platform::HttpResponse> answer = platform::HttpDo(http);
  // A transport error is returned as is. Any response the client reports as ok is judged by its
  // body alone.
  if (!answer.ok()) return answer.error();
  return ServerAPIResult(answer->body);
}

Result<ObjectPtr> HandleEpayNotify(const PaymentNotifyRequest& req) {
  const std::string key = String(req.config, kKeyKeys);
  AddSecret(key);
  // The key is registered before this check, so an empty key is passed to AddSecret too.
  if (key.empty()) return Error("missing epay key");

  // With no params, an empty map is signed and compared.
  const TextMap fields = req.params.value_or(TextMap{});
  const std::string expected = MD5Sign(fields, key);
  // The received sign is lowercased before the comparison, so upper-case hex is accepted in the
  // same way as lower-case.
  const std::string given = LowerForMatch(FieldOrEmpty(fields, "sign"));
  if (!platform::ConstantTimeEqual(given, expected)) return Error("invalid signature");

  // "trade_status" takes precedence over "status", and the status is compared in upper case.
  const std::string status =
      UpperForMatch(firstNonEmpty({FieldOrEmpty(fields, "trade_status"), FieldOrEmpty(fields, "status")}));
  ObjectPtr result = NewObject();
  (*result)["ok"] = true;
  // A missing status counts as paid. Other unknown statuses still return ok with "ignored", so the
  // host doesn't treat them as failures.
  if (!status.empty() && status != "TRADE_SUCCESS" && status != "SUCCESS" && status != "PAID") {
    (*result)["ignored"] = true;
    (*result)["message"] = "trade status ignored";
    return result;
  }
  (*result)["paid"] = true;
  (*result)["out_trade_no"] = FieldOrEmpty(fields, "out_trade_no");
  (*result)["trade_no"] = FieldOrEmpty(fields, "trade_no");
  (*result)["amount_cents"] = AmountCents(FieldOrEmpty(fields, "money"));
  (*result)["raw"] = Value(fields);
  return result;
}

Result<ObjectPtr> QueryEpay(const PaymentCreateRequest& req) {
  const ObjectPtr& config = req.config;
  const std::string base = BaseURL(config);
  std::string api_path = String(config, kAPIPathKeys);
  if (api_path.empty()) api_path = "/api.php";
  const std::string pid = String(config, kPIDKeys);
  const std::string key = String(config, kKeyKeys);
  AddSecret(key);
  // Unlike create, the query path is defaulted before this check.
  if (base.empty() || pid.empty() || key.empty()) return Error(std::string(kMissingSettings));

  // The key itself is sent in the query rather than a signature.
  const std::string query =
      Values({{"act", "order"}, {"pid", pid}, {"key", key}, {"out_trade_no", req.out_trade_no}}).Encode();
  platform::HttpRequest http;
  http.method = "GET";
  http.url = URLJoin(base, api_path) + "?" + query;
  http.timeout_ms = kQueryTimeoutMs;
  // The merchant key travels in the query.
  http.redact_query_in_errors = true;
  Result<platform::HttpResponse> answer = platform::HttpDo(http);
  if (!answer.ok()) return answer.error();

  // A body that isn't a JSON object fails here as an error.
  Result<ObjectPtr> decoded = ParseJSONObject(answer->body);
  if (!decoded.ok()) return decoded.error();
  // A null answer reads as an object without members but is kept as null.
  const ObjectPtr object = TrimSpace(answer->body) == "null" ? nullptr : *decoded;

  // Both "code" and "status" must be "1"; a null answer is never paid.
  const bool paid = MemberText(object, "code") == "1" && MemberText(object, "status") == "1";
  ObjectPtr result = NewObject();
  (*result)["ok"] = true;
  (*result)["paid"] = paid;
  (*result)["out_trade_no"] = req.out_trade_no;
  (*result)["trade_no"] = MemberText(object, "trade_no");
  (*result)["amount_cents"] = AmountCents(MemberText(object, "money"));
  (*result)["raw"] = Value(object);  // null when the answer was null
  return result;
}

// Errors from decoding or handling are returned unchanged. "payment.query" decodes the same
// request type as create. Any other method gives MethodNotFound.
Result<Value> EpayDispatch(const RPCRequest& request, std::string_view channel) {
  if (request.method == "payment.create") {
    Result<PaymentCreateRequest> p = DecodeParams<PaymentCreateRequest>(request);
    if (!p.ok()) return p.error();
    Result<ObjectPtr> r = CreateEpay(*p, channel);
    if (!r.ok()) return r.error();
    return Value(*r);
  }
  if (request.method == "payment.notify") {
    Result<PaymentNotifyRequest> p = DecodeParams<PaymentNotifyRequest>(request);
    if (!p.ok()) return p.error();
    Result<ObjectPtr> r = HandleEpayNotify(*p);
    if (!r.ok()) return r.error();
    return Value(*r);
  }
  if (request.method == "payment.query") {
    Result<PaymentCreateRequest> p = DecodeParams<PaymentCreateRequest>(request);
    if (!p.ok()) return p.error();
    Result<ObjectPtr> r = QueryEpay(*p);
    if (!r.ok()) return r.error();
    return Value(*r);
  }
  return MethodNotFound(request.method);
}

}  // namespace shared
