// The proxy rules of the HTTP client: which proxy, if any, and how it is used.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mode/shared/platform/http.h"
#include "mode/shared/platform/http_test_fixture.h"
#include "mode/shared/platform/http_testing.h"
#include "mode/shared/secrets.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

// When run as root, the whole binary lives in a network namespace with
// nothing but loopback.
TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using http_test::HttpTest;
using http_test::Req;
using http_test::StartsWith;
using platform::HttpDo;
using platform::HttpRequest;
using test_support::FakeProxy;
using test_support::FakeServer;
using test_support::RecordedRequest;
namespace knobs = platform::http_testing;

TEST_F(HttpTest, ChoosesTheProxyFromTheEnvironment) {
  const std::string p = "http://proxy.test:3128";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string want;  // "" for direct
  };
  const std::vector<Case> cases = {
      {"http proxy for http", {{"HTTP_PROXY", p}}, "http://gateway.test/x", p},
      {"lower case form", {{"http_proxy", p}}, "http://gateway.test/x", p},
      {"upper case wins", {{"HTTP_PROXY", p}, {"http_proxy", "http://lower.test:1"}},
       "http://gateway.test/", p},
      {"empty upper case falls back", {{"HTTP_PROXY", ""}, {"http_proxy", p}},
       "http://gateway.test/", p},
      {"http proxy not for https", {{"HTTP_PROXY", p}}, "https://gateway.test/", ""},
      {"https proxy for https", {{"HTTPS_PROXY", p}}, "https://gateway.test/", p},
      {"https proxy not for http", {{"https_proxy", p}}, "http://gateway.test/", ""},
      {"no scheme means http", {{"HTTP_PROXY", "proxy.test:3128"}}, "http://gateway.test/", p},
      {"https scheme kept", {{"HTTPS_PROXY", "https://proxy.test:3129"}}, "https://gateway.test/",
       "https://proxy.test:3129"},
      {"socks5 hands over the name", {{"HTTP_PROXY", "socks5://proxy.test:1080"}},
       "http://gateway.test/", "socks5h://proxy.test:1080"},
      {"localhost never", {{"HTTP_PROXY", p}}, "http://localhost:8080/", ""},
      {"LOCALHOST never", {{"HTTP_PROXY", p}}, "http://LOCALHOST:8080/", ""},
      {"127/8 never", {{"HTTP_PROXY", p}}, "http://127.9.8.7/", ""},
      {"::1 never", {{"HTTP_PROXY", p}}, "http://[::1]:80/", ""},
      {"a name is not loopback", {{"HTTP_PROXY", p}}, "http://localhost.test/", p},
      {"NO_PROXY name", {{"HTTP_PROXY", p}, {"NO_PROXY", "gateway.test"}}, "http://gateway.test/", ""},
      {"NO_PROXY subdomain", {{"HTTP_PROXY", p}, {"NO_PROXY", "gateway.test"}},
       "http://api.gateway.test/", ""},
      {"NO_PROXY not a suffix", {{"HTTP_PROXY", p}, {"NO_PROXY", "gateway.test"}},
       "http://evilgateway.test/", p},
      {"NO_PROXY leading dot: subdomains", {{"HTTP_PROXY", p}, {"NO_PROXY", ".gateway.test"}},
       "http://api.gateway.test/", ""},
      {"NO_PROXY leading dot: not itself", {{"HTTP_PROXY", p}, {"NO_PROXY", ".gateway.test"}},
       "http://gateway.test/", p},
      {"NO_PROXY star-dot", {{"HTTP_PROXY", p}, {"NO_PROXY", "*.gateway.test"}},
       "http://api.gateway.test/", ""},
      {"NO_PROXY star", {{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, "http://gateway.test/", ""},
      {"NO_PROXY list with blanks and case",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "other.test, Gateway.Test ,x"}}, "http://gateway.test/", ""},
      {"no_proxy lower case", {{"HTTP_PROXY", p}, {"no_proxy", "gateway.test"}}, "http://gateway.test/", ""},
      {"NO_PROXY port matches", {{"HTTP_PROXY", p}, {"NO_PROXY", "gateway.test:8080"}},
       "http://gateway.test:8080/", ""},
      {"NO_PROXY port differs", {{"HTTP_PROXY", p}, {"NO_PROXY", "gateway.test:8080"}},
       "http://gateway.test:9090/", p},
      {"NO_PROXY default port", {{"HTTP_PROXY", p}, {"NO_PROXY", "gateway.test:80"}},
       "http://gateway.test/", ""},
      {"NO_PROXY IP", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.3/", ""},
      {"NO_PROXY IP other", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.4/", p},
      {"NO_PROXY IP with port", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.1.2.3:8080"}},
       "http://10.1.2.3:8080/", ""},
      {"NO_PROXY CIDR", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.200.1.1/", ""},
      {"NO_PROXY CIDR outside", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.0.0.1/", p},
      {"NO_PROXY IPv6", {{"HTTP_PROXY", p}, {"NO_PROXY", "fd00::1"}}, "http://[fd00::1]/", ""},
      {"NO_PROXY IPv6 CIDR", {{"HTTP_PROXY", p}, {"NO_PROXY", "fd00::/16"}}, "http://[fd00::99]/", ""},
      {"NO_PROXY bracketed IPv6 with port", {{"HTTP_PROXY", p}, {"NO_PROXY", "[fd00::1]:8080"}},
       "http://[fd00::1]:8080/", ""},
      {"CGI ignores HTTP_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", p}},
       "http://gateway.test/", ""},
      {"CGI still reads http_proxy", {{"REQUEST_METHOD", "GET"}, {"http_proxy", p}},
       "http://gateway.test/", p},
      {"CGI keeps HTTPS_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", p}},
       "https://gateway.test/", p},
      {"loopback written as a number", {{"HTTP_PROXY", p}}, "http://2130706433/", ""},
      {"loopback written in hex", {{"HTTP_PROXY", p}}, "http://0x7f.0.0.1/", ""},
      {"credentials stay out", {{"HTTP_PROXY", "http://u:pw@proxy.test:3128"}}, "http://gateway.test/", p},
      // Without a port, a proxy's scheme gives it.
      {"port of an http proxy", {{"HTTP_PROXY", "http://proxy.test"}}, "http://gateway.test/",
       "http://proxy.test:80"},
      {"port of a proxy without scheme", {{"HTTP_PROXY", "proxy.test"}}, "http://gateway.test/",
       "http://proxy.test:80"},
      {"port of a socks5 proxy", {{"HTTPS_PROXY", "socks5://proxy.test"}}, "https://gateway.test/",
       "socks5h://proxy.test:1080"},
      {"port of a socks5h proxy", {{"HTTP_PROXY", "socks5h://proxy.test/"}}, "http://gateway.test/",
       "socks5h://proxy.test:1080"},
      {"port of an https proxy", {{"HTTPS_PROXY", "https://proxy.test/"}}, "https://gateway.test/",
       "https://proxy.test:443"},
      {"IPv6 proxy", {{"HTTP_PROXY", "http://[fd00::1]:3128"}}, "http://gateway.test/",
       "http://[fd00::1]:3128"},
  };
  for (const Case& c : cases) {
    test_support::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    EXPECT_EQ(knobs::ProxyFor(c.url), c.want) << c.name;
  }
}

TEST_F(HttpTest, GoesThroughTheProxyFromTheEnvironment) {
  test_support::TestCa ca;
  knobs::SetCAFile(ca.ca_path());
  FakeProxy proxy;
  FakeServer plain;
  FakeServer secure(ca.Issue({"gateway.test"}));
  knobs::MapToLoopback("gateway.test", plain.port());
  knobs::MapToLoopback("gateway.test", secure.port());

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string want_proxy_line;  // "" for direct
  };
  const std::string p = proxy.Url();
  const std::string plain_url = plain.Url("/via?x=1", "gateway.test");
  const std::string secure_url = secure.Url("/tunnel", "gateway.test");
  const std::string secure_authority = "gateway.test:" + std::to_string(secure.port());
  const std::vector<Case> cases = {
      {"http through the proxy", {{"HTTP_PROXY", p}}, plain_url, "POST " + plain_url},
      {"proxy without scheme", {{"http_proxy", p.substr(7)}}, plain_url, "POST " + plain_url},
      {"https through a tunnel", {{"HTTPS_PROXY", p}}, secure_url, "CONNECT " + secure_authority},
      {"NO_PROXY bypass", {{"HTTP_PROXY", p}, {"NO_PROXY", "gateway.test"}}, plain_url, ""},
      {"loopback address not proxied", {{"HTTP_PROXY", p}}, plain.Url("/direct"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    const size_t before = proxy.Requests().size();
    FakeServer& origin = StartsWith(c.url, "https") ? secure : plain;
    origin.Handle(test_support::Answer(200, "reached"));
    HttpRequest req = Req("POST", c.url);
    req.body = "k=v";
    req.headers = {{"Authorization", "Bearer tok"}};
    auto res = HttpDo(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "reached");
    EXPECT_EQ(origin.Last().body, "k=v");
    EXPECT_EQ(origin.Last().Header("Authorization"), "Bearer tok");
    std::vector<FakeProxy::Seen> seen = proxy.Requests();
    if (c.want_proxy_line.empty()) {
      EXPECT_EQ(seen.size(), before);
      EXPECT_FALSE(origin.Last().HasHeader("Via"));
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().method + " " + seen.back().target, c.want_proxy_line);
      // The origin's credentials are not handed to the proxy on a tunnel.
      if (seen.back().method == "CONNECT") {
        for (const auto& h : seen.back().headers) EXPECT_NE(h.first, "Authorization");
      } else {
        EXPECT_EQ(origin.Last().Header("Via"), "1.1 fake-proxy");
      }
    }
  }
}

// The proxy variables are read by the client itself; their text (which may
// carry a password) is never quoted in an error.
TEST_F(HttpTest, BadProxyValuesAreErrorsThatQuoteNothing) {
  FakeServer server;
  const std::string target = "http://gateway.test:" + std::to_string(server.port()) + "/x";
  knobs::MapToLoopback("gateway.test", server.port());
  struct Case {
    const char* variable;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", "http://user:secret@127.0.0.1:99999"},
      {"http_proxy", "http://user:secret@127.0.0.1:port"},
      {"HTTP_PROXY", "ftp://user:secret@127.0.0.1:21"},
      {"HTTP_PROXY", "http://user:secret@[::1"},
      {"HTTP_PROXY", "http://user:secret@"},
      {"HTTP_PROXY", "http://user:secret@proxy\\.test:3128"},
      {"HTTP_PROXY", "http://user:secret@proxy.test:3128\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    test_support::ScopedEnv env;
    env.Set(c.variable, c.value);
    auto res = HttpDo(Req("GET", target));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(),
              "Get \"" + target + "\": invalid proxy URL in " + std::string(c.variable));
    EXPECT_EQ(knobs::ProxyFor(target), "invalid");
  }
  EXPECT_EQ(server.RequestCount(), 0u);

}

// A failure at the proxy reads as the proxy's, naming its scheme, host and
// port, never its credentials; a failure past it reads as the service's.
TEST_F(HttpTest, ProxyFailuresSayThatTheProxyFailed) {
  test_support::TestCa ca;
  FakeServer untrusted(ca.Issue({"gateway.test"}));  // its CA is not trusted
  FakeProxy proxy;
  const std::string closed = "127.0.0.1:" + std::to_string(test_support::ClosedPort());
  const std::string plain_target = "http://gateway.test:" + std::to_string(test_support::ClosedPort()) + "/x";
  const std::string tunnel_to_nothing = "https://gateway.test:" + std::to_string(test_support::ClosedPort()) + "/x";
  const std::string tunnel_to_untrusted = untrusted.Url("/x", "gateway.test");
  struct Case {
    const char* name;
    const char* variable;
    std::string proxy;  // the proxy's address, credentials put in front
    std::string scheme;
    std::string url;
    std::string want_proxy;  // "" when the failure is not the proxy's
  };
  const std::vector<Case> cases = {
      {"unreachable, plain request", "HTTP_PROXY", closed, "http", plain_target, "http://" + closed},
      {"unreachable, tunnel", "HTTPS_PROXY", closed, "http", tunnel_to_nothing, "http://" + closed},
      {"not resolved", "HTTP_PROXY", "no-such-proxy.invalid:3128", "http", plain_target,
       "http://no-such-proxy.invalid:3128"},
      {"no default port open", "HTTP_PROXY", "no-such-proxy.invalid", "http", plain_target,
       "http://no-such-proxy.invalid:80"},
      {"socks5 unreachable", "HTTPS_PROXY", closed, "socks5", tunnel_to_nothing, "socks5h://" + closed},
      {"tunnel refused", "HTTPS_PROXY", proxy.Url().substr(7), "http", tunnel_to_nothing, proxy.Url()},
      {"the service's certificate past the proxy", "HTTPS_PROXY", proxy.Url().substr(7), "http",
       tunnel_to_untrusted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env;
    env.Set(c.variable, c.scheme + "://proxyuser:s3cret-pw@" + c.proxy);
    auto res = HttpDo(Req("GET", c.url));
    ASSERT_FALSE(res.ok());
    const std::string& text = res.error().message();
    const std::string prefix = "Get \"" + c.url + "\": ";
    if (c.want_proxy.empty()) {
      EXPECT_TRUE(StartsWith(text, prefix)) << text;
      EXPECT_EQ(text.find("proxy"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(StartsWith(text, prefix + "proxy " + c.want_proxy + " failed: ")) << text;
      EXPECT_GT(text.size(), (prefix + "proxy " + c.want_proxy + " failed: ").size()) << "no cause";
    }
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("proxyuser"), std::string::npos) << text;
  }
  EXPECT_EQ(untrusted.RequestCount(), 0u);
}

// A time-out reads "Timeout was reached" through a proxy too. On a plain
// request the proxy is the peer, so the failure is named as the proxy's;
// a tunnel that runs out of time is told apart from the service behind it
// by neither backend, so it reads as the service's.
TEST_F(HttpTest, TimeOutsThroughAProxy) {
  test_support::RawServer silent_proxy(test_support::SendThenStall(""));  // takes the request, never answers
  test_support::StalledConnectPort unreachable_proxy;
  FakeProxy proxy;
  test_support::RawServer silent_service([](test_support::RawConn& c) { c.WaitForClose(); });
  const std::string silent = "127.0.0.1:" + std::to_string(silent_proxy.port());
  const std::string unreachable = "127.0.0.1:" + std::to_string(unreachable_proxy.port());
  const std::string plain_target = "http://gateway.test:" + std::to_string(silent_service.port()) + "/x";
  const std::string tunnel_target = "https://gateway.test:" + std::to_string(silent_service.port()) + "/x";
  struct Case {
    const char* name;
    const char* variable;
    std::string proxy;
    std::string url;
    std::string want_cause;
  };
  const std::vector<Case> cases = {
      {"plain request, silent proxy", "HTTP_PROXY", silent, plain_target,
       "proxy http://" + silent + " failed: Timeout was reached"},
      {"tunnel, silent proxy", "HTTPS_PROXY", silent, tunnel_target, "Timeout was reached"},
      {"plain request, proxy not reached", "HTTP_PROXY", unreachable, plain_target,
       "proxy http://" + unreachable + " failed: Timeout was reached"},
      {"tunnel, proxy not reached", "HTTPS_PROXY", unreachable, tunnel_target, "Timeout was reached"},
      {"tunnel, silent service", "HTTPS_PROXY", proxy.Url().substr(7), tunnel_target, "Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env;
    env.Set(c.variable, "http://proxyuser:s3cret-pw@" + c.proxy);
    HttpRequest req = Req("GET", c.url);
    req.timeout_ms = 300;
    auto res = HttpDo(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "Get \"" + c.url + "\": " + c.want_cause);
  }
}

// A proxy's password is a secret of the call from the moment it is read.
TEST_F(HttpTest, ProxyPasswordIsMaskedInTheCallsOutput) {
  shared::ForgetSecrets();
  test_support::ScopedEnv env;
  env.Set("HTTPS_PROXY", "http://user:p%2Fw%2B9@proxy.test:3128");
  EXPECT_EQ(knobs::ProxyFor("https://gateway.test/"), "http://proxy.test:3128");
  EXPECT_EQ(shared::MaskSecretsIn("echo p/w+9."), "echo ***.");
  shared::ForgetSecrets();
}

// A proxy URL without a port reaches the proxy on its scheme's port.
TEST_F(HttpTest, ProxyWithoutAPortIsReachedOnItsSchemesPort) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  FakeProxy proxy(80);
  FakeServer plain;
  test_support::TestCa ca;
  knobs::SetCAFile(ca.ca_path());
  FakeServer secure(ca.Issue({"gateway.test"}));
  struct Case {
    const char* variable;
    std::string value;
    std::string url;
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", "http://127.0.0.1", plain.Url("/p", "gateway.test"), "GET " + plain.Url("/p", "gateway.test")},
      {"http_proxy", "127.0.0.1", plain.Url("/q", "gateway.test"), "GET " + plain.Url("/q", "gateway.test")},
      {"HTTPS_PROXY", "http://127.0.0.1/", secure.Url("/t", "gateway.test"),
       "CONNECT gateway.test:" + std::to_string(secure.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + std::string("=") + c.value);
    test_support::ScopedEnv env;
    env.Set(c.variable, c.value);
    const size_t before = proxy.Requests().size();
    auto res = HttpDo(Req("GET", c.url));
    ASSERT_TRUE(res.ok()) << res.error().message();
    const std::vector<FakeProxy::Seen> seen = proxy.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method + " " + seen.back().target, c.want_line);
  }
}

TEST_F(HttpTest, ProxyCredentialsGoToTheProxyDecoded) {
  FakeProxy proxy;
  FakeServer server;
  knobs::MapToLoopback("gateway.test", server.port());
  test_support::ScopedEnv env;
  env.Set("HTTP_PROXY", "http://us%65r:p%40ss@" + proxy.Url().substr(7));
  auto res = HttpDo(Req("GET", server.Url("/x", "gateway.test")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  const std::vector<FakeProxy::Seen> seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string auth;
  for (const auto& h : seen[0].headers) {
    if (h.first == "Proxy-Authorization") auth = h.second;
  }
  EXPECT_EQ(auth, "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_FALSE(server.Last().HasHeader("Proxy-Authorization"));
}

}  // namespace
