// The FaceID plug-ins run as the host runs them, against a fake FaceID
// service over HTTPS that checks the TC3 signature of every request: at
// the default host name on port 443, and at hosts that a setting names
// with a port or a path. The programs are the shipped ones; an isolated
// network maps the names to 127.0.0.1 and trusts the test CA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/util.h"
#include "tests/support/fake_faceid.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

// Every test below that talks to a fake service first calls TEST_SUPPORT_SKIP_UNLESS_ISOLATED, so
// only RefusalsNeedNoService runs where the isolated network is missing.
TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using shared::ObjectPtr;
using test_support::FakeFaceID;

// Both host names are handed to Isolated, so a fake issued for either one is reachable. kAltHost
// is only ever reached through an endpoint setting, under one of several key spellings.
constexpr char kDefaultHost[] = "faceid.tencentcloudapi.com";
constexpr char kAltHost[] = "faceid.alt.test";
// kSecretID and kSecretKey repeat the values written literally inside Config. Changing one without
// the other makes every signature check in the fake fail.
constexpr char kSecretID[] = "AKIDe2eTEST";
constexpr char kSecretKey[] = "e2e-Secret-Key-5d10";
// Each shared scenario runs once per program, so the call counts asserted after a loop are
// per-step counts multiplied by two.
constexpr const char* kPrograms[] = {"sorvane", "teskel"};

// extra is spliced in just before the closing brace, so it must start with a comma, as in
// Config(R"(,"endpoint":"h")"). The expected request bodies show sorvane sending ruleW and teskel
// sending ruleF.
std::string Config(const std::string& extra = "") {
  return R"({"secret_id":"AKIDe2eTEST","secret_key":"e2e-Secret-Key-5d10","wechat_h5_rule_id":"ruleW",)"
         R"("wechat_float_h5_rule_id":"ruleF")" +
         extra + "}";
}

// params is inserted unquoted, so it must already be JSON. Every expected reply echoes the fixed
// id e1.
std::string Request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":"e1","method":")" + method + R"(","params":)" + params + "}";
}

// Both names resolve inside the isolated network and the test CA is trusted.
// CertificatesAreVerifiedAndTheSecretStaysOut leaves the CA path empty instead to make the
// handshake fail.
test_support::RunOptions Isolated(const test_support::TestCa& ca) {
  test_support::RunOptions opts;
  opts.isolated = test_support::Isolation{{kDefaultHost, kAltHost}, ca.ca_path()};
  return opts;
}

// Every request the service got is signed as it arrived, and carries the
// secret key nowhere.
void ExpectSignedAndSecretFree(const FakeFaceID& faceid) {
  for (const FakeFaceID::Call& call : faceid.Calls()) {
    // check is the fake's own verdict on the TC3 signature, computed from the request as received.
    // problem explains a failure.
    EXPECT_TRUE(call.check.ok) << call.check.problem;
    // The secret is looked for in the body, path, query and each header value; the name is printed
    // when a header holds it.
    EXPECT_EQ(call.request.body.find(kSecretKey), std::string::npos);
    EXPECT_EQ(call.request.path.find(kSecretKey), std::string::npos);
    EXPECT_EQ(call.request.query.find(kSecretKey), std::string::npos);
    for (const auto& [name, value] : call.request.headers) {
      EXPECT_EQ(value.find(kSecretKey), std::string::npos) << name;
    }
  }
}

TEST(FaceIDPrograms, DefaultHostOnPort443) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  // Port 443 is fixed because a setting-free run uses the bare host name; the certificate names
  // only kDefaultHost.
  FakeFaceID faceid(ca.Issue({kDefaultHost}), 443, kSecretID, kSecretKey);
  faceid.Answer("DetectAuth", 200,
                R"({"Response":{"BizToken":"BT-1","Url":"https://h5.faceid.test/s?t=BT-1&x=<1>","RequestId":"r1"}})");
  // The expected raw keeps only Extra, RequestId and Text, so the top-level BestFrame and
  // VideoData are dropped. Sim "92.50" comes out as score 92.5.
  faceid.Answer("GetDetectInfoEnhanced", 200,
                R"({"Response":{"Text":{"ErrCode":0,"ErrMsg":"成功","Sim":"92.50"},"BestFrame":"top",)"
                R"("Extra":{"BestFrame":"img"},)"
                R"("VideoData":"vid","RequestId":"r2"}})");

  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    // Each program reads its own rule id from the config.
    const std::string rule = std::string(program) == "sorvane" ? "ruleW" : "ruleF";
    const std::string start = test_support::CallAsHost(
        program,
        Request("verification.start_session",
                R"({"real_name":"李四","id_card_no":"110101","return_url":"https://host.test/r","config":)" +
                    Config() + "}"),
        Isolated(ca));
    // Keys in result and in raw come out in alphabetical order. expires_in 1800 appears although
    // the service's answer holds no such value.
    EXPECT_EQ(start, R"({"jsonrpc":"2.0","id":"e1","result":{"expires_in":1800,"external_id":"BT-1",)"
                     R"("mode":"face_redirect","passed":false,"provider":")" +
                         std::string(program) +
                         R"(","raw":{"BizToken":"BT-1","RequestId":"r1",)"
                         R"("Url":"https://h5.faceid.test/s?t=BT-1\u0026x=\u003c1\u003e"},"status":"pending",)"
                         R"("url":"https://h5.faceid.test/s?t=BT-1\u0026x=\u003c1\u003e"}})"
                         "\n");
    // The assert stops the test before back() could run on an empty list.
    ASSERT_FALSE(faceid.Calls().empty());
    FakeFaceID::Call call = faceid.Calls().back();
    EXPECT_EQ(call.request.Header("Host"), kDefaultHost);
    EXPECT_EQ(call.request.Header("X-TC-Action"), "DetectAuth");
    // The DetectAuth body carries the identity fields, the return URL as RedirectUrl, and the
    // program's rule, with keys sorted.
    EXPECT_EQ(call.request.body, R"({"IdCard":"110101","Name":"李四","RedirectUrl":"https://host.test/r","RuleId":")" +
                                     rule + "\"}");

    // A notify payload naming a BizToken makes the program query GetDetectInfoEnhanced with that
    // token.
    const std::string query = test_support::CallAsHost(
        program,
        Request("verification.handle_notify", R"({"payload":{"BizToken":"BT-1"},"config":)" + Config() + "}"),
        Isolated(ca));
    // A score of 92.5 passes; the next test shows 60 failing against a threshold of 80.
    EXPECT_EQ(query, R"({"jsonrpc":"2.0","id":"e1","result":{"external_id":"BT-1","mode":"face_redirect",)"
                     R"("passed":true,"provider":")" +
                         std::string(program) +
                         R"(","raw":{"Extra":{"BestFrame":"img"},"RequestId":"r2",)"
                         R"("Text":{"ErrCode":0,"ErrMsg":"成功","Sim":"92.50"}},"reason":"","score":92.5,)"
                         R"("status":"verified"}})"
                         "\n");
    call = faceid.Calls().back();
    EXPECT_EQ(call.request.Header("X-TC-Action"), "GetDetectInfoEnhanced");
    // The query sends InfoType "1" along with the token and the same rule used at start.
    EXPECT_EQ(call.request.body, R"({"BizToken":"BT-1","InfoType":"1","RuleId":")" + rule + "\"}");
  }
  // Two programs times one start call and one query call each gives 4.
  EXPECT_EQ(faceid.Calls().size(), 4u);
  ExpectSignedAndSecretFree(faceid);
}

TEST(FaceIDPrograms, HostSettingKeepsItsPortAndGoesOverHTTPS) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  // Port 0 lets the fake take a free port, which the Host header must then keep.
  FakeFaceID faceid(ca.Issue({kAltHost}), 0, kSecretID, kSecretKey);
  // Text arrives as a string holding JSON, and the expected raw shows it parsed into an object.
  faceid.Answer("GetDetectInfoEnhanced", 200,
                R"({"Response":{"Text":"{\"ErrCode\":0,\"Sim\":\"60\"}","RequestId":"r3"}})");
  const std::string host = std::string(kAltHost) + ":" + std::to_string(faceid.port());
  for (const std::string& setting : {host, "http://" + host, "https://" + host}) {
    SCOPED_TRACE(setting);
    const std::string line = test_support::CallAsHost(
        "teskel",
        Request("verification.query_result",
                R"({"external_id":"BT-2","config":)" + Config(R"(,"TencentEndpoint":")" + setting + "\"") + "}"),
        Isolated(ca));
    // Sim "60" is rejected: the reason prints both numbers with two decimals, 60.00 against 80.00,
    // while score prints as 60.
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":"e1","result":{"external_id":"BT-2","mode":"face_redirect",)"
                    R"("passed":false,"provider":"teskel","raw":{"RequestId":"r3","Text":{"ErrCode":0,"Sim":"60"}},)"
                    R"("reason":"face score 60.00 below threshold 80.00","score":60,"status":"rejected"}})"
                    "\n");
    ASSERT_FALSE(faceid.Calls().empty());
    EXPECT_EQ(faceid.Calls().back().request.Header("Host"), host);
  }
  // One call per setting form gives 3.
  EXPECT_EQ(faceid.Calls().size(), 3u);
  ExpectSignedAndSecretFree(faceid);
}

TEST(FaceIDPrograms, HostSettingWithAPathSignsItAsWritten) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  FakeFaceID faceid(ca.Issue({kAltHost}), 0, kSecretID, kSecretKey);
  faceid.Answer("DetectAuth", 200, R"({"Response":{"BizToken":"BT-3","RequestId":"r4"}})");
  const std::string host = std::string(kAltHost) + ":" + std::to_string(faceid.port());
  const std::string line = test_support::CallAsHost(
      "sorvane",
      Request("verification.start_session", R"({"config":)" + Config(R"(,"endpoint":")" + host + "/faceid/\"") + "}"),
      Isolated(ca));
  // The call goes to the path, but the host line that was signed names the
  // path too, so a service reading the request as it arrived refuses it.
  ASSERT_EQ(faceid.Calls().size(), 1u);
  const FakeFaceID::Call call = faceid.Calls()[0];
  EXPECT_EQ(call.request.path, "/faceid/");
  EXPECT_EQ(call.request.Header("Host"), host);
  // The fake's own check, built from the real Host header and path, fails.
  EXPECT_FALSE(call.check.ok);
  // Recomputing the signature with the whole setting as host and "/" as path succeeds. That shows
  // what the program actually signed.
  const test_support::TC3Check as_signed =
      test_support::CheckTC3(call.request, kSecretID, kSecretKey, {host + "/faceid/", "/"});
  EXPECT_TRUE(as_signed.ok) << as_signed.problem;
  // rfind(..., 0) == 0 is a prefix test, so the text after "fake: " from the fake's refusal is not
  // pinned.
  EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"tencent api error: fake: )", 0),
            0u)
      << line;
}

TEST(FaceIDPrograms, InfiniteScoreWritesNothing) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  FakeFaceID faceid(ca.Issue({kDefaultHost}), 443, kSecretID, kSecretKey);
  // Sim is "+Inf", which the programs must not turn into a normal verdict line.
  faceid.Answer("GetDetectInfoEnhanced", 200, R"({"Response":{"Text":{"ErrCode":0,"Sim":"+Inf"}}})");
  for (const char* program : kPrograms) {
    // RunProgram is used instead of CallAsHost so the exit status and both streams can be checked
    // separately.
    test_support::ProgramRun run = test_support::RunProgram(
        test_support::ProgramPath(program),
        Request("verification.query_result", R"({"external_id":"BT-4","config":)" + Config() + "}"), Isolated(ca));
    EXPECT_TRUE(run.exited_normally) << program;
    EXPECT_EQ(run.exit_status, 0) << program;
    // Exit status 0 with nothing on stdout or stderr is the expected outcome for this score.
    EXPECT_EQ(run.out, "") << program;
    EXPECT_EQ(run.err, "") << program;
  }
  // Each program still made its one query, so there are 2 calls.
  EXPECT_EQ(faceid.Calls().size(), 2u);
  ExpectSignedAndSecretFree(faceid);
}

TEST(FaceIDPrograms, CertificatesAreVerifiedAndTheSecretStaysOut) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  FakeFaceID faceid(ca.Issue({kDefaultHost}), 443, kSecretID, kSecretKey);
  faceid.Answer("DetectAuth", 200, R"({"Response":{"BizToken":"BT-5"}})");
  // The program trusts only the system's store: the test CA is not in it.
  test_support::RunOptions untrusted;
  // An empty CA path leaves the system store alone, which lacks the test CA.
  untrusted.isolated = test_support::Isolation{{kDefaultHost}, ""};
  for (const char* program : kPrograms) {
    const std::string line = test_support::CallAsHost(
        program, Request("verification.start_session", R"({"config":)" + Config() + "}"), untrusted);
    // Only the prefix, up to and including the quoted URL, is pinned; the transport's own wording
    // after it is not.
    EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"Post \"https://)" +
                             std::string(kDefaultHost) + R"(\": )",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
  }
  // No call is recorded because the handshake fails before any request reaches the fake.
  EXPECT_TRUE(faceid.Calls().empty());

  // A refusal from the service names no secret either.
  faceid.Answer("DetectAuth", 200,
                R"({"Response":{"Error":{"Code":"AuthFailure.SecretIdNotFound","Message":"unknown key"}}})");
  // A service Error object is reported through its Message alone; the Code does not appear in the
  // line.
  EXPECT_EQ(test_support::CallAsHost("sorvane", Request("verification.start_session", R"({"config":)" + Config() + "}"),
                                     Isolated(ca)),
            R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"tencent api error: unknown key"}})"
            "\n");
  ExpectSignedAndSecretFree(faceid);
}

TEST(FaceIDPrograms, GivesUpAfterTwentySeconds) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  FakeFaceID faceid(ca.Issue({kAltHost}), 0, kSecretID, kSecretKey);
  // The handler comes from Stall, so the request gets no answer.
  faceid.server().Handle(faceid.server().Stall());
  const std::string host = std::string(kAltHost) + ":" + std::to_string(faceid.port());
  test_support::RunOptions opts = Isolated(ca);
  // guard_seconds bounds the whole run at 60, leaving room above the twenty seconds in the test
  // name.
  opts.guard_seconds = 60;
  const std::string line = test_support::CallAsHost(
      "sorvane",
      Request("verification.query_result", R"({"external_id":"BT-6","config":)" +
                                               Config(R"(,"ENDPOINT":")" + host + "\"") + "}"),
      opts);
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"Post \"https://)" + host +
                      R"(\": Timeout was reached"}})"
                      "\n");
  EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
  // Exactly one request arrives, so the program gives up without retrying.
  EXPECT_EQ(faceid.server().RequestCount(), 1u);
}

TEST(FaceIDPrograms, RefusalsNeedNoService) {
  // These cases use no fake service and no isolation, so they run without the skip.
  const struct {
    const char* program;
    std::string request;
    std::string want;
  } cases[] = {
      {"sorvane", Request("verification.verify", "{}"),
       R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"sorvane requires verification.start_session"}})"},
      {"teskel", Request("verification.verify", "null"),
       R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"teskel requires verification.start_session"}})"},
      {"teskel", Request("verification.nope", R"("x")"),
       R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"invalid params: json: cannot unmarshal string into value of type VerificationRequest"}})"},
      {"sorvane", Request("verification.nope", "{}"),
       R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"method not found: verification.nope"}})"},
      {"sorvane", Request("verification.query_result", R"({"payload":{"BizToken":null},"config":{}})"),
       R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"tencent notify missing external_id"}})"},
      {"teskel", Request("verification.start_session", R"({"config":{"secret_id":"a","secret_key":"b"}})"),
       R"({"jsonrpc":"2.0","id":"e1","error":{"code":-32000,"message":"tencent secret_id/secret_key/rule_id is required"}})"},
  };
  for (const auto& c : cases) {
    // CallAsHost with default options, so any attempt to reach a network would fail.
    EXPECT_EQ(test_support::CallAsHost(c.program, c.request), c.want + "\n") << c.program << " " << c.request;
  }
}

}  // namespace
