// The programs as the host runs them, against peers that echo the call's
// secrets back: each table is one promise, that no form of the secret a
// peer writes (as it stands, JSON-escaped, percent-encoded, base64 at any
// alignment, split or cut short) reaches the response line, in success and
// failure verdicts alike, while the rest of the peer's text stands.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/rpc.h"
#include "mode/shared/secrets.h"
#include "mode/shared/util.h"
#include "mode/verification/ferudo/idcard.h"
#include "tests/support/base64.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::RecordedRequest;

using test_support::Base64;

// A text as a PHP-style JSON encoder writes it inside a string: "/" as
// "\/", "&", "<", ">" as \u00XX.
std::string JSONEscaped(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '/': out += "\\/"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '&': out += "\\u0026"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The text at a path of members of the response line.
std::string TextAt(const std::string& line, const std::vector<const char*>& path) {
  shared::Result<shared::ObjectPtr> response = shared::ParseJSONObject(line);
  EXPECT_TRUE(response.ok()) << line;
  if (!response.ok()) return "";
  shared::ObjectPtr at = *response;
  std::string text;
  for (const char* member : path) {
    text = shared::MemberText(at, member);
    at = shared::Map(shared::Member(at, member));
  }
  return text;
}

// How a peer echoes a credential it was sent.
struct Form {
  const char* name;
  std::string (*echo)(const std::string& sent);
};
const Form kLiteral{"literal", [](const std::string& s) { return s; }};
const Form kPercent{"percent", [](const std::string& s) { return shared::QueryEscape(s); }};
const Form kBase64{"base64", [](const std::string& s) { return Base64(s); }};
const Form kJSON{"json", [](const std::string& s) { return "{\"a\":\"" + JSONEscaped(s) + "\"}"; }};
// Stacked: a JSON text percent-encoded into a URL; a percent-encoder that
// leaves "+" as it is; base64 over lines of eight digits.
const Form kJSONInURL{"json in a url", [](const std::string& s) { return shared::QueryEscape(JSONEscaped(s)); }};
const Form kPlusKept{"plus kept", [](const std::string& s) {
                       const std::string escaped = shared::QueryEscape(s);
                       std::string out;
                       for (size_t i = 0; i < escaped.size(); ++i) {
                         const bool plus = escaped.compare(i, 3, "%2B") == 0;
                         out += plus ? '+' : escaped[i];
                         if (plus) i += 2;
                       }
                       return out;
                     }};
const Form kBase64Lines{"base64 lines", [](const std::string& s) {
                          const std::string b64 = Base64(s);
                          std::string out;
                          for (size_t i = 0; i < b64.size(); i += 8) out += (i ? "\r\n" : "") + b64.substr(i, 8);
                          return out;
                        }};

// ---- ferudo: the market service echoes the Authorization header ----------

constexpr const char* kMarketHost = "idcert.market.alicloudapi.com";

class FerudoEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    market_ = std::make_unique<test_support::FakeServer>(ca_.Issue({kMarketHost}), 443);
    opts_.isolated = test_support::Isolation{{kMarketHost}, ca_.ca_path()};
  }

  // Verdict "01" passes and "02" rejects, each with the echo in "msg"; any
  // other status refuses with the echo in the gateway's error header.
  std::string Run(const std::string& appcode, const Form& form, const std::string& status) {
    market_->Handle([form, status](const RecordedRequest& req, httplib::Response& res) {
      const std::string echo = "echo " + form.echo(req.Header("Authorization"));
      if (status == "403") {
        res.status = 403;
        res.set_header("X-Ca-Error-Message", echo);
        res.set_content("{}", "application/json");
        return;
      }
      shared::ObjectPtr body = shared::NewObject();
      (*body)["status"] = status;
      (*body)["msg"] = echo;
      (*body)["traceId"] = "t1";
      res.set_content(*shared::WriteJSON(shared::Value(body)), "application/json");
    });
    const std::string request =
        R"({"jsonrpc":"2.0","id":"f1","method":"verification.verify","params":{"real_name":"王 五",)"
        R"("id_card_no":"110101199003071234","config":{"AliyunAppCode":")" + appcode + R"("}}})";
    const std::string line = test_support::CallAsHost("ferudo", request, opts_);
    EXPECT_EQ(line.find(appcode), std::string::npos) << line;
    return line;
  }

  test_support::TestCa ca_;
  std::unique_ptr<test_support::FakeServer> market_;
  test_support::RunOptions opts_;
};

TEST_F(FerudoEcho, AppCodeInEveryVerdict) {
  const struct {
    std::string appcode;
    Form form;
    std::string want;  // the echo as the line shows it
  } cases[] = {
      {"Ap/9+c=&d?>x", kLiteral, "echo APPCODE ***"},
      {"Ap/9+c=&d?>x", kPercent, "echo APPCODE+***"},
      {"Ap/9+c=&d?>x", kBase64, "echo QVBQQ09ERS***="},
      {"Ap/9+c=&d?>x", kJSON, R"(echo {"a":"APPCODE ***"})"},
      {"e2eAppCode0042", kLiteral, "echo APPCODE ***"},
      {"e2eAppCode0042", kPercent, "echo APPCODE+***"},
      {"e2eAppCode0042", kBase64, "echo QVBQQ09ERS***=="},
      {"Ap/9+c=&d?>x", kJSONInURL, "echo APPCODE+***"},
      {"Ap/9+c=&d?>x", kPlusKept, "echo APPCODE+***"},
      {"Ap/9+c=&d?>x", kBase64Lines, "echo QVBQQ09E\r\nRS***\r\n***\r\n***="},
  };
  for (const auto& c : cases) {
    const std::string what = c.appcode + " " + c.form.name;
    const std::string passed = Run(c.appcode, c.form, "01");
    EXPECT_EQ(TextAt(passed, {"result", "passed"}), "true") << what;
    EXPECT_EQ(TextAt(passed, {"result", "raw", "msg"}), c.want) << what;
    const std::string rejected = Run(c.appcode, c.form, "02");
    EXPECT_EQ(TextAt(rejected, {"result", "reason"}), c.want) << what;
    EXPECT_EQ(TextAt(rejected, {"result", "raw", "msg"}), c.want) << what;
    // (A header cannot carry a line break.)
    if (c.want.find('\n') != std::string::npos) continue;
    EXPECT_EQ(TextAt(Run(c.appcode, c.form, "403"), {"error", "message"}), "ferudo error: " + c.want) << what;
  }
}

// A digits-only AppCode that the service sends back as a JSON number.
TEST_F(FerudoEcho, AppCodeEchoedAsANumber) {
  market_->Handle([](const RecordedRequest& req, httplib::Response& res) {
    res.set_content(R"({"status":"01","msg":"ok","appcode":)" + req.Header("Authorization").substr(8) + "}",
                    "application/json");
  });
  const std::string line = test_support::CallAsHost(
      "ferudo",
      R"({"id":"f2","method":"verification.verify","params":{"real_name":"王 五","id_card_no":"110101199003071234",)"
      R"("config":{"AliyunAppCode":"73915208461273"}}})",
      opts_);
  EXPECT_NE(line.find(R"("appcode":"***")"), std::string::npos) << line;
  EXPECT_EQ(line.find("73915208461273"), std::string::npos) << line;
}

// ---- yarvik: Baidu echoes the token form and the access token ------------

constexpr const char* kBaiduHost = "aip.baidubce.com";

class YarvikEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    baidu_ = std::make_unique<test_support::FakeServer>(ca_.Issue({kBaiduHost}), 443);
    opts_.isolated = test_support::Isolation{{kBaiduHost}, ca_.ca_path()};
  }

  // where: "token" refuses the token request echoing its form; "rejected"
  // and "passed" give the token and echo the face request's query.
  std::string Run(const std::string& secret, const std::string& token, const std::string& where) {
    baidu_->Handle([token, where](const RecordedRequest& req, httplib::Response& res) {
      shared::ObjectPtr body = shared::NewObject();
      if (req.path == "/oauth/2.0/token") {
        if (where == "token") {
          (*body)["error"] = "invalid_client";
          (*body)["error_description"] = "echo " + req.body;
        } else {
          (*body)["access_token"] = token;
        }
      } else if (where == "rejected") {
        (*body)["error_code"] = 222351;
        (*body)["error_msg"] = "echo " + req.query;
      } else {
        (*body)["error_code"] = 0;
        (*body)["log_id"] = Base64(token);
        (*body)["echo"] = req.query;
      }
      res.set_content(*shared::WriteJSON(shared::Value(body)), "application/json");
    });
    const std::string request =
        R"({"jsonrpc":"2.0","id":"v1","method":"verification.verify","params":{"mode":"two_factor",)"
        R"("real_name":"李四","id_card_no":"110101199003074512","config":{"BaiduAccessKey":"ak-e2e",)"
        R"("BaiduSecretKey":")" + secret + R"("}}})";
    const std::string line = test_support::CallAsHost("yarvik", request, opts_);
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    return line;
  }

  test_support::TestCa ca_;
  std::unique_ptr<test_support::FakeServer> baidu_;
  test_support::RunOptions opts_;
};

TEST_F(YarvikEcho, SecretKeyAndTokenPercentEncoded) {
  const struct {
    std::string secret;
    std::string token;
  } cases[] = {
      {"sk/Ba+du=&9?", "24.e2e/tok+en="},
      {"e2e-baidu-secret", "24.e2e-token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextAt(Run(c.secret, c.token, "token"), {"error", "message"}),
              "baidu token error: echo client_id=ak-e2e&client_secret=***&grant_type=client_credentials")
        << c.secret;
    const std::string rejected = Run(c.secret, c.token, "rejected");
    EXPECT_EQ(TextAt(rejected, {"result", "reason"}), "echo access_token=***") << c.token;
    EXPECT_EQ(TextAt(rejected, {"result", "raw", "error_msg"}), "echo access_token=***") << c.token;
    const std::string passed = Run(c.secret, c.token, "passed");
    EXPECT_EQ(TextAt(passed, {"result", "passed"}), "true") << c.token;
    EXPECT_EQ(TextAt(passed, {"result", "raw", "echo"}), "access_token=***") << c.token;
    EXPECT_EQ(TextAt(passed, {"result", "external_id"}).substr(0, 3), "***") << c.token;
  }
}

// ---- lintor: GitHub echoes the token request and the Bearer token --------

class LintorEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    github_ = std::make_unique<test_support::FakeServer>(ca_.Issue({"github.com", "api.github.com"}), 443);
    opts_.isolated = test_support::Isolation{{"github.com", "api.github.com"}, ca_.ca_path()};
  }

  // refuse: the token request is refused with its own JSON body (as lintor
  // wrote it, escapes and all) in "error"; else the profile echoes the
  // Authorization header.
  std::string Run(const std::string& secret, const std::string& token, bool refuse) {
    github_->Handle([token, refuse](const RecordedRequest& req, httplib::Response& res) {
      shared::ObjectPtr body = shared::NewObject();
      if (req.path == "/login/oauth/access_token") {
        if (refuse) {
          (*body)["error"] = "echo " + req.body;
        } else {
          (*body)["access_token"] = token;
        }
      } else {
        (*body)["id"] = 7;
        (*body)["login"] = "octo";
        (*body)["name"] = "echo " + req.Header("Authorization");
        (*body)["bio"] = "echo " + Base64(req.Header("Authorization"));
      }
      res.set_content(*shared::WriteJSON(shared::Value(body)), "application/json");
    });
    const std::string request =
        R"({"jsonrpc":"2.0","id":"7","method":"auth.exchange_code","params":{"code":"abc",)"
        R"("redirect_uri":"https://host.test/cb","config":{"ClientID":"Iv1.cid","GITHUB_CLIENT_SECRET":")" +
        secret + R"("}}})";
    const std::string line = test_support::CallAsHost("lintor", request, opts_);
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    return line;
  }

  test_support::TestCa ca_;
  std::unique_ptr<test_support::FakeServer> github_;
  test_support::RunOptions opts_;
};

TEST_F(LintorEcho, ClientSecretJSONEscapedAndTokenInTheProfile) {
  const struct {
    std::string secret;
    std::string token;
    std::string bio;  // "Bearer <token>" in base64, as the line shows it
  } cases[] = {
      {"cs/9+x=&y<z", "gho_e2e/T+k=n", "echo QmVhcmVyI***="},
      {"e2e-client-secret", "gho_e2eToken", "echo QmVhcmVyI***=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextAt(Run(c.secret, c.token, true), {"error", "message"}),
              R"(lintor: echo {"client_id":"Iv1.cid","client_secret":"***","code":"abc",)"
              R"("redirect_uri":"https://host.test/cb"})")
        << c.secret;
    const std::string profile = Run(c.secret, c.token, false);
    EXPECT_EQ(TextAt(profile, {"result", "username"}), "octo") << c.token;
    EXPECT_EQ(TextAt(profile, {"result", "nickname"}), "echo Bearer ***") << c.token;
    EXPECT_EQ(TextAt(profile, {"result", "raw", "name"}), "echo Bearer ***") << c.token;
    EXPECT_EQ(TextAt(profile, {"result", "raw", "bio"}), c.bio) << c.token;
  }
}

// ---- bodrin, gimbrel: the SMTP server echoes the login -------------------

class SmtpEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    cert_ = ca_.Issue({"smtp.test"});
  }

  // The error the program reports when the server answers AUTH with reply.
  std::string Refusal(const char* program, const std::string& password, const std::string& reply) {
    test_support::SmtpScript script;
    script.cert = cert_;
    script.implicit_tls = true;
    script.replies["AUTH"] = reply;
    test_support::FakeSmtp server(script);
    const std::string request =
        R"({"jsonrpc":"2.0","id":"m1","method":"email.send","params":{"to":"user@x.test","subject":"Code",)"
        R"("text_body":"hello","config":{"smtp_host":"smtp.test","smtp_port":)" +
        std::to_string(server.port()) + R"(,"smtp_security":"ssl","smtp_username":"mailer","smtp_password":")" +
        password + R"(","smtp_from":"no-reply@b.test"}}})";
    test_support::RunOptions opts;
    opts.isolated = test_support::Isolation{{"smtp.test"}, ca_.ca_path()};
    return TextAt(test_support::CallAsHost(program, request, opts), {"error", "message"});
  }

  test_support::TestCa ca_;
  test_support::ServerCert cert_;
};

TEST_F(SmtpEcho, PasswordAlonePayloadSplitOrCutAndShortPasswords) {
  // "\0mailer\0pw/Se+cr=t&1" in base64, cut between "pw/Se" and "+cr=t&1".
  const std::string odd = "pw/Se+cr=t&1";
  const std::string payload = Base64(std::string("\0mailer\0", 8) + odd);
  ASSERT_EQ(payload, "AG1haWxlcgBwdy9TZStjcj10JjE=");
  const struct {
    std::string password;
    std::string reply;
    std::string want;
  } cases[] = {
      {odd, "535 5.7.8 bad login " + odd, "535 5.7.8 bad login ***"},
      {odd, "535 5.7.8 bad password " + Base64(odd), "535 5.7.8 bad password ***"},
      {odd, "535 5.7.8 bad login " + payload, "535 5.7.8 bad login AG1haWxlcg***="},
      {odd, "535-5.7.8 bad login " + payload.substr(0, 18) + "\n535 5.7.8 " + payload.substr(18),
       "535 5.7.8 bad login AG1haWxlcg***\n5.7.8 ***="},
      {odd, "535 5.7.8 bad login " + payload.substr(0, 22) + "...", "535 5.7.8 bad login AG1haWxlcg***..."},
      {"e2e-Secret-pw", "535 5.7.8 bad password ZTJlLVNlY3JldC1wdw==", "535 5.7.8 bad password ***=="},
      {"e2e-Secret-pw", "535 5.7.8 bad login AG1haWxlcgBlMmUtU2VjcmV0LXB3", "535 5.7.8 bad login AG1haWxlcg***"},
      // Split over two or three reply lines at each byte alignment.
      {odd, "535-5.7.8 bad login " + payload.substr(0, 11) + "\n535 5.7.8 " + payload.substr(11),
       "535 5.7.8 bad login AG1haWxlcg***\n5.7.8 ***="},
      {odd, "535-5.7.8 bad login " + payload.substr(0, 19) + "\n535 5.7.8 " + payload.substr(19),
       "535 5.7.8 bad login AG1haWxlcg***\n5.7.8 ***="},
      {odd, "535-5.7.8 bad login " + payload.substr(0, 20) + "\n535 5.7.8 " + payload.substr(20),
       "535 5.7.8 bad login AG1haWxlcg***\n5.7.8 ***="},
      {odd,
       "535-5.7.8 bad login " + payload.substr(0, 14) + "\n535-5.7.8 " + payload.substr(14, 6) + "\n535 5.7.8 " +
           payload.substr(20),
       "535 5.7.8 bad login AG1haWxlcg***\n5.7.8 ***\n5.7.8 ***="},
      // A short password is masked only where it stands as a word, and a
      // reply code stays whatever the password is.
      {"5", "535 5.7.8 Authentication credentials invalid", "535 5.7.8 Authentication credentials invalid"},
      {"535", "535 5.7.8 Authentication credentials invalid", "535 5.7.8 Authentication credentials invalid"},
      {"535", "535 5.7.8 password 535 refused", "535 5.7.8 password *** refused"},
      {"5", "535 5.7.8 password 5 refused for AG1haWxlcgA1", "535 5.7.8 password *** refused for AG1haWxlcg***"},
  };
  for (const char* program : {"bodrin", "gimbrel"}) {
    for (const auto& c : cases) EXPECT_EQ(Refusal(program, c.password, c.reply), c.want) << program << " " << c.reply;
  }
}

// ---- quorra, marlune: a gateway and a panel echo what they were sent ----

TEST(GatewayAndPanelEcho, MerchantKeyAndPanelCredentials) {
  test_support::FakeServer peer;
  peer.Handle([](const RecordedRequest& req, httplib::Response& res) {
    shared::ObjectPtr body = shared::NewObject();
    (*body)["code"] = -1;
    (*body)["msg"] = "echo " + (req.body.empty() ? req.query : req.body);
    res.set_content(*shared::WriteJSON(shared::Value(body)), "application/json");
  });
  const struct {
    const char* program;
    std::string request;
    std::vector<const char*> path;
    std::string want;
  } cases[] = {
      {"quorra",
       R"({"id":"q","method":"payment.query","params":{"out_trade_no":"B1","config":{"api_url":")" + peer.Url("/") +
           R"(","pid":"1001","key":"ep/Key+9=&x"}}})",
       {"result", "raw", "msg"}, "echo act=order&key=***&out_trade_no=B1&pid=1001"},
      {"marlune",
       R"({"id":"m","method":"provision.product_fields","params":{"config":{"mnbt_url":")" + peer.Url("/") +
           R"(","api_key":"mn/Key+1=&","bt_code":"bt-7","bt_secret":"bt/Sec+2=&"}}})",
       {"result", "message"}, "echo mn_bh=bt-7&mn_key=***&mn_keye=***&mn_vs=15&username=zorvtest"},
  };
  for (const auto& c : cases) {
    const std::string line = test_support::CallAsHost(c.program, c.request);
    EXPECT_EQ(TextAt(line, c.path), c.want) << line;
  }
}

// A PHP gateway that writes what it was sent into a URL of its answer:
// json_encode'd, then percent-encoded; as \u escapes, then percent-encoded;
// percent-encoded inside base64; base64 inside a JSON text.
TEST(GatewayAndPanelEcho, MerchantKeyUnderStackedEncodings) {
  const std::string key = "Kx9/f3a+Secret77";
  const struct {
    const char* name;
    std::string (*echo)(const std::string& key);
    std::string want;
  } cases[] = {
      {"json, percent",
       [](const std::string& k) { return "https://gw.test/r?d=" + shared::QueryEscape(JSONEscaped(k)); },
       "https://gw.test/r?d=***"},
      {"\\u, percent",
       [](const std::string& k) {
         std::string u;
         for (char c : k) {
           u += c == '/' ? std::string("\\u002f") : c == '+' ? std::string("\\u002b") : std::string(1, c);
         }
         return "https://gw.test/r?d=" + shared::QueryEscape(u);
       },
       "https://gw.test/r?d=***"},
      {"percent, base64", [](const std::string& k) { return "t=" + Base64("key=" + shared::QueryEscape(k) + "&n=1"); },
       "t=a2V5P***Jm49MQ=="},
      {"base64, json", [](const std::string& k) { return R"({"b":")" + JSONEscaped(Base64(k)) + R"("})"; },
       R"({"b":"***=="})"},
  };
  for (const auto& c : cases) {
    test_support::FakeServer gateway;
    auto echo = c.echo;
    gateway.Handle([echo, key](const RecordedRequest&, httplib::Response& res) {
      shared::ObjectPtr body = shared::NewObject();
      (*body)["code"] = -1;
      (*body)["msg"] = echo(key);
      res.set_content(*shared::WriteJSON(shared::Value(body)), "application/json");
    });
    const std::string line = test_support::CallAsHost(
        "quorra", R"({"id":"q","method":"payment.query","params":{"out_trade_no":"B1","config":{"api_url":")" +
                      gateway.Url("/") + R"(","pid":"1001","key":")" + key + R"("}}})");
    EXPECT_EQ(TextAt(line, {"result", "raw", "msg"}), c.want) << c.name << ": " << line;
  }
}

// ---- a proxy that echoes Proxy-Authorization -----------------------------

// Stands in for the proxy-URL parser's registration of the password, which
// the kit's HTTP client makes for every proxy with credentials.
constexpr const char* kProxyPassword = "px/9+Pa=&ss";

shared::Result<shared::Value> ViaProxy(const shared::RPCRequest& request) {
  shared::AddSecret(kProxyPassword);
  shared::Result<shared::VerificationRequest> params = shared::DecodeParams<shared::VerificationRequest>(request);
  if (!params.ok()) return params.error();
  shared::Result<shared::ObjectPtr> verdict = ferudo::Ferudo(*params);
  if (!verdict.ok()) return verdict.error();
  return shared::Value(*verdict);
}

TEST(ProxyEcho, ProxyAuthorizationInAnswerAndRefusal) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  const struct {
    int status;
    std::vector<const char*> path;
  } cases[] = {
      {200, {"result", "raw", "msg"}},
      {200, {"result", "reason"}},
      {403, {"error", "message"}},
  };
  for (const auto& c : cases) {
    const int status = c.status;
    test_support::RawServer proxy([status](test_support::RawConn& conn) {
      const std::string head = conn.ReadHead();
      std::string auth;
      const size_t at = head.find("Proxy-Authorization: ");
      if (at != std::string::npos) auth = head.substr(at + 21, head.find("\r\n", at) - at - 21);
      std::string body = R"({"status":"02","msg":"echo )" + auth + R"("})";
      std::string extra = status == 403 ? "X-Ca-Error-Message: echo " + auth + "\r\n" : "";
      conn.Send("HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra +
                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    test_support::ScopedEnv env;
    env.ClearProxies().Set("HTTP_PROXY", std::string("http://u:px%2F9%2BPa%3D%26ss@127.0.0.1:") +
                                             std::to_string(proxy.port()));
    shared::ForgetSecrets();
    const std::string line = shared::Serve(
        ViaProxy, R"({"id":"p","method":"x","params":{"config":{"appcode":"ac-proxy-1",)"
                  R"("endpoint":"http://idcard.test/idcard"}}})");
    // "u:px/9+Pa=&ss" is "dTpweC85K1BhPSZzcw==": only "u:" stands.
    std::string want = "echo Basic dT***==";
    if (c.status == 403) want = "ferudo error: " + want;
    EXPECT_EQ(TextAt(line, c.path), want) << line;
  }
  shared::ForgetSecrets();
}

}  // namespace
