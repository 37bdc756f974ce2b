// kestrix run as the host runs it: one request on standard input, one line
// back, exit status 0, nothing on standard error. The fake Dypnsapi sits at
// the service's real host name in the isolated network, on port 443 or on
// the port an "endpoint" setting names, and checks every signature from
// what arrives on the wire.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_http.h"
#include "tests/support/fake_openapi.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::FakeServer;

// The default host is served at 443; kOtherHost is only reached through an endpoint setting.
constexpr const char* kHost = "dypnsapi.aliyuncs.com";
constexpr const char* kOtherHost = "dypnsapi-gw.internal.test";
constexpr const char* kId = "LTAI5tE2eKestrix";
constexpr const char* kSecret = "e2e-Kestrix-Secret-7788";
// kOK's RequestId is what the result reports as message_id.
constexpr const char* kOK = R"({"RequestId":"4C0B-E2E","Code":"OK","Message":"OK","Success":true,"Model":{"BizId":"B"}})";

// extra is inserted before the closing brace and so must begin with a comma.
std::string Settings(const std::string& extra = "") {
  return std::string(R"({"access_key_id":")") + kId + R"(","access_key_secret":")" + kSecret +
         R"(","sign_name":"Brenvik")" + extra + "}";
}

// Phone, code and purpose are fixed; only the config and the echoed id change.
std::string SendRequest(const std::string& config, const std::string& id = "7") {
  return R"({"jsonrpc":"2.0","id":")" + id +
         R"(","method":"sms.send","params":{"phone":"13800000000","code":"482913","purpose":"login","config":)" +
         config + "}}";
}

// Runs kestrix as the host does; the secret never shows in what it writes.
std::string Call(const std::string& request, const test_support::RunOptions& opts = {}) {
  const std::string line = test_support::CallAsHost("kestrix", request, opts);
  // Every reply line is checked for the secret before being returned.
  EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  return line;
}

test_support::RunOptions Isolated(test_support::TestCa& ca) {
  test_support::RunOptions opts;
  opts.isolated = test_support::Isolation{{kHost, kOtherHost}, ca.ca_path()};
  return opts;
}

// Verdicts accumulate across a test, so n is the running total, not the count for the last call.
// An empty code means the fake accepted the signature.
void ExpectGenuine(test_support::Acs3Log& log, size_t n) {
  const auto verdicts = log.Verdicts();
  EXPECT_EQ(verdicts.size(), n);
  for (const auto& v : verdicts) EXPECT_EQ(v.code, "") << v.message << "\n" << v.canonical_request;
}

TEST(KestrixFrame, MethodFirstThenParams) {
  const struct {
    std::string request, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"1","method":"sms.sendx","params":[1]})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"method not found: sms.sendx"}})"},
      {R"({"jsonrpc":"2.0","id":"1","method":"SMS.send","params":{"phone":5}})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"method not found: SMS.send"}})"},
      {R"({"jsonrpc":"2.0","id":"2","method":"sms.send"})",
       R"({"jsonrpc":"2.0","id":"2","error":{"code":-32000,"message":"sms provider missing config"}})"},
      {R"({"jsonrpc":"2.0","id":"3","method":"sms.send","params":null})",
       R"({"jsonrpc":"2.0","id":"3","error":{"code":-32000,"message":"sms provider missing config"}})"},
      {R"({"jsonrpc":"2.0","id":"4","method":"sms.send","params":{"PHONE":"1","config":{"access_key_id":"i",)"
       R"("access_key_secret":"s","template_code":"T"}}})",
       R"({"jsonrpc":"2.0","id":"4","error":{"code":-32000,"message":"sms provider missing config"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.request), c.want + "\n") << c.request;

  // Parameters that do not decode, for the one method offered.
  for (const std::string params : {R"([1])", R"({"phone":5})", R"({"config":"x"})", R"("text")"}) {
    const std::string line = Call(R"({"jsonrpc":"2.0","id":"5","method":"sms.send","params":)" + params + "}");
    EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"5","error":{"code":-32000,"message":"invalid params: )", 0), 0u)
        << line;
  }
}

TEST(KestrixService, DefaultHostOnPort443) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  test_support::Acs3Log log;
  FakeServer service(ca.Issue({kHost}), 443);
  // Acs3Service checks each signature into log and then hands the request on to the fixed answer.
  service.Handle(test_support::Acs3Service(kId, kSecret, &log, test_support::Answer(200, kOK, "application/json")));

  EXPECT_EQ(Call(SendRequest(Settings()), Isolated(ca)),
            R"({"jsonrpc":"2.0","id":"7","result":{"message_id":"4C0B-E2E","ok":true,"provider":"kestrix"}})"
            "\n");
  ExpectGenuine(log, 1);
  const test_support::RecordedRequest sent = service.Last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/");
  // Everything travels in the query; the POST body is empty.
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.Header("Host"), kHost);
  EXPECT_EQ(sent.Header("x-acs-action"), "SendSmsVerifyCode");
  EXPECT_EQ(sent.Header("x-acs-version"), "2017-05-25");
  // Keys are sorted, and a space is encoded as %20, unlike ferudo's '+'. TemplateParam is the JSON
  // {"code":"482913","min":"10"} percent-encoded, and several values here are not in Settings.
  EXPECT_EQ(sent.query,
            "CodeLength=6&CodeType=1&CountryCode=86&DuplicatePolicy=1&Interval=60&PhoneNumber=13800000000"
            "&ReturnVerifyCode=false&SchemeName=Brenvik%20Cloud&SignName=Brenvik&TemplateCode=100001"
            "&TemplateParam=%7B%22code%22%3A%22482913%22%2C%22min%22%3A%2210%22%7D&ValidTime=600");
  // Only the start of the Authorization header is pinned, up to the key id.
  EXPECT_EQ(sent.Header("Authorization").rfind(std::string("ACS3-HMAC-SHA256 Credential=") + kId + ",", 0), 0u);

  // A second run signs with a fresh nonce (the fake refuses a replay).
  EXPECT_EQ(Call(SendRequest(Settings(), "8"), Isolated(ca)),
            R"({"jsonrpc":"2.0","id":"8","result":{"message_id":"4C0B-E2E","ok":true,"provider":"kestrix"}})"
            "\n");
  // Two verdicts in total, one per run, both accepted.
  ExpectGenuine(log, 2);
}

TEST(KestrixService, EndpointSettingWithAPort) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  test_support::Acs3Log log;
  // The certificate names only kOtherHost, and nothing listens on 443.
  FakeServer service(ca.Issue({kOtherHost}), 8443);
  service.Handle(test_support::Acs3Service(kId, kSecret, &log, test_support::Answer(200, kOK, "application/json")));
  // Nothing answers at the default host: the setting must replace it.
  for (const std::string key : {"endpoint", "SMS_ENDPOINT"}) {
    // Both "endpoint" and "SMS_ENDPOINT" are accepted, with the port written after the host.
    const std::string config = Settings(R"(,")" + key + R"(":")" + kOtherHost + R"(:8443")");
    EXPECT_EQ(Call(SendRequest(config), Isolated(ca)),
              R"({"jsonrpc":"2.0","id":"7","result":{"message_id":"4C0B-E2E","ok":true,"provider":"kestrix"}})"
              "\n")
        << key;
    // The Host header keeps the port from the setting.
    EXPECT_EQ(service.Last().Header("Host"), std::string(kOtherHost) + ":8443");
  }
  // One accepted verdict per key spelling gives 2.
  ExpectGenuine(log, 2);
}

TEST(KestrixService, RefusalsBecomeErrors) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  test_support::Acs3Log log;
  FakeServer service(ca.Issue({kHost}), 443);
  const struct {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"RequestId":"R","Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发天级流控Permits:10","Success":false})",
       "触发天级流控Permits:10"},
      {200, R"({"RequestId":"R","Code":"OK","Success":false})", "sms send failed"},
      {400, R"({"RequestId":"R","HostId":"dypnsapi.aliyuncs.com","Code":"InvalidSignName","Message":"sign name \u003cbad\u003e"})",
       "SendSmsVerifyCode: HTTP 400, Code: InvalidSignName, Message: sign name \\u003cbad\\u003e"},
  };
  for (const auto& c : cases) {
    // The handler is replaced on each round, but log is shared, so the count after the loop equals
    // the number of cases.
    service.Handle(
        test_support::Acs3Service(kId, kSecret, &log, test_support::Answer(c.status, c.body, "application/json")));
    EXPECT_EQ(Call(SendRequest(Settings()), Isolated(ca)),
              R"({"jsonrpc":"2.0","id":"7","error":{"code":-32000,"message":")" + c.want + "\"}}\n");
  }
  ExpectGenuine(log, std::size(cases));

  // A wrong secret: the service's own refusal, the secret nowhere.
  const std::string wrong = "Wrong-Secret-4455";
  const std::string line =
      Call(SendRequest(std::string(R"({"access_key_id":")") + kId + R"(","access_key_secret":")" + wrong +
                       R"(","sign_name":"Brenvik"})"),
           Isolated(ca));
  EXPECT_EQ(line,
            R"({"jsonrpc":"2.0","id":"7","error":{"code":-32000,"message":"SendSmsVerifyCode: HTTP 400, Code: )"
            R"(SignatureDoesNotMatch, Message: Specified signature is not matched with our calculation."}})"
            "\n");
  EXPECT_EQ(line.find(wrong), std::string::npos);
  ASSERT_FALSE(log.Verdicts().empty());
  // The last verdict records the mismatch itself, not only the HTTP status.
  EXPECT_EQ(log.Verdicts().back().code, "SignatureDoesNotMatch");
}

TEST(KestrixService, TransportFailuresNameTheHostOnly) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  test_support::TestCa other_ca("Not Trusted CA");
  // The prefix names only the action and the URL of the default host; the query carrying the code
  // stays out.
  const std::string prefix =
      R"({"jsonrpc":"2.0","id":"7","error":{"code":-32000,"message":"SendSmsVerifyCode: Post \"https://dypnsapi.aliyuncs.com/\": )";
  // Nothing listens on 443.
  std::string line = Call(SendRequest(Settings()), Isolated(ca));
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // 482913 is the code from SendRequest, which rides in the query.
  EXPECT_EQ(line.find("482913"), std::string::npos) << line;

  // A certificate from a CA that the program does not trust.
  test_support::Acs3Log log;
  // This server holds a certificate for the real host name, but from a CA the program is not
  // given.
  FakeServer impostor(other_ca.Issue({kHost}), 443);
  impostor.Handle(test_support::Acs3Service(kId, kSecret, &log, test_support::Answer(200, kOK, "application/json")));
  line = Call(SendRequest(Settings()), Isolated(ca));
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_EQ(line.find("482913"), std::string::npos) << line;
  // Verification fails before the request is sent.
  EXPECT_EQ(impostor.RequestCount(), 0u);
}

}  // namespace
