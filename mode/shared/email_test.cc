/*
 * Tests the e-mail sender from two sides: the header and message builders, checked against exact
 * strings, and whole sends through SendSMTPEmail against a scripted local SMTP server. The
 * EmailSend fixture issues a server certificate for both loopback names from a test CA and points
 * the TLS layer at that CA. It also builds the config and request for each send. Each send test
 * sets up a script, starts a server, sends, and then inspects the recorded session: command lines,
 * per-command TLS flags, the DATA bytes and whether a close alert arrived. TearDown clears the CA
 * file and restores the default limits, so a test that shortens them does not affect the next one.
 */
#include "mode/shared/email.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/platform/net.h"
#include "mode/shared/platform/net_testing.h"
#include "mode/shared/secrets.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_smtp.h"

namespace shared {
namespace {

using test_support::FakeSmtp;
using test_support::SmtpScript;
using test_support::SmtpSession;
using test_support::Undot;

// ReadSettings registers this as a secret on every send. ErrorOf checks that no shown error text
// contains it, and AuthLine builds the expected AUTH PLAIN line from it.
constexpr char kPassword[] = "pa55-w0rd-secret";

TEST(EmailHeader, EncodesEveryValueAsOneWord) {
  EXPECT_EQ(encodeEmailHeader(""), "=?UTF-8?B?\?=");
  EXPECT_EQ(encodeEmailHeader("abc"), "=?UTF-8?B?YWJj?=");
  EXPECT_EQ(encodeEmailHeader("ab"), "=?UTF-8?B?YWI=?=");
  EXPECT_EQ(encodeEmailHeader("验证码"), "=?UTF-8?B?6aqM6K+B56CB?=");
  EXPECT_EQ(encodeEmailHeader("a\r\nBcc: x"), "=?UTF-8?B?YQ0KQmNjOiB4?=");
}

// The To value goes between angle brackets as given, even a list. The body's bare LF and trailing
// CR LF are left alone, because line ends are fixed only later, when DotStuff writes the message
// after DATA.
TEST(EmailMessage, LaysOutTheHeaderAndKeepsTheBody) {
  EXPECT_EQ(buildEmailMessage("Brenvik Cloud", "no-reply@b.test", "u@x.test, v@x.test", "", "abc", "text/plain",
                              " body\nline\r\n"),
            "From: =?UTF-8?B?QnJlbnZpayBDbG91ZA==?= <no-reply@b.test>\r\n"
            "To: <u@x.test, v@x.test>\r\n"
            "Subject: =?UTF-8?B?YWJj?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            " body\nline\r\n");
  // An empty To and an empty subject still get their lines. A non-empty reply-to adds its line
  // after Content-Type. An empty body leaves the message ending in the blank separator line.
  EXPECT_EQ(buildEmailMessage("n", "f@b.test", "", "help@b.test", "", "text/html", ""),
            "From: =?UTF-8?B?bg==?= <f@b.test>\r\nTo: <>\r\nSubject: =?UTF-8?B?\?=\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=UTF-8\r\nReply-To: <help@b.test>\r\n\r\n");
}

// ---- sends against the fake server ----

class EmailSend : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = ca_.Issue({"localhost", "127.0.0.1"});
    platform::net_testing::SetCAFile(ca_.ca_path());
  }
  void TearDown() override {
    platform::net_testing::SetCAFile("");
    // Zeros restore the 30 s and 120 s defaults.
    email_testing::SetTimeouts(0, 0);
  }

  // The server uses the fixture's certificate; implicit_tls makes it expect a TLS handshake before
  // it sends its greeting.
  SmtpScript Script(bool implicit_tls = false) {
    SmtpScript s;
    s.cert = cert_;
    s.implicit_tls = implicit_tls;
    return s;
  }

  // Settings for a server on this machine; extra members win.
  static ObjectPtr Config(int port, const std::string& security, const std::string& extra = "") {
    // Credentials are always present, so auth_enabled stays at its default of true and every send
    // tries AUTH PLAIN unless a test turns it off. Extra keys are appended after smtp_security and
    // so repeat earlier ones, as with "smtp_host":"127.1".
    std::string json = R"({"smtp_host":"localhost","smtp_port":)" + std::to_string(port) +
                       R"(,"smtp_username":"mailer","smtp_password":")" + kPassword +
                       R"(","smtp_from":"no-reply@b.test","smtp_security":")" + security + "\"";
    if (!extra.empty()) json += "," + extra;
    Result<ObjectPtr> obj = ParseJSONObject(json + "}");
    EXPECT_TRUE(obj.ok()) << json;
    // The failed parse has already been reported; returning an empty object lets the test go on
    // and fail on missing settings.
    return obj.ok() ? *obj : NewObject();
  }

  static EmailSendRequest Request(ObjectPtr config, std::string text_body = "hello") {
    EmailSendRequest r;
    r.to = "user@x.test";
    r.subject = "abc";
    r.text_body = std::move(text_body);
    r.config = std::move(config);
    return r;
  }

  // The send's error text; a failure when it succeeds or shows the password.
  static std::string ErrorOf(const EmailSendRequest& req) {
    // The provider text is only echoed into the success result, so any name works here.
    Result<Value> r = SendSMTPEmail(req, "genericsmtp");
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "";
    // As the response line shows it: the sender registered the password.
    const std::string shown = MaskSecretsIn(r.error().message());
    EXPECT_EQ(shown.find(kPassword), std::string::npos) << shown;
    return shown;
  }

  static void ExpectSent(const EmailSendRequest& req, const std::string& provider = "genericsmtp") {
    Result<Value> r = SendSMTPEmail(req, provider);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<std::string> json = WriteJSON(*r);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, R"({"ok":true,"provider":")" + provider + "\"}");
  }

  static std::string AuthLine() {
    // The PLAIN response is an empty identity, NUL, "mailer", NUL, then the password. The explicit
    // length 8 keeps both NULs, which a plain C-string constructor would stop at.
    return "AUTH PLAIN " + Base64Encode(std::string("\0mailer\0", 8) + kPassword);
  }

  test_support::TestCa ca_;
  test_support::ServerCert cert_;
};

// Every case must fail in SendSMTPEmail's own checks, before OpenClient dials. The empty session
// list at the end shows that no case reached the server, including the one that names its port.
TEST_F(EmailSend, RefusesBadSettingsBeforeConnecting) {
  FakeSmtp server(Script());
  const int port = server.port();
  struct Case {
    std::string config;
    std::string error;
  };
  // The order of checks is host and from, then user and password, then the addresses, then the
  // security value. The text "no" for smtp_auth_enabled reads as false, which is why the fifth
  // case gets past the credentials check and reaches the security check.
  const std::vector<Case> cases = {
      {"{}", "email provider missing smtp host/from email"},
      {R"({"smtp_host":"localhost","smtp_password":"x"})", "email provider missing smtp host/from email"},
      {R"({"smtp_host":"localhost","smtp_from":"f@b.test","smtp_user":"u"})",
       "email provider missing smtp user/password"},
      // The security value is checked only once the rest is in place.
      {R"({"smtp_security":"tls","smtp_from":"f@b.test","smtp_user":"u"})",
       "email provider missing smtp host/from email"},
      {R"({"smtp_security":"tls","smtp_host":"localhost","smtp_from":"f@b.test","smtp_auth_enabled":"no"})",
       "smtp_security must be ssl, starttls, or none"},
      // A line break in the reply-to would start header lines of its own.
      {R"({"smtp_host":"localhost","smtp_from":"f@b.test","smtp_auth_enabled":false,)"
       R"("smtp_reply_to":"a@b.test>\r\nBcc: <victim@x.test"})",
       "smtp: A line must not contain CR or LF"},
      {R"({"smtp_host":"localhost","smtp_from":"f@b.test","smtp_auth_enabled":false,"reply_to":"a@b.test\nX: y"})",
       "smtp: A line must not contain CR or LF"},
      // Sender and recipient are checked before connecting, the one-shot send included.
      {R"({"smtp_host":"localhost","smtp_from":"f@b.test\r\nRCPT TO:<x@y>","smtp_auth_enabled":false,)"
       R"("smtp_security":"none","smtp_port":)" + std::to_string(port) + "}",
       "smtp: A line must not contain CR or LF"},
  };
  for (const Case& c : cases) {
    Result<ObjectPtr> config = ParseJSONObject(c.config);
    ASSERT_TRUE(config.ok()) << c.config;
    EXPECT_EQ(ErrorOf(Request(*config)), c.error) << c.config;
  }
  EXPECT_TRUE(server.Sessions().empty());
}

// With implicit TLS the handshake precedes the greeting, so every recorded command has tls set.
// Both extensions offered in EHLO add their MAIL parameters. The body "hello" does not end a line,
// so DotStuff adds a CR LF before the closing ".".
TEST_F(EmailSend, ImplicitTlsConversation) {
  SmtpScript script = Script(true);
  script.eightbitmime = true;
  script.smtputf8 = true;
  FakeSmtp server(script);
  // "SSL" in capitals is "ssl".
  ExpectSent(Request(Config(server.port(), "SSL")));
  SmtpSession s = server.Only();
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"EHLO localhost", AuthLine(),
                                                 "MAIL FROM:<no-reply@b.test> BODY=8BITMIME SMTPUTF8",
                                                 "RCPT TO:<user@x.test>", "DATA", "QUIT"}));
  for (const auto& c : s.commands) EXPECT_TRUE(c.tls) << c.line;
  // The SNI is the configured host, which OpenClient passes to StartTls.
  EXPECT_EQ(s.sni, "localhost");
  EXPECT_EQ(s.data,
            "From: =?UTF-8?B?QnJlbnZpayBDbG91ZA==?= <no-reply@b.test>\r\nTo: <user@x.test>\r\n"
            "Subject: =?UTF-8?B?YWJj?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "\r\nhello\r\n.\r\n");
}

// After STARTTLS the client drops its buffered bytes and sends EHLO again. Command 1, STARTTLS
// itself, is still plain, and command 2 is the first one under TLS.
TEST_F(EmailSend, StartTlsUpgradesAndGreetsAgain) {
  SmtpScript script = Script();
  script.offer_starttls = true;
  FakeSmtp server(script);
  // Blanks around and capitals inside still read as "starttls"; the port
  // may come as text.
  ObjectPtr config = Config(0, " StartTLS ");
  (*config)["smtp_port"] = std::to_string(server.port());
  (*config)["smtp_host"] = "127.0.0.1";
  ExpectSent(Request(config));
  SmtpSession s = server.Only();
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost", AuthLine(),
                                                 "MAIL FROM:<no-reply@b.test>", "RCPT TO:<user@x.test>", "DATA",
                                                 "QUIT"}));
  ASSERT_EQ(s.commands.size(), 8u);
  EXPECT_FALSE(s.commands[1].tls);
  EXPECT_TRUE(s.commands[2].tls);
  EXPECT_EQ(s.sni, "");  // no server name for an IP address
}

// This server offers no STARTTLS, so "starttls" mode stays plain after Extension returns false.
// Auth then decides by IsLocalhost on the configured host name, not on the address reached.
TEST_F(EmailSend, PlainAuthOnlyOverTlsOrToALoopbackName) {
  FakeSmtp server(Script());  // no STARTTLS on offer
  // "localhost" may take the password without TLS.
  ExpectSent(Request(Config(server.port(), "starttls")));
  // Lines()[1] comes right after EHLO, which shows that no STARTTLS was sent.
  EXPECT_EQ(server.Sessions().back().Lines()[1], AuthLine());

  // "127.1" reaches the same server but is no loopback name.
  ObjectPtr config = Config(server.port(), "starttls", R"("smtp_host":"127.1")");
  // Auth refuses before any credentials go out and then calls Quit, so the session holds only EHLO
  // and QUIT.
  EXPECT_EQ(ErrorOf(Request(config)), "unencrypted connection");
  EXPECT_EQ(server.Sessions().back().Lines(), (std::vector<std::string>{"EHLO localhost", "QUIT"}));

  // Without authentication the message goes out unencrypted.
  (*config)["smtp_auth_enabled"] = false;
  ExpectSent(Request(config));
  EXPECT_EQ(server.Sessions().back().Lines(),
            (std::vector<std::string>{"EHLO localhost", "MAIL FROM:<no-reply@b.test>", "RCPT TO:<user@x.test>",
                                      "DATA", "QUIT"}));
}

// When EHLO is refused, Hello clears ext_ and sends HELO. Extension then returns false, so no
// upgrade follows. AUTH still goes out because SendSecured does not require it to be listed and
// localhost passes Auth's check.
TEST_F(EmailSend, HeloWhenEhloIsRefused) {
  SmtpScript script = Script();
  script.refuse_ehlo = true;
  FakeSmtp server(script);
  ExpectSent(Request(Config(server.port(), "starttls")));
  EXPECT_EQ(server.Only().Lines(),
            (std::vector<std::string>{"EHLO localhost", "HELO localhost", AuthLine(), "MAIL FROM:<no-reply@b.test>",
                                      "RCPT TO:<user@x.test>", "DATA", "QUIT"}));
}

TEST_F(EmailSend, OneShotSend) {
  {
    // Upgrades whenever STARTTLS is offered.
    SmtpScript script = Script();
    script.offer_starttls = true;
    FakeSmtp server(script);
    ExpectSent(Request(Config(server.port(), "none")), "gimbrel");
    SmtpSession s = server.Only();
    EXPECT_EQ(s.Lines(), (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost", AuthLine(),
                                                   "MAIL FROM:<no-reply@b.test>", "RCPT TO:<user@x.test>", "DATA",
                                                   "QUIT"}));
  }
  {
    // Credentials need AUTH listed.
    SmtpScript script = Script();
    // AUTH is not listed in a successful EHLO reply, so the send fails right after EHLO, before
    // any password is sent.
    script.list_auth = false;
    FakeSmtp server(script);
    EXPECT_EQ(ErrorOf(Request(Config(server.port(), "none"))), "smtp: server doesn't support AUTH");
    EXPECT_EQ(server.Only().Lines(), (std::vector<std::string>{"EHLO localhost"}));
  }
  {
    // After HELO no AUTH at all.
    SmtpScript script = Script();
    // After HELO, HasExtensions is false, so SendOneShot skips AUTH despite the credentials and
    // the message goes out unauthenticated.
    script.refuse_ehlo = true;
    FakeSmtp server(script);
    ExpectSent(Request(Config(server.port(), "none")));
    EXPECT_EQ(server.Only().Lines(),
              (std::vector<std::string>{"EHLO localhost", "HELO localhost", "MAIL FROM:<no-reply@b.test>",
                                        "RCPT TO:<user@x.test>", "DATA", "QUIT"}));
  }
}

// Each server presents a certificate from a CA the client does not trust, so only cases that turn
// validation off may send. The "none" case shows that SendOneShot passes true to StartTls whatever
// smtp_validate_certs says.
TEST_F(EmailSend, CertificateChecks) {
  test_support::TestCa other("Other CA");
  struct Case {
    std::string security;
    bool offer_starttls;
    std::string extra;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"ssl", false, "", false},
      {"ssl", false, R"("smtp_validate_certs":false)", true},
      {"starttls", true, "", false},
      {"starttls", true, R"("validate_certs":"off")", true},
      // The one-shot send always checks.
      {"none", true, R"("smtp_validate_certs":false)", false},
  };
  for (const Case& c : cases) {
    SmtpScript script;
    script.cert = other.Issue({"localhost"});
    script.implicit_tls = c.security == "ssl";
    script.offer_starttls = c.offer_starttls;
    FakeSmtp server(script);
    EmailSendRequest req = Request(Config(server.port(), c.security, c.extra));
    if (c.sent) {
      ExpectSent(req);
    } else {
      EXPECT_EQ(ErrorOf(req).rfind("tls: failed to verify certificate: ", 0), 0u) << c.security << c.extra;
    }
  }
  // A trusted certificate for another name fails as well.
  SmtpScript script = Script(true);
  script.cert = ca_.Issue({"mail.other.test"});
  FakeSmtp server(script);
  EXPECT_EQ(ErrorOf(Request(Config(server.port(), "ssl"))).rfind("tls: failed to verify certificate: ", 0), 0u);
}

// Each case replaces one reply in the script. GREETING and DOT name the greeting and the reply to
// the message's end. last_command is the last line the server recorded.
TEST_F(EmailSend, UnexpectedRepliesFailWithCodeAndText) {
  struct Case {
    std::string verb;
    std::string reply;
    std::string error;
    std::string last_command;
  };
  // A 554 greeting fails Open before any command, so no lines are recorded. In the multi-line RCPT
  // reply the second line carries the same code, so ReadReply appends only its text. A 251 passes
  // Rcpt's two-digit expect of 25. A 552 after the message leaves DATA as the last line, because
  // the message body is not a command line.
  const std::vector<Case> cases = {
      {"GREETING", "554 5.3.2 busy", "554 5.3.2 busy", ""},
      {"MAIL", "553 5.7.1 sender not allowed", "553 5.7.1 sender not allowed", "MAIL FROM:<no-reply@b.test>"},
      {"RCPT", "550-5.1.1 no such user\n550 5.1.1 try again", "550 5.1.1 no such user\n5.1.1 try again",
       "RCPT TO:<user@x.test>"},
      {"RCPT", "251 2.1.5 forwarded", "", "QUIT"},
      {"DATA", "503 5.5.1 no recipients", "503 5.5.1 no recipients", "DATA"},
      {"DOT", "552 5.3.4 too big", "552 5.3.4 too big", "DATA"},
      // The message was taken before QUIT: its answer changes nothing.
      {"QUIT", "250 ok", "", "QUIT"},
      // A refused login cancels with "*" and leaves; an echo of the
      // password never reaches the response line.
      {"AUTH", std::string("535 5.7.8 bad credentials for ") + kPassword, "535 5.7.8 bad credentials for ***",
       "QUIT"},
      {"AUTH", "334 ", "unexpected server challenge", "QUIT"},
  };
  for (const Case& c : cases) {
    SmtpScript script = Script(true);
    script.replies[c.verb] = c.reply;
    FakeSmtp server(script);
    EmailSendRequest req = Request(Config(server.port(), "ssl"));
    if (c.error.empty()) {
      ExpectSent(req);
    } else {
      EXPECT_EQ(ErrorOf(req), c.error) << c.verb;
    }
    std::vector<std::string> lines = server.Only().Lines();
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.last_command) << c.verb;
    // Every AUTH failure makes Auth send "*" with an expected 501 and then QUIT, so "*" is always
    // second to last.
    if (c.verb == "AUTH") {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "*");
    }
  }
}

// The client itself sends no address that breaks its command line, for a
// caller that skipped the send's own check.
TEST_F(EmailSend, AddressesWithLineBreaksAreNotSent) {
  FakeSmtp server(Script(true));
  Result<std::unique_ptr<platform::NetConn>> conn = platform::NetConn::Dial(
      "localhost", server.port(), platform::NetClock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->SetDeadline(platform::NetClock::now() + std::chrono::seconds(5));
  ASSERT_TRUE((*conn)->StartTls("localhost", true).ok());
  Result<std::unique_ptr<SmtpClient>> client = SmtpClient::Open(std::move(*conn), "localhost");
  ASSERT_TRUE(client.ok()) << client.error().message();
  const PlainAuth auth{"", "mailer", kPassword, "localhost"};
  // authEnabled is true and auth is given, so Auth runs first. A localhost connection under TLS
  // passes both of its checks.
  Status sent = sendEmailWithClient(**client, "no-reply@b.test", "user@x.test>\r\nDATA", true, auth, "hi");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "smtp: A line must not contain CR or LF");
  (*client)->Close();
  EXPECT_EQ(server.Only().Lines(),
            (std::vector<std::string>{"EHLO localhost", AuthLine(), "MAIL FROM:<no-reply@b.test>"}));
}

// The message reaches the wire through DotStuff. A "." at a line start is doubled, every CR, LF or
// CR LF becomes CR LF, and ".\r\n" follows a line end. An html_body of only blanks fails the
// TrimSpace test, so the text body goes out as text/plain; any other html body is sent as given,
// leading blanks included.
TEST_F(EmailSend, BodyGoesOutDotStuffed) {
  struct Case {
    std::string html;
    std::string text;
    std::string content_type;
    std::string wire_body;  // after the empty header line
  };
  // Tracing "x\r\r\n\n\ry": the first CR is bare (a CR follows it), then CR LF, LF and CR each
  // give one CR LF, four in all. The message ends after "y" mid-line, so one more CR LF precedes
  // the ".".
  const std::vector<Case> cases = {
      {"", ".hidden\n..two\r\nend", "text/plain", "..hidden\r\n...two\r\nend\r\n.\r\n"},
      {" \t\n", "hi", "text/plain", "hi\r\n.\r\n"},
      {"  <p>x</p>\r\n", "hi", "text/html", "  <p>x</p>\r\n.\r\n"},
      // The header's empty line already ends a line.
      {"", "", "text/plain", ".\r\n"},
      {"", "a\r", "text/plain", "a\r\n.\r\n"},
      // A bare CR ends a line like a bare LF: no server that ends lines at
      // a lone CR reads an end of data and a command of the body's own.
      {"", "a\r.\r\nMAIL FROM:<x@evil.test>\r\n", "text/plain", "a\r\n..\r\nMAIL FROM:<x@evil.test>\r\n.\r\n"},
      {"", "a\r.\rb", "text/plain", "a\r\n..\r\nb\r\n.\r\n"},
      {"", "x\r\r\n\n\ry", "text/plain", "x\r\n\r\n\r\n\r\ny\r\n.\r\n"},
      {"", "\r.", "text/plain", "\r\n..\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SmtpScript script = Script(true);
    FakeSmtp server(script);
    EmailSendRequest req = Request(Config(server.port(), "ssl"), c.text);
    req.html_body = c.html;
    ExpectSent(req);
    const std::string data = server.Only().data;
    EXPECT_NE(data.find("Content-Type: " + c.content_type + "; charset=UTF-8\r\n"), std::string::npos) << data;
    // The first empty line ends the header, since every header line ends in CR LF and none is
    // empty.
    const size_t body_at = data.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(data.substr(body_at + 4), c.wire_body);
  }
}

// An address that would break a command or header line, or that a server
// could cut at a NUL, is refused before anything is dialled in every
// security mode: in "ssl" and "starttls" AUTH would come before MAIL and
// RCPT, and no server gets the password for a send that cannot go out.
TEST_F(EmailSend, AddressesThatBreakOrCutALineAreRefusedBeforeConnecting) {
  const std::string kBreak = "smtp: A line must not contain CR or LF";
  const std::string kNul = "smtp: A line must not contain NUL";
  struct Case {
    std::string field;  // "to", or the settings key
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"to", "user@x.test>\r\nDATA", kBreak},
      {"to", "user@x.test\nRCPT TO:<v@evil.test>", kBreak},
      {"to", "user@x.test\r", kBreak},
      {"to", std::string("user@x.test\0b@evil.test", 23), kNul},
      {"to", std::string("\0", 1), kNul},
      {"smtp_from", "no-reply@b.test>\r\nRCPT TO:<v@evil.test>", kBreak},
      {"smtp_from", "no-reply@b.test\rRCPT TO:<v@evil.test>", kBreak},
      {"smtp_from", std::string("no-reply@b.test\0", 16), kNul},
      {"smtp_reply_to", "a@b.test>\r\nBcc: <v@evil.test>", kBreak},
      {"smtp_reply_to", std::string("help@b.test\0Bcc: <v@x.test>", 27), kNul},
      // A line break still reads as one next to a NUL.
      {"to", std::string("a@x.test\0\r\nRCPT TO:<v@evil.test>", 32), kBreak},
      {"smtp_from", std::string("a@x.test\0\r\nRCPT TO:<v@evil.test>", 32), kBreak},
      {"smtp_reply_to", std::string("a@x.test\0\nBcc: <v@evil.test>", 28), kBreak},
  };
  // Each mode gets a server it could otherwise talk to, so an empty session list shows the refusal
  // came before OpenClient and not from a failed connection.
  for (const std::string security : {"ssl", "starttls", "none"}) {
    for (const Case& c : cases) {
      SmtpScript script = Script(security == "ssl");
      script.offer_starttls = security != "ssl";
      FakeSmtp server(script);
      EmailSendRequest req = Request(Config(server.port(), security));
      if (c.field == "to") {
        req.to = c.value;
      } else {
        (*req.config)[c.field] = c.value;
      }
      EXPECT_EQ(ErrorOf(req), c.want) << security << " " << c.field;
      EXPECT_TRUE(server.Sessions().empty()) << security << " " << c.field;
    }
  }
  // The NUL comes before the CR LF here, yet validateLine reports the line break, because it
  // checks for CR and LF first.
  EXPECT_EQ(validateLine(std::string("a\0\r\n", 4)).error().message(), kBreak);
}

// Deliver ignores what Quit returns, so once the message's end is answered with 250 the send
// succeeds. Only a hang-up before that reply fails, with ReadLine's closed-connection error. In
// every case the server received the whole message, which is compared through Undot against
// buildEmailMessage's output.
TEST_F(EmailSend, AcceptedMessageIsSentWhateverQuitBrings) {
  struct Case {
    std::string what;
    std::string quit_reply;  // in place of 221; "" for none
    std::string hang_up_at;
    std::string error;  // "" for a send that succeeds
  };
  const std::vector<Case> cases = {
      {"QUIT refused", "554 5.0.0 no", "", ""},
      {"QUIT answered with another code", "250 ok", "", ""},
      {"dropped at QUIT", "", "QUIT", ""},
      // Not taken: the connection went before the acceptance.
      {"dropped after the data", "", "DOT", "smtp: connection closed by the server"},
  };
  for (const std::string security : {"ssl", "starttls", "none"}) {
    for (const Case& c : cases) {
      SmtpScript script = Script(security == "ssl");
      script.offer_starttls = security != "ssl";
      if (!c.quit_reply.empty()) script.replies["QUIT"] = c.quit_reply;
      script.hang_up_at = c.hang_up_at;
      FakeSmtp server(script);
      EmailSendRequest req = Request(Config(server.port(), security));
      if (c.error.empty()) {
        ExpectSent(req);
      } else {
        EXPECT_EQ(ErrorOf(req), c.error) << security << " " << c.what;
      }
      const SmtpSession s = server.Only();
      EXPECT_EQ(Undot(s.data), buildEmailMessage("Brenvik Cloud", "no-reply@b.test", "user@x.test", "", "abc",
                                                 "text/plain", "hello"))
          << security << " " << c.what;
    }
  }
}

// close_notify tells whether the server saw a TLS close alert. The test expects one on every path
// that had TLS up, success or refusal, and none on the plain session. A refused greeting leaves no
// commands to inspect, so only its alert is checked.
TEST_F(EmailSend, TlsSessionsEndWithACloseAlert) {
  struct Case {
    std::string security;
    std::string verb;  // a command refused, or "" for a send that works
    std::string reply;
    bool tls;  // whether a TLS session was up to close
  };
  const std::vector<Case> cases = {
      {"ssl", "", "", true},
      {"ssl", "RCPT", "550 5.1.1 no such user", true},
      {"ssl", "GREETING", "554 5.3.2 busy", true},
      {"ssl", "AUTH", "535 5.7.8 bad credentials", true},
      {"ssl", "DOT", "552 5.3.4 too big", true},
      {"starttls", "", "", true},
      {"starttls", "RCPT", "550 5.1.1 no such user", true},
      {"none", "", "", true},
      {"none", "MAIL", "553 5.7.1 sender not allowed", true},
      // No TLS, no alert.
      {"starttls-plain", "", "", false},
  };
  for (const Case& c : cases) {
    const std::string security = c.security == "starttls-plain" ? "starttls" : c.security;
    SmtpScript script = Script(security == "ssl");
    // "starttls-plain" runs starttls mode against a server that offers no STARTTLS, so the session
    // stays plain throughout.
    script.offer_starttls = c.security == "starttls" || c.security == "none";
    if (!c.verb.empty()) script.replies[c.verb] = c.reply;
    FakeSmtp server(script);
    EmailSendRequest req = Request(Config(server.port(), security));
    if (c.verb.empty()) {
      ExpectSent(req);
    } else {
      EXPECT_EQ(ErrorOf(req), c.reply) << c.security << " " << c.verb;
    }
    const SmtpSession s = server.Only();
    if (c.verb != "GREETING") {
      ASSERT_FALSE(s.commands.empty()) << c.security << " " << c.verb;
      EXPECT_EQ(s.commands.back().tls, c.tls) << c.security << " " << c.verb;
    }
    EXPECT_EQ(s.close_notify, c.tls) << c.security << " " << c.verb;
  }
}

TEST_F(EmailSend, TimeOuts) {
  {
    test_support::StalledConnectPort stalled;
    // The dial is still at Stage::kDial when connect_by passes, so Shown picks the
    // could-not-connect text. SecondsText(200) gives "0.2".
    email_testing::SetTimeouts(200, 5000);
    EmailSendRequest req = Request(Config(stalled.port(), "ssl"));
    (*req.config)["smtp_host"] = "127.0.0.1";
    EXPECT_EQ(ErrorOf(req),
              "smtp: could not connect to 127.0.0.1:" + std::to_string(stalled.port()) + " within 0.2 seconds");
  }
  for (const std::string security : {"ssl", "starttls", "none"}) {
    SmtpScript script = Script();
    script.silent = true;
    FakeSmtp server(script);
    // The total limit of 300 ms is below the connect limit, so std::min clamps connect_by to
    // done_by. Shown tests done_by first, so the whole-send text wins in every mode.
    email_testing::SetTimeouts(1000, 300);
    EXPECT_EQ(ErrorOf(Request(Config(server.port(), security))),
              "smtp: the send did not finish within 0.3 seconds")
        << security;
  }
  // The greeting counts under the connect limit. A plain client at an
  // implicit-TLS port and that port wait for each other.
  struct Case {
    std::string security;
    bool implicit_tls_port;
    bool silent;
    std::string error;  // after "localhost:<port>"
  };
  // Each case times out at Stage::kGreeting, after connect_by. The hint is added unless security
  // is "ssl", because a plain client at an implicit-TLS port waits for a greeting that the port
  // holds back until a TLS hello arrives.
  const std::vector<Case> cases = {
      {"starttls", true, false, R"( within 0.2 seconds (a port with implicit TLS, such as 465, wants smtp_security "ssl"))"},
      {"none", true, false, R"( within 0.2 seconds (a port with implicit TLS, such as 465, wants smtp_security "ssl"))"},
      {"starttls", false, true, R"( within 0.2 seconds (a port with implicit TLS, such as 465, wants smtp_security "ssl"))"},
      {"ssl", true, true, " within 0.2 seconds"},
  };
  for (const Case& c : cases) {
    SmtpScript script = Script(c.implicit_tls_port);
    script.silent = c.silent;
    FakeSmtp server(script);
    email_testing::SetTimeouts(200, 5000);
    EXPECT_EQ(ErrorOf(Request(Config(server.port(), c.security))),
              "smtp: no greeting from localhost:" + std::to_string(server.port()) + c.error)
        << c.security;
  }
  {
    // Implicit TLS to a silent plain port: the handshake runs out of time.
    SmtpScript script = Script();
    script.silent = true;
    FakeSmtp server(script);
    email_testing::SetTimeouts(200, 5000);
    EXPECT_EQ(ErrorOf(Request(Config(server.port(), "ssl"))),
              "tls: handshake with localhost:" + std::to_string(server.port()) + ": i/o timeout");
  }
}

// Dial errors name the address built by ReadSettings, which puts a host holding ":" in brackets.
TEST_F(EmailSend, ConnectionErrorsNameTheAddress) {
  const int port = test_support::ClosedPort();
  EXPECT_EQ(ErrorOf(Request(Config(port, "ssl"))).rfind("dial tcp localhost:" + std::to_string(port) + ": ", 0),
            0u);
  // A port that does not read as a number passes to the next key, then
  // to the default.
  ObjectPtr config = Config(port, "ssl", R"("smtp_host":"::1","smtp_port":"abc")");
  EXPECT_EQ(ErrorOf(Request(config)).rfind("dial tcp [::1]:465: ", 0), 0u);
  (*config)["port"] = 4294967761.0;
  EXPECT_EQ(ErrorOf(Request(config)), "dial tcp [::1]:4294967761: invalid port");
  (*config)["port"] = std::to_string(port);
  EXPECT_EQ(ErrorOf(Request(config)).rfind("dial tcp [::1]:" + std::to_string(port) + ": ", 0), 0u);
}

}  // namespace
}  // namespace shared
