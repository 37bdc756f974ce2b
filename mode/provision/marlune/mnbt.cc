/*
 * Sends form POSTs to a panel's PHP API and turns each answer into either the answer object or an
 * error that carries a retry flag. MNBTConfigFrom reads settings through ordered alias lists,
 * registers the credentials with shared::AddSecret, derives the BT secret from ktmy and qmk when
 * it is absent, and refuses settings that lack a required value. Endpoint and Auth then give the
 * URL and the starting form fields that MNBTRequest posts once. Transport failures and 5xx answers
 * are retryable; refusals and failure codes are not. NormalizeUsername and Quota shape setting
 * values for panel forms.
 */
#include "mode/provision/marlune/mnbt.h"

#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/platform/http.h"
#include "mode/shared/secrets.h"
#include "mode/shared/sign.h"
#include "mode/shared/text.h"

namespace marlune {
namespace {

using shared::ObjectPtr;
using shared::Result;
using shared::TextMap;

using shared::ascii::IsDigit;

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first so that s.size() - suffix.size() cannot wrap around below zero.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lower-cased with only a-z and 0-9 kept.
std::string LowerAlnum(std::string_view s) {
  std::string out;
  // LowerForMatch runs before the filter, so letters it folds to ASCII are kept. In the tests,
  // "ÀLİCE_KELVİN" (with a Kelvin sign) becomes "licekelvin", while bytes that stay non-ASCII are
  // dropped.
  for (char c : shared::LowerForMatch(s)) {
    if (shared::ascii::IsLower(c) || IsDigit(c)) out.push_back(c);
  }
  return out;
}

// Lower-cased so that the padding NormalizeUsername adds fits its lower-case rule.
std::string RandomLower(int64_t n) { return shared::LowerForMatch(shared::RandomString(n)); }

std::string HTTPStatus(int status) { return "HTTP " + std::to_string(status); }

// The leftmost match of -?\d+(?:\.\d+)? in s, or empty.
std::string FirstNumber(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t start = i;
    size_t j = i;
    // A minus sign counts only when a digit follows it. Otherwise the scan moves on one character,
    // so "--7" gives "-7" and "-x5" gives "5".
    if (s[j] == '-') ++j;
    if (j >= s.size() || !IsDigit(s[j])) continue;
    while (j < s.size() && IsDigit(s[j])) ++j;
    // The fraction is taken only when a digit follows the dot, so "1.x" gives "1" and "1.2.3"
    // gives "1.2".
    if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
      j += 2;
      while (j < s.size() && IsDigit(s[j])) ++j;
    }
    return std::string(s.substr(start, j - start));
  }
  return "";
}


}  // namespace

shared::Error MNBTError(std::string message, bool retryable) {
  return shared::Error::WithRetry(std::move(message), retryable);
}

// Errors that carry no retry flag, such as a plain shared::Error, count as not retryable.
bool MNBTErrorRetryable(const shared::Error& err) { return err.retryable().value_or(false); }

std::string MNBTConfig::Endpoint(std::string_view action) const {
  const std::string base = TrimTrailingSlashes(BaseURL);
  const std::string query = "gn=" + shared::QueryEscape(action);
  const std::string lower = shared::LowerForMatch(base);
  if (EndsWith(lower, "/api/api.php")) return base + "?" + query;
  if (EndsWith(lower, "/api")) return base + "/api.php?" + query;
  return base + "/api/api.php?" + query;
}

// MNVS is sent in decimal, so a value of 16 posts as "16".
TextMap MNBTConfig::Auth(std::string_view username) const {
  return TextMap{
      {"mn_bh", BTCode},
      {"mn_key", APIKey},
      {"mn_keye", BTSecret},
      {"mn_vs", std::to_string(MNVS)},
      {"username", std::string(username)},
  };
}

Result<MNBTConfig> MNBTConfigFrom(const ObjectPtr& settings) {
  MNBTConfig cfg;
  // Each alias list is tried in the order written, not the order of the settings. For example,
  // "api_url" is used over "url" when both are present.
  cfg.BaseURL = shared::String(settings, {"mnbt_url", "api_url", "base_url", "url"});
  cfg.APIKey = shared::String(settings, {"api_key", "mn_key"});
  cfg.BTCode = shared::String(settings, {"bt_code", "mn_bh", "btdh"});
  cfg.BTSecret = shared::String(settings, {"bt_secret", "mn_keye", "bt_call_key"});
  // When the value cannot be read as a number, the default of 15 is used. The tests show that 20.7
  // reads as 20 and "inf" falls back to 15.
  cfg.MNVS = shared::Int(settings, 15, {"mn_vs"});
  cfg.Timeout = shared::Int(settings, 20, {"timeout", "api_timeout"});
  cfg.TLSVerify = shared::Bool(settings, true, {"tls_verify", "verify_tls"});
  // ktmy and qmk are secrets of the call even where a BT secret set
  // beside them leaves them unused.
  const std::string ktmy = shared::String(settings, {"ktmy"});
  const std::string qmk = shared::String(settings, {"qmk"});
  shared::AddSecret(ktmy);
  shared::AddSecret(qmk);
  if (cfg.BTSecret.empty() && !ktmy.empty() && !qmk.empty()) cfg.BTSecret = shared::MD5Hex(ktmy + qmk);
  shared::AddSecret(cfg.APIKey);
  shared::AddSecret(cfg.BTSecret);
  // Values below 15 are raised to 15, so a setting of 3 becomes 15.
  if (cfg.MNVS < 15) cfg.MNVS = 15;

  // Missing values are named by their first alias, in a fixed order. The error is not retryable,
  // because asking again with the same settings cannot succeed.
  std::vector<const char*> missing;
  if (cfg.BaseURL.empty()) missing.push_back("mnbt_url");
  if (cfg.APIKey.empty()) missing.push_back("api_key");
  if (cfg.BTCode.empty()) missing.push_back("bt_code");
  if (cfg.BTSecret.empty()) missing.push_back("bt_secret");
  if (!missing.empty()) {
    std::string names;
    for (const char* name : missing) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return MNBTError("缺少梦奈宝塔连接参数：" + names, false);
  }
  return cfg;
}

// Sends exactly one request and never retries. Callers decide on retries from the error's flag.
Result<ObjectPtr> MNBTRequest(const MNBTConfig& cfg, std::string_view action, const TextMap& form) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = cfg.Endpoint(action);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The tests show the encoded body has its keys sorted, spaces written as '+', and empty values
  // kept as "key=".
  req.body = shared::Values(form).Encode();
  req.timeout_ms = shared::TimeoutMillis(cfg.Timeout);
  req.verify_tls = cfg.TLSVerify;

  Result<platform::HttpResponse> res = platform::HttpDo(req);
  // Every transport failure is retryable, including a refused connection, a timeout and a rejected
  // certificate.
  if (!res.ok()) return MNBTError("梦奈宝塔 API 请求失败：" + res.error().message(), true);
  const int status = res->status;
  const std::string& body = res->body;

  // The body is parsed before the status is checked, so a non-JSON body is reported with its
  // status and at most its first 200 bytes at any status. Such an error is retryable only for a
  // 5xx status. A JSON array, or JSON followed by extra text, counts as non-JSON.
  Result<ObjectPtr> parsed = shared::ParseJSONObject(body);
  if (!parsed.ok()) {
    // Counted in bytes: a character cut in two is written as U+FFFD later.
    const std::string_view head = shared::TrimSpace(std::string_view(body).substr(0, 200));
    return MNBTError("梦奈宝塔 API 返回非 JSON：" + HTTPStatus(status) + " " + std::string(head), status >= 500);
  }
  const ObjectPtr& answer = *parsed;
  // A 5xx answer fails as retryable even when its body reads "code":200.
  if (status >= 500) return MNBTError("梦奈宝塔 API 服务端错误：" + HTTPStatus(status), true);
  if (status >= 400) {
    std::string msg = firstText(answer, {"msg", "message"});
    if (msg.empty()) msg = HTTPStatus(status);
    return MNBTError("梦奈宝塔 API 拒绝请求：" + msg, false);
  }
  // The code is compared as text. The tests show that 200, "200", 200.0 and 2e2 are accepted,
  // while " 200" and "0200" are not. Any status below 400, such as 201 or 302, may succeed.
  const std::string code = shared::MemberText(answer, "code");
  if (code == "200" || code == "200.0") return answer;
  std::string msg = firstText(answer, {"msg", "message"});
  if (msg.empty()) msg = "upstream returned failure";
  return MNBTError(std::move(msg), false);
}

// Traces: "2024" with prefix "A-B" gives "ab2024" (six characters, so it is returned). "007" gives
// "zv007", which is then padded to 11 characters. An empty value gives "zv" plus 8 random
// characters.
std::string NormalizeUsername(const shared::Value& value, std::string_view prefix) {
  std::string t = LowerAlnum(shared::TextForm(value));
  std::string p = LowerAlnum(prefix);
  // When the prefix has no letter or digit left, "zv" is used instead.
  if (p.empty()) p = "zv";
  if (t.empty()) t = p + RandomLower(8);
  if (t[0] < 'a' || t[0] > 'z') t = p + t;
  // The cut to 32 comes after any prefixing. A 40-character value that starts with "9" keeps "zv"
  // plus its first 30 characters.
  if (t.size() >= 6) return t.substr(0, 32);
  return (t + RandomLower(6)).substr(0, 32);
}

// A key whose text holds no number is skipped, so {"a":"unlimited","b":"2048M"} gives "2048". The
// tests show that a stored 1000000 yields only "1".
std::string Quota(const ObjectPtr& settings, std::string_view fallback, shared::Keys keys) {
  for (std::string_view key : keys) {
    const std::string s = shared::String(settings, {key});
    if (s.empty()) continue;
    std::string n = FirstNumber(s);
    if (!n.empty()) return n;
  }
  return std::string(fallback);
}

std::string firstText(const ObjectPtr& values, shared::Keys keys) {
  for (std::string_view key : keys) {
    std::string t(shared::TrimSpace(shared::MemberText(values, key)));
    // "<nil>" is how a null value prints, so a null member is skipped like an empty one.
    if (!t.empty() && t != "<nil>") return t;
  }
  return "";
}

}  // namespace marlune
