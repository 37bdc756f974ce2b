/*
 * Tests the panel client against a local fake HTTP server and fixed inputs. They check how
 * settings are read through their aliases and defaults, how URLs and the authentication form are
 * built, and how each kind of answer is classified and flagged for retry. They also check that
 * transport, timeout and TLS failures stay retryable without leaking credentials. The last tests
 * pin the user-name, quota and message readers.
 */
#include "mode/provision/marlune/mnbt.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>

#include "mode/provision/marlune/test_util.h"
#include "mode/shared/sign.h"
#include "tests/support/fake_http.h"

namespace marlune {
namespace {

using shared::ObjectPtr;
using shared::Value;
using testing::Obj;

// The secret contains a space so that the tests can check its '+' encoding and look for both of
// its forms in error messages.
MNBTConfig Config(std::string base, int64_t timeout = 5) {
  MNBTConfig cfg;
  cfg.BaseURL = std::move(base);
  cfg.APIKey = "key-1";
  cfg.BTCode = "bt-7";
  cfg.BTSecret = "sec ret";
  cfg.Timeout = timeout;
  return cfg;
}

// First alias wins: "api_url" beats "url", and "mn_keye" beats "bt_call_key". "mn_key" and "btdh"
// are read because their earlier aliases are absent.
TEST(MNBTConfigFrom, ReadsAliasesInOrder) {
  shared::Result<MNBTConfig> cfg = MNBTConfigFrom(
      Obj(R"({"url":"http://u","api_url":"http://a","mn_key":"k2","btdh":"B","mn_keye":"S","bt_call_key":"S2",
              "mn_vs":"16","api_timeout":"7","verify_tls":"no"})"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->BaseURL, "http://a");
  EXPECT_EQ(cfg->APIKey, "k2");
  EXPECT_EQ(cfg->BTCode, "B");
  EXPECT_EQ(cfg->BTSecret, "S");
  EXPECT_EQ(cfg->MNVS, 16);
  EXPECT_EQ(cfg->Timeout, 7);
  EXPECT_FALSE(cfg->TLSVerify);

  // Only the required values are given, so MNVS, Timeout and TLSVerify take their defaults of 15,
  // 20 and true.
  cfg = MNBTConfigFrom(Obj(R"({"url":"http://u","api_key":"k","bt_code":"b","bt_secret":"s"})"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->BaseURL, "http://u");
  EXPECT_EQ(cfg->MNVS, 15);
  EXPECT_EQ(cfg->Timeout, 20);
  EXPECT_TRUE(cfg->TLSVerify);

  cfg = MNBTConfigFrom(Obj(R"({"mnbt_url":"http://m","api_url":"http://a","api_key":"k","bt_code":"b",
                               "bt_secret":"s"})"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->BaseURL, "http://m");
}

// MNVS below 15 is raised, and unreadable values such as "abc" or "inf" fall back. An unreadable
// "timeout" lets "api_timeout" be used. "maybe" and 0 leave TLS verification on, while " OFF "
// under the second alias turns it off.
TEST(MNBTConfigFrom, NumbersAndSwitches) {
  const std::string base = R"("mnbt_url":"http://m","api_key":"k","bt_code":"b","bt_secret":"s")";
  const struct {
    const char* extra;
    int64_t mnvs;
    int64_t timeout;
    bool verify;
  } cases[] = {
      {R"("mn_vs":3)", 15, 20, true},
      {R"("mn_vs":"16")", 16, 20, true},
      {R"("mn_vs":"abc")", 15, 20, true},
      {R"("mn_vs":20.7)", 20, 20, true},
      {R"("mn_vs":"inf")", 15, 20, true},
      {R"("timeout":0)", 15, 0, true},
      {R"("timeout":"abc","api_timeout":9)", 15, 9, true},
      {R"("timeout":"abc")", 15, 20, true},
      {R"("tls_verify":"no")", 15, 20, false},
      {R"("tls_verify":false)", 15, 20, false},
      {R"("tls_verify":"maybe")", 15, 20, true},
      {R"("tls_verify":0)", 15, 20, true},
      {R"("tls_verify":"maybe","verify_tls":" OFF ")", 15, 20, false},
  };
  for (const auto& c : cases) {
    shared::Result<MNBTConfig> cfg = MNBTConfigFrom(Obj("{" + base + "," + c.extra + "}"));
    ASSERT_TRUE(cfg.ok()) << c.extra;
    EXPECT_EQ(cfg->MNVS, c.mnvs) << c.extra;
    EXPECT_EQ(cfg->Timeout, c.timeout) << c.extra;
    EXPECT_EQ(cfg->TLSVerify, c.verify) << c.extra;
  }
}

// Blank text, "<nil>", null, and a null settings document all count as missing. "ktmy" alone is
// not enough to derive the BT secret.
TEST(MNBTConfigFrom, MissingSettingsAndDerivedSecret) {
  const struct {
    const char* settings;
    const char* message;  // "" when accepted
  } cases[] = {
      {"{}", "缺少梦奈宝塔连接参数：mnbt_url, api_key, bt_code, bt_secret"},
      {"null", "缺少梦奈宝塔连接参数：mnbt_url, api_key, bt_code, bt_secret"},
      {R"({"mnbt_url":"http://m","api_key":"k"})", "缺少梦奈宝塔连接参数：bt_code, bt_secret"},
      {R"({"mnbt_url":" ","api_key":"<nil>","bt_code":null,"bt_secret":"s"})",
       "缺少梦奈宝塔连接参数：mnbt_url, api_key, bt_code"},
      {R"({"mnbt_url":"http://m","api_key":"k","bt_code":"b","ktmy":"x"})", "缺少梦奈宝塔连接参数：bt_secret"},
      {R"({"mnbt_url":"http://m","api_key":"k","bt_code":"b","ktmy":"x","qmk":"y"})", ""},
  };
  for (const auto& c : cases) {
    shared::Result<MNBTConfig> cfg = MNBTConfigFrom(Obj(c.settings));
    if (*c.message == 0) {
      ASSERT_TRUE(cfg.ok()) << c.settings;
      continue;
    }
    ASSERT_FALSE(cfg.ok()) << c.settings;
    EXPECT_EQ(cfg.error().message(), c.message);
    // Settings errors must never be flagged retryable.
    EXPECT_FALSE(MNBTErrorRetryable(cfg.error()));
  }
  shared::Result<MNBTConfig> cfg =
      MNBTConfigFrom(Obj(R"({"mnbt_url":"http://m","api_key":"k","bt_code":"b","ktmy":"x","qmk":"y"})"));
  ASSERT_TRUE(cfg.ok());
  // The derived secret is the 32-character MD5 hex of ktmy followed by qmk.
  EXPECT_EQ(cfg->BTSecret, shared::MD5Hex("xy"));
  EXPECT_EQ(cfg->BTSecret.size(), 32u);
}

// Covers a trailing slash, an upper-case "/API", a full URL in mixed case, the non-matching
// "/rapi", and an action whose space and '&' are escaped to "a+b%26c".
TEST(MNBTConfig, EndpointAndAuth) {
  const struct {
    const char* base;
    const char* action;
    const char* want;
  } cases[] = {
      {"http://p.test/", "cfif", "http://p.test/api/api.php?gn=cfif"},
      {"http://p.test", "cfif", "http://p.test/api/api.php?gn=cfif"},
      {"http://p.test/API", "cfif", "http://p.test/API/api.php?gn=cfif"},
      {"http://p.test/api/api.php/", "cfif", "http://p.test/api/api.php?gn=cfif"},
      {"http://p.test/x/Api/Api.PHP", "kt", "http://p.test/x/Api/Api.PHP?gn=kt"},
      {"http://p.test/rapi", "kt", "http://p.test/rapi/api/api.php?gn=kt"},
      {"http://p.test//", "a b&c", "http://p.test/api/api.php?gn=a+b%26c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Config(c.base).Endpoint(c.action), c.want) << c.base;

  MNBTConfig cfg = Config("http://p.test");
  cfg.MNVS = 16;
  const shared::TextMap want{
      {"mn_bh", "bt-7"}, {"mn_key", "key-1"}, {"mn_keye", "sec ret"}, {"mn_vs", "16"}, {"username", "bob"}};
  EXPECT_EQ(cfg.Auth("bob"), want);
}

// The form gains an empty field and a field with '&', '=' and a Chinese character, to check
// sorting and escaping in a single body.
TEST(MNBTRequest, PostsOneSortedForm) {
  test_support::FakeServer panel;
  panel.Handle(test_support::Answer(200, R"({"code":200,"msg":"ok","n":12})", "application/json"));
  MNBTConfig cfg = Config(panel.Url("/"));
  shared::TextMap form = cfg.Auth("alice01");
  form["empty"] = "";
  form["note"] = "a b&c=中";

  shared::Result<ObjectPtr> r = MNBTRequest(cfg, "cfif", form);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*shared::WriteJSON(Value(*r)), R"({"code":200,"msg":"ok","n":12})");
  ASSERT_EQ(panel.RequestCount(), 1u);
  const test_support::RecordedRequest req = panel.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/api.php");
  EXPECT_EQ(req.query, "gn=cfif");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  // Keys come out sorted, the empty field stays as "empty=", and the Chinese character is sent as
  // its three percent-encoded UTF-8 bytes.
  EXPECT_EQ(req.body,
            "empty=&mn_bh=bt-7&mn_key=key-1&mn_keye=sec+ret&mn_vs=15&note=a+b%26c%3D%E4%B8%AD&username=alice01");
}

TEST(MNBTRequest, ClassifiesAnswers) {
  // This body is longer than the 200-byte cut, so its error message shows the cut.
  const std::string page(250, 'x');
  // 199 ASCII bytes, then a three-byte character cut after its first byte.
  const std::string cut = std::string(199, 'y') + "中文";
  const struct {
    int status;
    std::string body;
    bool ok;
    std::string message;
    bool retryable;
  } cases[] = {
      {200, R"({"code":200,"msg":"ok"})", true, "", false},
      {200, R"({"code":"200.0"})", true, "", false},
      {200, R"({"code":"200"})", true, "", false},
      {200, R"({"code":2e2})", true, "", false},
      {200, R"({"code":200.0})", true, "", false},
      {201, R"({"code":200})", true, "", false},
      {302, R"({"code":200})", true, "", false},
      {200, R"({"code":0})", false, "upstream returned failure", false},
      {200, R"({"code":201,"msg":"  "})", false, "upstream returned failure", false},
      {200, R"({"code":" 200"})", false, "upstream returned failure", false},
      {200, R"({"code":"0200"})", false, "upstream returned failure", false},
      {200, R"({"code":-1,"msg":null,"message":"用户已存在"})", false, "用户已存在", false},
      {200, R"({"code":-1,"msg":12})", false, "12", false},
      {200, "null", false, "upstream returned failure", false},
      {200, "", false, "梦奈宝塔 API 返回非 JSON：HTTP 200 ", false},
      {200, "  <html>hi</html>\n", false, "梦奈宝塔 API 返回非 JSON：HTTP 200 <html>hi</html>", false},
      {200, R"([{"code":200}])", false, "梦奈宝塔 API 返回非 JSON：HTTP 200 [{\"code\":200}]", false},
      {200, R"({"code":200} x)", false, "梦奈宝塔 API 返回非 JSON：HTTP 200 {\"code\":200} x", false},
      {503, page, false, "梦奈宝塔 API 返回非 JSON：HTTP 503 " + page.substr(0, 200), true},
      {502, cut, false, "梦奈宝塔 API 返回非 JSON：HTTP 502 " + cut.substr(0, 200), true},
      {404, "not found", false, "梦奈宝塔 API 返回非 JSON：HTTP 404 not found", false},
      {503, R"({"msg":"busy"})", false, "梦奈宝塔 API 服务端错误：HTTP 503", true},
      {500, R"({"code":200})", false, "梦奈宝塔 API 服务端错误：HTTP 500", true},
      {403, R"({"msg":"denied"})", false, "梦奈宝塔 API 拒绝请求：denied", false},
      {403, R"({"message":"no"})", false, "梦奈宝塔 API 拒绝请求：no", false},
      {403, "{}", false, "梦奈宝塔 API 拒绝请求：HTTP 403", false},
      {499, R"({"code":200})", false, "梦奈宝塔 API 拒绝请求：HTTP 499", false},
  };
  test_support::FakeServer panel;
  const MNBTConfig cfg = Config(panel.Url("/"));
  for (const auto& c : cases) {
    // Every case is served as text/html, so the outcome depends only on the status and the body.
    panel.Handle(test_support::Answer(c.status, c.body, "text/html"));
    shared::Result<ObjectPtr> r = MNBTRequest(cfg, "cfif", cfg.Auth("u"));
    ASSERT_EQ(r.ok(), c.ok) << c.status << " " << c.body << (r.ok() ? "" : " -> " + r.error().message());
    if (r.ok()) continue;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
    EXPECT_EQ(MNBTErrorRetryable(r.error()), c.retryable) << c.body;
  }
  EXPECT_EQ(panel.RequestCount(), std::size(cases));  // one POST per call, never repeated
}

// The port comes from a server that has already been destroyed, so connecting to it is refused.
TEST(MNBTRequest, TransportFailuresAreRetryable) {
  int closed_port;
  {
    test_support::FakeServer gone;
    closed_port = gone.port();
  }
  MNBTConfig refused = Config("http://127.0.0.1:" + std::to_string(closed_port));
  shared::Result<ObjectPtr> r = MNBTRequest(refused, "cfif", refused.Auth("u"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("梦奈宝塔 API 请求失败：", 0), 0u) << r.error().message();
  EXPECT_TRUE(MNBTErrorRetryable(r.error()));
  // Neither the raw nor the form-encoded secret, nor the key, may appear in the error message.
  EXPECT_EQ(r.error().message().find("key-1"), std::string::npos);
  EXPECT_EQ(r.error().message().find("sec ret"), std::string::npos);
  EXPECT_EQ(r.error().message().find("sec+ret"), std::string::npos);

  test_support::FakeServer stalled;
  stalled.Handle(stalled.Stall());
  // With a one-second timeout against a server that never answers, the call fails as retryable,
  // and the request count of one shows it was not sent twice.
  MNBTConfig slow = Config(stalled.Url("/"), 1);
  r = MNBTRequest(slow, "cfif", slow.Auth("u"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("梦奈宝塔 API 请求失败：", 0), 0u) << r.error().message();
  EXPECT_TRUE(MNBTErrorRetryable(r.error()));
  EXPECT_EQ(stalled.RequestCount(), 1u);
}

// A "timeout" too long to count means no practical limit.
TEST(MNBTRequest, TimeOutsTooLongToCountMeanNone) {
  test_support::FakeServer panel;
  panel.Handle(test_support::Answer(200, R"({"code":200})", "application/json"));
  // These three values overflow int64 when counted in nanoseconds, sit at the edge of int64
  // milliseconds, and overflow int64 milliseconds, respectively. Each must still let the request
  // through.
  for (int64_t seconds : {int64_t{9300000000}, std::numeric_limits<int64_t>::max() / 1000,
                          std::numeric_limits<int64_t>::max()}) {
    MNBTConfig cfg = Config(panel.Url("/"), seconds);
    shared::Result<ObjectPtr> r = MNBTRequest(cfg, "cfif", cfg.Auth("u"));
    EXPECT_TRUE(r.ok()) << seconds << ": " << r.error().message();
  }
}

// With verification on, a self-signed certificate fails the handshake before the handler ever sees
// a request. With verification off, the form arrives intact.
TEST(MNBTRequest, UntrustedCertificateNeedsVerificationOff) {
  test_support::TestCa ca("Self Signed Panel");
  test_support::FakeServer panel(ca.Issue({"127.0.0.1"}));
  panel.Handle(test_support::Answer(200, R"({"code":200})", "application/json"));
  MNBTConfig cfg = Config(panel.Url("/"));
  ASSERT_EQ(cfg.BaseURL.rfind("https://", 0), 0u);

  shared::Result<ObjectPtr> r = MNBTRequest(cfg, "cfif", cfg.Auth("u"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("梦奈宝塔 API 请求失败：", 0), 0u) << r.error().message();
  EXPECT_TRUE(MNBTErrorRetryable(r.error()));
  EXPECT_EQ(panel.RequestCount(), 0u);

  cfg.TLSVerify = false;
  r = MNBTRequest(cfg, "cfif", cfg.Auth("u"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(panel.Last().Form("mn_key"), "key-1");
}

// The retry flag survives any number of Wrap calls, and WithRetry leaves the message unchanged.
TEST(MNBTErrorRetryable, FoundThroughWraps) {
  EXPECT_TRUE(MNBTErrorRetryable(MNBTError("x", true).Wrap("a: ").Wrap("b: ")));
  EXPECT_FALSE(MNBTErrorRetryable(MNBTError("x", false).Wrap("a: ")));
  EXPECT_FALSE(MNBTErrorRetryable(shared::Error("plain")));
  EXPECT_EQ(MNBTError("整个消息", true).message(), "整个消息");
}

bool OnlyLowerAlnum(const std::string& s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Only the head is compared, because some results end in random characters. 1234567.0 prints with
// an exponent, so its leading digit gets the prefix. true becomes "true", which is then padded.
TEST(NormalizeUsername, FixedResults) {
  const struct {
    Value value;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"Alice_01", "zv", "alice01"},
      {"2024", "zv", "zv2024"},
      {"2024", "A-B", "ab2024"},
      {"2024", "", "zv2024"},
      {"2024", "__", "zv2024"},
      {"\xC3\x80L\xC4\xB0" "CE_\xE2\x84\xAA" "ELV\xC4\xB0N", "zv", "licekelvin"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "zv", "abcdefghijklmnopqrstuvwxyzabcdef"},
      {"9bcdefghijklmnopqrstuvwxyzabcdefghijklmn", "zv", "zv9bcdefghijklmnopqrstuvwxyzabcd"},
      {Value(1234567.0), "zv", "zv1234567e06"},
      {Value(true), "zv", "true"},  // then six random characters
  };
  for (const auto& c : cases) {
    const std::string got = NormalizeUsername(c.value, c.prefix);
    EXPECT_EQ(got.substr(0, std::string_view(c.want).size()), c.want) << c.want;
    EXPECT_TRUE(OnlyLowerAlnum(got)) << got;
    EXPECT_GE(got.size(), 6u);
    EXPECT_LE(got.size(), 32u);
  }
}

// Five calls per case, with more than one distinct result, show that the padding is random.
// "___中文" keeps nothing, so it gets the prefix plus 8 random characters, making 10.
TEST(NormalizeUsername, PaddedWithRandomCharacters) {
  const struct {
    Value value;
    const char* prefix;
    const char* head;
    size_t size;
  } cases[] = {
      {"007", "zv", "zv007", 11},       // short: six random characters added
      {"abc", "zv", "abc", 9},
      {"", "zv", "zv", 10},            // nothing usable: prefix and eight
      {"___中文", "zv", "zv", 10},
      {Value(), "zv", "nil", 9},       // null prints as <nil>
      {"", "A-B", "ab", 10},
  };
  for (const auto& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
      const std::string got = NormalizeUsername(c.value, c.prefix);
      EXPECT_EQ(got.rfind(c.head, 0), 0u) << got;
      EXPECT_EQ(got.size(), c.size) << got;
      EXPECT_TRUE(OnlyLowerAlnum(got)) << got;
      seen.insert(got);
    }
    EXPECT_GT(seen.size(), 1u) << c.head;
  }
}

// "1,024" gives "1", ".5" gives "5", and "v00.50" keeps its leading zeros. Full-width digits and
// an empty settings object fall back to "fb".
TEST(Quota, FirstNumberOfFirstMatchingKey) {
  const struct {
    const char* settings;
    const char* want;
  } cases[] = {
      {R"({"a":"100GB"})", "100"},
      {R"({"a":"2.5 G"})", "2.5"},
      {R"({"a":"-1"})", "-1"},
      {R"({"a":"1,024"})", "1"},
      {R"({"a":".5"})", "5"},
      {R"({"a":"1.x"})", "1"},
      {R"({"a":"1.2.3"})", "1.2"},
      {R"({"a":"-x5"})", "5"},
      {R"({"a":"--7"})", "-7"},
      {R"({"a":"v00.50"})", "00.50"},
      {R"({"a":1000000})", "1"},
      {R"({"a":2048})", "2048"},
      {R"({"a":"unlimited","b":"2048M"})", "2048"},
      {R"({"a":"","b":null,"c":"3"})", "3"},
      {R"({"a":"１２"})", "fb"},  // full-width digits are not ASCII digits
      {"{}", "fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quota(Obj(c.settings), "fb", {"a", "b", "c"}), c.want) << c.settings;
  EXPECT_EQ(Quota(nullptr, "0", {"a"}), "0");
}

// Text is trimmed, blank text and "<nil>" are skipped, false reads as "false", and both a null
// member and null values give "".
TEST(FirstText, SkipsEmptyAndNil) {
  EXPECT_EQ(firstText(Obj(R"({"msg":" ","message":" hi "})"), {"msg", "message"}), "hi");
  EXPECT_EQ(firstText(Obj(R"({"msg":"<nil>","message":false})"), {"msg", "message"}), "false");
  EXPECT_EQ(firstText(Obj(R"({"msg":null})"), {"msg", "message"}), "");
  EXPECT_EQ(firstText(nullptr, {"msg"}), "");
}

}  // namespace
}  // namespace marlune
