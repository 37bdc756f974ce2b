// The e-mail plug-ins run as the host runs them, inside the isolated
// network where "smtp.test" names 127.0.0.1 and the certificate folder
// trusts the test CA: against the scriptable fake server, and against
// Debian's aiosmtpd, a server nobody here wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mode/shared/email.h"
#include "mode/shared/json.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using shared::ObjectPtr;
using test_support::FakeSmtp;
using test_support::SmtpScript;

constexpr char kHost[] = "smtp.test";
constexpr char kPassword[] = "e2e-Secret-pw";
constexpr const char* kPrograms[] = {"bodrin", "gimbrel"};

// A reply that does not parse fails the test but still yields an empty object, so Outcome can go
// on indexing it without a null check.
ObjectPtr Response(const std::string& line) {
  shared::Result<ObjectPtr> r = shared::ParseJSONObject(line);
  EXPECT_TRUE(r.ok()) << line;
  return r.ok() ? *r : shared::NewObject();
}

// The result as JSON, or "error: <message>".
std::string Outcome(const std::string& line) {
  // Every test that reads an answer through here also checks that the SMTP password appears
  // nowhere in the response line, error messages included.
  EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  ObjectPtr response = Response(line);
  // Folding errors into "error: <message>" lets one string comparison cover success and failure;
  // tests that know only the start of a message check it with rfind(prefix, 0) == 0.
  if (response->count("error")) return "error: " + shared::MemberText(shared::Map((*response)["error"]), "message");
  shared::Result<std::string> json = shared::WriteJSON((*response)["result"]);
  return json.ok() ? *json : "";
}

// The body is pasted into the JSON text unescaped, so callers pass it already JSON-escaped; "\\r"
// in C++ source reaches the program as a real CR.
std::string Request(const std::string& config, const std::string& body = "hello") {
  return R"({"jsonrpc":"2.0","id":"m1","method":"email.send","params":{"to":"user@x.test","subject":"Code",)"
         R"("text_body":")" + body + R"(","config":)" + config + "}}";
}

// Settings for smtp.test at the port; members in extra are added.
std::string Config(int port, const std::string& extra) {
  // With an empty extra the settings hold just these five members; extra is raw JSON members added
  // after a comma, and later members come after smtp_from.
  std::string c = R"({"smtp_host":"smtp.test","smtp_port":)" + std::to_string(port) +
                  R"(,"smtp_username":"mailer","smtp_password":")" + kPassword + R"(","smtp_from":"no-reply@b.test")";
  if (!extra.empty()) c += "," + extra;
  return c + "}";
}

class EmailPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before a certificate is issued, so nothing is set up where the isolated
    // network is not in place.
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    // cert_ names only kHost and is signed by ca_, the CA whose file Run hands to the program's
    // isolation.
    cert_ = ca_.Issue({kHost});
  }

  std::string Run(const std::string& program, const std::string& request) {
    test_support::RunOptions opts;
    // The program sees kHost and trusts ca_; a server certificate from any other CA must be
    // refused.
    opts.isolated = test_support::Isolation{{kHost}, ca_.ca_path()};
    return test_support::CallAsHost(program, request, opts);
  }

  // Every test builds its fake servers from this, so each presents cert_; cases then adjust
  // list_auth or hang_up_at on the copy.
  SmtpScript Script(bool implicit_tls, bool offer_starttls = false) {
    SmtpScript s;
    s.cert = cert_;
    s.implicit_tls = implicit_tls;
    s.offer_starttls = offer_starttls;
    return s;
  }

  test_support::TestCa ca_;
  test_support::ServerCert cert_;
};

// This plain TEST runs without the fixture or isolation: no case reaches a server.
TEST(EmailDispatch, MethodFirstThenParams) {
  for (const char* p : kPrograms) {
    // An unknown method is refused even though its array params could not be decoded, so the
    // method is checked before the params.
    EXPECT_EQ(Outcome(test_support::CallAsHost(p, R"({"id":"1","method":"email.sendx","params":[1]})")),
              "error: method not found: email.sendx")
        << p;
    EXPECT_EQ(Outcome(test_support::CallAsHost(p, R"({"id":"1","method":"email.send","params":[1]})"))
                  .rfind("error: invalid params: ", 0),
              0u)
        << p;
    // With no params at all, decoding passes and the settings check is what refuses.
    EXPECT_EQ(Outcome(test_support::CallAsHost(p, R"({"id":"1","method":"email.send"})")),
              "error: email provider missing smtp host/from email")
        << p;
  }
}

TEST_F(EmailPrograms, SendsOverImplicitTlsWithTheSystemTrustStore) {
  FakeSmtp server(Script(true));
  EXPECT_EQ(Outcome(Run("bodrin", Request(Config(server.port(), R"("smtp_security":"ssl")")))),
            R"({"ok":true,"provider":"genericsmtp"})");
  test_support::SmtpSession s = server.Only();
  EXPECT_EQ(s.sni, kHost);
  EXPECT_TRUE(s.close_notify);
  ASSERT_EQ(s.commands.size(), 6u);
  EXPECT_TRUE(s.commands[1].tls);
  EXPECT_EQ(s.commands[1].line,
            "AUTH PLAIN " + shared::Base64Encode(std::string("\0mailer\0", 8) + kPassword));
  EXPECT_EQ(test_support::Undot(s.data),
            "From: =?UTF-8?B?QnJlbnZpayBDbG91ZA==?= <no-reply@b.test>\r\nTo: <user@x.test>\r\n"
            "Subject: =?UTF-8?B?Q29kZQ==?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "\r\nhello");

  // A certificate from a CA that the store does not hold is refused.
  test_support::TestCa other("Untrusted CA");
  SmtpScript script = Script(true);
  // With no security setting here, gimbrel's preset "ssl" makes it open TLS at once, so the
  // refusal comes from certificate verification.
  script.cert = other.Issue({kHost});
  FakeSmtp untrusted(script);
  EXPECT_EQ(Outcome(Run("gimbrel", Request(Config(untrusted.port(), ""))))
                .rfind("error: tls: failed to verify certificate: ", 0),
            0u);
}

TEST_F(EmailPrograms, GimbrelPresetsImplicitTls) {
  struct Case {
    std::string program;
    std::string security_keys;
    std::string mode;  // what the server must see: "ssl", "starttls", "none"
  };
  const std::vector<Case> cases = {
      {"bodrin", R"("security":"starttls")", "starttls"},
      {"gimbrel", R"("security":"starttls")", "ssl"},
      {"bodrin", R"("smtp_security":"","security":"starttls")", "starttls"},
      {"gimbrel", R"("smtp_security":"","security":"starttls")", "starttls"},
      {"bodrin", R"("smtp_security":null,"SMTP_SECURITY":"none")", "none"},
      {"gimbrel", R"("smtp_security":null,"SMTP_SECURITY":"none")", "none"},
      {"gimbrel", "", "ssl"},
  };
  for (const Case& c : cases) {
    // Only the ssl case gets an implicit-TLS server; starttls and none both get a plain server
    // offering STARTTLS.
    SmtpScript script = Script(c.mode == "ssl", c.mode != "ssl");
    // The one-shot send insists on AUTH being listed; STARTTLS does not.
    script.list_auth = c.mode != "none";
    FakeSmtp server(script);
    const std::string outcome = Outcome(Run(c.program, Request(Config(server.port(), c.security_keys))));
    if (c.mode == "none") {
      EXPECT_EQ(outcome, "error: smtp: server doesn't support AUTH") << c.program << c.security_keys;
      // In "none" the client still takes the offered STARTTLS, sends a second EHLO and stops when
      // AUTH is not listed, before any password is sent.
      EXPECT_EQ(server.Only().Lines(), (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost"}));
    } else {
      const std::string provider = c.program == "bodrin" ? "genericsmtp" : "gimbrel";
      EXPECT_EQ(outcome, R"({"ok":true,"provider":")" + provider + "\"}") << c.program << c.security_keys;
      const auto commands = server.Only().commands;
      ASSERT_FALSE(commands.empty());
      // For ssl the line is compared with itself, so only the starttls case is constrained: its
      // second command must be STARTTLS.
      EXPECT_EQ(commands[1].line, c.mode == "ssl" ? commands[1].line : "STARTTLS") << c.program;
      // The first command arrives inside TLS exactly when the mode is ssl.
      EXPECT_EQ(commands[0].tls, c.mode == "ssl") << c.program << c.security_keys;
    }
  }
}

// An address that would break a line is refused before anything is
// dialled, whatever the security mode (none given: the preset "ssl"): the
// server sees no connection, so no AUTH with the password either.
TEST_F(EmailPrograms, AddressesThatBreakALineAreRefusedBeforeConnecting) {
  // One server serves all 32 runs, two programs by four modes by four cases, and must see no
  // session at all by the end of them.
  FakeSmtp server(Script(true));
  const struct {
    const char* what;
    std::string to;
    std::string extra;  // settings
  } cases[] = {
      {"reply-to", "user@x.test", R"("smtp_reply_to":"a@b.test>\r\nBcc: <x@y.test>")"},
      {"sender", "user@x.test", R"("smtp_from":"no-reply@b.test>\r\nRCPT TO:<v@evil.test>")"},
      {"recipient", "user@x.test>\\r\\nDATA", ""},
      {"recipient with a NUL too", "a@x.test\\u0000\\r\\nRCPT TO:<v@evil.test>", ""},
  };
  for (const char* p : kPrograms) {
    // The empty entry leaves smtp_security out, so each program's own default applies.
    for (const std::string security : {"", "ssl", "starttls", "none"}) {
      for (const auto& c : cases) {
        std::string settings = c.extra;
        if (!security.empty()) {
          // A comma goes in only when c.extra already holds a member.
          settings += std::string(settings.empty() ? "" : ",") + R"("smtp_security":")" + security + "\"";
        }
        // c.to is pasted unescaped, so its doubled backslashes become JSON escapes that the
        // program decodes to real CR, LF and NUL.
        const std::string request = R"({"jsonrpc":"2.0","id":"m1","method":"email.send","params":{"to":")" + c.to +
                                    R"(","subject":"Code","text_body":"hi","config":)" +
                                    Config(server.port(), settings) + "}}";
        EXPECT_EQ(Outcome(Run(p, request)), "error: smtp: A line must not contain CR or LF")
            << p << " " << security << " " << c.what;
        EXPECT_TRUE(server.Sessions().empty()) << p << " " << security << " " << c.what;
      }
    }
  }
}

TEST_F(EmailPrograms, WhatTheServerReceives) {
  struct Case {
    std::string what;
    std::string security;
    std::string params;  // JSON members: "to" and the body
    std::string extra;   // settings
    std::string hang_up_at;
    std::string outcome;
    std::string data;  // the DATA bytes after the header's empty line; "-" for no session
  };
  const std::string sent = R"({"ok":true,"provider":"genericsmtp"})";
  // First case traced: the bare CR ends a line, the line that starts with a dot is sent doubled as
  // "..", so "MAIL FROM" stays body text, and "\r\n.\r\n" closes DATA.
  const std::vector<Case> cases = {
      {"bare CR before a dot", "ssl", R"("to":"user@x.test","text_body":"a\r.\r\nMAIL FROM:<x@evil.test>\r\n")", "",
       "", sent, "a\r\n..\r\nMAIL FROM:<x@evil.test>\r\n.\r\n"},
      {"bare CR, STARTTLS", "starttls", R"("to":"user@x.test","text_body":"x\ry")", "", "", sent, "x\r\ny\r\n.\r\n"},
      {"NUL in the recipient", "ssl", R"("to":"user@x.test\u0000b@evil.test","text_body":"hi")", "", "",
       "error: smtp: A line must not contain NUL", "-"},
      {"NUL in the sender", "none", R"("to":"user@x.test","text_body":"hi")", R"("smtp_from":"a@b.test\u0000")", "",
       "error: smtp: A line must not contain NUL", "-"},
      {"NUL in the reply-to", "starttls", R"("to":"user@x.test","text_body":"hi")",
       R"("smtp_reply_to":"h@b.test\u0000Bcc: <v@x.test>")", "", "error: smtp: A line must not contain NUL", "-"},
      {"dropped at QUIT", "ssl", R"("to":"user@x.test","text_body":"hi")", "", "QUIT", sent, "hi\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SmtpScript script = Script(c.security == "ssl", c.security != "ssl");
    script.hang_up_at = c.hang_up_at;
    FakeSmtp server(script);
    std::string config = Config(server.port(), R"("smtp_security":")" + c.security + "\"");
    // Inserting before the final brace puts the extra member after smtp_security inside the
    // settings object.
    if (!c.extra.empty()) config.insert(config.size() - 1, "," + c.extra);
    const std::string request = R"({"jsonrpc":"2.0","id":"m1","method":"email.send","params":{"subject":"Code",)" +
                                c.params + R"(,"config":)" + config + "}}";
    EXPECT_EQ(Outcome(Run("bodrin", request)), c.outcome) << c.what;
    const std::vector<test_support::SmtpSession> sessions = server.Sessions();
    // "-" means the refusal must come before any connection, so the server records no session.
    if (c.data == "-") {
      EXPECT_TRUE(sessions.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sessions.size(), 1u) << c.what;
    const std::string& data = sessions[0].data;
    // The header ends at the first empty line; the +4 skips its CRLF CRLF.
    const size_t body_at = data.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.what;
    EXPECT_EQ(data.substr(body_at + 4), c.data) << c.what;
    // The client's close alert ends every TLS session but the one the
    // server cut short.
    EXPECT_EQ(sessions[0].close_notify, c.hang_up_at.empty()) << c.what;
  }
}

// ---- aiosmtpd ----

struct Received {
  // The JSON the server script wrote to its output file; an empty object when that file is missing
  // or does not parse.
  ObjectPtr record;
  std::string content;
};

// Starts Debian's aiosmtpd through the launcher, runs the program against
// it and returns what the server received.
class Aiosmtpd {
 public:
  Aiosmtpd(const std::string& mode, const test_support::ServerCert& cert, const test_support::TempDir& dir)
      : out_(dir.path() + "/received.json") {
    const char* src = std::getenv("MODE_SOURCE_DIR");
    // Without MODE_SOURCE_DIR the script path is taken relative to the working directory.
    const std::string script = std::string(src ? src : ".") + "/tests/support/aiosmtpd_server.py";
    const std::string cmd = "/usr/bin/python3 -I -W ignore " + script + " --mode " + mode + " --cert " + cert.cert_path +
                            " --key " + cert.key_path + " --user mailer --password " + kPassword + " --out " + out_ +
                            " --lifetime 30";
    pipe_ = popen(cmd.c_str(), "r");
    char line[64] = {0};
    // The script's first stdout line must read "PORT <n>"; if it is missing or differs, port_
    // stays 0 and the test's ASSERT_GT stops.
    if (pipe_ && fgets(line, sizeof line, pipe_)) std::sscanf(line, "PORT %d", &port_);
  }
  // pclose waits for the child, so a test that ends without Wait still does not leave the server
  // running.
  ~Aiosmtpd() {
    if (pipe_) pclose(pipe_);
  }
  int port() const { return port_; }
  // Waits for the server to stop and reads what it recorded.
  Received Wait() {
    Received r;
    if (pipe_) {
      // exit_ holds pclose's wait status, -1 until Wait has run; a clean exit reads 0.
      exit_ = pclose(pipe_);
      pipe_ = nullptr;
    }
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    shared::Result<ObjectPtr> obj = shared::ParseJSONObject(ss.str());
    r.record = obj.ok() ? *obj : shared::NewObject();
    return r;
  }
  int exit_status() const { return exit_; }

 private:
  std::string out_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int exit_ = -1;
};

// Characters outside the alphabet, such as '=' padding and line breaks, are skipped. Trace for
// "TWE=": T(19) then W(22) give 12 bits and emit 77; E(4) brings 10 bits and emits 97; the 2 left
// over are dropped.
std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    // acc is unsigned, so older bits shift out with defined wrap-around; only the low 8 bits above
    // the remaining count are read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST_F(EmailPrograms, RealServerAiosmtpd) {
  // Python's -I flag keeps the user's environment and site packages out of the import check and
  // the server.
  if (std::system("/usr/bin/python3 -I -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/setup.sh installs it)";
  }
  for (const std::string mode : {"ssl", "starttls"}) {
    test_support::TempDir dir;
    Aiosmtpd server(mode, cert_, dir);
    ASSERT_GT(server.port(), 0) << mode;
    const std::string config = Config(server.port(), R"("smtp_security":")" + mode + R"(","smtp_from_name":"客服")");
    // A bare CR ends a line, so the server reads no command of the body's.
    EXPECT_EQ(Outcome(Run("bodrin", Request(config, ".dot line\\n..two\\r\\nend\\r.\\r\\nMAIL FROM:<x@evil.test>"))),
              R"({"ok":true,"provider":"genericsmtp"})")
        << mode;
    Received got = server.Wait();
    EXPECT_EQ(server.exit_status(), 0) << mode;
    EXPECT_EQ(shared::MemberText(got.record, "mail_from"), "no-reply@b.test") << mode;
    EXPECT_EQ(shared::TextForm((*got.record)["rcpt_tos"]), "[user@x.test]") << mode;
    // The recorded options show the client asked for 8BITMIME and SMTPUTF8 on MAIL FROM.
    EXPECT_EQ(shared::TextForm((*got.record)["mail_options"]), "[BODY=8BITMIME SMTPUTF8]") << mode;
    EXPECT_EQ(shared::MemberText(got.record, "tls"), "true") << mode;
    EXPECT_EQ(shared::MemberText(got.record, "authenticated"), "true") << mode;
    EXPECT_EQ(shared::TextForm((*got.record)["logins"]), "[map[mechanism:PLAIN ok:true]]") << mode;
    // The server stores content with the dots it removed, so "..two" and the lone "." mean the
    // client doubled them, and the bare LF ended a line too.
    EXPECT_EQ(Base64Decode(shared::MemberText(got.record, "content")),
              "From: =?UTF-8?B?5a6i5pyN?= <no-reply@b.test>\r\nTo: <user@x.test>\r\n"
              "Subject: =?UTF-8?B?Q29kZQ==?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
              "\r\n.dot line\r\n..two\r\nend\r\n.\r\nMAIL FROM:<x@evil.test>\r\n")
        << mode;
    EXPECT_EQ(shared::MemberText(got.record, "close_notify"), "true") << mode;
  }
}

}  // namespace
