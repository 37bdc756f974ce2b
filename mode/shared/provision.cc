#include "mode/shared/provision.h"

#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace shared {
namespace {

ObjectPtr ResultMap(bool ok, std::string message, bool retryable, ObjectPtr result) {
  ObjectPtr m = NewObject();
  (*m)["ok"] = ok;
  (*m)["message"] = std::move(message);
  (*m)["retryable"] = retryable;
  (*m)["result"] = Value(std::move(result));
  return m;
}

}  // namespace

std::string InstanceID(const ProvisionRequest& req) {
  return std::string(TrimSpace(MemberText(req.instance, "id")));
}

std::string InstanceCycle(const ProvisionRequest& req) {
  return std::string(TrimSpace(MemberText(req.instance, "cycle")));
}

ObjectPtr ContextValues(const ProvisionRequest& req) {
  return MergeMaps({Map(Member(req.snapshot, "upstream_params")), req.upstream_params,
                    Map(Member(req.snapshot, "interface_config")), req.interface_config, req.config});
}

ObjectPtr ProvisionOK(std::string message, bool retryable, ObjectPtr result) {
  return ResultMap(true, std::move(message), retryable, std::move(result));
}

ObjectPtr ProvisionFail(std::string message, bool retryable, ObjectPtr result) {
  return ResultMap(false, std::move(message), retryable, std::move(result));
}

int64_t CycleDays(std::string_view cycle) {
  if (cycle == "daily" || cycle == "hourly") return 1;
  if (cycle == "quarterly") return 90;
  if (cycle == "semi_annually") return 180;
  if (cycle == "annually") return 365;
  if (cycle == "biennially") return 730;
  if (cycle == "triennially") return 1095;
  if (cycle == "one_time") return 3650;
  return 30;
}

Value OrNull(const std::optional<Array>& list) { return list ? Value(*list) : Value(); }

}  // namespace shared
