#include "mode/verification/ferudo/idcard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "mode/shared/platform/http_testing.h"
#include "mode/shared/secrets.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace ferudo {
namespace {

using shared::ObjectPtr;
using shared::Result;
using shared::Value;
using test_support::RecordedRequest;

// The value exists only to run ClearProxyEnvironment once, before any test, so loopback requests
// reach the fakes directly.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

constexpr const char* kAppCode = "0123abcdAPPCODE";

// Serialises a verdict; a write failure shows up as a distinct text instead.
std::string JSON(const Value& v) {
  Result<std::string> s = shared::WriteJSON(v);
  return s.ok() ? *s : "<unencodable>";
}

// The market API on an HTTPS server with a test CA.
class IdCardFake : public ::testing::Test {
 protected:
  // The CA file is set here and reset in the destructor, so each fixture test trusts the fake's
  // certificate.
  IdCardFake() : server_(ca_.Issue({"127.0.0.1"})) {
    platform::http_testing::SetCAFile(ca_.ca_path());
    Answer(200, R"({"status":"01","msg":"实名认证通过！","traceId":"T-1"})");
  }
  ~IdCardFake() override { platform::http_testing::Reset(); }

  // Each call replaces the handler. The lambda captures its arguments by copy, so it does not
  // depend on them after Answer returns.
  void Answer(int status, std::string body, std::string error_header = "") {
    server_.Handle([=](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      if (!error_header.empty()) res.set_header("X-Ca-Error-Message", error_header);
      res.set_content(body, "application/json");
    });
  }

  // The name holds a space and non-ASCII characters, which exercises the query encoding.
  shared::VerificationRequest Request(const std::string& path = "/idcard") const {
    shared::VerificationRequest r;
    r.mode = "two_factor";
    r.real_name = "张 三";
    r.id_card_no = "11010519491231002X";
    ObjectPtr config = shared::NewObject();
    (*config)["appcode"] = kAppCode;
    (*config)["endpoint"] = server_.Url(path);
    r.config = config;
    return r;
  }

  // The verdict's JSON, or the error text.
  std::string Check(const shared::VerificationRequest& r) {
    // Clearing first makes Last() and RequestCount() describe this call only.
    server_.ClearRequests();
    Result<ObjectPtr> v = Ferudo(r);
    return v.ok() ? JSON(Value(*v)) : v.error().message();
  }

  // ca_ is declared before server_, which is built from a certificate that ca_ issues.
  test_support::TestCa ca_;
  test_support::FakeServer server_;
};

// The name's space is sent as + and its other characters percent-encoded. The call is a GET with
// no body and no Content-Type.
TEST_F(IdCardFake, SendsNameAndNumberWithTheAppCode) {
  EXPECT_EQ(Check(Request()),
            R"({"external_id":"T-1","mode":"two_factor","passed":true,"provider":"ferudo",)"
            R"("raw":{"msg":"实名认证通过！","status":"01","traceId":"T-1"},"reason":"","status":"verified"})");
  const RecordedRequest req = server_.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/idcard");
  EXPECT_EQ(req.query, "idCard=11010519491231002X&name=%E5%BC%A0+%E4%B8%89");
  EXPECT_EQ(req.Header("Authorization"), std::string("APPCODE ") + kAppCode);
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.body, "");

  // Empty values go out as they are.
  shared::VerificationRequest empty = Request();
  empty.real_name.clear();
  empty.id_card_no.clear();
  Check(empty);
  EXPECT_EQ(server_.Last().query, "idCard=&name=");
}

// A raw TLS server records the exact request line. This shows that the endpoint's own query is
// kept and a second "?" is appended.
TEST(IdCardEndpoint, UsedUnchangedWithASecondQuestionMark) {
  test_support::TestCa ca;
  // The context is freed only after the server's scope has ended.
  SSL_CTX* tls = test_support::NewServerTlsContext(ca.Issue({"127.0.0.1"}));
  {
    test_support::RawServer server(
        test_support::SendThenClose(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"01\"}"),
        tls);
    platform::http_testing::SetCAFile(ca.ca_path());
    shared::VerificationRequest r;
    r.id_card_no = "X1";
    r.real_name = "a b";
    r.config = *shared::ParseJSONObject(std::string(R"({"appcode":"c","endpoint":")") +
                                        server.Url("/v2/idcard?channel=a") + "\"}");
    Result<ObjectPtr> v = Ferudo(r);
    // Reset runs before the asserts, so a failing assertion cannot leave the test CA file in
    // place.
    platform::http_testing::Reset();
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("GET /v2/idcard?channel=a?idCard=X1&name=a+b HTTP/1.1\r\n", 0), 0u)
        << server.requests()[0];
  }
  SSL_CTX_free(tls);
}

// Every case answers 200, and only the body varies. The status and msg are trimmed, and a missing
// traceId gives "<nil>".
TEST_F(IdCardFake, StatusTable) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"status":" 01 ","traceId":7000000})",
       R"({"external_id":"7e+06","mode":"two_factor","passed":true,"provider":"ferudo",)"
       R"("raw":{"status":" 01 ","traceId":7000000},"reason":"","status":"verified"})"},
      {R"({"status":"01"})",
       R"({"external_id":"\u003cnil\u003e","mode":"two_factor","passed":true,"provider":"ferudo",)"
       R"("raw":{"status":"01"},"reason":"","status":"verified"})"},
      {R"({"status":"02","msg":" 实名认证不通过 ","traceId":"T-2"})",
       R"({"external_id":"T-2","mode":"two_factor","passed":false,"provider":"ferudo",)"
       R"("raw":{"msg":" 实名认证不通过 ","status":"02","traceId":"T-2"},"reason":"实名认证不通过","status":"rejected"})"},
      {R"({"status":"202","msg":null})",
       R"({"external_id":"\u003cnil\u003e","mode":"two_factor","passed":false,"provider":"ferudo",)"
       R"("raw":{"msg":null,"status":"202"},"reason":"identity verification rejected","status":"rejected"})"},
      // A numeric status is compared as its text: 1 is a refusal.
      {R"({"status":1,"msg":""})",
       R"({"external_id":"\u003cnil\u003e","mode":"two_factor","passed":false,"provider":"ferudo",)"
       R"("raw":{"msg":"","status":1},"reason":"identity verification rejected","status":"rejected"})"},
      {"null", R"({"external_id":"\u003cnil\u003e","mode":"two_factor","passed":false,"provider":"ferudo",)"
               R"("raw":null,"reason":"identity verification rejected","status":"rejected"})"},
      {R"({"status":"9999","msg":"维护中"})", "ferudo service maintenance"},
      {"<html>gateway</html>", "ferudo returned non-json response"},
      {R"(["01"])", "ferudo returned non-json response"},
      {"", "ferudo returned non-json response"},
  };
  for (const auto& c : cases) {
    Answer(200, c.body);
    EXPECT_EQ(Check(Request()), c.want) << c.body;
  }
}

TEST_F(IdCardFake, OtherStatusesAreErrors) {
  const struct {
    int status;
    std::string body;
    std::string header;
    std::string want;
  } cases[] = {
      // JSON comes first: without it the gateway's header is not read.
      {403, "", "Invalid AppCode", "ferudo returned non-json response"},
      {403, "<html></html>", "Invalid AppCode", "ferudo returned non-json response"},
      {403, "{}", "Invalid AppCode", "ferudo error: Invalid AppCode"},
      {403, "null", "Quota Exhausted", "ferudo error: Quota Exhausted"},
      {500, R"({"status":"01"})", "", "ferudo error: HTTP 500"},
      {201, R"({"status":"01"})", "", "ferudo error: HTTP 201"},
      // A gateway text that names the AppCode: the AppCode is registered, so
      // the response line does not pass it on.
      {403, "{}", std::string("Invalid AppCode `") + kAppCode + "`", "ferudo error: Invalid AppCode `***`"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body, c.header);
    // MaskSecretsIn replaces registered secrets with ***, which the last case relies on.
    EXPECT_EQ(shared::MaskSecretsIn(Check(Request())), c.want) << c.status << " " << c.body;
  }
}

// A blank AppCode counts as missing, and "AppCode" differs in case from every alias. None of these
// sends a request.
TEST_F(IdCardFake, Settings) {
  shared::VerificationRequest r = Request();
  for (const char* config : {"{}", R"({"appcode":"  ","endpoint":"https://x.test/idcard"})", R"({"AppCode":"x"})"}) {
    r.config = *shared::ParseJSONObject(config);
    EXPECT_EQ(Check(r), "ferudo appcode is required") << config;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Aliases, first usable key winning.
  r.config =
      *shared::ParseJSONObject(R"({"appcode":null,"AliyunAppCode":"","ALIYUN_APPCODE":"second","APPCODE":"third",)"
                               R"("endpoint":"","FERUDO_ENDPOINT":")" +
                               server_.Url("/alt") + R"(","ENDPOINT":"https://x.test/"})");
  // null and "" are passed over, so ALIYUN_APPCODE wins over the later APPCODE, and the empty
  // endpoint gives way to FERUDO_ENDPOINT before ENDPOINT is reached.
  EXPECT_EQ(shared::MemberText(*shared::ParseJSONObject(Check(r)), "passed"), "true");
  EXPECT_EQ(server_.Last().path, "/alt");
  EXPECT_EQ(server_.Last().Header("Authorization"), "APPCODE second");
}

// A transport failure names the URL without its query, which carries the
// person's name and ID-card number, also after a redirect; the AppCode
// shows nowhere.
TEST(IdCardTransport, FailuresShowNeitherThePersonNorTheAppCode) {
  test_support::TestCa ca;
  // The HTTP layer is never given this CA, so its server's certificate is refused.
  test_support::TestCa untrusted_ca("Untrusted CA");
  test_support::FakeServer market(ca.Issue({"127.0.0.1"}));
  test_support::FakeServer untrusted(untrusted_ca.Issue({"127.0.0.1"}));
  platform::http_testing::SetCAFile(ca.ca_path());
  const std::string closed = "https://127.0.0.1:" + std::to_string(test_support::ClosedPort());
  const std::string insecure = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/idcard";
  // /to-http redirects to plain HTTP, and every other path redirects to the untrusted server.
  market.Handle([&](const RecordedRequest& r, httplib::Response& res) {
    res.status = 302;
    // Each redirect carries the person along in its own query.
    const std::string to = r.path == "/to-http" ? insecure : untrusted.Url("/next");
    res.set_header("Location", to + "?idCard=" + r.Query("idCard") + "&name=" + r.Query("name"));
  });
  const struct {
    std::string endpoint;
    std::string want;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {closed + "/idcard", "Get \"" + closed + "/idcard\": "},
      {closed + "/idcard?channel=a", "Get \"" + closed + "/idcard\": "},
      {"ftp://x.test/idcard", "Get \"ftp://x.test/idcard\": unsupported protocol scheme \"ftp\""},
      {market.Url("/to-http"), "Get \"" + insecure + "\": redirect from https to http refused"},
      {market.Url("/to-untrusted"), "Get \"" + untrusted.Url("/next") + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    shared::VerificationRequest r;
    r.real_name = "张 三";
    r.id_card_no = "11010519491231002X";
    r.config = *shared::ParseJSONObject(std::string(R"({"appcode":")") + kAppCode + R"(","endpoint":")" +
                                        c.endpoint + "\"}");
    Result<ObjectPtr> v = Ferudo(r);
    ASSERT_FALSE(v.ok());
    const std::string text = v.error().message();
    // Causes from the connection or TLS layer vary, so only the prefix is fixed, and some cause
    // must follow it.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
      EXPECT_GT(text.size(), c.want.size()) << "no cause: " << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // Checks the raw and encoded forms of the name, the parameter names and the AppCode.
    for (const char* part : {"11010519491231002X", "张", "%E5%BC%A0", "idCard", "name=", kAppCode}) {
      EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
    }
  }
  // The untrusted server's certificate is refused, so that server never records a request.
  EXPECT_EQ(untrusted.RequestCount(), 0u);
  platform::http_testing::Reset();
}

}  // namespace
}  // namespace ferudo
