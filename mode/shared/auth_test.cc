#include "mode/shared/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "mode/shared/platform/http_testing.h"
#include "mode/shared/secrets.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace shared {
namespace {

using test_support::RecordedRequest;

// Clears the proxy environment once, before any test runs; the constant exists only to make the
// call.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

// These are distinct texts that the tests look for in error messages.
constexpr const char* kSecret = "s3cr3t-client";
constexpr const char* kToken = "gho_T0KEN";

// A config that fails to parse fails the test and yields an empty object, so the test goes on.
ObjectPtr Config(std::string_view json) {
  Result<ObjectPtr> o = ParseJSONObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : NewObject();
}

OAuthRequest Request(std::string_view config_json) {
  OAuthRequest r;
  r.code = "c0de";
  r.state = "st";
  r.redirect_uri = "https://host.test/cb";
  r.config = Config(config_json);
  return r;
}

// Holds both credentials under their first key names.
const std::string kFullConfig = std::string(R"({"client_id":"cid","client_secret":")") + kSecret + "\"}";

// An unencodable value gives a marker text that no expected JSON matches.
std::string JSON(const Value& v) {
  Result<std::string> s = WriteJSON(v);
  return s.ok() ? *s : "<unencodable>";
}

// Both GitHub hosts on one HTTPS server with a test CA; each test says what
// the token endpoint and the profile endpoint answer.
class GitHubFake : public ::testing::Test {
 protected:
  GitHubFake() : server_(ca_.Issue({"127.0.0.1"})) {
    platform::http_testing::SetCAFile(ca_.ca_path());
    hosts_.web = "https://127.0.0.1:" + std::to_string(server_.port());
    hosts_.api = hosts_.web + "/api";
    Answer(
        200, std::string(R"({"access_token":")") + kToken + R"(","token_type":"bearer"})",
        R"({"id":583231,"login":"octo","name":"Octo Cat","email":"octo@mail.test","avatar_url":"https://av.test/1"})");
  }
  ~GitHubFake() override { platform::http_testing::Reset(); }

  // Replaces the handler; the lambda holds copies of the texts. Only the token path gets the token
  // answer, while "/api/user" and any other path get the profile answer with user_status.
  void Answer(int token_status, std::string token_body, std::string user_body, int user_status = 200) {
    server_.Handle([=](const RecordedRequest& req, httplib::Response& res) {
      const bool token = req.path == "/login/oauth/access_token";
      res.status = token ? token_status : user_status;
      res.set_content(token ? token_body : user_body, "application/json");
    });
  }

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

  test_support::TestCa ca_;
  test_support::FakeServer server_;
  GitHubHosts hosts_;
};

// The redirect address and state are form-escaped, and a numeric client id is sent in its exponent
// text. A blank "client_id" gives way to "ClientID", and no secret is needed.
TEST(GitHubGetOAuthURL, Address) {
  const struct {
    const char* config;
    const char* redirect_uri;
    const char* state;
    const char* want;
  } cases[] = {
      {R"({"client_id":"abc"})", "https://h.test/cb?x=1&y=a b", "s/1",
       "https://github.com/login/oauth/authorize?client_id=abc&redirect_uri=https%3A%2F%2Fh.test%2Fcb%3Fx%3D1%26y%3Da+b"
       "&scope=read%3Auser+user%3Aemail&state=s%2F1"},
      // The text form of a number, exponent and all.
      {R"({"client_id":12345678})", "", "",
       "https://github.com/login/oauth/authorize?client_id=1.2345678e%2B07&redirect_uri="
       "&scope=read%3Auser+user%3Aemail&state="},
      {R"({"client_id":" ","ClientID":"second","GITHUB_CLIENT_ID":"third"})", "", "x",
       "https://github.com/login/oauth/"
       "authorize?client_id=second&redirect_uri=&scope=read%3Auser+user%3Aemail&state=x"},
      {R"({"GITHUB_CLIENT_ID":"third","client_secret":"not needed"})", "", "",
       "https://github.com/login/oauth/authorize?client_id=third&redirect_uri=&scope=read%3Auser+user%3Aemail&state="},
  };
  for (const auto& c : cases) {
    OAuthRequest r;
    r.config = Config(c.config);
    r.redirect_uri = c.redirect_uri;
    r.state = c.state;
    Result<Value> url = GitHubGetOAuthURL(r);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(JSON(*url), JSON(Value(TextMap{{"url", c.want}}))) << c.config;
  }
}

TEST(GitHubGetOAuthURL, NeedsClientID) {
  // A null value, a blank value and a key in another case all count as no client id.
  for (const char* config : {"{}", R"({"client_id":null,"ClientID":"  "})", R"({"clientid":"lower"})"}) {
    OAuthRequest r;
    r.config = Config(config);
    Result<Value> url = GitHubGetOAuthURL(r);
    ASSERT_FALSE(url.ok()) << config;
    EXPECT_EQ(url.error().message(), "lintor: client_id is required");
  }
  // A request whose config is null fails too.
  Result<Value> url = GitHubGetOAuthURL(OAuthRequest{});
  ASSERT_FALSE(url.ok());
}

TEST_F(GitHubFake, ExchangeSendsCodeAndReadsProfile) {
  // The token has blanks around it, the id is a number and the email has blanks. The profile shows
  // the trimmed token and email, the id in its exponent text, and raw without "email", with keys
  // sorted.
  Answer(200, std::string(R"({"access_token":" )") + kToken + R"( "})",
         R"({"id":12345678,"login":"octo","name":"Octo Cat","email":" octo@mail.test ",)"
         R"("avatar_url":"https://av.test/1","site_admin":false,"plan":{"name":"free"}})");
  Result<OAuthProfile> profile = GitHubExchangeCode(Request(kFullConfig), hosts_);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(JSON(profile->ToValue()),
            R"({"provider_user_id":"1.2345678e+07","username":"octo","email":"octo@mail.test",)"
            R"("nickname":"Octo Cat","avatar_url":"https://av.test/1",)"
            R"("raw":{"avatar_url":"https://av.test/1","id":12345678,"login":"octo","name":"Octo Cat",)"
            R"("plan":{"name":"free"},"site_admin":false}})");

  const std::vector<RecordedRequest> reqs = Requests();
  // First comes the token POST, then the profile GET.
  ASSERT_EQ(reqs.size(), 2u);
  const RecordedRequest& token = reqs[0];
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.path, "/login/oauth/access_token");
  // The credentials go in the JSON body and none in the query.
  EXPECT_EQ(token.query, "");
  EXPECT_EQ(token.Header("Accept"), "application/json");
  EXPECT_EQ(token.Header("Content-Type"), "application/json");
  EXPECT_EQ(token.body, std::string(R"({"client_id":"cid","client_secret":")") + kSecret +
                            R"(","code":"c0de","redirect_uri":"https://host.test/cb"})");
  const RecordedRequest& user = reqs[1];
  EXPECT_EQ(user.method, "GET");
  EXPECT_EQ(user.path, "/api/user");
  EXPECT_EQ(user.Header("Accept"), "application/vnd.github+json");
  // The token is trimmed by the settings-style lookup.
  EXPECT_EQ(user.Header("Authorization"), std::string("Bearer ") + kToken);
  // A GET without a body carries no Content-Type.
  EXPECT_FALSE(user.HasHeader("Content-Type"));
  EXPECT_EQ(user.body, "");
}

TEST_F(GitHubFake, EmptyCodeAndRedirectStillSent) {
  // The second key names are read as well, and an empty code and redirect address are still sent
  // as empty texts.
  OAuthRequest r = Request(R"({"ClientID":"cid","ClientSecret":"x"})");
  r.code.clear();
  r.redirect_uri.clear();
  ASSERT_TRUE(GitHubExchangeCode(r, hosts_).ok());
  EXPECT_EQ(Requests()[0].body, R"({"client_id":"cid","client_secret":"x","code":"","redirect_uri":""})");
}

TEST_F(GitHubFake, NeedsClientIDAndSecret) {
  for (const char* config :
       {"{}", R"({"client_id":"cid"})", R"({"client_secret":"x"})", R"({"client_id":"cid","client_secret":null})"}) {
    Result<OAuthProfile> profile = GitHubExchangeCode(Request(config), hosts_);
    ASSERT_FALSE(profile.ok()) << config;
    EXPECT_EQ(profile.error().message(), "lintor: client_id and client_secret are required");
  }
  // Missing credentials fail before any request is made.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(GitHubFake, TokenAnswersThatFail) {
  const std::string ok_user = R"({"id":1})";
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {500, R"({"access_token":"x"})", "lintor: token exchange HTTP 500"},
      {201, R"({"access_token":"x"})", "lintor: token exchange HTTP 201"},
      // A refusal wins over a token in the same answer; its description is not read.
      {200, R"({"error":"bad_verification_code","error_description":"expired","access_token":"x"})",
       "lintor: bad_verification_code"},
      {200, R"({"error":42})", "lintor: 42"},
      // A refusal that echoes the secret: the secret is registered, so the
      // response line does not pass it on.
      {200, std::string(R"({"error":"bad secret )") + kSecret + "\"}", "lintor: bad secret ***"},
      {200, "<html><body>sign in</body></html>", "lintor: empty access_token"},
      {200, R"({"error":"","access_token":null})", "lintor: empty access_token"},
      {200, R"({"access_token":"   "})", "lintor: empty access_token"},
      {200, R"(["access_token"])", "lintor: empty access_token"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body, ok_user);
    // Cleared so that each case counts only its own requests.
    server_.ClearRequests();
    Result<OAuthProfile> profile = GitHubExchangeCode(Request(kFullConfig), hosts_);
    ASSERT_FALSE(profile.ok()) << c.body;
    // The test masks the message itself: with the secret registered, the echoed secret reads
    // "***".
    EXPECT_EQ(MaskSecretsIn(profile.error().message()), c.want) << c.body;
    EXPECT_EQ(server_.RequestCount(), 1u) << "no profile request after a failed exchange: " << c.body;
  }
}

// A null login is kept in raw but gives an empty username, while a null email is dropped from raw,
// and 1000000 reads as "1e+06". A text id keeps its blanks while the name is trimmed. A status
// other than 200 fails even with an id in the body.
TEST_F(GitHubFake, ProfileAnswers) {
  const struct {
    int status;
    std::string body;
    std::string want;  // the profile's JSON, or the error text
  } cases[] = {
      {200, R"({"id":999,"login":null,"email":null})",
       R"({"provider_user_id":"999","username":"","email":"","nickname":"","avatar_url":"",)"
       R"("raw":{"id":999,"login":null}})"},
      {200, R"({"id":1000000})",
       R"({"provider_user_id":"1e+06","username":"","email":"","nickname":"","avatar_url":"","raw":{"id":1000000}})"},
      // A text id is taken as it stands, blanks included.
      {200, R"({"id":" 42 ","name":" N ","email":"  "})",
       R"({"provider_user_id":" 42 ","username":"","email":"","nickname":"N","avatar_url":"","raw":{"id":" 42 ","name":" N "}})"},
      {200, R"({"id":"7","email":"<nil>"})",
       R"({"provider_user_id":"7","username":"","email":"","nickname":"","avatar_url":"","raw":{"id":"7"}})"},
      {200, R"({"id":0})", "lintor: missing user id"},
      {200, R"({"id":"0"})", "lintor: missing user id"},
      {200, R"({"id":null,"login":"x"})", "lintor: missing user id"},
      {200, R"({"id":""})", "lintor: missing user id"},
      {200, R"({"login":"x"})", "lintor: missing user id"},
      {200, "<html>rate limited</html>", "lintor: missing user id"},
      {200, "", "lintor: missing user id"},
      {401, R"({"id":5,"message":"Bad credentials"})", "lintor: user info HTTP 401"},
      {304, "", "lintor: user info HTTP 304"},
  };
  for (const auto& c : cases) {
    // The token call always succeeds here; only the profile answer varies.
    Answer(200, R"({"access_token":"t"})", c.body, c.status);
    Result<OAuthProfile> profile = GitHubExchangeCode(Request(kFullConfig), hosts_);
    EXPECT_EQ(profile.ok() ? JSON(profile->ToValue()) : profile.error().message(), c.want) << c.body;
  }
}

TEST_F(GitHubFake, TransportFailuresCarryNoSecret) {
  // The helper reports a port with nothing listening, so connections to it fail.
  const std::string closed = "https://127.0.0.1:" + std::to_string(test_support::ClosedPort());

  GitHubHosts no_web = hosts_;
  no_web.web = closed;
  Result<OAuthProfile> profile = GitHubExchangeCode(Request(kFullConfig), no_web);
  ASSERT_FALSE(profile.ok());
  const std::string token_error = profile.error().message();
  // rfind from position 0 checks for a prefix: the wrapped transport error names the method and
  // the address.
  EXPECT_EQ(token_error.rfind("lintor: token exchange: Post \"" + closed + "/login/oauth/access_token\": ", 0), 0u)
      << token_error;
  // No masking is applied here, so the raw message must not hold the secret.
  EXPECT_EQ(token_error.find(kSecret), std::string::npos) << token_error;

  GitHubHosts no_api = hosts_;
  no_api.api = closed;
  profile = GitHubExchangeCode(Request(kFullConfig), no_api);
  ASSERT_FALSE(profile.ok());
  const std::string user_error = profile.error().message();
  EXPECT_EQ(user_error.rfind("lintor: user info: Get \"" + closed + "/user\": ", 0), 0u) << user_error;
  // Neither the token, which is sent only as a header, nor the secret appears.
  EXPECT_EQ(user_error.find(kToken), std::string::npos) << user_error;
  EXPECT_EQ(user_error.find(kSecret), std::string::npos) << user_error;

  // An untrusted certificate is no answer either.
  platform::http_testing::SetCAFile("");
  profile = GitHubExchangeCode(Request(kFullConfig), hosts_);
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().message().rfind("lintor: token exchange: ", 0), 0u) << profile.error().message();
}

}  // namespace
}  // namespace shared
