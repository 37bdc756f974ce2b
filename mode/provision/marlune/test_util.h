// Helpers of the marlune unit tests: requests and objects from JSON text.
#ifndef MODE_PROVISION_MARLUNE_TEST_UTIL_H_
#define MODE_PROVISION_MARLUNE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/provision.h"
#include "mode/shared/util.h"

namespace marlune::testing {

inline shared::ObjectPtr Obj(std::string_view json) {
  shared::Result<shared::ObjectPtr> o = shared::ParseJSONObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : shared::NewObject();
}

inline shared::ProvisionRequest Req(std::string_view params) {
  shared::Result<shared::ProvisionRequest> r = shared::DecodeRecord<shared::ProvisionRequest>(params);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : shared::ProvisionRequest{};
}

inline std::string JSON(const shared::Value& v) { return *shared::WriteJSON(v); }

// The member's JSON text ("null" when absent).
inline std::string At(const shared::ObjectPtr& obj, std::string_view key) {
  if (!obj) return "null";
  auto it = obj->find(std::string(key));
  return it == obj->end() ? "null" : JSON(it->second);
}

inline shared::ObjectPtr Sub(const shared::ObjectPtr& obj, std::string_view key) {
  if (!obj) return nullptr;
  auto it = obj->find(std::string(key));
  return it == obj->end() ? nullptr : shared::Map(it->second);
}

// Panel connection settings for a panel at url, as JSON members.
inline std::string PanelSettings(const std::string& url) {
  return R"("mnbt_url":")" + url + R"(","api_key":"key-1","bt_code":"bt-7","bt_secret":"sec-9","timeout":5)";
}

}  // namespace marlune::testing

#endif  // MODE_PROVISION_MARLUNE_TEST_UTIL_H_
