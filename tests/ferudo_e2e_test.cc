// ferudo run as the host runs it. With no endpoint setting it asks the
// market service's own host, faked on 127.0.0.1:443 inside an isolated
// network; an endpoint setting replaces that address whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::RecordedRequest;

// kAppCode must never appear in a reply line, which every Call in the fixture checks.
constexpr const char* kHost = "idcert.market.alicloudapi.com";
constexpr const char* kAppCode = "e2eAppCode0042";

// The id f1 is echoed by every expected line.
std::string Request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":"f1","method":")" + method + R"(","params":)" + params + "}";
}
// mode_member goes right after "{", so it must be empty or end with a comma; extra_config must
// start with one. The space in real_name shows up as '+' in the query.
std::string Verify(const std::string& mode_member, const std::string& extra_config = "") {
  return Request("verification.verify", "{" + mode_member +
                                            R"("real_name":"王 五","id_card_no":"110101199003071234",)" +
                                            R"("config":{"AliyunAppCode":")" + kAppCode + "\"" + extra_config + "}}");
}
// A reply is one JSON line ending in a newline.
std::string Line(const std::string& body) { return R"({"jsonrpc":"2.0","id":"f1",)" + body + "}\n"; }
std::string ErrorLine(const std::string& message) {
  return Line(R"("error":{"code":-32000,"message":")" + message + R"("})");
}

TEST(Ferudo, RefusalsBeforeAnyExchange) {
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {Request("verification.query_result", "[]"), ErrorLine("method not found: verification.query_result")},
      {Verify(R"("mode":"TWO_FACTOR",)"), ErrorLine("ferudo only supports two_factor")},
      {Verify(R"("mode":"face_api",)"), ErrorLine("ferudo only supports two_factor")},
      {Request("verification.verify", R"({"config":{"appcode":" "}})"), ErrorLine("ferudo appcode is required")},
  };
  // NoExchange keeps these runs off the network. query_result is refused as an unknown method even
  // with "[]" params, and mode matching is case-sensitive, so "TWO_FACTOR" fails like "face_api".
  // An appcode of only a space counts as missing.
  for (const auto& c : cases)
    EXPECT_EQ(test_support::CallAsHost("ferudo", c.request, test_support::NoExchange()), c.want) << c.request;
}

class FerudoMarket : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip in SetUp also stops the test body from running.
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    // One certificate names both hosts, so this one server at 443 answers the default host and
    // idcard.test alike.
    market_ = std::make_unique<test_support::FakeServer>(ca_.Issue({kHost, "idcard.test"}), 443);
    opts_.isolated = test_support::Isolation{{kHost, "idcard.test"}, ca_.ca_path()};
  }

  // error_header becomes X-Ca-Error-Message only when non-empty; the handler captures by copy
  // because it outlives this call.
  void Answer(int status, std::string body, std::string error_header = "") {
    market_->Handle([=](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      if (!error_header.empty()) res.set_header("X-Ca-Error-Message", error_header);
      res.set_content(body, "application/json");
    });
  }

  std::string Call(const std::string& request) {
    const std::string line = test_support::CallAsHost("ferudo", request, opts_);
    // Every line is checked for the app code before it is returned.
    EXPECT_EQ(line.find(kAppCode), std::string::npos) << line;
    return line;
  }

  test_support::TestCa ca_;
  std::unique_ptr<test_support::FakeServer> market_;
  test_support::RunOptions opts_;
};

TEST_F(FerudoMarket, DefaultEndpointVerdict) {
  Answer(200, R"({"status":"01","msg":"实名认证通过！","traceId":"7f3a"})");
  // A missing mode, an empty mode and lower-case "two_factor" are all treated the same.
  for (const char* mode : {"", R"("mode":"",)", R"("mode":"two_factor",)"}) {
    // Status "01" gives passed true and status verified; external_id is taken from traceId.
    EXPECT_EQ(Call(Verify(mode)),
              Line(R"("result":{"external_id":"7f3a","mode":"two_factor","passed":true,"provider":"ferudo",)"
                   R"("raw":{"msg":"实名认证通过！","status":"01","traceId":"7f3a"},"reason":"","status":"verified"})"))
        << mode;
    const RecordedRequest req = market_->Last();
    EXPECT_EQ(req.Header("Host"), kHost);
    EXPECT_EQ(req.path, "/idcard");
    // idCard comes before name, and the name's UTF-8 bytes are percent-encoded with the space as
    // '+'.
    EXPECT_EQ(req.query, "idCard=110101199003071234&name=%E7%8E%8B+%E4%BA%94");
    // The app code travels only in the Authorization header, as "APPCODE " plus the code.
    EXPECT_EQ(req.Header("Authorization"), std::string("APPCODE ") + kAppCode);
  }
}

TEST_F(FerudoMarket, AnswersAndErrors) {
  const struct {
    int status;
    std::string body;
    std::string header;
    std::string want;
  } cases[] = {
      {200, R"({"status":"02","msg":"实名认证不通过","traceId":"t2"})", "",
       Line(
           R"("result":{"external_id":"t2","mode":"two_factor","passed":false,"provider":"ferudo",)"
           R"("raw":{"msg":"实名认证不通过","status":"02","traceId":"t2"},"reason":"实名认证不通过","status":"rejected"})")},
      {200, R"({"status":"9999"})", "", ErrorLine("ferudo service maintenance")},
      {403, "", "Invalid AppCode", ErrorLine("ferudo returned non-json response")},
      {403, "{}", std::string("Invalid AppCode `") + kAppCode + "`", ErrorLine("ferudo error: Invalid AppCode `***`")},
      {500, "{}", "", ErrorLine("ferudo error: HTTP 500")},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body, c.header);
    EXPECT_EQ(Call(Verify("")), c.want) << c.status << " " << c.body;
  }
}

// A transport failure names the address without its query, which carries
// the person's name and ID-card number; so does one after a redirect that
// carries them along.
TEST_F(FerudoMarket, TransportErrorsLeaveOutThePerson) {
  // This CA is not the one in opts_, so its certificates fail verification.
  test_support::TestCa untrusted_ca("Untrusted CA");
  test_support::FakeServer untrusted(untrusted_ca.Issue({"idcard.test"}));
  // The query the program builds from Verify's name and ID number; each redirect case appends it
  // to its target.
  const std::string person = "?idCard=110101199003071234&name=%E7%8E%8B+%E4%BA%94";
  const std::string market = std::string("https://") + kHost + "/idcard";
  const std::string elsewhere = "https://idcard.test:" + std::to_string(untrusted.port()) + "/idcard";
  const struct {
    const char* what;
    test_support::Handler answer;
    std::string endpoint_member;
    std::string want;  // the message, or its start when it ends in ": "
  } cases[] = {
      {"redirect to http", test_support::Redirect(302, "http://idcard.test/idcard" + person), "",
       R"(Get \"http://idcard.test/idcard\": redirect from https to http refused)"},
      {"endless redirects", test_support::Redirect(302, "/idcard" + person), "",
       R"(Get \")" + market + R"(\": stopped after 10 redirects)"},
      {"silent market", market_->Stall(), "", R"(Get \")" + market + R"(\": Timeout was reached)"},
      {"untrusted certificate", test_support::Answer(200, "{}"), R"(,"endpoint":")" + elsewhere + "?channel=a\"",
       R"(Get \")" + elsewhere + R"(\": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    market_->Handle(c.answer);
    opts_.guard_seconds = 60;  // the market's time-out is 20 seconds
    const std::string line = Call(Verify("", c.endpoint_member));
    const std::string start = R"({"jsonrpc":"2.0","id":"f1","error":{"code":-32000,"message":")";
    // A want ending in ": " is compared as a prefix, otherwise as the whole line.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(line.rfind(start + c.want, 0), 0u) << line;
    } else {
      EXPECT_EQ(line, ErrorLine(c.want));
    }
    // The number, the raw character, its encoded form and both query keys are each checked, so any
    // leak of the query is caught.
    for (const char* part : {"110101199003071234", "王", "%E7%8E%8B", "idCard", "name="}) {
      EXPECT_EQ(line.find(part), std::string::npos) << part << " in " << line;
    }
  }
  // The handshake with the untrusted server fails before any request arrives.
  EXPECT_EQ(untrusted.RequestCount(), 0u);
}

TEST_F(FerudoMarket, EndpointSettingReplacesTheAddress) {
  Answer(200, R"({"status":"01"})");
  // The endpoint replaces host and path together: the request goes to /v2/check on idcard.test,
  // with /idcard not appended, and reaches market_ through its certificate for that name.
  Call(Verify("", R"(,"endpoint":"https://idcard.test/v2/check")"));
  const RecordedRequest req = market_->Last();
  EXPECT_EQ(req.Header("Host"), "idcard.test");
  EXPECT_EQ(req.path, "/v2/check");
}

}  // namespace
