/*
 * Tests expiry reading, user name choice and account opening against a fake panel server. The
 * table tests trace each input to its expected output. CreateTest answers every panel call with a
 * success that carries a "password" member, so masking can be seen; the tests then inspect both
 * the recorded form body and the returned result. Time-based cases accept either of two clock
 * readings taken around the call, since a second may pass between them.
 */
#include "mode/provision/marlune/create.h"

#include <gtest/gtest.h>

#include "mode/provision/marlune/mnbt.h"
#include "mode/provision/marlune/test_util.h"
#include "mode/shared/platform/io.h"
#include "mode/shared/timefmt.h"
#include "tests/support/fake_http.h"

namespace marlune {
namespace {

using namespace marlune::testing;  // NOLINT
using shared::ObjectPtr;

// The offset cases check that the date stays local to the text while the timestamp moves to UTC,
// crossing a day in either direction. Fractions of a second are dropped.
TEST(NormalizeExpiry, Readings) {
  const struct {
    const char* text;
    const char* date;
    const char* timestamp;
  } cases[] = {
      {"2027-01-01T00:30:00+08:00", "2027-01-01", "2026-12-31T16:30:00Z"},
      {"2026-07-01T08:00:00+08:00", "2026-07-01", "2026-07-01T00:00:00Z"},
      {" 2027-06-30T23:59:59.999Z ", "2027-06-30", "2027-06-30T23:59:59Z"},
      {"2027-06-30T20:00:00-05:00", "2027-06-30", "2027-07-01T01:00:00Z"},
      {"2027-06-30 8:15:00", "2027-06-30", "2027-06-30T08:15:00Z"},
      {"2027-06-30 18:15:00.25", "2027-06-30", "2027-06-30T18:15:00Z"},
      {"2027-06-30", "2027-06-30", "2027-06-30T00:00:00Z"},
      {"0", "0", ""},
      {" 0 ", "0", ""},
      // Unreadable texts go to both sides unchanged (trimmed).
      {"2027/06/30", "2027/06/30", "2027/06/30"},
      {"2027-02-30", "2027-02-30", "2027-02-30"},
      {"2027-02-30T00:00:00Z", "2027-02-30T00:00:00Z", "2027-02-30T00:00:00Z"},
      {"2027-06-30 extra", "2027-06-30 extra", "2027-06-30 extra"},
      {"00", "00", "00"},
  };
  for (const auto& c : cases) {
    const Expiry e = normalizeExpiry(c.text);
    EXPECT_EQ(e.date, c.date) << c.text;
    EXPECT_EQ(e.timestamp, c.timestamp) << c.text;
  }
}

// Checks the order of sources: settings dqtime comes before expire_date, and a blank expire_date
// is skipped in favour of expires_at. A configured "0" means none. The instance's expires_at beats
// its cycle even when that text is unreadable.
TEST(Expiry, ConfiguredValuesComeFirst) {
  const struct {
    const char* params;
    const char* date;
    const char* timestamp;
  } cases[] = {
      {R"({"config":{"dqtime":"2027-01-02","expire_date":"2028-01-01"},"instance":{"cycle":"one_time"}})",
       "2027-01-02", "2027-01-02T00:00:00Z"},
      {R"({"config":{"expire_date":" ","expires_at":"2028-03-04"}})", "2028-03-04", "2028-03-04T00:00:00Z"},
      {R"({"config":{"dqtime":"0"}})", "0", ""},
      {R"({"instance":{"expires_at":"2026-07-01T08:00:00+08:00","cycle":"annually"}})", "2026-07-01",
       "2026-07-01T00:00:00Z"},
      {R"({"instance":{"cycle":"one_time"}})", "0", ""},
      {R"({"instance":{"cycle":"one_time","expires_at":"later"}})", "later", "later"},
  };
  for (const auto& c : cases) {
    const shared::ProvisionRequest req = Req(c.params);
    const Expiry e = expiry(req, shared::ContextValues(req));
    EXPECT_EQ(e.date, c.date) << c.params;
    EXPECT_EQ(e.timestamp, c.timestamp) << c.params;
  }
}

// Bounds the result with clock readings before and after the call, so a second boundary between
// them does not fail the test. With no cycle at all, 30 days are counted.
TEST(Expiry, CountsCycleDaysFromNow) {
  const struct {
    const char* params;
    int64_t days;
  } cases[] = {
      {R"({"instance":{"cycle":"quarterly"}})", 90},
      {R"({"instance":{"cycle":"hourly"}})", 1},
      {"{}", 30},
  };
  for (const auto& c : cases) {
    const shared::ProvisionRequest req = Req(c.params);
    const int64_t before = platform::UnixSeconds();
    const Expiry e = expiry(req, shared::ContextValues(req));
    const int64_t after = platform::UnixSeconds();
    const int64_t span = c.days * shared::kSecondsPerDay;
    EXPECT_TRUE(e.timestamp == shared::FormatRFC3339UTC(before + span) ||
                e.timestamp == shared::FormatRFC3339UTC(after + span))
        << e.timestamp;
    EXPECT_TRUE(e.date == shared::FormatDateUTC(before + span) || e.date == shared::FormatDateUTC(after + span))
        << e.date;
  }
}

// The cases show several behaviours. Normalisation lowercases and drops '_', '-' and '+'
// ("Alice_01" becomes "alice01"). A blank username is skipped in favour of preferred_username. A
// numeric user id 1000000 is read as "1e+06", which ends up as "1e06".
TEST(NewUsername, Sources) {
  const struct {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({"plugin_fields":{"username":"Alice_01","preferred_username":"bob123"},"config":{"username":"carol1"}})",
       "alice01"},
      {R"({"plugin_fields":{"username":" ","preferred_username":"Bob_123"},"config":{"username":"carol1"}})",
       "bob123"},
      {R"({"plugin_fields":{},"config":{"username":"carol1"}})", "carol1"},
      {R"({"instance":{"id":42},"order":{"out_order_no":"ORD20261214000123"},"user":{"id":7}})", "zv420001237"},
      {R"({"instance":{"id":42},"order":{"out_order_no":"A12"},"user":{"id":"7"},"config":{"prefix":"Host-"}})",
       "host42a127"},
      {R"({"instance":{"id":42},"user":{"id":1000000},"config":{"username_prefix":"p","prefix":"q"}})",
       "p421e06"},
  };
  for (const auto& c : cases) {
    const shared::ProvisionRequest req = Req(c.params);
    EXPECT_EQ(newUsername(req, shared::ContextValues(req)), c.want) << c.params;
  }
  // The settings' "username" is not read from plugin_fields' place.
  const shared::ProvisionRequest req = Req(R"({"config":{"preferred_username":"nope12"},"instance":{"id":"abcdef"}})");
  EXPECT_EQ(newUsername(req, shared::ContextValues(req)), "zvabcdef");
}

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer's "password" member lets OpensTheAccount check that mnbt_response masks it.
    panel_.Handle(test_support::Answer(200, R"({"code":200,"msg":"开通成功","password":"echo"})", "application/json"));
  }
  shared::ProvisionRequest Request(const std::string& config_members, const std::string& rest = "") {
    // config_members must start with a comma, since they follow the connection settings inside
    // "config". rest likewise adds members after the config object.
    return Req(R"({"config":{)" + PanelSettings(panel_.Url("/")) + config_members + "}" + rest + "}");
  }
  test_support::FakeServer panel_;
};

TEST_F(CreateTest, OpensTheAccount) {
  const int64_t before = platform::UnixSeconds();
  // These inputs exercise parsing: "1|CDN" is cut at the bar, quota texts carry units, and
  // panel_url has two trailing slashes. The plugin_fields password must not reach the form.
  shared::Result<ObjectPtr> r = create(Request(
      R"(,"password":"pw-123456","type":"1|CDN","traffic":"100GB","web_size":2.5,"ymbds":"3 domains",)"
      R"("panel_url":"https://panel.test//")",
      R"(,"instance":{"id":42,"cycle":"quarterly"},"plugin_fields":{"username":"Alice_01","password":"x"})"));
  const int64_t after = platform::UnixSeconds();
  ASSERT_TRUE(r.ok()) << r.error().message();

  ASSERT_EQ(panel_.RequestCount(), 1u);
  const test_support::RecordedRequest sent = panel_.Last();
  EXPECT_EQ(sent.query, "gn=kt");
  const std::string dqtime = sent.Form("dqtime");
  EXPECT_TRUE(dqtime == shared::FormatDateUTC(before + 90 * shared::kSecondsPerDay) ||
              dqtime == shared::FormatDateUTC(after + 90 * shared::kSecondsPerDay));
  // The body lists form members sorted by key, including the four connection fields from the
  // fixture's settings. Quota units are gone, and "3 domains" is sent as "3".
  EXPECT_EQ(sent.body, "dqtime=" + dqtime +
                           "&mn_bh=bt-7&mn_key=key-1&mn_keye=sec-9&mn_vs=15&password=pw-123456&sizemax=100&sqldx=0"
                           "&type=1&username=alice01&webdx=2.5&ymbds=3");

  const ObjectPtr& m = *r;
  EXPECT_EQ(At(m, "ok"), "true");
  EXPECT_EQ(At(m, "retryable"), "false");
  EXPECT_EQ(At(m, "message"), R"("开通成功")");
  const ObjectPtr res = Sub(m, "result");
  EXPECT_EQ(At(res, "upstream_id"), R"("alice01")");
  EXPECT_EQ(At(res, "hostname"), R"("alice01")");
  EXPECT_EQ(At(res, "root_password"), R"("pw-123456")");
  EXPECT_EQ(At(res, "message"), R"("开通成功")");
  const std::string expires = At(res, "expires_at");
  EXPECT_TRUE(expires == JSON(shared::FormatRFC3339UTC(before + 90 * shared::kSecondsPerDay)) ||
              expires == JSON(shared::FormatRFC3339UTC(after + 90 * shared::kSecondsPerDay)));
  const std::string links =
      R"([{"label":"梦奈宝塔面板","url":"https://panel.test"},{"label":"本站实例","url":"/control/server/42"}])";
  EXPECT_EQ(At(res, "links"), links);

  const ObjectPtr payload = Sub(res, "payload");
  EXPECT_EQ(At(payload, "plugin"), R"("marlune")");
  EXPECT_EQ(At(payload, "mnbt_username"), R"("alice01")");
  EXPECT_EQ(At(payload, "mnbt_product_type"), R"("CDN")");
  EXPECT_EQ(At(payload, "mnbt_panel_url"), R"("https://panel.test")");
  // The panel's echoed password is masked in the stored answer.
  EXPECT_EQ(At(payload, "mnbt_response"), R"({"code":200,"msg":"开通成功","password":"***"})");
  // In the stored form both keys and the password are masked, while mn_bh and mn_vs stay readable.
  EXPECT_EQ(At(payload, "request"),
            R"({"dqtime":")" + dqtime +
                R"(","mn_bh":"bt-7","mn_key":"***","mn_keye":"***","mn_vs":"15","password":"***","sizemax":"100",)"
                R"("sqldx":"0","type":"1","username":"alice01","webdx":"2.5","ymbds":"3"})");
  EXPECT_EQ(At(payload, "product_params"), R"({"dqtime":")" + dqtime +
                                               R"(","sizemax":"100","sqldx":"0","type":"1","webdx":"2.5","ymbds":"3"})");
  EXPECT_EQ(At(payload, "plugin_fields"), R"({"password":"***","username":"Alice_01"})");
  EXPECT_EQ(At(payload, "links"), links);
}

TEST_F(CreateTest, Defaults) {
  // A five-byte password and a one_time cycle check the replacement password and the empty expiry.
  shared::Result<ObjectPtr> r = create(Request(R"(,"password":"12345")", R"(,"instance":{"id":"9","cycle":"one_time"})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const test_support::RecordedRequest sent = panel_.Last();
  const std::string password = sent.Form("password");
  EXPECT_EQ(password.size(), 14u);  // too short a password is replaced
  EXPECT_EQ(sent.Form("type"), "2");
  EXPECT_EQ(sent.Form("dqtime"), "0");
  EXPECT_EQ(sent.Form("sizemax"), "0");
  EXPECT_EQ(sent.Form("webdx"), "0");
  EXPECT_EQ(sent.Form("sqldx"), "0");
  EXPECT_EQ(sent.Form("ymbds"), "1");
  const ObjectPtr res = Sub(*r, "result");
  EXPECT_EQ(At(res, "root_password"), JSON(password));
  EXPECT_EQ(At(res, "expires_at"), R"("")");
  const ObjectPtr payload = Sub(res, "payload");
  EXPECT_EQ(At(payload, "mnbt_product_type"), R"("host")");
  EXPECT_EQ(At(payload, "plugin_fields"), "null");
  // Without panel_url the first link is the panel's base URL, slashes dropped.
  std::string base = panel_.Url("/");
  // Url("/") ends in one slash, which is removed here to match the trimmed link.
  base.pop_back();
  EXPECT_EQ(At(payload, "mnbt_panel_url"), JSON(base));
}

// Each case looks at one form field. Six bytes suffice for a password, and root_password is the
// second key. A bar cut keeps spaces. An unreadable "unlimited" yields to "flow". 1000000 becomes
// "1", as the expectation shows.
TEST_F(CreateTest, FieldReadings) {
  const struct {
    const char* config;
    const char* field;
    const char* want;
  } cases[] = {
      {R"(,"password":"中文")", "password", "中文"},  // six bytes are enough
      {R"(,"root_password":"rootpw")", "password", "rootpw"},
      {R"(,"type":"1 |CDN")", "type", "1 "},
      {R"(,"type":"|x")", "type", ""},
      {R"(,"sizemax":"unlimited","flow":"7T")", "sizemax", "7"},
      {R"(,"sqlsize":1000000)", "sqldx", "1"},
      {R"(,"dqtime":"2027-01-01T00:30:00+08:00")", "dqtime", "2027-01-01"},
      {R"(,"dqtime":"2027/06/30")", "dqtime", "2027/06/30"},
      {R"(,"mn_vs":"16")", "mn_vs", "16"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(create(Request(c.config)).ok()) << c.config;
    EXPECT_EQ(panel_.Last().Form(c.field), c.want) << c.config;
  }
  // A type of "1 " is not "1", so the product is reported as host. The expiry timestamp falls on
  // the UTC day before the given date.
  shared::Result<ObjectPtr> r = create(Request(R"(,"type":"1 |CDN","dqtime":"2027-01-01T00:30:00+08:00")"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(At(Sub(Sub(*r, "result"), "payload"), "mnbt_product_type"), R"("host")");
  EXPECT_EQ(At(Sub(*r, "result"), "expires_at"), R"("2026-12-31T16:30:00Z")");
}

// Missing connection settings fail first and are not retryable. A panel refusal with code -1 is
// not retryable, while a 502 with a text body is. Only the last two reach the server, hence two
// requests.
TEST_F(CreateTest, Failures) {
  shared::Result<ObjectPtr> r = create(Req(R"({"config":{"api_key":"k"}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "缺少梦奈宝塔连接参数：mnbt_url, bt_code, bt_secret");
  EXPECT_FALSE(MNBTErrorRetryable(r.error()));

  panel_.Handle(test_support::Answer(200, R"({"code":-1,"msg":"用户名已存在"})", "application/json"));
  r = create(Request(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "用户名已存在");
  EXPECT_FALSE(MNBTErrorRetryable(r.error()));

  panel_.Handle(test_support::Answer(502, "bad gateway", "text/plain"));
  r = create(Request(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "梦奈宝塔 API 返回非 JSON：HTTP 502 bad gateway");
  EXPECT_TRUE(MNBTErrorRetryable(r.error()));
  EXPECT_EQ(panel_.RequestCount(), 2u);
}

TEST_F(CreateTest, MessageFallback) {
  // A code given as the text "200" still counts as success, and with no "msg" the fixed text is
  // used.
  panel_.Handle(test_support::Answer(200, R"({"code":"200"})", "application/json"));
  shared::Result<ObjectPtr> r = create(Request(""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(At(*r, "message"), R"("梦奈宝塔产品开通成功")");
}

}  // namespace
}  // namespace marlune
