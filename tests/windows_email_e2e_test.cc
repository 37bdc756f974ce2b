// The Windows e-mail programs (Winsock, Schannel) under wine against the
// native fake SMTP server, next to the Linux programs on the same request:
// the same answer, the same conversation, the same DATA bytes. Runs from
// scripts/test-windows.sh, which sets MODE_WINDOWS_BIN_DIR; skipped
// elsewhere.
//
// The whole binary lives in the isolated network, where "smtp.test" names
// 127.0.0.1 and the bundle file trusts the test CA. Wine gets a prefix and
// a wineserver of its own started inside that network (its sockets are
// the server's), and its first process runs with the test CA in the bundle:
// wine copies the trusted roots into the prefix then.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_http.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::FakeSmtp;
using test_support::SmtpScript;

constexpr char kPassword[] = "win-Secret-pw";
constexpr const char* kPrograms[] = {"bodrin", "gimbrel"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Request(const std::string& host, int port, const std::string& security) {
  return R"({"jsonrpc":"2.0","id":"w1","method":"email.send","params":{"to":"user@x.test","subject":"Code",)"
         R"("text_body":"hello\nline two.\n.dot","config":{"smtp_host":")" + host + R"(","smtp_port":)" +
         std::to_string(port) + R"(,"smtp_username":"mailer","smtp_password":")" + kPassword +
         R"(","smtp_from":"no-reply@b.test","smtp_security":")" + security + R"("}}})";
}

constexpr char kHost[] = "smtp.test";

// The test CA, the prefix and its wineserver, for the whole binary.
class WineEnvironment : public ::testing::Environment {
 public:
  static WineEnvironment* Get() { return instance_; }
  bool ready() const { return ready_; }
  test_support::TestCa& ca() { return *ca_; }
  test_support::Isolation Isolated() const { return test_support::Isolation{{kHost}, ca_->ca_path()}; }

  void SetUp() override {
    instance_ = this;
    if (Env("MODE_WINDOWS_BIN_DIR").empty() || !test_support::IsolationUnavailableReason().empty()) return;
    ca_ = std::make_unique<test_support::TestCa>();
    dir_ = std::make_unique<test_support::TempDir>();
    const std::string prefix = dir_->path() + "/prefix";
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    if (std::system(("mkdir -p '" + prefix + "' && /usr/lib/wine/wineserver -p").c_str()) != 0) return;
    test_support::RunOptions opts;
    opts.args = {"-c", "exec /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1"};
    opts.isolated = Isolated();
    opts.guard_seconds = 120;
    test_support::RunProgram("/bin/sh", "", opts);
    ready_ = true;
  }

  void TearDown() override {
    if (dir_) std::system("/usr/lib/wine/wineserver -k >/dev/null 2>&1");
  }

 private:
  static inline WineEnvironment* instance_ = nullptr;
  std::unique_ptr<test_support::TestCa> ca_;
  std::unique_ptr<test_support::TempDir> dir_;
  bool ready_ = false;
};

[[maybe_unused]] const auto* const kWine = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

class WindowsEmail : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    bin_ = Env("MODE_WINDOWS_BIN_DIR");
    if (bin_.empty()) GTEST_SKIP() << "run through scripts/test-windows.sh";
    ASSERT_TRUE(WineEnvironment::Get()->ready()) << "wine did not start";
  }

  // The Windows program's output line in an isolated run.
  std::string RunWindowsIsolated(const std::string& program, const std::string& request) {
    return RunWindows(program, request, true);
  }
  std::string RunLinuxIsolated(const std::string& program, const std::string& request) {
    test_support::RunOptions opts;
    opts.isolated = WineEnvironment::Get()->Isolated();
    return test_support::CallAsHost(program, request, opts);
  }

  // The Windows program's output line.
  std::string RunWindows(const std::string& program, const std::string& request, bool isolated = false) {
    test_support::RunOptions opts;
    opts.args = {bin_ + "/" + program + ".exe"};
    if (isolated) opts.isolated = WineEnvironment::Get()->Isolated();
    auto run = test_support::RunProgram(Env("MODE_SOURCE_DIR") + "/scripts/wine-run.sh", request, opts);
    EXPECT_EQ(run.exit_status, 0) << program;
    EXPECT_EQ(test_support::WithoutWineTlsLines(run.err), "") << program;
    EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
    return run.out;
  }

  std::string bin_;
};

TEST_F(WindowsEmail, PlainSendWithAuthMatchesTheLinuxProgram) {
  SmtpScript script;
  script.list_auth = true;
  for (const char* program : kPrograms) {
    FakeSmtp windows(script);
    FakeSmtp linux_side(script);
    const std::string got = RunWindows(program, Request("127.0.0.1", windows.port(), "none"));
    const std::string want = test_support::CallAsHost(program, Request("127.0.0.1", linux_side.port(), "none"));
    EXPECT_EQ(got, want) << program;
    EXPECT_NE(got.find(R"("ok":true)"), std::string::npos) << got;
    const test_support::SmtpSession w = windows.Only();
    const test_support::SmtpSession l = linux_side.Only();
    EXPECT_EQ(w.Lines(), l.Lines()) << program;
    ASSERT_GE(w.Lines().size(), 2u);
    EXPECT_EQ(w.Lines()[1].rfind("AUTH PLAIN ", 0), 0u) << program;
    EXPECT_FALSE(w.commands[1].tls);
    EXPECT_EQ(w.data, l.data) << program;
    EXPECT_NE(w.data.find("\r\n..dot\r\n.\r\n"), std::string::npos) << w.data;
  }
}

TEST_F(WindowsEmail, RefusedConnectionReadsAsOnLinux) {
  int port = 0;
  {
    FakeSmtp closed(SmtpScript{});
    port = closed.port();
  }
  for (const char* program : kPrograms) {
    const std::string got = RunWindows(program, Request("127.0.0.1", port, "none"));
    EXPECT_EQ(got, test_support::CallAsHost(program, Request("127.0.0.1", port, "none"))) << program;
    EXPECT_NE(got.find("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused"),
              std::string::npos)
        << got;
  }
}

SmtpScript TlsScript(const test_support::ServerCert& cert, bool implicit_tls) {
  SmtpScript s;
  s.cert = cert;
  s.implicit_tls = implicit_tls;
  s.offer_starttls = !implicit_tls;
  return s;
}

TEST_F(WindowsEmail, ImplicitTlsAndStarttlsToAHostNameMatchTheLinuxProgram) {
  const test_support::ServerCert cert = WineEnvironment::Get()->ca().Issue({kHost});
  for (const char* program : kPrograms) {
    for (const char* security : {"ssl", "starttls"}) {
      SCOPED_TRACE(std::string(program) + " " + security);
      const bool implicit_tls = std::string(security) == "ssl";
      FakeSmtp windows(TlsScript(cert, implicit_tls));
      FakeSmtp linux_side(TlsScript(cert, implicit_tls));
      const std::string got = RunWindowsIsolated(program, Request(kHost, windows.port(), security));
      EXPECT_EQ(got, RunLinuxIsolated(program, Request(kHost, linux_side.port(), security))) << security;
      EXPECT_NE(got.find(R"("ok":true)"), std::string::npos) << security << ": " << got;
      const test_support::SmtpSession w = windows.Only();
      const test_support::SmtpSession l = linux_side.Only();
      EXPECT_EQ(w.sni, kHost) << security;
      EXPECT_TRUE(w.close_notify) << security;
      EXPECT_EQ(w.Lines(), l.Lines()) << security;
      EXPECT_EQ(w.data, l.data) << security;
      ASSERT_FALSE(w.commands.empty());
      EXPECT_TRUE(w.commands.back().tls) << security;
      if (!implicit_tls) {
        EXPECT_FALSE(w.commands[0].tls);
        EXPECT_EQ(w.commands[1].line, "STARTTLS");
      }
    }
  }
}

TEST_F(WindowsEmail, EndsOfTheConversationMatchTheLinuxProgram) {
  const test_support::ServerCert cert = WineEnvironment::Get()->ca().Issue({kHost});
  struct Case {
    std::string what;
    std::string verb;  // the command answered otherwise
    std::string reply;
    std::string hang_up_at;
    bool close_notify;  // as the server sees the TLS session end
  };
  const std::vector<Case> cases = {
      {"RCPT refused", "RCPT", "550 5.1.1 no such user", "", true},
      {"QUIT refused after the message", "QUIT", "554 5.0.0 no", "", true},
      {"dropped at QUIT", "", "", "QUIT", false},
  };
  for (const Case& c : cases) {
    for (const char* security : {"ssl", "starttls"}) {
      SCOPED_TRACE(c.what + " " + security);
      SmtpScript script = TlsScript(cert, std::string(security) == "ssl");
      if (!c.verb.empty()) script.replies[c.verb] = c.reply;
      script.hang_up_at = c.hang_up_at;
      FakeSmtp windows(script);
      FakeSmtp linux_side(script);
      const std::string got = RunWindowsIsolated("bodrin", Request(kHost, windows.port(), security));
      EXPECT_EQ(got, RunLinuxIsolated("bodrin", Request(kHost, linux_side.port(), security)));
      EXPECT_EQ(got.find(R"("ok":true)") != std::string::npos, c.verb != "RCPT") << got;
      EXPECT_EQ(windows.Only().close_notify, c.close_notify);
      EXPECT_EQ(linux_side.Only().close_notify, c.close_notify);
    }
  }
}

TEST_F(WindowsEmail, CertificatesAreCheckedByTheProgram) {
  test_support::TestCa untrusted("Untrusted CA");
  struct Case {
    std::string what;
    test_support::ServerCert cert;
    std::string security;
    bool validate;
    std::string want;  // the start of the error; "" for a send that works
  };
  const std::vector<Case> cases = {
      {"untrusted CA", untrusted.Issue({kHost}), "ssl", true, "tls: failed to verify certificate: "},
      {"untrusted CA, starttls", untrusted.Issue({kHost}), "starttls", true, "tls: failed to verify certificate: "},
      {"other name", WineEnvironment::Get()->ca().Issue({"other.test"}), "ssl", true,
       "tls: failed to verify certificate: "},
      {"untrusted CA, checks off", untrusted.Issue({kHost}), "ssl", false, ""},
  };
  for (const Case& c : cases) {
    FakeSmtp server(TlsScript(c.cert, c.security == "ssl"));
    std::string request = Request(kHost, server.port(), c.security);
    if (!c.validate) request.replace(request.find(R"("smtp_security")"), 0, R"("smtp_validate_certs":false,)");
    const std::string got = RunWindowsIsolated("bodrin", request);
    // The Linux program on the same request says the same.
    FakeSmtp linux_side(TlsScript(c.cert, c.security == "ssl"));
    std::string linux_request = Request(kHost, linux_side.port(), c.security);
    if (!c.validate) {
      linux_request.replace(linux_request.find(R"("smtp_security")"), 0, R"("smtp_validate_certs":false,)");
    }
    EXPECT_EQ(got, RunLinuxIsolated("bodrin", linux_request)) << c.what;
    if (c.want.empty()) {
      EXPECT_NE(got.find(R"("ok":true)"), std::string::npos) << c.what << ": " << got;
      continue;
    }
    EXPECT_NE(got.find(R"("message":")" + c.want), std::string::npos) << c.what << ": " << got;
    // Nothing after the refused handshake.
    for (const auto& command : server.Only().commands) EXPECT_FALSE(command.tls) << c.what;
  }
}

}  // namespace
