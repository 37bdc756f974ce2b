/*
 * Tests the kestrix SMS sender. The purpose table, the order of template-code sources, the
 * escaping of the template parameter and the fixed call parameters are checked directly. The
 * SendSMS fixture runs sendSMS over HTTPS against a fake service, with a certificate for the real
 * host name, the test CA file and that host mapped to the fake's loopback port, so the real TLS,
 * request and signing steps run. The fake checks every request's signature, and TearDown fails the
 * test on any bad one unless the test clears all_genuine_.
 */
#include "mode/sms/kestrix/sms.h"

#include <gtest/gtest.h>

#include <string>

#include "mode/shared/platform/http_testing.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_openapi.h"
#include "tests/support/run_program.h"

namespace kestrix {
namespace {

namespace knobs = platform::http_testing;

// The value exists only to run ClearProxyEnvironment once, before any test, so loopback requests
// go straight to the fakes.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

// The key pair the fake service verifies signatures with. kSecret must never appear in any error
// text.
constexpr const char* kId = "LTAI5tKestrixId";
constexpr const char* kSecret = "kestrix-Secret-0123456789";

// Parses a JSON object. A failure fails the test and returns an empty object, so the case can
// still continue.
shared::ObjectPtr Obj(const std::string& json) {
  shared::Result<shared::ObjectPtr> o = shared::ParseJSONObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : shared::NewObject();
}

// Decodes sms.send params into the request record. A failure fails the test with the decoder's
// message and yields a default request.
smsSendRequest Req(const std::string& params) {
  shared::Result<smsSendRequest> r = shared::DecodeRecord<smsSendRequest>(params);
  EXPECT_TRUE(r.ok()) << params << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : smsSendRequest{};
}

// Gives one string for either outcome, the result's JSON or "error: " plus the message, so each
// case compares a single expected text.
std::string Outcome(const shared::Result<shared::ObjectPtr>& r) {
  return r.ok() ? *shared::WriteJSON(shared::Value(*r)) : "error: " + r.error().message();
}

TEST(Purposes, Table) {
  const struct {
    std::string purpose, want;
  } cases[] = {
      {"register", "100001"},     {"login", "100001"}, {"change_phone", "100002"},
      {"reset_password", "100003"}, {"bind", "100004"},
      // Exact matches only.
      {"Login", ""}, {" login", ""}, {"login ", ""}, {"", ""}, {"unbind", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(purposeTemplate(c.purpose), c.want) << c.purpose;
}

// The sources in order are the purpose table, then the request's template_code untrimmed, then
// config "template_code", then "SMS_TEMPLATE_CODE". Config values are trimmed, blank ones are
// passed over, and numbers are read as their text. With no source left, the result is "".
TEST(Purposes, TemplateCodeSourcesInOrder) {
  const struct {
    std::string params, want;
  } cases[] = {
      {R"({"purpose":"login","template_code":"T-req","config":{"template_code":"T-set"}})", "100001"},
      {R"({"purpose":"Login","template_code":"T-req","config":{"template_code":"T-set"}})", "T-req"},
      {R"({"purpose":"Login","config":{"template_code":"T-set"}})", "T-set"},
      {R"({"purpose":"Login","config":{"SMS_TEMPLATE_CODE":"T-up"}})", "T-up"},
      {R"({"config":{"template_code":"  ","SMS_TEMPLATE_CODE":"T-up"}})", "T-up"},
      {R"({"config":{"template_code":" T-set "}})", "T-set"},
      {R"({"config":{"template_code":100002}})", "100002"},
      // The request's own code is taken as it is, blanks too.
      {R"({"template_code":"  ","config":{"template_code":"T-set"}})", "  "},
      {R"({"purpose":"Login"})", ""},
      {R"({"config":{"template_code":"   "}})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(templateCode(Req(c.params)), c.want) << c.params;
}

TEST(Params, TemplateParamIsCompactJSON) {
  const struct {
    std::string code, want;
  } cases[] = {
      {"123456", R"({"code":"123456","min":"10"})"},
      {"", R"({"code":"","min":"10"})"},
      {R"(1"2\3)", R"({"code":"1\"2\\3","min":"10"})"},
      {"a\nb\x01", R"({"code":"a\nb\u0001","min":"10"})"},
      {"<&>", R"({"code":"\u003c\u0026\u003e","min":"10"})"},
      {"码", R"({"code":"码","min":"10"})"},
  };
  for (const auto& c : cases) {
    const std::string got = templateParam(c.code);
    EXPECT_EQ(got, c.want) << c.code;
    // Still exactly the two members, the code unchanged inside.
    const shared::ObjectPtr back = Obj(got);
    EXPECT_EQ(back->size(), 2u);
    EXPECT_EQ(back->at("code").as_string(), c.code);
  }
}

// The phone keeps its surrounding spaces, and the numbers and the boolean are sent as text.
TEST(Params, SendSmsVerifyCodeParameters) {
  const smsSendRequest req = Req(R"({"phone":" 13800000000 ","code":"654321"})");
  EXPECT_EQ(sendParams(req, "Brenvik", "100003").values(), (shared::TextMap{
                                                               {"PhoneNumber", " 13800000000 "},
                                                               {"CountryCode", "86"},
                                                               {"SignName", "Brenvik"},
                                                               {"TemplateCode", "100003"},
                                                               {"TemplateParam", R"({"code":"654321","min":"10"})"},
                                                               {"ValidTime", "600"},
                                                               {"CodeLength", "6"},
                                                               {"CodeType", "1"},
                                                               {"DuplicatePolicy", "1"},
                                                               {"Interval", "60"},
                                                               {"ReturnVerifyCode", "false"},
                                                               {"SchemeName", "Brenvik Cloud"},
                                                           }));
}

// sendSMS against a fake Dypnsapi on 127.0.0.1 that checks every signature.
class SendSMS : public ::testing::Test {
 protected:
  // The certificate names the service's real host, which SetUp maps to the fake's port, so the
  // host-name check runs as it would against the service.
  SendSMS() : server_(ca_.Issue({"dypnsapi.aliyuncs.com"})) {}
  // Each test starts with a success answer, which Answer can replace.
  void SetUp() override {
    env_.ClearProxies();
    knobs::SetCAFile(ca_.ca_path());
    knobs::MapToLoopback("dypnsapi.aliyuncs.com", server_.port());
    Answer(200, R"({"RequestId":"REQ-1","Code":"OK","Message":"OK","Success":true})");
  }
  // Reset undoes the CA file and the host mapping before the next test.
  void TearDown() override {
    knobs::Reset();
    if (!all_genuine_) return;
    // A verdict's code is empty when the signature matched; otherwise its message and canonical
    // request are printed.
    for (const auto& v : log_.Verdicts()) EXPECT_EQ(v.code, "") << v.message << "\n" << v.canonical_request;
  }
  void Answer(int status, const std::string& body, const std::string& type = "application/json") {
    // The handler verifies each request against kId and kSecret, records the verdict in log_, and
    // then sends the canned answer.
    server_.Handle(test_support::Acs3Service(kId, kSecret, &log_, test_support::Answer(status, body, type)));
  }
  // The endpoint includes the fake's port, and the tests expect this exact text as the Host
  // header.
  std::string Endpoint() const { return "dypnsapi.aliyuncs.com:" + std::to_string(server_.port()); }
  // Full settings; extra members are added to (or replace) them.
  std::string Config(const std::string& extra = "") const {
    // extra goes after sign_name, just before the closing brace. A key repeated there, such as
    // endpoint, is the one that takes effect, as ClientErrorsUnchanged shows.
    return std::string(R"({"access_key_id":")") + kId + R"(","access_key_secret":")" + kSecret +
           R"(","endpoint":")" + Endpoint() + R"(","sign_name":"Brenvik")" + extra + "}";
  }
  shared::Result<shared::ObjectPtr> Send(const std::string& params_without_config, const std::string& config) {
    std::string params = params_without_config;
    // Puts the config as the last member before the closing brace, with a comma unless params is
    // "{}". For example, {"phone":"1"} becomes {"phone":"1","config":{...}}.
    params.insert(params.size() - 1, std::string(params.size() > 2 ? "," : "") + R"("config":)" + config);
    shared::Result<shared::ObjectPtr> r = sendSMS(Req(params));
    if (!r.ok()) {
      // No error, including those built from the service's answer, may echo the secret.
      EXPECT_EQ(r.error().message().find(kSecret), std::string::npos) << r.error().message();
    }
    return r;
  }

  bool all_genuine_ = true;  // every request the fake saw was signed right
  test_support::ScopedEnv env_;
  // ca_ is declared before server_, which is built from a certificate that ca_ issues.
  test_support::TestCa ca_;
  test_support::Acs3Log log_;  // outlives the server's handler
  test_support::FakeServer server_;
};

// The purpose's template 100003 beats the request's "T", the phone keeps its leading space, and
// the code's quote arrives escaped inside TemplateParam. Host, action and version travel in
// headers.
TEST_F(SendSMS, SendsTheCode) {
  shared::Result<shared::ObjectPtr> r =
      Send(R"({"phone":" 13800000000","code":"12\"34","purpose":"reset_password","template_code":"T"})", Config());
  EXPECT_EQ(Outcome(r), R"({"message_id":"REQ-1","ok":true,"provider":"kestrix"})");
  ASSERT_EQ(server_.RequestCount(), 1u);
  const test_support::RecordedRequest sent = server_.Last();
  EXPECT_EQ(sent.Header("Host"), Endpoint());
  EXPECT_EQ(sent.Header("x-acs-action"), "SendSmsVerifyCode");
  EXPECT_EQ(sent.Header("x-acs-version"), "2017-05-25");
  EXPECT_EQ(test_support::DecodeQuery(sent.query), (test_support::HeaderList{
                                                       {"CodeLength", "6"},
                                                       {"CodeType", "1"},
                                                       {"CountryCode", "86"},
                                                       {"DuplicatePolicy", "1"},
                                                       {"Interval", "60"},
                                                       {"PhoneNumber", " 13800000000"},
                                                       {"ReturnVerifyCode", "false"},
                                                       {"SchemeName", "Brenvik Cloud"},
                                                       {"SignName", "Brenvik"},
                                                       {"TemplateCode", "100003"},
                                                       {"TemplateParam", R"({"code":"12\"34","min":"10"})"},
                                                       {"ValidTime", "600"},
                                                   }));
}

// Every setting is read under its SMS_* name. The blank sign_name " " is passed over in favour of
// SMS_SIGN_NAME, and SMS_TEMPLATE_CODE serves because neither a purpose nor a request template is
// given.
TEST_F(SendSMS, SettingsUnderTheirOtherKeys) {
  const std::string config = std::string(R"({"SMS_ACCESS_KEY_ID":")") + kId + R"(","SMS_ACCESS_KEY_SECRET":")" +
                             kSecret + R"(","SMS_ENDPOINT":")" + Endpoint() +
                             R"(","SMS_SIGN_NAME":"速通 互联","SMS_TEMPLATE_CODE":"T-up","sign_name":" "})";
  EXPECT_EQ(Outcome(Send(R"({"phone":"1"})", config)), R"({"message_id":"REQ-1","ok":true,"provider":"kestrix"})");
  ASSERT_EQ(server_.RequestCount(), 1u);
  // Non-ASCII travels as percent-encoded UTF-8 and is signed that way.
  EXPECT_EQ(server_.Last().Query("SignName"), "速通 互联");
  // In the raw query, the space is encoded as %20, not as +.
  EXPECT_NE(server_.Last().query.find("SignName=%E9%80%9F%E9%80%9A%20%E4%BA%92%E8%81%94&"), std::string::npos)
      << server_.Last().query;
  EXPECT_EQ(server_.Last().Query("TemplateCode"), "T-up");
}

// Each case drops or blanks one required value, or names a purpose outside the table with no other
// template source. null or empty config also fails. The last check uses an entirely empty request,
// and the fake must have received nothing.
TEST_F(SendSMS, MissingConfigSendsNothing) {
  const std::string id = std::string(R"("access_key_id":")") + kId + "\"";
  const std::string secret = std::string(R"("access_key_secret":")") + kSecret + "\"";
  const std::string endpoint = R"("endpoint":")" + Endpoint() + "\"";
  const std::string sign = R"("sign_name":"Brenvik")";
  const struct {
    std::string params, config;
  } cases[] = {
      {R"({"purpose":"login"})", "{" + secret + "," + endpoint + "," + sign + "}"},
      {R"({"purpose":"login"})", "{" + id + "," + endpoint + "," + sign + "}"},
      {R"({"purpose":"login"})", "{" + id + "," + secret + "," + endpoint + "}"},
      {R"({"purpose":"login"})", "{" + id + "," + secret + "," + endpoint + R"(,"sign_name":"  ")" + "}"},
      {R"({"purpose":"login"})", "{" + id + "," + secret + "," + endpoint + R"(,"sign_name":null)" + "}"},
      {R"({"purpose":"Login"})", "{" + id + "," + secret + "," + endpoint + "," + sign + "}"},
      {R"({"phone":"","code":""})", "{" + id + "," + secret + "," + endpoint + "," + sign + "}"},
      {R"({"purpose":"login"})", "null"},
      {R"({"purpose":"login"})", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Send(c.params, c.config)), "error: sms provider missing config") << c.params << c.config;
  }
  EXPECT_EQ(Outcome(sendSMS(smsSendRequest{})), "error: sms provider missing config");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Neither the phone nor the code is checked; both go out empty.
TEST_F(SendSMS, EmptyPhoneAndCodeAreSent) {
  EXPECT_EQ(Outcome(Send(R"({"purpose":"bind"})", Config())),
            R"({"message_id":"REQ-1","ok":true,"provider":"kestrix"})");
  EXPECT_EQ(server_.Last().Query("PhoneNumber"), "");
  EXPECT_EQ(server_.Last().Query("TemplateParam"), R"({"code":"","min":"10"})");
}

// Success needs a boolean true and a Code of exactly "OK". Model's ids are ignored, and a numeric
// RequestId gives an empty message_id. A 2xx body that gives no usable Message ends in the generic
// failure. 4xx and 5xx statuses come back as client errors naming the action and status, plus Code
// and Message when the body has them.
TEST_F(SendSMS, WhatTheServiceSays) {
  const struct {
    int status;
    std::string body, type, want;
  } cases[] = {
      {200, R"({"RequestId":"R","Code":"OK","Success":true,"Model":{"RequestId":"M","BizId":"B"}})",
       "application/json", R"({"message_id":"R","ok":true,"provider":"kestrix"})"},
      {200, R"({"Code":"OK","Success":true})", "application/json",
       R"({"message_id":"","ok":true,"provider":"kestrix"})"},
      {200, R"({"RequestId":7,"Code":"OK","Success":true})", "application/json",
       R"({"message_id":"","ok":true,"provider":"kestrix"})"},
      {200, R"({"RequestId":"R","Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发分钟级流控","Success":true})",
       "application/json", "error: 触发分钟级流控"},
      {200, R"({"RequestId":"R","Code":"OK","Message":"not yet","Success":false})", "application/json",
       "error: not yet"},
      {200, R"({"RequestId":"R","Code":"OK","Message":"no flag"})", "application/json", "error: no flag"},
      {200, R"({"Code":"OK","Success":"true","Message":"flag is text"})", "application/json",
       "error: flag is text"},
      {200, R"({"Code":"ok","Success":true})", "application/json", "error: sms send failed"},
      {200, R"({"Code":"OK","Success":false,"Message":""})", "application/json", "error: sms send failed"},
      {200, R"({"Code":"OK","Success":false,"Message":{"text":"x"}})", "application/json", "error: sms send failed"},
      {200, "ok", "text/plain", "error: sms send failed"},
      {204, "", "text/plain", "error: sms send failed"},
      {400, R"({"RequestId":"R","Code":"isv.MOBILE_NUMBER_ILLEGAL","Message":"invalid phone"})",
       "application/json", "error: SendSmsVerifyCode: HTTP 400, Code: isv.MOBILE_NUMBER_ILLEGAL, Message: invalid phone"},
      {502, "bad gateway", "text/plain", "error: SendSmsVerifyCode: HTTP 502"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body, c.type);
    EXPECT_EQ(Outcome(Send(R"({"phone":"13800000000","code":"1","purpose":"login"})", Config())), c.want) << c.body;
  }
  // Each case made exactly one request.
  EXPECT_EQ(server_.RequestCount(), std::size(cases));
}

// Client errors reach the caller unchanged. An endpoint with a scheme is refused before sending,
// and a wrong secret gets the service's signature error, whose text must not contain that secret.
TEST_F(SendSMS, ClientErrorsUnchanged) {
  EXPECT_EQ(Outcome(Send(R"({"purpose":"login"})", Config(R"(,"endpoint":"https://dypnsapi.aliyuncs.com")"))),
            "error: invalid endpoint \"https://dypnsapi.aliyuncs.com\": want a host name, optionally with :port");
  const std::string wrong = Config(R"(,"access_key_secret":"not-the-secret")");
  const std::string text = Outcome(Send(R"({"purpose":"login"})", wrong));
  EXPECT_EQ(text,
            "error: SendSmsVerifyCode: HTTP 400, Code: SignatureDoesNotMatch, "
            "Message: Specified signature is not matched with our calculation.");
  EXPECT_EQ(text.find("not-the-secret"), std::string::npos);
  // The wrong-secret request is meant to fail the fake's signature check, so TearDown skips the
  // verdicts.
  all_genuine_ = false;
}

}  // namespace
}  // namespace kestrix
