// splaven: provisioning for products with no outside service behind them.
// Every answer comes from the request alone and the clock.
#include "mode/shared/platform/io.h"
#include "mode/shared/provision.h"
#include "mode/shared/rpc.h"
#include "mode/shared/timefmt.h"
#include "mode/shared/util.h"

namespace splaven {
namespace {

using shared::NewObject;
using shared::ObjectPtr;
using shared::ProvisionRequest;
using shared::Value;

// One path serves both create's link and open-panel's url, so the two agree for an instance.
std::string DetailURL(const std::string& id) { return "/control/server/" + id; }

ObjectPtr create(const ProvisionRequest& req) {
  const std::string id = shared::InstanceID(req);
  // The name falls back from the instance's "hostname" to the snapshot's "alias", and then to
  // "service-" plus the id.
  std::string hostname = shared::String(req.instance, {"hostname"});
  if (hostname.empty()) hostname = shared::String(req.snapshot, {"alias"});
  if (hostname.empty()) hostname = "service-" + id;

  const int64_t days = shared::CycleDays(shared::InstanceCycle(req));
  // Expiry is now plus the cycle's days in seconds, written as RFC 3339 UTC; a 30-day cycle puts
  // it 30 × kSecondsPerDay seconds ahead.
  const std::string expires = shared::FormatRFC3339UTC(platform::UnixSeconds() + days * shared::kSecondsPerDay);

  ObjectPtr link = NewObject();
  (*link)["label"] = "Instance detail";
  (*link)["url"] = DetailURL(id);
  // The same one-link array goes into both the result and its payload.
  const shared::Array links{Value(link)};

  ObjectPtr payload = NewObject();
  (*payload)["plugin"] = "splaven";
  (*payload)["links"] = links;
  (*payload)["snapshot"] = Value(req.snapshot);
  (*payload)["product_config_values"] = shared::OrNull(req.product_config_values);
  (*payload)["plugin_fields"] = Value(req.plugin_fields);

  ObjectPtr result = NewObject();
  (*result)["upstream_id"] = "GEN-" + id;
  (*result)["hostname"] = hostname;
  (*result)["expires_at"] = expires;
  (*result)["links"] = links;
  (*result)["payload"] = payload;
  return shared::ProvisionOK("splaven product provisioned", false, result);
}

ObjectPtr manage(const ProvisionRequest& req) {
  const std::string id = shared::InstanceID(req);
  ObjectPtr result = NewObject();
  // Actions match exactly. "sync" only echoes the instance's stored status, and "terminate" only
  // reports the action as submitted, with no other work.
  if (req.action == "sync") {
    (*result)["status"] = shared::String(req.instance, {"status"});
    return shared::ProvisionOK("plugin status synced", false, result);
  }
  if (req.action == "terminate") {
    (*result)["submitted"] = true;
    return shared::ProvisionOK("plugin terminate action submitted", false, result);
  }
  if (req.action == "open-panel") {
    (*result)["url"] = DetailURL(id);
    return shared::ProvisionOK("control panel link generated", false, result);
  }
  // Any other action fails, and the message names it.
  return shared::ProvisionFail("unknown manage action: " + req.action, false, nullptr);
}

}  // namespace

shared::Result<Value> dispatch(const shared::RPCRequest& request) {
  // Parameters are decoded before the method is looked at, so bad parameters fail even an unknown
  // method.
  shared::Result<ProvisionRequest> req = shared::DecodeParams<ProvisionRequest>(request);
  if (!req.ok()) return req.error();
  if (request.method == "provision.create") return Value(create(*req));
  if (request.method == "provision.manage") return Value(manage(*req));
  return shared::MethodNotFound(request.method);
}

}  // namespace splaven

#ifndef MODE_NO_MAIN  // the fuzz harness drives dispatch itself
int main() {
  shared::Main(splaven::dispatch);
  return 0;
}
#endif
