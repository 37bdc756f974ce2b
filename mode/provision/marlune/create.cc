/*
 * Opens a hosting account on the panel with the action "kt" and turns the answer into a provision
 * result. create builds the connection config first, so missing connection settings fail before
 * any panel call. It then picks the user name, password, expiry and quota fields, sends them as
 * one form, and returns masked copies of the form and answer alongside the result. newUsername and
 * expiry are also called by account management, so their fallback order applies there too.
 */
#include "mode/provision/marlune/create.h"

#include "mode/provision/marlune/mnbt.h"
#include "mode/provision/marlune/results.h"
#include "mode/shared/platform/io.h"
#include "mode/shared/sign.h"
#include "mode/shared/text.h"
#include "mode/shared/timefmt.h"
#include "mode/shared/util.h"

namespace marlune {
namespace {

using shared::NewObject;
using shared::ObjectPtr;
using shared::TextMap;
using shared::Value;

// Passwords shorter than this many bytes are not sent to the panel.
constexpr size_t kMinPasswordBytes = 6;

std::string LastBytes(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

ObjectPtr Link(std::string label, std::string url) {
  ObjectPtr link = NewObject();
  (*link)["label"] = std::move(label);
  (*link)["url"] = std::move(url);
  return link;
}

}  // namespace

// The name comes from plugin_fields, then from the settings. Only when both are empty is one built
// from prefix, instance id, the order number's last six bytes and the user id. For instance 42,
// order "ORD20261214000123" and user 7 that gives "zv" + "42" + "000123" + "7" = "zv420001237".
std::string newUsername(const shared::ProvisionRequest& req, const ObjectPtr& settings) {
  std::string prefix = shared::String(settings, {"username_prefix", "prefix"});
  if (prefix.empty()) prefix = "zv";
  std::string candidate = shared::String(req.plugin_fields, {"username", "preferred_username"});
  if (candidate.empty()) candidate = shared::String(settings, {"username"});
  if (candidate.empty()) {
    candidate = prefix + shared::InstanceID(req) + LastBytes(shared::String(req.order, {"out_order_no"}), 6) +
                shared::String(req.user, {"id"});
  }
  return NormalizeUsername(Value(candidate), prefix);
}

// A parsed text keeps its date as written in its own offset, while the timestamp moves to UTC:
// "2027-01-01T00:30:00+08:00" gives "2027-01-01" and "2026-12-31T16:30:00Z". Only a trimmed "0"
// means no expiry; "00" falls through as unreadable.
Expiry normalizeExpiry(std::string_view text) {
  const std::string t(shared::TrimSpace(text));
  if (t == "0") return {"0", ""};
  for (auto parse : {shared::ParseRFC3339, shared::ParseDateTimeUTC, shared::ParseDateUTC}) {
    if (std::optional<shared::ParsedTime> p = parse(t)) {
      return {shared::FormatDate(p->local_date), shared::FormatRFC3339UTC(p->unix_seconds)};
    }
  }
  return {t, t};
}

// A configured value wins even when the cycle is one_time. Only without one does the cycle decide:
// it is counted from now and formatted as the UTC date.
Expiry expiry(const shared::ProvisionRequest& req, const ObjectPtr& settings) {
  std::string configured = shared::String(settings, {"dqtime", "expire_date", "expires_at"});
  if (configured.empty()) configured = shared::String(req.instance, {"expires_at"});
  if (!configured.empty()) return normalizeExpiry(configured);
  const std::string cycle = shared::InstanceCycle(req);
  if (cycle == "one_time") return {"0", ""};
  const int64_t at = platform::UnixSeconds() + shared::CycleDays(cycle) * shared::kSecondsPerDay;
  return {shared::FormatDateUTC(at), shared::FormatRFC3339UTC(at)};
}

shared::Result<ObjectPtr> create(const shared::ProvisionRequest& req) {
  const ObjectPtr settings = shared::ContextValues(req);
  shared::Result<MNBTConfig> cfg = MNBTConfigFrom(settings);
  if (!cfg.ok()) return cfg.error();

  const std::string username = newUsername(req, settings);
  std::string password = shared::String(settings, {"password", "root_password"});
  // Length is counted in bytes, so "中文" (six UTF-8 bytes) is kept. The replacement password is
  // what the result returns as root_password.
  if (password.size() < kMinPasswordBytes) password = shared::RandomString(14);
  const Expiry exp = expiry(req, settings);

  std::string type = shared::String(settings, {"type", "product_type", "mnbt_type"});
  if (type.empty()) type.assign(1, '2');  // not = "2": GCC 12 warns falsely (-Wrestrict) there
  // Keeps only what precedes the first '|'. "1|CDN" sends "1", while "1 |CDN" sends "1 ", which is
  // later reported as host rather than CDN.
  if (size_t bar = type.find('|'); bar != std::string::npos) type.resize(bar);

  const TextMap product{
      {"type", type},
      {"sizemax", Quota(settings, "0", {"sizemax", "traffic", "traffic_quota", "flow"})},
      {"dqtime", exp.date},
      {"webdx", Quota(settings, "0", {"webdx", "web_size", "websize", "space", "disk", "system_disk_size"})},
      {"sqldx", Quota(settings, "0", {"sqldx", "sql_size", "sqlsize", "database_size"})},
      {"ymbds", Quota(settings, "1", {"ymbds", "domain_limit", "domain_count"})},
  };
  TextMap form = cfg->Auth(username);
  form["password"] = password;
  form.insert(product.begin(), product.end());

  shared::Result<ObjectPtr> answer = MNBTRequest(*cfg, "kt", form);
  if (!answer.ok()) return answer.error();

  std::string panel = shared::String(settings, {"panel_url", "client_url", "login_url"});
  if (panel.empty()) panel = cfg->BaseURL;
  while (!panel.empty() && panel.back() == '/') panel.pop_back();
  const shared::Array links{Value(Link("梦奈宝塔面板", panel)),
                            Value(Link("本站实例", "/control/server/" + shared::InstanceID(req)))};
  const std::string message = responseMessage(*answer, "梦奈宝塔产品开通成功");

  ObjectPtr payload = NewObject();
  (*payload)["plugin"] = "marlune";
  (*payload)["mnbt_username"] = username;
  (*payload)["mnbt_product_type"] = type == "1" ? "CDN" : "host";
  (*payload)["mnbt_panel_url"] = panel;
  (*payload)["mnbt_response"] = maskMNBTValues(*answer);
  (*payload)["request"] = maskMNBTValues(form);
  (*payload)["product_params"] = maskMNBTValues(product);
  (*payload)["plugin_fields"] = req.plugin_fields ? Value(maskMNBTValues(req.plugin_fields)) : Value();
  (*payload)["links"] = links;

  ObjectPtr result = NewObject();
  (*result)["upstream_id"] = username;
  (*result)["hostname"] = username;
  (*result)["root_password"] = password;
  (*result)["expires_at"] = exp.timestamp;
  (*result)["message"] = message;
  (*result)["links"] = links;
  (*result)["payload"] = payload;
  return shared::ProvisionOK(message, false, result);
}

}  // namespace marlune
