/*
 * Tests BaiduFace, baiduToken and baiduPost against one local HTTPS server that plays both the
 * token endpoint and the face operations, checking the exact requests sent and the verdict or
 * error text returned. The BaiduFake fixture keeps one canned answer for the token path and one
 * for every other path; Token and Face each replace one answer and reinstall the handler. Verify
 * clears the recorded requests, runs BaiduFace and returns the verdict's JSON or the error
 * message, so the tests compare whole strings. A last test without the fixture checks that
 * transport errors carry neither the secret key nor the token.
 */
#include "mode/verification/yarvik/baidu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "mode/shared/platform/http_testing.h"
#include "mode/shared/secrets.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace yarvik {
namespace {

using shared::ObjectPtr;
using shared::Result;
using shared::Value;
using test_support::RecordedRequest;

// Called during static initialization, ahead of every test; only the call's effect is wanted.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

constexpr const char* kAPIKey = "ak-Baidu-1";
constexpr const char* kSecretKey = "sk-Baidu-9";
// A token with bytes that need escaping in a query.
constexpr const char* kToken = "24.ab+c/d=e";
// kToken as it must appear in the face URL's query, with +, / and = percent-escaped.
constexpr const char* kTokenInQuery = "24.ab%2Bc%2Fd%3De";

std::string JSON(const Value& v) {
  Result<std::string> s = shared::WriteJSON(v);
  // Gives a marker text when the value cannot be written, as happens with an infinite score.
  return s.ok() ? *s : "<unencodable>";
}

// The name holds a space and Chinese characters, and the ID number ends in X; extra_config is
// spliced into the JSON text, so it must start with a comma.
shared::VerificationRequest Request(std::string mode, std::string extra_config = "") {
  shared::VerificationRequest r;
  r.mode = std::move(mode);
  r.real_name = "张 三";
  r.id_card_no = "11010519491231002X";
  r.image_base64 = "/9j/4AAQ+==";
  r.config = *shared::ParseJSONObject(std::string(R"({"api_key":")") + kAPIKey + R"(","secret_key":")" + kSecretKey +
                                      "\"" + extra_config + "}");
  return r;
}

// The token endpoint and both face operations on one HTTPS server with a
// test CA, as on Baidu's one host.
class BaiduFake : public ::testing::Test {
 protected:
  BaiduFake() : server_(ca_.Issue({"127.0.0.1"})) {
    platform::http_testing::SetCAFile(ca_.ca_path());
    base_ = "https://127.0.0.1:" + std::to_string(server_.port());
    Token(200, std::string(R"({"access_token":")") + kToken + R"(","expires_in":2592000})");
    Face(200, R"({"error_code":0,"error_msg":"SUCCESS","log_id":3456,"result":{"score":91.5}})");
  }
  ~BaiduFake() override { platform::http_testing::Reset(); }

  void Token(int status, std::string body) {
    token_ = {status, std::move(body)};
    Serve();
  }
  void Face(int status, std::string body) {
    face_ = {status, std::move(body)};
    Serve();
  }

  void Serve() {
    // The handler captures copies of both answers, so each change must reinstall it; only the
    // exact token path gets the token answer.
    server_.Handle([token = token_, face = face_](const RecordedRequest& req, httplib::Response& res) {
      const auto& a = req.path == "/oauth/2.0/token" ? token : face;
      res.status = a.first;
      res.set_content(a.second, "application/json");
    });
  }

  // The verdict's JSON, or the error text.
  std::string Verify(const shared::VerificationRequest& r) {
    // Clearing first makes Requests show only this call's requests.
    server_.ClearRequests();
    Result<ObjectPtr> v = BaiduFace(r, base_);
    return v.ok() ? JSON(Value(*v)) : v.error().message();
  }

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

  test_support::TestCa ca_;
  test_support::FakeServer server_;
  std::string base_;
  std::pair<int, std::string> token_;
  std::pair<int, std::string> face_;
};

TEST_F(BaiduFake, TwoFactorAsksIdmatch) {
  Face(200, R"({"error_code":0,"log_id":1234567,"result":null})");
  for (const char* mode : {"", "two_factor"}) {
    // Both spellings of the mode give the same verdict, and log_id 1234567 prints as
    // "1.234567e+06"; exactly two requests are made, the token first and then the face call.
    EXPECT_EQ(Verify(Request(mode)),
              R"({"external_id":"1.234567e+06","mode":"two_factor","passed":true,"provider":"yarvik",)"
              R"("raw":{"error_code":0,"log_id":1234567,"result":null},"reason":"","status":"verified"})")
        << mode;
    const std::vector<RecordedRequest> reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const RecordedRequest& token = reqs[0];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.path, "/oauth/2.0/token");
    EXPECT_EQ(token.query, "");
    EXPECT_EQ(token.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(token.body,
              std::string("client_id=") + kAPIKey + "&client_secret=" + kSecretKey + "&grant_type=client_credentials");
    const RecordedRequest& face = reqs[1];
    EXPECT_EQ(face.method, "POST");
    EXPECT_EQ(face.path, "/rest/2.0/face/v3/person/idmatch");
    EXPECT_EQ(face.query, std::string("access_token=") + kTokenInQuery);
    EXPECT_EQ(face.Header("Content-Type"), "application/json");
    // The body keys are sorted and the Chinese name is sent as raw UTF-8.
    EXPECT_EQ(face.body, "{\"id_card_number\":\"11010519491231002X\",\"name\":\"张 三\"}");
  }
}

TEST_F(BaiduFake, FaceModeSendsTheImageAndWeighsTheScore) {
  // 91.5 is at least the default 80, so the verdict passes, and the score is copied into it beside
  // raw.
  EXPECT_EQ(Verify(Request("face_api")),
            R"({"external_id":"3456","mode":"face_api","passed":true,"provider":"yarvik",)"
            R"("raw":{"error_code":0,"error_msg":"SUCCESS","log_id":3456,"result":{"score":91.5}},)"
            R"("reason":"","score":91.5,"status":"verified"})");
  const RecordedRequest face = Requests().at(1);
  EXPECT_EQ(face.path, "/rest/2.0/face/v3/person/verify");
  EXPECT_EQ(face.query, std::string("access_token=") + kTokenInQuery);
  EXPECT_EQ(face.body,
            "{\"id_card_number\":\"11010519491231002X\",\"image\":\"/9j/4AAQ+==\",\"image_type\":\"BASE64\","
            "\"liveness_control\":\"NORMAL\",\"name\":\"张 三\",\"quality_control\":\"LOW\","
            "\"spoofing_control\":\"NORMAL\"}");
}

TEST_F(BaiduFake, ScoreAgainstThreshold) {
  const struct {
    std::string answer;
    std::string config;
    bool passed;
    std::string reason;
    std::string score;
  } cases[] = {
      {R"({"error_code":0,"result":{"score":80}})", "", true, "", "80"},
      {R"({"error_code":0,"result":{"score":79.999}})", "", false, "face score 80.00 below threshold 80.00", "79.999"},
      {R"({"error_code":0})", "", false, "face score 0.00 below threshold 80.00", "0"},
      {R"({"error_code":0})", R"(,"score_threshold":0)", true, "", "0"},
      {R"({"error_code":"0","result":{"score":"85"}})", R"(,"BaiduScoreThreshold":"90.5")", false,
       "face score 85.00 below threshold 90.50", "85"},
      {R"({"error_code":0,"result":{"score":70}})", R"(,"score_threshold":"x","SCORE_THRESHOLD":65)", true, "", "70"},
      {R"({"error_code":0,"result":"91"})", "", false, "face score 0.00 below threshold 80.00", "0"},
      {R"({"error_code":0,"result":{"score":"-inf"}})", "", false, "face score -Inf below threshold 80.00", ""},
      {R"({"error_code":0,"result":{"score":"NaN"}})", R"(,"score_threshold":-1e7)", false,
       "face score NaN below threshold -10000000.00", ""},
      {R"({"error_code":0,"result":{"score":1e21}})", R"(,"score_threshold":"nan")", false,
       "face score 1000000000000000000000.00 below threshold NaN", "1e+21"},
  };
  for (const auto& c : cases) {
    Face(200, c.answer);
    server_.ClearRequests();
    Result<ObjectPtr> v = BaiduFace(Request("face_api", c.config), base_);
    ASSERT_TRUE(v.ok()) << v.error().message();
    const ObjectPtr& verdict = *v;
    EXPECT_EQ(shared::MemberText(verdict, "passed"), c.passed ? "true" : "false") << c.answer << c.config;
    EXPECT_EQ(shared::MemberText(verdict, "status"), c.passed ? "verified" : "rejected") << c.answer;
    EXPECT_EQ(shared::MemberText(verdict, "reason"), c.reason) << c.answer << c.config;
    if (!c.score.empty()) {
      EXPECT_EQ(JSON(verdict->at("score")), c.score) << c.answer;
    }
  }
}

TEST_F(BaiduFake, InfiniteScorePassesButCannotBeWritten) {
  // The string "Infinity" parses to an infinite score, which passes against 80 but leaves a
  // verdict that WriteJSON refuses.
  Face(200, R"({"error_code":0,"result":{"score":"Infinity"}})");
  Result<ObjectPtr> v = BaiduFace(Request("face_api"), base_);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(shared::MemberText(*v, "passed"), "true");
  EXPECT_EQ(shared::MemberText(*v, "reason"), "");
  EXPECT_TRUE(std::isinf((*v)->at("score").as_float()));
  EXPECT_FALSE(shared::WriteJSON(Value(*v)).ok());
}

TEST_F(BaiduFake, ServiceRefusalsAreVerdicts) {
  const struct {
    std::string mode;
    std::string answer;
    std::string want;
  } cases[] = {
      {"", R"({"error_code":18,"log_id":" 77 "})",
       R"({"external_id":"77","mode":"two_factor","passed":false,"provider":"yarvik",)"
       R"("raw":{"error_code":18,"log_id":" 77 "},"reason":"baidu verification rejected: 18","status":"rejected"})"},
      // Refused in the face mode: no score.
      {"face_api", R"({"error_code":222351,"error_msg":" id number and name not match ","result":{"score":99}})",
       R"({"external_id":"\u003cnil\u003e","mode":"face_api","passed":false,"provider":"yarvik",)"
       R"("raw":{"error_code":222351,"error_msg":" id number and name not match ","result":{"score":99}},)"
       R"("reason":"id number and name not match","status":"rejected"})"},
      {"two_factor", R"({"error_code":"-3.5","error_msg":null})",
       R"({"external_id":"\u003cnil\u003e","mode":"two_factor","passed":true,"provider":"yarvik",)"
       R"("raw":{"error_code":"-3.5","error_msg":null},"reason":"","status":"verified"})"},
      {"two_factor", R"({"error_code":2.7,"error_msg":"<nil>"})",
       R"({"external_id":"\u003cnil\u003e","mode":"two_factor","passed":false,"provider":"yarvik",)"
       R"("raw":{"error_code":2.7,"error_msg":"\u003cnil\u003e"},"reason":"baidu verification rejected: 2","status":"rejected"})"},
  };
  for (const auto& c : cases) {
    Face(200, c.answer);
    EXPECT_EQ(Verify(Request(c.mode)), c.want) << c.answer;
  }
}

TEST_F(BaiduFake, FaceAnswersThatAreErrors) {
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {500, R"({"error_code":0})", "baidu api HTTP 500"},
      {404, "", "baidu api HTTP 404"},
      {302, "", "baidu api HTTP 302"},
      {200, "<html><body>busy</body></html>", "baidu api returned non-json response"},
      {200, "null", "baidu api returned non-json response"},
      {200, "[1]", "baidu api returned non-json response"},
      {204, "", "baidu api returned non-json response"},
  };
  for (const auto& c : cases) {
    Face(c.status, c.body);
    // Both modes fail the same way, since the status and the body shape are judged before the mode
    // matters.
    for (const char* mode : {"two_factor", "face_api"}) {
      EXPECT_EQ(Verify(Request(mode)), c.want) << c.status << " " << c.body << " " << mode;
    }
  }
}

TEST_F(BaiduFake, TokenFailures) {
  const struct {
    int status;
    std::string body;
    std::string want;  // "" for any decoder error
  } cases[] = {
      {200, R"({"error":"invalid_client"})", "baidu token error: <nil>"},
      {401, R"({"error":"invalid_client","error_description":" unknown client id "})",
       "baidu token error:  unknown client id "},
      {200, R"({"error":"","access_token":"t"})", "baidu token error: <nil>"},
      {200, R"({"error":false,"error_description":7e6,"access_token":"t"})", "baidu token error: 7e+06"},
      {200, R"({"error":null,"access_token":null})", "baidu returned empty access token"},
      // A description that echoes the secret key: the key is registered, so
      // the response line does not pass it on.
      {200, std::string(R"({"error":"invalid_client","error_description":"bad secret )") + kSecretKey + "\"}",
       "baidu token error: bad secret ***"},
      {200, R"({"access_token":"   "})", "baidu returned empty access token"},
      {200, R"({"access_token":"<nil>"})", "baidu returned empty access token"},
      {200, "null", "baidu returned empty access token"},
      {200, "<html></html>", ""},
      {200, "[]", ""},
      {200, "", ""},
  };
  for (const auto& c : cases) {
    Token(c.status, c.body);
    // Registered secrets appear as *** after masking, which covers the secret key BaiduFace
    // registered.
    const std::string got = shared::MaskSecretsIn(Verify(Request("two_factor")));
    if (c.want.empty()) {
      EXPECT_EQ(got.find("baidu"), std::string::npos) << got;
      EXPECT_FALSE(got.empty());
      EXPECT_NE(got.front(), '{') << got;
    } else {
      EXPECT_EQ(got, c.want) << c.body;
    }
    // After any token failure only the token request has been made.
    EXPECT_EQ(Requests().size(), 1u) << "no face request after a failed token request: " << c.body;
  }
  // The token's HTTP status is not looked at.
  Token(500, R"({"access_token":"t500"})");
  EXPECT_EQ(shared::MemberText(*shared::ParseJSONObject(Verify(Request(""))), "status"), "verified");
}

TEST_F(BaiduFake, SettingsAndModes) {
  // A refused mode still costs one token request, and a failed token
  // request is reported instead of the refusal.
  for (const char* mode : {"FACE_API", "face_redirect", " two_factor"}) {
    EXPECT_EQ(Verify(Request(mode)), std::string("yarvik does not support mode ") + mode);
    EXPECT_EQ(Requests().size(), 1u) << mode;
  }
  Token(200, R"({"error":"invalid_client"})");
  // With a failing token, the token error is what is reported, not the mode refusal.
  EXPECT_EQ(Verify(Request("FACE_API")), "baidu token error: <nil>");

  shared::VerificationRequest r = Request("");
  for (const char* config : {R"({"api_key":"a"})", R"({"secret_key":"s"})", R"({"api_key":" ","secret_key":"s"})",
                             R"({"apikey":"a","secret_key":"s"})", "{}"}) {
    r.config = *shared::ParseJSONObject(config);
    EXPECT_EQ(Verify(r), "baidu api key/secret key is required") << config;
  }
  // A null config is refused the same way, and none of these cases sends a request.
  r.config = nullptr;
  EXPECT_EQ(Verify(r), "baidu api key/secret key is required");
  EXPECT_EQ(server_.RequestCount(), 0u);

  Token(200, R"({"access_token":"t"})");
  // The empty api_key is skipped in favor of BAIDU_FACE_API_KEY, and the secret comes from
  // BAIDU_FACE_SECRET_KEY.
  r.config = *shared::ParseJSONObject(R"({"api_key":"","BAIDU_FACE_API_KEY":"k6","BAIDU_FACE_SECRET_KEY":"s4"})");
  EXPECT_EQ(shared::MemberText(*shared::ParseJSONObject(Verify(r)), "passed"), "true");
  EXPECT_EQ(Requests().at(0).body, "client_id=k6&client_secret=s4&grant_type=client_credentials");
}

// Runs without the fixture against a closed HTTPS port: both messages begin with the method and
// the quoted URL, the face URL without its query, so neither the token nor the name access_token
// appears.
TEST(BaiduSecrets, NoErrorCarriesTheTokenOrTheSecretKey) {
  [[maybe_unused]] const bool no_proxy = test_support::ClearProxyEnvironment();
  const std::string closed = "https://127.0.0.1:" + std::to_string(test_support::ClosedPort());

  Result<std::string> token = baiduToken(kAPIKey, kSecretKey, closed);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message().rfind("Post \"" + closed + "/oauth/2.0/token\": ", 0), 0u)
      << token.error().message();
  EXPECT_EQ(token.error().message().find(kSecretKey), std::string::npos) << token.error().message();

  Result<ObjectPtr> verdict = baiduPost(closed + "/rest/2.0/face/v3/person/idmatch?access_token=" + kTokenInQuery,
                                        shared::NewObject(), "two_factor", 0, kProvider);
  ASSERT_FALSE(verdict.ok());
  const std::string message = verdict.error().message();
  EXPECT_EQ(message.rfind("Post \"" + closed + "/rest/2.0/face/v3/person/idmatch\": ", 0), 0u) << message;
  EXPECT_EQ(message.find("24.ab"), std::string::npos) << message;
  EXPECT_EQ(message.find("access_token"), std::string::npos) << message;
}

}  // namespace
}  // namespace yarvik
