// marlune run as the host runs it, against a fake MNBT panel on 127.0.0.1:
// one request on standard input, one line back, exit status 0, nothing on
// standard error, and the panel credentials never in the output.
#include <gtest/gtest.h>

#include <string>

#include "mode/shared/json.h"
#include "mode/shared/platform/io.h"
#include "mode/shared/timefmt.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace {

using shared::ObjectPtr;

constexpr const char* kAPIKey = "key-e2e-1";
constexpr const char* kSecret = "secret-e2e-9";

std::string Connection(const std::string& url) {
  return std::string(R"("mnbt_url":")") + url + R"(","api_key":")" + kAPIKey + R"(","bt_code":"bt-7","bt_secret":")" +
         kSecret + R"(","timeout":5)";
}

std::string Call(const std::string& input) {
  const std::string out = test_support::CallAsHost("marlune", input);
  EXPECT_EQ(out.find(kAPIKey), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  return out.empty() ? out : out.substr(0, out.size() - 1);
}

std::string Request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":"9","method":")" + method + R"(","params":)" + params + "}";
}

ObjectPtr Response(const std::string& line) {
  shared::Result<ObjectPtr> r = shared::ParseJSONObject(line);
  EXPECT_TRUE(r.ok()) << line;
  return r.ok() ? *r : shared::NewObject();
}

// The "result" of a call that must succeed at the JSON-RPC level.
ObjectPtr Result(const std::string& method, const std::string& params) {
  const std::string line = Call(Request(method, params));
  ObjectPtr resp = Response(line);
  EXPECT_EQ(resp->count("error"), 0u) << line;
  return resp->count("result") ? shared::Map(resp->at("result")) : shared::NewObject();
}

std::string JSON(const shared::Value& v) { return *shared::WriteJSON(v); }
std::string At(const ObjectPtr& o, const std::string& key) {
  return o && o->count(key) ? JSON(o->at(key)) : "absent";
}
ObjectPtr Sub(const ObjectPtr& o, const std::string& key) {
  return o && o->count(key) ? shared::Map(o->at(key)) : shared::NewObject();
}

class MarluneE2E : public ::testing::Test {
 protected:
  void SetUp() override { Answer(200, R"({"code":200,"msg":"ok"})"); }
  void Answer(int status, const std::string& body, const std::string& type = "application/json") {
    panel_.Handle(test_support::Answer(status, body, type));
  }
  std::string Config(const std::string& extra = "") {
    const std::string connection = Connection(panel_.Url("/"));
    return "{" + connection + extra + "}";
  }
  test_support::FakeServer panel_;
};

TEST(MarluneFrame, DecodeFirstAndMethodNames) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {Request("x", "[]"), R"("code":-32000,"message":"invalid params: )"},
      {Request("provision.create", R"({"action":5})"), R"("code":-32000,"message":"invalid params: )"},
      {R"({"id":"3","method":"payment.create","params":null})",
       R"({"jsonrpc":"2.0","id":"3","error":{"code":-32000,"message":"method not found: payment.create"}})"},
      {R"({"id":"3","method":"Provision.create"})",
       R"({"jsonrpc":"2.0","id":"3","error":{"code":-32000,"message":"method not found: Provision.create"}})"},
      {R"({"id":4})", R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,)"},
  };
  for (const auto& c : cases) {
    const std::string line = Call(c.input);
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
  }
}

TEST_F(MarluneE2E, CreateOpensTheAccount) {
  Answer(200, R"({"code":200,"msg":"开通成功","uid":17})");
  const int64_t before = platform::UnixSeconds();
  ObjectPtr m = Result("provision.create",
                       R"({"instance":{"id":42,"cycle":"annually"},"order":{"out_order_no":"ORD20261214000123"},)"
                       R"("user":{"id":7},"plugin_fields":{"note":"n"},"config":)" +
                           Config(R"(,"password":"pw-123456","traffic":"100GB","type":"1|CDN")") + "}");
  const int64_t after = platform::UnixSeconds();
  EXPECT_EQ(At(m, "ok"), "true");
  EXPECT_EQ(At(m, "message"), R"("开通成功")");
  EXPECT_EQ(At(m, "retryable"), "false");

  ASSERT_EQ(panel_.RequestCount(), 1u);
  const test_support::RecordedRequest sent = panel_.Last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/api.php");
  EXPECT_EQ(sent.query, "gn=kt");
  EXPECT_EQ(sent.Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string dqtime = sent.Form("dqtime");
  EXPECT_TRUE(dqtime == shared::FormatDateUTC(before + 365 * shared::kSecondsPerDay) ||
              dqtime == shared::FormatDateUTC(after + 365 * shared::kSecondsPerDay))
      << dqtime;
  EXPECT_EQ(sent.body, "dqtime=" + dqtime + "&mn_bh=bt-7&mn_key=" + kAPIKey + "&mn_keye=" + kSecret +
                           "&mn_vs=15&password=pw-123456&sizemax=100&sqldx=0&type=1&username=zv420001237&webdx=0"
                           "&ymbds=1");

  const ObjectPtr res = Sub(m, "result");
  EXPECT_EQ(At(res, "upstream_id"), R"("zv420001237")");
  EXPECT_EQ(At(res, "root_password"), R"("pw-123456")");
  const std::string expires = At(res, "expires_at");
  EXPECT_TRUE(expires == JSON(shared::FormatRFC3339UTC(before + 365 * shared::kSecondsPerDay)) ||
              expires == JSON(shared::FormatRFC3339UTC(after + 365 * shared::kSecondsPerDay)))
      << expires;
  const ObjectPtr payload = Sub(res, "payload");
  EXPECT_EQ(At(payload, "mnbt_product_type"), R"("CDN")");
  EXPECT_EQ(At(payload, "mnbt_response"), R"({"code":200,"msg":"开通成功","uid":17})");
  EXPECT_EQ(At(Sub(payload, "request"), "mn_key"), R"("***")");
  EXPECT_EQ(At(Sub(payload, "request"), "password"), R"("***")");
  EXPECT_EQ(At(payload, "plugin_fields"), R"({"note":"n"})");
}

TEST_F(MarluneE2E, SettingsLayersInOrder) {
  test_support::FakeServer low;  // named by the lower layers only
  low.Handle(test_support::Answer(200, R"({"code":200})", "application/json"));
  const std::string low_url = low.Url("/");
  const std::string params =
      R"({"snapshot":{"upstream_params":{"mnbt_url":")" + low_url + R"(","ymbds":"5"},)"
      R"("interface_config":{"webdx":"7","sqldx":"3"}},)"
      R"("upstream_params":{"mnbt_url":")" + low_url + R"(","ymbds":"6"},)"
      R"("interface_config":{"sqldx":"4","api_key":"lower-key"},"config":)" + Config() + "}";
  ObjectPtr m = Result("provision.create", params);
  EXPECT_EQ(At(m, "ok"), "true");
  EXPECT_EQ(low.RequestCount(), 0u);
  ASSERT_EQ(panel_.RequestCount(), 1u);
  EXPECT_EQ(panel_.Last().Form("ymbds"), "6");
  EXPECT_EQ(panel_.Last().Form("webdx"), "7");
  EXPECT_EQ(panel_.Last().Form("sqldx"), "4");
  EXPECT_EQ(panel_.Last().Form("mn_key"), kAPIKey);
}

TEST_F(MarluneE2E, CreateFailuresAreResults) {
  ObjectPtr m = Result("provision.create", R"({"config":{"api_key":"k"}})");
  EXPECT_EQ(JSON(shared::Value(m)),
            R"({"message":"缺少梦奈宝塔连接参数：mnbt_url, bt_code, bt_secret","ok":false,"result":null,"retryable":false})");

  int closed_port;
  {
    test_support::FakeServer gone;
    closed_port = gone.port();
  }
  m = Result("provision.create",
             "{\"config\":{" + Connection("http://127.0.0.1:" + std::to_string(closed_port)) + "}}");
  EXPECT_EQ(At(m, "ok"), "false");
  EXPECT_EQ(At(m, "retryable"), "true");
  EXPECT_EQ(At(m, "result"), "null");
  EXPECT_EQ(At(m, "message").rfind("\"梦奈宝塔 API 请求失败：", 0), 0u) << At(m, "message");

  // The 200-byte cut splits the character; the frame writes it as U+FFFD.
  Answer(200, std::string(199, 'a') + "中文", "text/html");
  const std::string line = Call(Request("provision.create", "{\"config\":" + Config() + "}"));
  EXPECT_NE(line.find("HTTP 200 " + std::string(199, 'a') + "\\ufffd\""), std::string::npos) << line;
  EXPECT_NE(line.find(R"("retryable":false)"), std::string::npos);
}

TEST_F(MarluneE2E, StalledPanelTimesOut) {
  panel_.Handle(panel_.Stall());
  ObjectPtr m = Result("provision.manage", R"({"action":"sync","config":)" + Config(R"(,"timeout":1)") + "}");
  EXPECT_EQ(At(m, "ok"), "false");
  EXPECT_EQ(At(m, "retryable"), "true");
  EXPECT_EQ(At(m, "message"), "\"梦奈宝塔 API 请求失败：Post \\\"" + panel_.Url("/api/api.php?gn=cfif") +
                                  "\\\": Timeout was reached\"");
}

TEST_F(MarluneE2E, ManageActions) {
  const std::string instance =
      R"("instance":{"upstream_payload":{"provision_plugin":{"upstream_id":"zvold1","payload":{"mnbt_username":"alice01"}}},)"
      R"("root_password":"stored-pw","cycle":"one_time"})";
  const struct {
    std::string action;
    std::string payload;
    std::string gn;  // "" when the panel is not called
    std::string field;
    std::string value;
    std::string message;
    std::string result_key;
    std::string result_value;
  } cases[] = {
      {"sync", "{}", "cfif", "username", "alice01", "梦奈宝塔连接正常", "api_alive", "true"},
      {"renew", "{}", "xf", "setdate", "0", "梦奈宝塔到期时间同步成功", "setdate", R"("0")"},
      {"resize", R"({"websize":"2048M"})", "zjmode", "websize", "2048M", "梦奈宝塔配额调整成功", "sqlsize", R"("0")"},
      {"suspend", "{}", "zt", "username", "alice01", "梦奈宝塔操作成功", "instance_status", R"("suspended")"},
      {"unsuspend", "{}", "jc", "username", "alice01", "梦奈宝塔操作成功", "instance_status", R"("active")"},
      {"terminate", "{}", "tz", "username", "alice01", "梦奈宝塔操作成功", "instance_status", R"("terminated")"},
      {"reset-password", R"({"password":"new-pass-1"})", "czmm", "password", "new-pass-1", "梦奈宝塔密码重置成功",
       "root_password", R"("new-pass-1")"},
      {"open-panel", "{}", "", "", "", "已生成梦奈宝塔面板链接", "url",
       R"("https://panel.test/user/idcdl.php?gn=logine\u0026password=stored-pw\u0026username=alice01")"},
  };
  Answer(200, R"({"code":200})");
  for (const auto& c : cases) {
    panel_.ClearRequests();
    ObjectPtr m = Result("provision.manage", R"({"action":")" + c.action + R"(","action_payload":)" + c.payload +
                                                 "," + instance + R"(,"config":)" +
                                                 Config(R"(,"panel_url":"https://panel.test/")") + "}");
    EXPECT_EQ(At(m, "ok"), "true") << c.action << " " << JSON(shared::Value(m));
    EXPECT_EQ(At(m, "retryable"), "false");
    EXPECT_EQ(At(m, "message"), JSON(c.message)) << c.action;
    const ObjectPtr res = Sub(m, "result");
    EXPECT_EQ(At(res, "mnbt_username"), R"("alice01")") << c.action;
    EXPECT_EQ(At(res, c.result_key), c.result_value) << c.action;
    if (c.gn.empty()) {
      EXPECT_EQ(panel_.RequestCount(), 0u);
      continue;
    }
    ASSERT_EQ(panel_.RequestCount(), 1u) << c.action;
    EXPECT_EQ(panel_.Last().query, "gn=" + c.gn);
    EXPECT_EQ(panel_.Last().Form(c.field), c.value) << c.action;
    EXPECT_EQ(panel_.Last().Form("mn_key"), kAPIKey);
    EXPECT_EQ(At(res, "mnbt_response"), R"({"code":200})");
  }

  ObjectPtr m = Result("provision.manage", R"({"action":"Sync","config":)" + Config() + "}");
  EXPECT_EQ(JSON(shared::Value(m)),
            R"({"message":"未知梦奈宝塔管理动作：Sync","ok":false,"result":null,"retryable":false})");
  m = Result("provision.manage", R"({"action":"reset-password","action_payload":{"password":"abcde"},"config":)" +
                                     Config() + "}");
  EXPECT_EQ(JSON(shared::Value(m)),
            R"({"message":"新密码长度不能小于 6 位","ok":false,"result":null,"retryable":false})");
  Answer(403, R"({"msg":"denied"})");
  m = Result("provision.manage", R"({"action":"terminate","config":)" + Config() + "}");
  EXPECT_EQ(JSON(shared::Value(m)),
            R"({"message":"梦奈宝塔 API 拒绝请求：denied","ok":false,"result":null,"retryable":false})");
}

TEST_F(MarluneE2E, ConnectionTest) {
  Answer(200, R"({"code":200,"data":{"alive":true}})");
  ObjectPtr m = Result("provision.product_fields", R"({"instance":{"id":1},"config":)" + Config() + "}");
  std::string base = panel_.Url("/");
  base.pop_back();
  EXPECT_EQ(JSON(shared::Value(m)),
            R"({"endpoint":")" + base + R"(/api/api.php?gn=cfif","message":"梦奈宝塔连接验证成功","ok":true,)"
            R"("response":{"code":200,"data":{"alive":true}},)"
            R"("sent":{"mn_bh":"bt-7","mn_key":"***","mn_keye":"***","mn_vs":"15","username":"zorvtest"}})");
  EXPECT_EQ(panel_.Last().query, "gn=cfif");
  EXPECT_EQ(panel_.Last().body, std::string("mn_bh=bt-7&mn_key=") + kAPIKey + "&mn_keye=" + kSecret +
                                    "&mn_vs=15&username=zorvtest");

  Result("provision.product_fields", R"({"config":)" + Config(R"(,"username":"2024box")") + "}");
  EXPECT_EQ(panel_.Last().Form("username"), "zorv2024box");

  Answer(200, R"({"code":-1,"msg":"密钥错误"})");
  m = Result("provision.product_fields", R"({"config":)" + Config() + "}");
  EXPECT_EQ(At(m, "ok"), "false");
  EXPECT_EQ(At(m, "message"), R"("密钥错误")");
  EXPECT_EQ(At(m, "retryable"), "false");
  EXPECT_EQ(At(Sub(m, "sent"), "mn_keye"), R"("***")");
  EXPECT_EQ(m->count("result"), 0u);

  panel_.ClearRequests();
  m = Result("provision.product_fields",
             R"({"config":{"API_KEY":"k1","Password":"p","bt_call_key":"c","ktmy":"x","nested":{"qmk":"q"}}})");
  EXPECT_EQ(JSON(shared::Value(m)),
            R"({"message":"缺少梦奈宝塔连接参数：mnbt_url, api_key, bt_code","ok":false,"retryable":false,)"
            R"("sent":{"API_KEY":"***","Password":"***","bt_call_key":"***","ktmy":"***","nested":{"qmk":"q"}}})");
  EXPECT_EQ(panel_.RequestCount(), 0u);
}

TEST(MarluneTLS, SelfSignedPanelNeedsVerificationOff) {
  test_support::TestCa ca("Self Signed Panel");
  test_support::FakeServer panel(ca.Issue({"127.0.0.1"}));
  panel.Handle(test_support::Answer(200, R"({"code":200})", "application/json"));
  const std::string connection = Connection(panel.Url("/"));
  const std::string config = "{" + connection;

  ObjectPtr m = Result("provision.product_fields", R"({"config":)" + config + "}}");
  EXPECT_EQ(At(m, "ok"), "false");
  EXPECT_EQ(At(m, "retryable"), "true");
  EXPECT_EQ(At(m, "message").rfind("\"梦奈宝塔 API 请求失败：", 0), 0u) << At(m, "message");
  EXPECT_EQ(panel.RequestCount(), 0u);

  for (const char* off : {R"("tls_verify":false)", R"("verify_tls":"no")"}) {
    m = Result("provision.product_fields", R"({"config":)" + config + "," + off + "}}");
    EXPECT_EQ(At(m, "ok"), "true") << off << " " << At(m, "message");
  }
  // Per call in the action payload as well.
  m = Result("provision.manage",
             R"({"action":"sync","action_payload":{"tls_verify":"off"},"config":)" + config + "}}");
  EXPECT_EQ(At(m, "ok"), "true") << At(m, "message");
  EXPECT_EQ(panel.RequestCount(), 3u);
}

}  // namespace
