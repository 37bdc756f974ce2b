/*
 * Runs management actions on an existing panel account. manage builds the connection from the
 * settings merged with the action payload, finds the account's user name, starts from the auth
 * form and dispatches on the exact action string. Panel actions go through PanelCall, which sends
 * the form and adds the user name and masked answer to the result each action has already filled.
 * open-panel only builds a sign-in link. An unknown action yields a failure map, but only after
 * the connection check passes.
 */
#include "mode/provision/marlune/manage.h"

#include "mode/provision/marlune/create.h"
#include "mode/provision/marlune/results.h"
#include "mode/provision/marlune/signin.h"
#include "mode/shared/sign.h"
#include "mode/shared/util.h"

namespace marlune {
namespace {

using shared::Member;
using shared::NewObject;
using shared::ObjectPtr;
using shared::Result;
using shared::TextMap;
using shared::Value;

constexpr size_t kMinPasswordBytes = 6;

// Sends the form and wraps the answer with the result members the action
// adds.
Result<ObjectPtr> PanelCall(const MNBTConfig& cfg, std::string_view action, const TextMap& form,
                            const std::string& username, std::string_view fallback, ObjectPtr result) {
  // On a panel error the pre-filled result is dropped and the error is returned unchanged. On
  // success the panel's own message wins over the fallback.
  Result<ObjectPtr> answer = MNBTRequest(cfg, action, form);
  if (!answer.ok()) return answer.error();
  (*result)["mnbt_username"] = username;
  (*result)["mnbt_response"] = maskMNBTValues(*answer);
  return shared::ProvisionOK(responseMessage(*answer, fallback), false, std::move(result));
}

// The payload's text for the key, else the quota found in the settings.
std::string PayloadOrQuota(const shared::ProvisionRequest& req, const ObjectPtr& settings, const char* key,
                           shared::Keys quota_keys) {
  // The payload is read only under the field's own name, so {"webdx":"99"} does not set websize.
  // The settings are searched under all quota_keys, and "0" is the default.
  std::string v = shared::String(req.action_payload, {key});
  return v.empty() ? Quota(settings, "0", quota_keys) : v;
}

}  // namespace

// Looks in order at the payload's "username", then the stored provision_plugin record: its
// payload's mnbt_username or username, then its upstream_id. Next come the instance's upstream_id
// or hostname, then the settings' username, and finally a newly built name. A record that is not a
// map, such as a JSON text, is skipped.
std::string existingUsername(const shared::ProvisionRequest& req, const ObjectPtr& settings) {
  std::string prefix = shared::String(settings, {"username_prefix", "prefix"});
  if (prefix.empty()) prefix = "zv";
  std::string candidate = shared::String(req.action_payload, {"username"});
  if (candidate.empty()) {
    const ObjectPtr record = shared::Map(Member(shared::Map(Member(req.instance, "upstream_payload")),
                                                "provision_plugin"));
    candidate = shared::String(shared::Map(Member(record, "payload")), {"mnbt_username", "username"});
    if (candidate.empty()) candidate = shared::String(record, {"upstream_id"});
  }
  if (candidate.empty()) candidate = shared::String(req.instance, {"upstream_id", "hostname"});
  if (candidate.empty()) candidate = shared::String(settings, {"username"});
  if (candidate.empty()) candidate = newUsername(req, settings);
  return NormalizeUsername(Value(candidate), prefix);
}

Result<ObjectPtr> mnbtAction(const MNBTConfig& cfg, std::string_view action, const TextMap& form,
                             const std::string& username, std::string_view status) {
  ObjectPtr result = NewObject();
  (*result)["instance_status"] = std::string(status);
  return PanelCall(cfg, action, form, username, "梦奈宝塔操作成功", result);
}

Result<ObjectPtr> manage(const shared::ProvisionRequest& req) {
  const ObjectPtr settings = shared::ContextValues(req);
  // Payload keys override the settings for the connection only; a payload mnbt_url, for example,
  // moves the call. The plain settings are used below for the user name, quotas and panel link.
  Result<MNBTConfig> cfg = MNBTConfigFrom(shared::MergeMaps({settings, req.action_payload}));
  if (!cfg.ok()) return cfg.error();

  const std::string username = existingUsername(req, settings);
  TextMap form = cfg->Auth(username);
  const std::string& action = req.action;
  ObjectPtr result = NewObject();

  if (action == "sync") {
    (*result)["api_alive"] = true;
    return PanelCall(*cfg, "cfif", form, username, "梦奈宝塔连接正常", result);
  }
  if (action == "renew") {
    std::string setdate = shared::String(req.action_payload, {"setdate"});
    // Without a payload setdate, expiry reads only the settings and the instance, so a payload
    // dqtime is ignored.
    if (setdate.empty()) setdate = expiry(req, settings).date;
    form["setdate"] = setdate;
    (*result)["setdate"] = setdate;
    return PanelCall(*cfg, "xf", form, username, "梦奈宝塔到期时间同步成功", result);
  }
  if (action == "resize") {
    const std::string websize =
        PayloadOrQuota(req, settings, "websize", {"websize", "webdx", "web_size", "system_disk_size"});
    const std::string sqlsize = PayloadOrQuota(req, settings, "sqlsize", {"sqlsize", "sqldx", "sql_size"});
    const std::string ll = PayloadOrQuota(req, settings, "ll", {"ll", "sizemax", "traffic", "traffic_quota"});
    form["websize"] = websize;
    form["sqlsize"] = sqlsize;
    form["ll"] = ll;
    (*result)["websize"] = websize;
    (*result)["sqlsize"] = sqlsize;
    (*result)["ll"] = ll;
    return PanelCall(*cfg, "zjmode", form, username, "梦奈宝塔配额调整成功", result);
  }
  if (action == "suspend") return mnbtAction(*cfg, "zt", form, username, "suspended");
  if (action == "unsuspend") return mnbtAction(*cfg, "jc", form, username, "active");
  if (action == "terminate") return mnbtAction(*cfg, "tz", form, username, "terminated");
  if (action == "reset-password") {
    std::string password = shared::String(req.action_payload, {"password", "new_password"});
    if (password.empty()) password = shared::RandomString(14);
    // This check runs after the random fallback, so only a given password under six bytes is
    // refused, and it is refused before any panel call.
    if (password.size() < kMinPasswordBytes) return MNBTError("新密码长度不能小于 6 位", false);
    form["password"] = password;
    (*result)["password_changed"] = true;
    (*result)["root_password"] = password;
    return PanelCall(*cfg, "czmm", form, username, "梦奈宝塔密码重置成功", result);
  }
  if (action == "open-panel") {
    std::string base = shared::String(settings, {"panel_url", "client_url", "login_url"});
    if (base.empty()) base = cfg->BaseURL;
    std::string password = shared::String(req.action_payload, {"password"});
    if (password.empty()) password = shared::String(req.instance, {"root_password"});
    (*result)["url"] = mnbtPanelURL(base, username, password);
    (*result)["mnbt_username"] = username;
    return shared::ProvisionOK("已生成梦奈宝塔面板链接", false, result);
  }
  // An unknown action gives a non-retryable failure map, not an error. Matching is exact and
  // case-sensitive.
  return shared::ProvisionFail("未知梦奈宝塔管理动作：" + action, false, nullptr);
}

}  // namespace marlune
