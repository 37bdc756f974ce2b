// yarvik run as the host runs it, against Baidu AI Cloud's fixed host
// aip.baidubce.com faked on 127.0.0.1:443 inside an isolated network whose
// /etc/hosts and trust store lead there.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::RecordedRequest;

// The name the program connects to. SetUp has the test CA issue the fake server's certificate for
// it and lists it in the isolation so that it resolves to the fake server.
constexpr const char* kHost = "aip.baidubce.com";
// Sent in every Verify config. TwoFactorVerdict expects it at the token endpoint as client_secret,
// and Call fails the test if it ever shows up in the program's output.
constexpr const char* kSecretKey = "e2e-baidu-secret";
// Handed out by the fake token endpoint. It must come back as the access_token query of the second
// request and, like the secret, never appear in output.
constexpr const char* kToken = "24.e2e-token";

// params is spliced in unescaped, so it must already be valid JSON; the id is always "v1",
// matching what Line expects back.
std::string Request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":"v1","method":")" + method + R"(","params":)" + params + "}";
}
// extra_config goes in raw right after the secret key's closing quote, so it must begin with a
// comma, e.g. ",\"SCORE_THRESHOLD\":\"70\"". An empty mode gives "mode":"", which TwoFactorVerdict
// expects to be handled as two_factor.
std::string Verify(const std::string& mode, const std::string& extra_config = "") {
  return Request("verification.verify",
                 R"({"mode":")" + mode +
                     R"(","real_name":"李四","id_card_no":"110101199003074512",)"
                     R"("image_base64":"aW1n","config":{"BaiduAccessKey":"ak-e2e","BaiduSecretKey":")" +
                     kSecretKey + "\"" + extra_config + "}}");
}
std::string Line(const std::string& body) { return R"({"jsonrpc":"2.0","id":"v1",)" + body + "}\n"; }
// The message is inserted without escaping, so it must not contain quotes or backslashes.
std::string ErrorLine(const std::string& message) {
  return Line(R"("error":{"code":-32000,"message":")" + message + R"("})");
}

// Each call passes NoExchange, so each of these requests must be turned away before any network
// exchange.
TEST(Yarvik, RefusesOtherMethodsWithoutDecoding) {
  EXPECT_EQ(test_support::CallAsHost("yarvik", Request("verification.start_session", "[]"), test_support::NoExchange()),
            ErrorLine("method not found: verification.start_session"));
  EXPECT_EQ(
      test_support::CallAsHost("yarvik", Request("verification.verify", R"({"config":{"api_key":"a"}})"), test_support::NoExchange()),
      ErrorLine("baidu api key/secret key is required"));
  // Only the prefix is compared, because the decoder's own explanation of the non-integer user_id
  // follows it.
  const std::string bad =
      test_support::CallAsHost("yarvik", Request("verification.verify", R"({"user_id":12.5})"), test_support::NoExchange());
  EXPECT_EQ(bad.rfind(R"({"jsonrpc":"2.0","id":"v1","error":{"code":-32000,"message":"invalid params: )", 0), 0u)
      << bad;
}

class YarvikBaidu : public ::testing::Test {
 protected:
  // The server is created only after the skip check, so it binds port 443 only inside the isolated
  // network.
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    baidu_ = std::make_unique<test_support::FakeServer>(ca_.Issue({kHost}), 443);
    opts_.isolated = test_support::Isolation{{kHost}, ca_.ca_path()};
  }

  // Replaces the whole handler. The token path always gets kToken, and every other path gets
  // face_body with face_status. The lambda captures by value, so it holds its own copies.
  void Answer(std::string face_body, int face_status = 200) {
    baidu_->Handle([=](const RecordedRequest& req, httplib::Response& res) {
      if (req.path == "/oauth/2.0/token") {
        res.set_content(std::string(R"({"access_token":")") + kToken + R"(","expires_in":2592000})",
                        "application/json");
      } else {
        res.status = face_status;
        res.set_content(face_body, "application/json");
      }
    });
  }

  // Each result is also checked for leaks of the secret key and the token before it is returned.
  std::string Call(const std::string& request) {
    const std::string line = test_support::CallAsHost("yarvik", request, opts_);
    EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    return line;
  }

  test_support::TestCa ca_;
  std::unique_ptr<test_support::FakeServer> baidu_;
  test_support::RunOptions opts_;
};

TEST_F(YarvikBaidu, TwoFactorVerdict) {
  Answer(R"({"error_code":0,"error_msg":"SUCCESS","log_id":1234567,"result":null})");
  // The numeric log_id 1234567 comes back as the external_id text "1.234567e+06", formatted as a
  // float in exponent form.
  EXPECT_EQ(Call(Verify("")),
            Line(R"("result":{"external_id":"1.234567e+06","mode":"two_factor","passed":true,"provider":"yarvik",)"
                 R"("raw":{"error_code":0,"error_msg":"SUCCESS","log_id":1234567,"result":null},"reason":"",)"
                 R"("status":"verified"})"));
  // Exactly two requests: the token fetch first, then the idmatch call that carries the fetched
  // token.
  const auto reqs = baidu_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Host"), kHost);
  EXPECT_EQ(reqs[0].path, "/oauth/2.0/token");
  EXPECT_EQ(reqs[0].Form("client_secret"), kSecretKey);
  EXPECT_EQ(reqs[1].path, "/rest/2.0/face/v3/person/idmatch");
  EXPECT_EQ(reqs[1].query, std::string("access_token=") + kToken);
  EXPECT_EQ(reqs[1].body, R"({"id_card_number":"110101199003074512","name":"李四"})");
}

// The score 79.999 is shown as "80.00" in the reason yet is still rejected by the default
// threshold of 80.00, so the comparison uses the unrounded value. With SCORE_THRESHOLD "70" the
// same score passes. A missing log_id gives external_id "<nil>" with escaped angle brackets, and
// mode names are matched case-sensitively.
TEST_F(YarvikBaidu, FaceVerdictsAndErrors) {
  const struct {
    std::string request;
    std::string face_body;
    int face_status;
    std::string want;
  } cases[] = {
      {Verify("face_api"), R"({"error_code":0,"log_id":"L9","result":{"score":79.999}})", 200,
       Line(R"("result":{"external_id":"L9","mode":"face_api","passed":false,"provider":"yarvik",)"
            R"("raw":{"error_code":0,"log_id":"L9","result":{"score":79.999}},)"
            R"("reason":"face score 80.00 below threshold 80.00","score":79.999,"status":"rejected"})")},
      {Verify("face_api", R"(,"SCORE_THRESHOLD":"70")"), R"({"error_code":0,"log_id":"L9","result":{"score":79.999}})",
       200,
       Line(R"("result":{"external_id":"L9","mode":"face_api","passed":true,"provider":"yarvik",)"
            R"("raw":{"error_code":0,"log_id":"L9","result":{"score":79.999}},)"
            R"("reason":"","score":79.999,"status":"verified"})")},
      {Verify("face_api"), R"({"error_code":222202,"error_msg":"pic not has face"})", 200,
       Line(R"("result":{"external_id":"\u003cnil\u003e","mode":"face_api","passed":false,"provider":"yarvik",)"
            R"("raw":{"error_code":222202,"error_msg":"pic not has face"},)"
            R"("reason":"pic not has face","status":"rejected"})")},
      {Verify("Face_API"), "{}", 200, ErrorLine("yarvik does not support mode Face_API")},
      {Verify("two_factor"), R"({"error_code":0})", 500, ErrorLine("baidu api HTTP 500")},
      {Verify("face_api"), "<html></html>", 200, ErrorLine("baidu api returned non-json response")},
  };
  // Answer swaps the handler each round, so each case sees only its own face answer.
  for (const auto& c : cases) {
    Answer(c.face_body, c.face_status);
    EXPECT_EQ(Call(c.request), c.want) << c.request;
  }
}

TEST_F(YarvikBaidu, InfiniteScorePassesAndLeavesNothingToWrite) {
  // The score arrives as the string "+Inf". Per the test name it passes, yet no line is written:
  // the program exits 0 with empty stdout and stderr after both requests.
  Answer(R"({"error_code":0,"result":{"score":"+Inf"}})");
  const test_support::ProgramRun run =
      test_support::RunProgram(test_support::ProgramPath("yarvik"), Verify("face_api"), opts_);
  EXPECT_TRUE(run.exited_normally);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(baidu_->RequestCount(), 2u);

  // Not-a-number never passes; it cannot be written either.
  Answer(R"({"error_code":0,"result":{"score":"nan"}})");
  // A "nan" score likewise produces no output line.
  EXPECT_EQ(test_support::RunProgram(test_support::ProgramPath("yarvik"), Verify("face_api"), opts_).out, "");
}

TEST_F(YarvikBaidu, UntrustedCertificateIsATransportError) {
  Answer(R"({"error_code":0})");
  // With an empty CA text the fake server's certificate is untrusted, so the first request, to the
  // token endpoint, fails in transport and the message names that POST and URL.
  opts_.isolated->ca_pem = "";
  const std::string line = Call(Verify("two_factor"));
  EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"v1","error":{"code":-32000,"message":)"
                       R"("Post \"https://aip.baidubce.com/oauth/2.0/token\": )",
                       0),
            0u)
      << line;
}

}  // namespace
