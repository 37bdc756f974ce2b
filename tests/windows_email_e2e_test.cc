// The Windows e-mail programs (Winsock, Schannel) under wine against the
// native fake SMTP server, next to the Linux programs on the same request:
// the same answer, the same conversation, the same DATA bytes. Runs from
// scripts/test-windows.sh, which sets MODE_WINDOWS_BIN_DIR and a prepared
// WINEPREFIX; skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_http.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/run_program.h"

namespace {

using test_support::FakeSmtp;
using test_support::SmtpScript;

constexpr char kPassword[] = "win-Secret-pw";
constexpr const char* kPrograms[] = {"bodrin", "gimbrel"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Standard error as wine leaves it: its own TLS complaints are tolerated,
// nothing else.
std::string OwnStderr(const std::string& err) {
  std::istringstream in(err);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.rfind("GnuTLS error:", 0) != 0) kept += line + "\n";
  }
  return kept;
}

std::string Request(const std::string& host, int port, const std::string& security) {
  return R"({"jsonrpc":"2.0","id":"w1","method":"email.send","params":{"to":"user@x.test","subject":"Code",)"
         R"("text_body":"hello\nline two.\n.dot","config":{"smtp_host":")" + host + R"(","smtp_port":)" +
         std::to_string(port) + R"(,"smtp_username":"mailer","smtp_password":")" + kPassword +
         R"(","smtp_from":"no-reply@b.test","smtp_security":")" + security + R"("}}})";
}

class WindowsEmail : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = Env("MODE_WINDOWS_BIN_DIR");
    if (bin_.empty() || Env("WINEPREFIX").empty()) GTEST_SKIP() << "run through scripts/test-windows.sh";
  }

  // The Windows program's output line.
  std::string RunWindows(const std::string& program, const std::string& request) {
    test_support::RunOptions opts;
    opts.args = {bin_ + "/" + program + ".exe"};
    auto run = test_support::RunProgram(Env("MODE_SOURCE_DIR") + "/scripts/wine-run.sh", request, opts);
    EXPECT_EQ(run.exit_status, 0) << program;
    EXPECT_EQ(OwnStderr(run.err), "") << program;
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

}  // namespace
