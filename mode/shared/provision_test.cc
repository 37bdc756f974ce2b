#include "mode/shared/provision.h"

#include <gtest/gtest.h>

#include "mode/shared/rpc.h"

namespace shared {
namespace {

ProvisionRequest Req(std::string_view params) {
  RPCRequest r;
  r.params.text = std::string(params);
  Result<ProvisionRequest> p = DecodeParams<ProvisionRequest>(r);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? *p : ProvisionRequest{};
}

TEST(InstanceID, TextForm) {
  const struct {
    const char* params;
    const char* want;
  } cases[] = {
      {"{}", "<nil>"},
      {R"({"instance":{"id":" 42 "}})", "42"},
      {R"({"instance":{"id":42}})", "42"},
      {R"({"instance":{"id":1234567}})", "1.234567e+06"},
      {R"({"instance":{"id":true}})", "true"},
      {R"({"instance":{"id":null}})", "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceID(Req(c.params)), c.want) << c.params;
  EXPECT_EQ(InstanceCycle(Req("{}")), "<nil>");
  EXPECT_EQ(InstanceCycle(Req(R"({"instance":{"cycle":"annually"}})")), "annually");
}

TEST(CycleDays, Table) {
  const struct {
    const char* cycle;
    int64_t days;
  } cases[] = {
      {"daily", 1},        {"hourly", 1},       {"quarterly", 90}, {"semi_annually", 180},
      {"annually", 365},   {"biennially", 730}, {"triennially", 1095}, {"one_time", 3650},
      {"Annually", 30},    {"annually ", 30},   {"", 30},           {"<nil>", 30},
      {"monthly", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(CycleDays(c.cycle), c.days) << c.cycle;
}

TEST(ContextValues, LayerOrder) {
  ProvisionRequest r = Req(R"({
    "snapshot":{"upstream_params":{"a":"snap-up","b":"snap-up"},"interface_config":{"b":"snap-if","c":"snap-if"}},
    "upstream_params":{"a":"up","x":{"a":1}},
    "interface_config":{"timeout":30,"API_KEY":"k"},
    "config":{"timeout":5,"x":{"b":2},"api_key":"l"}})");
  ObjectPtr m = ContextValues(r);
  EXPECT_EQ(*WriteJSON(Value(m)),
            R"({"API_KEY":"k","a":"up","api_key":"l","b":"snap-if","c":"snap-if","timeout":5,"x":{"b":2}})");
  EXPECT_EQ(r.config->size(), 3u);  // the layers are left as they were

  ProvisionRequest text = Req(R"({"snapshot":{"upstream_params":"{\"a\":1}"}})");
  EXPECT_TRUE(ContextValues(text)->empty());
}

TEST(ProvisionMaps, Written) {
  EXPECT_EQ(*WriteJSON(Value(ProvisionFail("m", false, nullptr))),
            R"({"message":"m","ok":false,"result":null,"retryable":false})");
  ObjectPtr res = NewObject();
  (*res)["k"] = "v";
  EXPECT_EQ(*WriteJSON(Value(ProvisionOK("done", false, res))),
            R"({"message":"done","ok":true,"result":{"k":"v"},"retryable":false})");
}

TEST(ProvisionRequest, WrongTypesFail) {
  for (const char* p : {R"({"instance":[]})", R"({"action":1})", R"({"product_config_values":{}})", "[]", "\"x\""}) {
    RPCRequest r;
    r.params.text = p;
    Result<ProvisionRequest> d = DecodeParams<ProvisionRequest>(r);
    ASSERT_FALSE(d.ok()) << p;
    EXPECT_EQ(d.error().message().rfind("invalid params: ", 0), 0u) << p;
  }
}

}  // namespace
}  // namespace shared
