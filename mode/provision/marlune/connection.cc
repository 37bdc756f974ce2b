/*
 * Tests a marlune connection by building an MNBT config from the request's context values and
 * sending one "cfif" request with the auth form for a user. Success returns ok, a message, the
 * endpoint, and the masked answer and form; each failure goes to testFailure.
 */
#include "mode/provision/marlune/connection.h"

#include "mode/provision/marlune/mnbt.h"
#include "mode/provision/marlune/results.h"
#include "mode/shared/util.h"

namespace marlune {

shared::ObjectPtr testConnection(const shared::ProvisionRequest& req) {
  const shared::ObjectPtr settings = shared::ContextValues(req);
  shared::Result<MNBTConfig> cfg = MNBTConfigFrom(settings);
  if (!cfg.ok()) return testFailure(cfg.error(), settings);

  std::string name = shared::String(settings, {"username"});
  // A missing or empty username falls back to "zorvtest".
  if (name.empty()) name = "zorvtest";
  const shared::TextMap form = cfg->Auth(NormalizeUsername(shared::Value(name), "zorv"));

  shared::Result<shared::ObjectPtr> answer = MNBTRequest(*cfg, "cfif", form);
  // On failure, the sent form is reported rather than the settings.
  if (!answer.ok()) return testFailure(answer.error(), form);

  shared::ObjectPtr m = shared::NewObject();
  (*m)["ok"] = true;
  (*m)["message"] = responseMessage(*answer, "梦奈宝塔连接验证成功");
  (*m)["endpoint"] = cfg->Endpoint("cfif");
  (*m)["response"] = maskMNBTValues(*answer);
  (*m)["sent"] = maskMNBTValues(form);
  return m;
}

}  // namespace marlune
