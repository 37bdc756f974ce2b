// The WinHTTP backend under wine: the Windows probe program
// (tests/windows/http_probe.cc) against the same native fake servers the
// Linux HTTP tests use. Runs from scripts/test-windows.sh, which sets
// MODE_WINDOWS_PROBE and a prepared WINEPREFIX; skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace {

using test_support::FakeServer;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

class WindowsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = Env("MODE_WINDOWS_PROBE");
    if (probe_.empty() || Env("WINEPREFIX").empty()) GTEST_SKIP() << "run through scripts/test-windows.sh";
  }

  // The probe's output for "<method> <url> <timeout_ms>" and a body.
  std::string Probe(const std::string& line, const std::string& body = "") {
    test_support::RunOptions opts;
    opts.args = {probe_};
    opts.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
    for (const auto& e : env_) opts.env.push_back(e);
    auto run = test_support::RunProgram(Env("MODE_SOURCE_DIR") + "/scripts/wine-run.sh", line + "\n" + body, opts);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(test_support::WithoutWineTlsLines(run.err), "");
    return run.out;
  }

  std::string probe_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(WindowsHttp, SendsTheRequestAsGivenAndReadsTheAnswer) {
  FakeServer server;
  server.Handle(test_support::Answer(201, "made", "text/plain"));
  EXPECT_EQ(Probe("POST " + server.Url("/a%20b/./c?x=1&y=%2F") + " 5000", "the body"),
            "status 201\nmade\nwinhttp loaded\n");
  const auto req = server.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/a%20b/c");
  EXPECT_EQ(req.query, "x=1&y=%2F");
  EXPECT_EQ(req.body, "the body");
  EXPECT_EQ(req.Header("X-Probe"), "caf\xc3\xa9");
  EXPECT_EQ(req.Header("Content-Type"), "text/plain");
  EXPECT_EQ(req.Header("Content-Length"), "8");
  EXPECT_FALSE(req.HasHeader("Accept"));
  EXPECT_FALSE(req.HasHeader("Cookie"));
}

TEST_F(WindowsHttp, LoadsWinHttpOnlyForAnExchange) {
  EXPECT_EQ(Probe(""), "winhttp not loaded\n");
}

TEST_F(WindowsHttp, FollowsRedirectsAndUnpacksGzipThroughTheSharedRules) {
  FakeServer server;
  server.Handle([](const test_support::RecordedRequest& req, httplib::Response& res) {
    if (req.path == "/from") {
      res.status = 302;
      res.set_header("Location", "/to?n=2");
      res.set_header("Set-Cookie", "a=b");
      return;
    }
    test_support::GzipAnswer(req, res, "arrived " + req.query + " cookie=" + req.Header("Cookie"), "text/plain");
  });
  EXPECT_EQ(Probe("GET " + server.Url("/from") + " 5000"), "status 200\narrived n=2 cookie=\nwinhttp loaded\n");
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(WindowsHttp, StatusesAreAnswersNotErrors) {
  FakeServer server;
  server.Handle(test_support::Answer(401, "who are you", "text/plain"));
  EXPECT_EQ(Probe("GET " + server.Url("/") + " 5000"), "status 401\nwho are you\nwinhttp loaded\n");
}

TEST_F(WindowsHttp, FailuresAreErrors) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/";
  const std::string out = Probe("GET " + refused + " 5000");
  EXPECT_EQ(out.rfind("error Get \"" + refused + "\": ", 0), 0u) << out;

}

// Wherever the time runs out before the answer's head is in, the text is
// the one the Linux programs give.
TEST_F(WindowsHttp, TimeOutsReadAsOnLinux) {
  test_support::TimeOutPeers peers;
  for (const auto& c : peers.cases()) {
    EXPECT_EQ(Probe("GET " + c.url + " 1000"), "error Get \"" + c.shown + "\": Timeout was reached\nwinhttp loaded\n")
        << c.stage;
  }

  // Once the head is in, a body the time-out cuts short is used as far as
  // it came.
  test_support::RawServer short_body(
      test_support::SendThenStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"));
  EXPECT_EQ(Probe("GET " + short_body.Url("/") + " 1000"), "status 200\n{\"a\":\nwinhttp loaded\n");
}

TEST_F(WindowsHttp, UsesTheProxyFromTheEnvironment) {
  FakeServer proxy;
  proxy.Handle(test_support::Answer(200, "from the proxy", "text/plain"));
  env_ = {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}};
  EXPECT_EQ(Probe("GET http://service.example.test/x 5000"), "status 200\nfrom the proxy\nwinhttp loaded\n");
  EXPECT_EQ(proxy.Last().Header("Host"), "service.example.test");
}

TEST_F(WindowsHttp, AProxyThatCannotBeReachedIsNamedInTheError) {
  const std::string proxy = "127.0.0.1:" + std::to_string(test_support::ClosedPort());
  env_ = {{"HTTP_PROXY", "http://user:s3cret-pw@" + proxy}};
  const std::string out = Probe("GET http://service.example.test/x 5000");
  EXPECT_EQ(out.rfind("error Get \"http://service.example.test/x\": proxy http://" + proxy + " failed: ", 0), 0u)
      << out;
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
}

// A time-out at the proxy of a plain request names the proxy; a tunnel's
// reads as the service's, as on Linux.
TEST_F(WindowsHttp, ProxyTimeOutsReadAsOnLinux) {
  test_support::RawServer silent_proxy(test_support::SendThenStall(""));
  const std::string proxy = "127.0.0.1:" + std::to_string(silent_proxy.port());
  env_ = {{"HTTP_PROXY", "http://" + proxy}, {"HTTPS_PROXY", "http://" + proxy}};
  EXPECT_EQ(Probe("GET http://service.example.test/x 1000"),
            "error Get \"http://service.example.test/x\": proxy http://" + proxy +
                " failed: Timeout was reached\nwinhttp loaded\n");
  EXPECT_EQ(Probe("GET https://service.example.test/x 1000"),
            "error Get \"https://service.example.test/x\": Timeout was reached\nwinhttp loaded\n");
}

}  // namespace
