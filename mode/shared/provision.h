// What both provisioning plug-ins share: the parameter record of their
// methods, the instance id and cycle texts, the merged settings layers, the
// provisioning result map and the days of a billing cycle.
#ifndef MODE_SHARED_PROVISION_H_
#define MODE_SHARED_PROVISION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mode/shared/json.h"

namespace shared {

struct ProvisionRequest {
  static constexpr const char* kName = "ProvisionRequest";
  std::string plugin_id;
  ObjectPtr instance;
  ObjectPtr product;
  ObjectPtr order;
  ObjectPtr user;
  ObjectPtr snapshot;
  ObjectPtr upstream_params;
  ObjectPtr interface_config;
  ObjectPtr plugin_fields;
  std::optional<Array> product_config_values;
  std::string action;
  ObjectPtr action_payload;
  ObjectPtr config;

  template <class V>
  void Describe(V& v) {
    v("plugin_id", plugin_id);
    v("instance", instance);
    v("product", product);
    v("order", order);
    v("user", user);
    v("snapshot", snapshot);
    v("upstream_params", upstream_params);
    v("interface_config", interface_config);
    v("plugin_fields", plugin_fields);
    v("product_config_values", product_config_values);
    v("action", action);
    v("action_payload", action_payload);
    v("config", config);
  }
};

// The instance's "id" / "cycle" in trimmed text form; "<nil>" when absent.
std::string InstanceID(const ProvisionRequest& req);
std::string InstanceCycle(const ProvisionRequest& req);

// Snapshot upstream_params, upstream_params, snapshot interface_config,
// interface_config, config: merged shallowly, later layers winning.
ObjectPtr ContextValues(const ProvisionRequest& req);

// {"message", "ok", "result", "retryable"}; result null when absent.
ObjectPtr ProvisionOK(std::string message, bool retryable, ObjectPtr result);
ObjectPtr ProvisionFail(std::string message, bool retryable, ObjectPtr result);

// Days of a billing cycle by exact name; 30 for any other text.
int64_t CycleDays(std::string_view cycle);

// A list or object echoed as the request had it: null when absent.
Value OrNull(const std::optional<Array>& list);

}  // namespace shared

#endif  // MODE_SHARED_PROVISION_H_
