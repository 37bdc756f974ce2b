/*
 * Tests the FaceID client layer by layer. SignTC3 is checked against fixed expected digests and
 * against a pair of timestamps that straddle a UTC day. tencentConfig is checked for its key
 * lookup and endpoint handling, and parseJSONMap and sanitizeTencent on plain values. Then
 * tencentAction runs against a fake service over HTTPS. The fake records each request and checks
 * its TC3 signature with the same secret pair the settings carry, so tests can assert both what
 * was sent and that it verifies. The secret key is searched for in headers, body and error texts.
 */
#include "mode/shared/faceid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/shared/platform/http_testing.h"
#include "mode/shared/sign.h"
#include "mode/shared/util.h"
#include "tests/support/fake_faceid.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace shared {
namespace {

namespace knobs = platform::http_testing;

// A parse failure fails the test and yields an empty object so the case still runs.
ObjectPtr Obj(const std::string& json) {
  Result<ObjectPtr> r = ParseJSONObject(json);
  EXPECT_TRUE(r.ok()) << json;
  return r.ok() ? *r : NewObject();
}

// Unencodable values become a marker text that no expected JSON equals.
std::string JSON(const Value& v) {
  Result<std::string> r = WriteJSON(v);
  return r.ok() ? *r : "<unencodable>";
}

// The worked example that Tencent Cloud publishes for API 3.0.
TEST(SignTC3, MatchesThePublishedExample) {
  // The hash covers these exact bytes, spaces and escapes included, so the text must not be
  // reformatted.
  const std::string body =
      R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
  EXPECT_EQ(SHA256Hex(body), "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
  const TC3Signature s = SignTC3(TC3Input{"AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE", "Gu5t9xGARNpq86cd98joQYCN3EXAMPLE",
                                          "cvm", "cvm.tencentcloudapi.com", body, 1551113065});
  EXPECT_EQ(s.date, "2019-02-25");
  EXPECT_EQ(s.credential_scope, "2019-02-25/cvm/tc3_request");
  // The canonical request is the method, the URI "/", an empty query line, and the two lower-case
  // headers, each ending in a newline. A blank line follows, then the signed header list and the
  // body hash.
  EXPECT_EQ(s.canonical_request,
            "POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:cvm.tencentcloudapi.com\n\n"
            "content-type;host\n35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
  EXPECT_EQ(SHA256Hex(s.canonical_request), "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
  // The string to sign holds the algorithm, the timestamp in seconds, the scope and the hash of
  // the canonical request, one per line.
  EXPECT_EQ(s.string_to_sign,
            "TC3-HMAC-SHA256\n1551113065\n2019-02-25/cvm/tc3_request\n"
            "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
  EXPECT_EQ(s.signature, "72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
  // The Authorization value joins the credential, the signed headers and the signature with ", ".
  EXPECT_EQ(s.authorization,
            "TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE/2019-02-25/cvm/tc3_request, "
            "SignedHeaders=content-type;host, Signature=72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
}

TEST(SignTC3, ScopeDateIsTheUTCDateOfTheTimestamp) {
  // The two timestamps are one second apart across a UTC midnight: the scope date changes, and so
  // does the signing key derived from it, though every other input is equal.
  const TC3Signature before = SignTC3(TC3Input{"id", "key", "faceid", "h", "{}", 1767225599});  // 23:59:59
  const TC3Signature after = SignTC3(TC3Input{"id", "key", "faceid", "h", "{}", 1767225600});
  EXPECT_EQ(before.credential_scope, "2025-12-31/faceid/tc3_request");
  EXPECT_EQ(after.credential_scope, "2026-01-01/faceid/tc3_request");
  EXPECT_NE(before.signature, after.signature);
}

TEST(TencentConfig, ReadsEachSettingByItsKeys) {
  struct Case {
    std::string config;
    bool float_rule;
    std::string rule, host, endpoint, info_type;
    double threshold;
  };
  const std::string keys = R"("secret_id":"AKID","secret_key":"sk",)";
  // The rows show the following. Upper-case RULE_ID serves both flags, and the per-flag WeChat
  // keys beat rule_id. A numeric rule gives its text form. An unreadable threshold keeps 80, while
  // score_threshold "0" beats TencentScoreThreshold. A padded threshold is trimmed, and info_type
  // defaults to "1".
  const std::vector<Case> cases = {
      {R"({"secret_id":"AKID","secret_key":"sk","RULE_ID":"9"})", false, "9", "faceid.tencentcloudapi.com",
       "https://faceid.tencentcloudapi.com", "1", 80},
      {R"({"secret_id":"AKID","secret_key":"sk","RULE_ID":"9"})", true, "9", "faceid.tencentcloudapi.com",
       "https://faceid.tencentcloudapi.com", "1", 80},
      {"{" + keys + R"("wechat_h5_rule_id":"w","wechat_float_h5_rule_id":"f","rule_id":"r"})", false, "w",
       "faceid.tencentcloudapi.com", "https://faceid.tencentcloudapi.com", "1", 80},
      {"{" + keys + R"("wechat_h5_rule_id":"w","wechat_float_h5_rule_id":"f","rule_id":"r"})", true, "f",
       "faceid.tencentcloudapi.com", "https://faceid.tencentcloudapi.com", "1", 80},
      {"{" + keys + R"("TencentFloatRuleID":"tf","TencentWechatRuleID":"tw"})", true, "tf",
       "faceid.tencentcloudapi.com", "https://faceid.tencentcloudapi.com", "1", 80},
      {"{" + keys + R"("rule_id":1000000,"info_type":"0","score_threshold":"abc"})", false, "1e+06",
       "faceid.tencentcloudapi.com", "https://faceid.tencentcloudapi.com", "0", 80},
      {"{" + keys + R"("rule_id":"r","score_threshold":"0","TencentScoreThreshold":"90"})", false, "r",
       "faceid.tencentcloudapi.com", "https://faceid.tencentcloudapi.com", "1", 0},
      {"{" + keys + R"("rule_id":"r","TENCENT_SCORE_THRESHOLD":" 95.5 "})", false, "r", "faceid.tencentcloudapi.com",
       "https://faceid.tencentcloudapi.com", "1", 95.5},
      {"{" + keys + R"("rule_id":"r","endpoint":"https://faceid.example:8443"})", false, "r", "faceid.example:8443",
       "https://faceid.example:8443", "1", 80},
      {"{" + keys + R"("rule_id":"r","endpoint":"http://faceid.example"})", false, "r", "faceid.example",
       "https://faceid.example", "1", 80},
      {"{" + keys + R"("rule_id":"r","endpoint":"https://http://faceid.example/v3/"})", false, "r",
       "faceid.example/v3/", "https://faceid.example/v3/", "1", 80},
      {"{" + keys + R"("rule_id":"r","endpoint":"http://https://faceid.example"})", false, "r",
       "https://faceid.example", "https://https://faceid.example", "1", 80},
      {"{" + keys + R"("rule_id":"r","ENDPOINT":"HTTPS://faceid.example"})", false, "r", "HTTPS://faceid.example",
       "https://HTTPS://faceid.example", "1", 80},
      {"{" + keys + R"("rule_id":"r","endpoint":" ","TENCENT_FACEID_ENDPOINT":"f.example:1"})", false, "r",
       "f.example:1", "https://f.example:1", "1", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + (c.float_rule ? " float" : ""));
    Result<tencentSettings> s = tencentConfig(Obj(c.config), c.float_rule);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->SecretID, "AKID");
    EXPECT_EQ(s->SecretKey, "sk");
    EXPECT_EQ(s->RuleID, c.rule);
    EXPECT_EQ(s->Host, c.host);
    EXPECT_EQ(s->Endpoint, c.endpoint);
    EXPECT_EQ(s->InfoType, c.info_type);
    EXPECT_EQ(s->ScoreThreshold, c.threshold);
  }
}

TEST(TencentConfig, RefusesMissingCredentialsOrRule) {
  // A missing id, key or rule, a blank id, the float key when the flag is off, and a null config
  // all give the same message, which names no value.
  for (const std::string config : {
           R"({"secret_key":"sk","rule_id":"r"})",
           R"({"secret_id":"AKID","rule_id":"r"})",
           R"({"secret_id":"AKID","secret_key":"sk"})",
           R"({"secret_id":"AKID","secret_key":"sk","wechat_float_h5_rule_id":"f"})",  // sorvane's keys only
           R"({"secret_id":" ","secret_key":"sk","rule_id":"r"})",
           "null",
       }) {
    // The text "null" stands for a null config pointer, not an object.
    Result<tencentSettings> s = tencentConfig(config == "null" ? nullptr : Obj(config), false);
    ASSERT_FALSE(s.ok()) << config;
    EXPECT_EQ(s.error().message(), "tencent secret_id/secret_key/rule_id is required");
  }
}

TEST(ParseJSONMap, ReadsTextIntoAnObject) {
  const struct {
    std::string value;  // JSON of the value
    std::string want;   // JSON of the result
  } cases[] = {
      {R"({"ErrCode":0,"BestFrame":"x"})", R"({"BestFrame":"x","ErrCode":0})"},
      {R"("{\"ErrCode\":0}")", R"({"ErrCode":0})"},
      {R"(" {\"a\":[1]} ")", R"({"a":[1]})"},
      {"{}", R"({"RawText":"map[]"})"},
      {"null", R"({"RawText":"\u003cnil\u003e"})"},
      {R"("")", R"({"RawText":""})"},
      {R"("abc")", R"({"RawText":"abc"})"},
      {R"(" abc ")", R"({"RawText":"abc"})"},
      {"5", R"({"RawText":"5"})"},
      {"[1,2]", R"({"RawText":"[1 2]"})"},
      {R"("null")", "null"},
      {R"("{}")", "{}"},
      {R"("[1]")", R"({"RawText":"[1]"})"},
  };
  // The rows show the following. A non-empty object comes back as it is. A string is trimmed and
  // read as JSON, so "null" gives null and "{}" an empty object. Anything else is wrapped as
  // RawText of its text form, including an empty object, null, numbers, arrays and text holding an
  // array, and that form is not JSON for maps and arrays.
  for (const auto& c : cases) {
    Result<Value> v = ParseJSON(c.value);
    ASSERT_TRUE(v.ok()) << c.value;
    EXPECT_EQ(JSON(Value(parseJSONMap(*v))), c.want) << c.value;
  }
}

TEST(SanitizeTencent, DropsBulkyTopLevelMembersAndParsesText) {
  const ObjectPtr input = Obj(
      R"({"BestFrame":"a","BestFrames":["b"],"BestFrameBase64":"c","VideoData":"d","VideoBase64":"e",)"
      R"("IdCardData":{"x":1},"IdCardImage":"f","ImageBase64":"g","bestframe":"kept","RequestId":"r",)"
      R"("Nested":{"BestFrame":"kept"},"Text":"{\"BestFrame\":\"kept\",\"ErrCode\":0}"})");
  // A snapshot taken before the call proves that sanitizeTencent builds a new map and leaves its
  // input alone.
  const std::string before = JSON(Value(input));
  const ObjectPtr out = sanitizeTencent(input);
  // Only the exact top-level names are dropped, so lower-case bestframe, the nested BestFrame, and
  // the BestFrame inside the parsed Text all stay.
  EXPECT_EQ(JSON(Value(out)),
            R"({"Nested":{"BestFrame":"kept"},"RequestId":"r","Text":{"BestFrame":"kept","ErrCode":0},)"
            R"("bestframe":"kept"})");
  EXPECT_EQ(JSON(Value(input)), before);  // the input stays as it was
  // A Text of "null" stays as a member holding null instead of being removed.
  EXPECT_EQ(JSON(Value(sanitizeTencent(Obj(R"({"Text":"null"})")))), R"({"Text":null})");
  EXPECT_EQ(JSON(Value(sanitizeTencent(nullptr))), "{}");
}

// ---- the call, against the fake service over HTTPS ----

constexpr char kSecretID[] = "AKIDfaceidTEST";
// The fake verifies with this pair, and its key text is searched for in everything sent and in
// errors.
constexpr char kSecretKey[] = "sk-Very-Secret-7f3a";

class TencentActionTest : public ::testing::Test {
 protected:
  TencentActionTest() : faceid_(ca_.Issue({"faceid.test"}), 0, kSecretID, kSecretKey) {
    env_.ClearProxies();
    knobs::SetCAFile(ca_.ca_path());
    knobs::MapToLoopback("faceid.test", faceid_.port());
  }
  ~TencentActionTest() override { knobs::Reset(); }

  std::string Host() const { return "faceid.test:" + std::to_string(faceid_.port()); }
  // The endpoint defaults to the fake's host and port, and each call rebuilds the settings through
  // tencentConfig.
  tencentSettings Settings(const std::string& endpoint = "") {
    ObjectPtr config = Obj(R"({"secret_id":"AKIDfaceidTEST","secret_key":"sk-Very-Secret-7f3a","rule_id":"r1"})");
    (*config)["endpoint"] = endpoint.empty() ? Host() : endpoint;
    Result<tencentSettings> s = tencentConfig(config, false);
    EXPECT_TRUE(s.ok());
    return *s;
  }
  // The one call made, with its signature checked.
  test_support::FakeFaceID::Call OnlyCall() {
    // Each test expects exactly one call; an empty Call is returned so the test can go on after
    // reporting a wrong count.
    std::vector<test_support::FakeFaceID::Call> calls = faceid_.Calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? test_support::FakeFaceID::Call{} : calls.back();
  }

  test_support::ScopedEnv env_;
  test_support::TestCa ca_;
  test_support::FakeFaceID faceid_;
};

TEST_F(TencentActionTest, SendsASignedCallAndCleansTheAnswer) {
  faceid_.Answer("DetectAuth", 200,
                 R"({"Response":{"BizToken":"b1","Url":"https://h5.test/p?a=1","BestFrame":"img",)"
                 R"("Text":"{\"ErrCode\":0}","RequestId":"q1"}})");
  ObjectPtr payload = Obj(R"({"RuleId":"r1","Name":"<A&B>","IdCard":"1"})");
  Result<ObjectPtr> r = tencentAction(Settings(), "DetectAuth", payload);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // BestFrame is gone and Text is an object, so the answer went through sanitizeTencent.
  EXPECT_EQ(JSON(Value(*r)), R"({"BizToken":"b1","RequestId":"q1","Text":{"ErrCode":0},"Url":"https://h5.test/p?a=1"})");

  const test_support::FakeFaceID::Call call = OnlyCall();
  EXPECT_TRUE(call.check.ok) << call.check.problem;
  const test_support::RecordedRequest& req = call.request;
  // The path "/" and the empty query match what the canonical request signs.
  EXPECT_EQ(req.path, "/");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.body, R"({"IdCard":"1","Name":"\u003cA\u0026B\u003e","RuleId":"r1"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(req.Header("Host"), Host());
  EXPECT_EQ(req.Header("X-TC-Action"), "DetectAuth");
  EXPECT_EQ(req.Header("X-TC-Version"), "2018-03-01");
  // No region, token or language header is sent; only the action, version and timestamp X- headers
  // appear, in the spelling the server recorded.
  for (const char* absent : {"X-TC-Region", "X-TC-Token", "X-TC-Language"}) EXPECT_FALSE(req.HasHeader(absent));
  for (const auto& [name, value] : req.headers) {
    EXPECT_EQ(value.find(kSecretKey), std::string::npos) << name;
    if (name.rfind("X-", 0) == 0 || name.rfind("x-", 0) == 0) {
      EXPECT_TRUE(name == "X-Tc-Action" || name == "X-Tc-Version" || name == "X-Tc-Timestamp") << name;
    }
  }
  EXPECT_EQ(req.body.find(kSecretKey), std::string::npos);
}

TEST_F(TencentActionTest, JudgesTheBodyNotTheStatus) {
  // The status code is ignored. A 500 with a JSON Response succeeds, and a 400 fails by its Error.
  // An object body without an object Response gives an empty result, and an empty Error object is
  // no error. The message is the trimmed Message, else the Code, else empty. Empty, HTML, array
  // and string bodies are not JSON objects.
  const struct {
    int status;
    std::string body;
    std::string want;  // result JSON, or "error: <message>"
  } cases[] = {
      {500, R"({"Response":{"RequestId":"x"}})", R"({"RequestId":"x"})"},
      {200, "null", "{}"},
      {200, R"({"Other":1})", "{}"},
      {200, R"({"Response":"text"})", "{}"},
      {200, R"({"Response":{"Error":{},"RequestId":"x"}})", R"({"Error":{},"RequestId":"x"})"},
      {200, R"({"Response":{"Error":{"Code":"FailedOperation.X","Message":" Bad token "}}})",
       "error: tencent api error: Bad token"},
      {400, R"({"Response":{"Error":{"Code":"InvalidParameter","Message":""}}})",
       "error: tencent api error: InvalidParameter"},
      {200, R"({"Response":{"Error":{"Other":1}}})", "error: tencent api error: "},
      {200, "", "error: tencent returned non-json response"},
      {502, "<html>bad gateway</html>", "error: tencent returned non-json response"},
      {200, "[1]", "error: tencent returned non-json response"},
      {200, R"("text")", "error: tencent returned non-json response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    faceid_.Answer("GetDetectInfoEnhanced", c.status, c.body);
    Result<ObjectPtr> r = tencentAction(Settings(), "GetDetectInfoEnhanced", Obj(R"({"BizToken":"b"})"));
    EXPECT_EQ(r.ok() ? JSON(Value(*r)) : "error: " + r.error().message(), c.want);
  }
  // Every call is signed correctly, whatever answer it got.
  for (const auto& call : faceid_.Calls()) EXPECT_TRUE(call.check.ok) << call.check.problem;
}

TEST_F(TencentActionTest, CallsHTTPSWhateverSchemeTheSettingNames) {
  faceid_.Answer("DetectAuth", 200, R"({"Response":{"RequestId":"x"}})");
  Result<ObjectPtr> r = tencentAction(Settings("http://" + Host()), "DetectAuth", NewObject());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const test_support::FakeFaceID::Call call = OnlyCall();
  EXPECT_TRUE(call.check.ok) << call.check.problem;
  EXPECT_EQ(call.request.body, "{}");
}

TEST_F(TencentActionTest, HostWithAPathIsSignedAsWritten) {
  // The path is posted to, and signed in the host line; the canonical URI
  // stays "/", so a server that reads the request as it arrived disagrees.
  faceid_.Answer("DetectAuth", 200, R"({"Response":{"RequestId":"x"}})");
  Result<ObjectPtr> r = tencentAction(Settings(Host() + "/sub/"), "DetectAuth", NewObject());
  EXPECT_FALSE(r.ok());
  const test_support::FakeFaceID::Call call = OnlyCall();
  EXPECT_EQ(call.request.path, "/sub/");
  EXPECT_EQ(call.request.Header("Host"), Host());
  EXPECT_FALSE(call.check.ok);
  const test_support::TC3Check as_signed =
      test_support::CheckTC3(call.request, kSecretID, kSecretKey, {Host() + "/sub/", "/"});
  EXPECT_TRUE(as_signed.ok) << as_signed.problem;
}

TEST_F(TencentActionTest, VerifiesCertificatesAndKeepsTheSecretOutOfErrors) {
  // A certificate from a CA nobody trusts, and one for another name.
  test_support::TestCa other;
  test_support::FakeFaceID stranger(other.Issue({"faceid.test"}), 0, kSecretID, kSecretKey);
  test_support::FakeFaceID misnamed(ca_.Issue({"other.test"}), 0, kSecretID, kSecretKey);
  for (test_support::FakeFaceID* server : {&stranger, &misnamed}) {
    // Each server in turn takes the name faceid.test, so the certificate is the only difference
    // between the two.
    knobs::MapToLoopback("faceid.test", server->port());
    const std::string host = "faceid.test:" + std::to_string(server->port());
    Result<ObjectPtr> r = tencentAction(Settings(host), "DetectAuth", NewObject());
    ASSERT_FALSE(r.ok());
    // The error begins with "Post" and the quoted URL, which names the endpoint but never the key.
    EXPECT_EQ(r.error().message().rfind("Post \"https://" + host + "\": ", 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find(kSecretKey), std::string::npos);
    // The TLS handshake fails before any request is recorded.
    EXPECT_TRUE(server->Calls().empty());
  }
  // Nothing listening.
  const std::string closed = "127.0.0.1:" + std::to_string(test_support::ClosedPort());
  Result<ObjectPtr> r = tencentAction(Settings(closed), "DetectAuth", NewObject());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Post \"https://" + closed + "\": ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find(kSecretKey), std::string::npos);
}

}  // namespace
}  // namespace shared
