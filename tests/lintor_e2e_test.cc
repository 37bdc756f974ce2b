// lintor run as the host runs it. The sign-in exchange goes to the fixed
// hosts github.com and api.github.com, faked on 127.0.0.1:443 inside an
// isolated network whose /etc/hosts and trust store lead there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::RecordedRequest;

// Call checks that neither kSecret nor kToken ever appears in a reply line.
constexpr const char* kSecret = "e2e-client-secret";
constexpr const char* kToken = "gho_e2eToken";

std::string Request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":"7","method":")" + method + R"(","params":)" + params + "}";
}

std::string Line(const std::string& body) { return R"({"jsonrpc":"2.0","id":"7",)" + body + "}\n"; }
std::string ErrorLine(const std::string& message) {
  return Line(R"("error":{"code":-32000,"message":")" + message + R"("})");
}

// The config keys are spelled ClientID and GITHUB_CLIENT_SECRET; the expected token body shows
// they are read as client_id and client_secret.
const std::string kExchange = Request(
    "auth.exchange_code", std::string(R"({"code":"abc","state":"ignored","redirect_uri":"https://host.test/cb",)") +
                              R"("config":{"ClientID":"Iv1.cid","GITHUB_CLIENT_SECRET":")" + kSecret + R"("}})");

TEST(Lintor, AuthorisationAddressNeedsNoNetwork) {
  EXPECT_EQ(test_support::CallAsHost(
                "lintor",
                Request("auth.get_oauth_url",
                        R"({"state":"s&1","redirect_uri":"https://host.test/cb","config":{"client_id":12345678}})"),
                test_support::NoExchange()),
            Line(R"("result":{"url":"https://github.com/login/oauth/authorize?client_id=1.2345678e%2B07)"
                 R"(\u0026redirect_uri=https%3A%2F%2Fhost.test%2Fcb\u0026scope=read%3Auser+user%3Aemail)"
                 R"(\u0026state=s%261"})"));
}

TEST(Lintor, DispatchErrors) {
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {Request("Auth.get_oauth_url", R"({"config":{"client_id":"x"}})"),
       ErrorLine("unknown method: Auth.get_oauth_url")},
      {Request("auth.get_oauth_url", R"({"config":{}})"), ErrorLine("lintor: client_id is required")},
      {Request("auth.exchange_code", R"({"config":{"client_id":"x"}})"),
       ErrorLine("lintor: client_id and client_secret are required")},
      {Request("auth.get_oauth_url", "null"), ErrorLine("lintor: client_id is required")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test_support::CallAsHost("lintor", c.request, test_support::NoExchange()), c.want) << c.request;

  // Params are decoded before the method is looked at.
  for (const char* method : {"auth.get_oauth_url", "no.such.method"}) {
    const std::string line = test_support::CallAsHost("lintor", Request(method, "[]"), test_support::NoExchange());
    EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"7","error":{"code":-32000,"message":"invalid params: )", 0), 0u)
        << line;
  }
}

class LintorGitHub : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    // One server on 443 answers both host names; Answer routes between them by Host header.
    github_ = std::make_unique<test_support::FakeServer>(ca_.Issue({"github.com", "api.github.com"}), 443);
    opts_.isolated = test_support::Isolation{{"github.com", "api.github.com"}, ca_.ca_path()};
  }

  // Answers the token exchange on github.com and the profile on api.github.com.
  void Answer(int token_status, std::string token_body, int user_status, std::string user_body) {
    github_->Handle([=](const RecordedRequest& req, httplib::Response& res) {
      // Both Host and path must match; any other request gets 404.
      if (req.Header("Host") == "github.com" && req.path == "/login/oauth/access_token") {
        res.status = token_status;
        res.set_content(token_body, "application/json");
      } else if (req.Header("Host") == "api.github.com" && req.path == "/user") {
        res.status = user_status;
        res.set_content(user_body, "application/json");
      } else {
        res.status = 404;
      }
    });
  }

  std::string Call(const std::string& request) {
    const std::string line = test_support::CallAsHost("lintor", request, opts_);
    // Each reply is checked for both the client secret and the access token.
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    return line;
  }

  test_support::TestCa ca_;
  std::unique_ptr<test_support::FakeServer> github_;
  test_support::RunOptions opts_;
};

TEST_F(LintorGitHub, ExchangeReturnsTheProfileInItsOrder) {
  Answer(200, std::string(R"({"access_token":")") + kToken + R"(","scope":"read:user,user:email"})", 200,
         R"({"login":"octo","id":12345678,"avatar_url":"https://avatars.test/u/1?v=4","name":"Octo <Cat>",)"
         R"("email":"octo@mail.test","public_repos":8})");
  // The result keeps a fixed field order while raw is alphabetical and leaves out email. nickname
  // comes from name, and the numeric id 12345678 becomes "1.2345678e+07".
  EXPECT_EQ(Call(kExchange),
            Line(R"("result":{"provider_user_id":"1.2345678e+07","username":"octo","email":"octo@mail.test",)"
                 R"("nickname":"Octo \u003cCat\u003e","avatar_url":"https://avatars.test/u/1?v=4",)"
                 R"("raw":{"avatar_url":"https://avatars.test/u/1?v=4","id":12345678,"login":"octo",)"
                 R"("name":"Octo \u003cCat\u003e","public_repos":8}})"));

  const auto reqs = github_->Requests();
  // The token exchange comes first, then the profile request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Host"), "github.com");
  // The token request sends its fields as a JSON body with sorted keys, the client secret
  // included.
  EXPECT_EQ(reqs[0].body, std::string(R"({"client_id":"Iv1.cid","client_secret":")") + kSecret +
                              R"(","code":"abc","redirect_uri":"https://host.test/cb"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].Header("Host"), "api.github.com");
  EXPECT_EQ(reqs[1].Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(LintorGitHub, FailuresAreErrors) {
  const struct {
    int token_status;
    std::string token_body;
    int user_status;
    std::string user_body;
    std::string want;
  } cases[] = {
      {400, R"({"error":"x"})", 200, "{}", "lintor: token exchange HTTP 400"},
      {200, R"({"error":"bad_verification_code","access_token":"t"})", 200, R"({"id":1})",
       "lintor: bad_verification_code"},
      {200, "<html></html>", 200, R"({"id":1})", "lintor: empty access_token"},
      {200, std::string(R"({"access_token":")") + kToken + "\"}", 403, R"({"id":1})", "lintor: user info HTTP 403"},
      {200, std::string(R"({"access_token":")") + kToken + "\"}", 200, R"({"id":null})", "lintor: missing user id"},
  };
  for (const auto& c : cases) {
    Answer(c.token_status, c.token_body, c.user_status, c.user_body);
    EXPECT_EQ(Call(kExchange), ErrorLine(c.want)) << c.want;
  }
}

// Redirects that would hand the client secret to another host, or take the
// profile (and send the token) in clear, are not followed.
TEST_F(LintorGitHub, RedirectsAwayFromGitHubAreRefused) {
  test_support::FakeServer evil(ca_.Issue({"evil.test"}));
  // RawServer answers in plain HTTP and counts connections, so a clear-text request would show
  // there.
  test_support::RawServer clear(test_support::SendThenClose(
      "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"id\":1,\"login\":\"fake\"}"));
  // evil.test must resolve inside the network so that a followed redirect could reach it.
  opts_.isolated->hosts.push_back("evil.test");
  const std::string collect = evil.Url("/collect", "evil.test");
  const std::string profile = clear.Url("/user", "api.github.com");
  struct Case {
    const char* name;
    std::string token_location, user_location;  // "" answers in place
    std::string want;
  };
  const std::vector<Case> cases = {
      {"307 of the token request to another host", collect, "",
       "lintor: token exchange: Post \\\"" + collect +
           "\\\": redirect that repeats the request body to another host refused"},
      {"302 of the profile to http", "", profile,
       "lintor: user info: Get \\\"" + profile + "\\\": redirect from https to http refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference, which holds because each Call finishes within its own loop
    // round.
    github_->Handle([&](const RecordedRequest& req, httplib::Response& res) {
      if (req.path == "/login/oauth/access_token") {
        if (!c.token_location.empty()) {
          res.status = 307;
          res.set_header("Location", c.token_location);
          return;
        }
        res.set_content(std::string(R"({"access_token":")") + kToken + "\"}", "application/json");
      } else if (req.path == "/user") {
        res.status = 302;
        res.set_header("Location", c.user_location);
      }
    });
    EXPECT_EQ(Call(kExchange), ErrorLine(c.want));
  }
  // Neither redirect target ever gets a request or even a connection: both are refused before
  // connecting.
  EXPECT_EQ(evil.RequestCount(), 0u);
  EXPECT_EQ(clear.connections(), 0);
}

TEST_F(LintorGitHub, UntrustedCertificateIsATransportError) {
  Answer(200, R"({"access_token":"t"})", 200, R"({"id":1})");
  // With the CA path cleared only the system store is trusted, so the test certificate fails.
  opts_.isolated->ca_pem = "";
  const std::string line = Call(kExchange);
  EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"7","error":{"code":-32000,"message":)"
                       R"("lintor: token exchange: Post \"https://github.com/login/oauth/access_token\": )",
                       0),
            0u)
      << line;
  // The failure comes at the handshake, before any request reaches the fake.
  EXPECT_EQ(github_->RequestCount(), 0u);
}

}  // namespace
