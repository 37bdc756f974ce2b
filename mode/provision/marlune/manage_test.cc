/*
 * Tests how manage finds the account, which form each action sends and what it returns, using a
 * fake panel that records requests. ManageTest's Request puts the account alice01 in the instance
 * and the connection in the settings. Answer replaces the server's reply, and Run expects success
 * but returns an empty map on failure. Request counts show which paths never reach the panel.
 */
#include "mode/provision/marlune/manage.h"

#include <gtest/gtest.h>

#include "mode/provision/marlune/test_util.h"
#include "tests/support/fake_http.h"

namespace marlune {
namespace {

using namespace marlune::testing;  // NOLINT
using shared::ObjectPtr;

// The cases walk down the search order. Only the leading characters of each result are compared.
TEST(ExistingUsername, SearchOrder) {
  const std::string record =
      R"("upstream_payload":{"provision_plugin":{"upstream_id":"Rec_Id1","payload":{"mnbt_username":"Rec_Name","username":"rec_user"}}})";
  const struct {
    std::string params;
    const char* want;
  } cases[] = {
      {R"({"action_payload":{"username":"User_01"},"instance":{)" + record + "}}", "user01"},
      {R"({"instance":{)" + record + R"(,"upstream_id":"inst1"}})", "recname"},
      {R"({"instance":{"upstream_payload":{"provision_plugin":{"upstream_id":"Rec_Id1","payload":{"username":"rec_user"}}}}})",
       "recuser"},
      {R"({"instance":{"upstream_payload":{"provision_plugin":{"upstream_id":"Rec_Id1","payload":"x"}}}})", "recid1"},
      {R"({"instance":{"upstream_payload":"{\"provision_plugin\":{\"upstream_id\":\"textrec\"}}","upstream_id":"inst01"}})",
       "inst01"},
      {R"({"instance":{"upstream_payload":{"provision_plugin":[]},"hostname":"Host-Name"}})", "hostname"},
      {R"({"instance":{"upstream_id":" ","hostname":"h0stname"},"config":{"username":"cfg123"}})", "h0stname"},
      {R"({"config":{"username":"Cfg_123"}})", "cfg123"},
      {R"({"instance":{"id":42},"order":{"out_order_no":"ORD20261214000123"},"user":{"id":7}})", "zv420001237"},
      {R"({"instance":{"upstream_id":"2024"},"config":{"prefix":"Q"}})", "q2024"},
  };
  for (const auto& c : cases) {
    const shared::ProvisionRequest req = Req(c.params);
    const std::string got = existingUsername(req, shared::ContextValues(req));
    EXPECT_EQ(got.substr(0, std::string_view(c.want).size()), c.want) << c.params;
  }
}

class ManageTest : public ::testing::Test {
 protected:
  // Every test starts from a plain success answer that has no message.
  void SetUp() override { Answer(R"({"code":200})"); }
  void Answer(const std::string& body, int status = 200) {
    panel_.Handle(test_support::Answer(status, body, "application/json"));
  }
  // A manage request for the account alice01 with the given action and
  // further params members.
  shared::ProvisionRequest Request(const std::string& action, const std::string& members = "",
                                   const std::string& config = "") {
    return Req(R"({"action":")" + action + R"(","instance":{"upstream_id":"alice01"},"config":{)" +
               PanelSettings(panel_.Url("/")) + config + "}" + members + "}");
  }
  ObjectPtr Run(const shared::ProvisionRequest& req) {
    shared::Result<ObjectPtr> r = manage(req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : shared::NewObject();
  }
  test_support::FakeServer panel_;
};

// These are the connection fields produced by the fixture's settings, in sorted order as they
// appear in form bodies.
constexpr const char* kAuth = "mn_bh=bt-7&mn_key=key-1&mn_keye=sec-9&mn_vs=15";

// Each action runs twice. The first run uses an answer without "msg" and checks the fallback
// message, the masked echo and the full result. The second uses an answer with "msg", whose text
// must become the message. A numeric payload ll skips quota reading, so 1048576 is sent as
// "1.048576e+06", URL-encoded.
TEST_F(ManageTest, PanelActions) {
  const struct {
    std::string action;
    std::string payload;
    std::string gn;
    std::string body;
    std::string message;  // when the answer has none
    std::string extra;    // result members besides mnbt_username and mnbt_response
  } cases[] = {
      {"sync", "", "cfif", std::string(kAuth) + "&username=alice01", "梦奈宝塔连接正常", R"("api_alive":true)"},
      {"renew", R"({"setdate":"2028-01-01"})", "xf", std::string(kAuth) + "&setdate=2028-01-01&username=alice01",
       "梦奈宝塔到期时间同步成功", R"("setdate":"2028-01-01")"},
      {"resize", R"({"websize":"2048M","sqlsize":512,"ll":1048576})", "zjmode",
       "ll=1.048576e%2B06&" + std::string(kAuth) + "&sqlsize=512&username=alice01&websize=2048M",
       "梦奈宝塔配额调整成功", R"("ll":"1.048576e+06","sqlsize":"512","websize":"2048M")"},
      {"suspend", "", "zt", std::string(kAuth) + "&username=alice01", "梦奈宝塔操作成功",
       R"("instance_status":"suspended")"},
      {"unsuspend", "", "jc", std::string(kAuth) + "&username=alice01", "梦奈宝塔操作成功",
       R"("instance_status":"active")"},
      {"terminate", "", "tz", std::string(kAuth) + "&username=alice01", "梦奈宝塔操作成功",
       R"("instance_status":"terminated")"},
      {"reset-password", R"({"new_password":"new-pass"})", "czmm",
       std::string(kAuth) + "&password=new-pass&username=alice01", "梦奈宝塔密码重置成功",
       R"("password_changed":true,"root_password":"new-pass")"},
  };
  for (const auto& c : cases) {
    // Members start with a comma because Request appends them after config.
    const std::string members = c.payload.empty() ? "" : R"(,"action_payload":)" + c.payload;
    // Clears earlier requests so that the count and Last refer to this case alone.
    panel_.ClearRequests();
    Answer(R"({"code":200,"mn_key":"echoed"})");
    ObjectPtr m = Run(Request(c.action, members));
    ASSERT_EQ(panel_.RequestCount(), 1u) << c.action;
    const test_support::RecordedRequest sent = panel_.Last();
    EXPECT_EQ(sent.query, "gn=" + c.gn) << c.action;
    EXPECT_EQ(sent.body, c.body) << c.action;
    EXPECT_EQ(At(m, "ok"), "true");
    EXPECT_EQ(At(m, "retryable"), "false");
    EXPECT_EQ(At(m, "message"), JSON(c.message)) << c.action;
    // Parsed and written again, so that the members come in sorted order.
    const ObjectPtr want =
        Obj("{" + c.extra + R"(,"mnbt_response":{"code":200,"mn_key":"***"},"mnbt_username":"alice01"})");
    EXPECT_EQ(At(m, "result"), JSON(shared::Value(want))) << c.action;

    Answer(R"({"code":200,"msg":"done"})");
    m = Run(Request(c.action, members));
    EXPECT_EQ(At(m, "message"), R"("done")") << c.action;
  }
}

// Action names match exactly, so differences in case, spaces or underscores all fail without a
// request. The connection check comes before the action, so missing settings are an error even for
// an unknown action or open-panel.
TEST_F(ManageTest, UnknownActions) {
  for (const std::string action : {"Sync", " sync", "", "open_panel"}) {
    ObjectPtr m = Run(Request(action));
    EXPECT_EQ(JSON(shared::Value(m)), R"({"message":"未知梦奈宝塔管理动作：)" + action +
                                          R"(","ok":false,"result":null,"retryable":false})");
  }
  EXPECT_EQ(panel_.RequestCount(), 0u);

  shared::Result<ObjectPtr> r = manage(Req(R"({"action":"Sync","config":{"api_key":"k"}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "缺少梦奈宝塔连接参数：mnbt_url, bt_code, bt_secret");
  r = manage(Req(R"({"action":"open-panel"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(MNBTErrorRetryable(r.error()));
}

// The payload is merged over the settings for the connection only. Its mnbt_url and api_key
// replace the settings' values, and it can supply an mnbt_url the settings lack.
TEST_F(ManageTest, PayloadOverridesTheConnection) {
  test_support::FakeServer other;
  other.Handle(test_support::Answer(200, R"({"code":200})", "application/json"));
  // mnbt_url in the payload moves the call; api_url does not displace it.
  Run(Request("sync", R"(,"action_payload":{"mnbt_url":")" + other.Url("/") + R"(","api_key":"key-2"})"));
  EXPECT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(other.Last().Form("mn_key"), "key-2");
  // An api_url in the payload leaves the call on the settings' panel, so only the fixture server's
  // count rises.
  Run(Request("sync", R"(,"action_payload":{"api_url":")" + other.Url("/") + R"("})"));
  EXPECT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(panel_.RequestCount(), 1u);

  // The payload's connection keys also fill missing settings.
  shared::Result<ObjectPtr> r = manage(Req(R"({"action":"sync","instance":{"upstream_id":"alice01"},"config":{)"
                                           R"("api_key":"k","bt_code":"b","bt_secret":"s"},"action_payload":{"mnbt_url":")" +
                                           other.Url("/") + R"("}})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(other.RequestCount(), 2u);
}

// Five bytes are refused without a request. "中文" is six bytes and wins over new_password. With no
// password at all, a 14-character one is generated and returned as root_password.
TEST_F(ManageTest, ResetPassword) {
  shared::Result<ObjectPtr> r = manage(Request("reset-password", R"(,"action_payload":{"password":"abcde"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "新密码长度不能小于 6 位");
  EXPECT_FALSE(MNBTErrorRetryable(r.error()));
  EXPECT_EQ(panel_.RequestCount(), 0u);

  Run(Request("reset-password", R"(,"action_payload":{"password":"中文","new_password":"ignored"})"));
  EXPECT_EQ(panel_.Last().Form("password"), "中文");

  ObjectPtr m = Run(Request("reset-password"));
  const std::string generated = panel_.Last().Form("password");
  EXPECT_EQ(generated.size(), 14u);
  EXPECT_EQ(At(Sub(m, "result"), "root_password"), JSON(generated));
}

// Settings quotas lose their units: "2048M" gives "2048", 1048576 gives "1.048576" and "10T" gives
// "10", while missing quotas send "0". The renew cases cover four sources. A payload setdate is
// sent as is, and an instance expiry becomes a date. A one_time cycle gives "0", and a payload
// dqtime is ignored.
TEST_F(ManageTest, ResizeAndRenewFallbacks) {
  Run(Request("resize", "", R"(,"webdx":"2048M","sql_size":1048576,"traffic":"10T")"));
  EXPECT_EQ(panel_.Last().Form("websize"), "2048");
  EXPECT_EQ(panel_.Last().Form("sqlsize"), "1.048576");
  EXPECT_EQ(panel_.Last().Form("ll"), "10");
  Run(Request("resize"));
  EXPECT_EQ(panel_.Last().Form("websize"), "0");
  EXPECT_EQ(panel_.Last().Form("sqlsize"), "0");
  EXPECT_EQ(panel_.Last().Form("ll"), "0");
  // The payload's quota keys are read there only under the field's own name.
  Run(Request("resize", R"(,"action_payload":{"webdx":"99"})"));
  EXPECT_EQ(panel_.Last().Form("websize"), "0");

  const struct {
    const char* members;
    const char* config;
    const char* want;
  } renew[] = {
      {R"(,"action_payload":{"setdate":"whenever"})", "", "whenever"},
      {R"(,"instance":{"upstream_id":"alice01","expires_at":"2026-07-01T08:00:00+08:00"})", "", "2026-07-01"},
      {R"(,"instance":{"upstream_id":"alice01","cycle":"one_time"})", "", "0"},
      {"", R"(,"dqtime":"2027-06-30 10:00:00")", "2027-06-30"},
      {R"(,"action_payload":{"dqtime":"2030-01-01"},"instance":{"upstream_id":"alice01","cycle":"one_time"})", "",
       "0"},
  };
  // The result echoes the setdate that was sent.
  for (const auto& c : renew) {
    ObjectPtr m = Run(Request("renew", c.members, c.config));
    EXPECT_EQ(panel_.Last().Form("setdate"), c.want) << c.members << c.config;
    EXPECT_EQ(At(Sub(m, "result"), "setdate"), JSON(c.want));
  }
}

// Without a password the link is the bare base; otherwise the sign-in path is appended with the
// password and user name URL-encoded. A settings login_url is used, while a payload panel_url is
// ignored. A payload mnbt_url becomes the base when the settings name no panel URL.
TEST_F(ManageTest, OpenPanel) {
  std::string base = panel_.Url("/");
  base.pop_back();
  const struct {
    std::string members;
    std::string config;
    std::string want;
  } cases[] = {
      {"", "", base},
      {R"(,"instance":{"upstream_id":"alice01","root_password":"stored pw"})", R"(,"panel_url":" https://p.test/ ")",
       "https://p.test/user/idcdl.php?gn=logine&password=stored+pw&username=alice01"},
      {R"(,"action_payload":{"password":"pw&1","panel_url":"https://ignored.test"},"instance":{"upstream_id":"alice01","root_password":"old"})",
       R"(,"login_url":"https://login.test")",
       "https://login.test/user/idcdl.php?gn=logine&password=pw%261&username=alice01"},
      {R"(,"action_payload":{"mnbt_url":"https://moved.test/","password":"pw"})", "",
       "https://moved.test/user/idcdl.php?gn=logine&password=pw&username=alice01"},
  };
  for (const auto& c : cases) {
    ObjectPtr m = Run(Request("open-panel", c.members, c.config));
    EXPECT_EQ(At(m, "message"), R"("已生成梦奈宝塔面板链接")");
    EXPECT_EQ(At(m, "ok"), "true");
    const ObjectPtr result = Sub(m, "result");
    // The link result holds only the user name and the url.
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ(At(result, "mnbt_username"), R"("alice01")");
    EXPECT_EQ((*result)["url"].as_string(), c.want) << c.members;
  }
  // Building the link never calls the panel.
  EXPECT_EQ(panel_.RequestCount(), 0u);
}

// A 503 error is retryable and a code -1 refusal is not. Both errors come back from manage
// unchanged.
TEST_F(ManageTest, PanelErrorsPassThrough) {
  Answer(R"({"msg":"busy"})", 503);
  shared::Result<ObjectPtr> r = manage(Request("suspend"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "梦奈宝塔 API 服务端错误：HTTP 503");
  EXPECT_TRUE(MNBTErrorRetryable(r.error()));

  Answer(R"({"code":-1,"msg":"用户不存在"})");
  r = manage(Request("terminate"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "用户不存在");
  EXPECT_FALSE(MNBTErrorRetryable(r.error()));
  EXPECT_EQ(panel_.RequestCount(), 2u);
}

}  // namespace
}  // namespace marlune
