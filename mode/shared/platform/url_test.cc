// The URL rules of the HTTP client, as an exchange applies them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mode/shared/platform/http.h"
#include "mode/shared/platform/http_test_fixture.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

// When run as root, the whole binary lives in a network namespace with
// nothing but loopback.
TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using http_test::HttpTest;
using http_test::Req;
using platform::HttpDo;
using test_support::FakeServer;
using test_support::RecordedRequest;

TEST_F(HttpTest, RelativeLocationResolvesAgainstTheCurrentUrl) {
  FakeServer server;
  server.Handle([](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/a/b/from") {
      res.status = 302;
      res.set_header("Location", "../c?x=1");
    }
  });
  auto res = HttpDo(Req("GET", server.Url("/a/b/from")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(server.Last().path, "/a/c");
  EXPECT_EQ(server.Last().query, "x=1");
}

// A URL that other parsers on the way could read differently is refused
// before anything is sent.
TEST_F(HttpTest, RefusesAmbiguousUrls) {
  FakeServer server;
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string shown;  // as the error text gives it
  };
  const std::vector<Case> cases = {
      {"http://" + hostport + std::string("/api.php\0?key=K", 15), "http://" + hostport + "/api.php%00?key=K"},
      {"http://" + hostport + "/a\r\nX-Injected: 1", "http://" + hostport + "/a%0D%0AX-Injected: 1"},
      {"http://" + hostport + "/a\tb", "http://" + hostport + "/a%09b"},
      {"http://" + hostport + "/a\x7f", "http://" + hostport + "/a%7F"},
      {"http://" + hostport + "/a\x01", "http://" + hostport + "/a%01"},
      {"http://" + hostport + "/a b", "http://" + hostport + "/a b"},
      {"http:/" + hostport + "/", "http:/" + hostport + "/"},
      {"http:///x", "http:///x"},
      {"http://", "http://"},
      {"http://:" + std::to_string(server.port()) + "/", "http://:" + std::to_string(server.port()) + "/"},
      // (What stands between ":" and "@" is shown as a password would be.)
      {"http://" + hostport + "\\@evil.test/", "http://127.0.0.1:***@evil.test/"},
      {"http://evil.test\\@" + hostport + "/", "http://evil.test\\@" + hostport + "/"},
      // A password that ends the authority early is a password still.
      {"http://u:pa/ssWord9@" + hostport + "/", "http://u:***@" + hostport + "/"},
      {"http://u:pa?ss#Wo/rd9@" + hostport + "/x?q=1", "http://u:***@" + hostport + "/x?q=1"},
      {"http://u:pa/ss@Word9@" + hostport + "/a@b", "http://u:***@" + hostport + "/a@b"},
      {"http://127.0.0.1:99999/", "http://127.0.0.1:99999/"},
      {"http://127.0.0.1:0/", "http://127.0.0.1:0/"},
      {"http://127.0.0.1:8x/", "http://127.0.0.1:8x/"},
      {"http://256.1.1.1/", "http://256.1.1.1/"},
      {"http://a<b.test/", "http://a<b.test/"},
      {"http://[::1/", "http://[::1/"},
      {"http://[::g]/", "http://[::g]/"},
  };
  for (const Case& c : cases) {
    auto res = HttpDo(Req("GET", c.url));
    ASSERT_FALSE(res.ok()) << c.shown;
    EXPECT_EQ(res.error().message(), "Get \"" + c.shown + "\": invalid URL");
  }
  EXPECT_EQ(server.RequestCount(), 0u);

  // Dot segments go, and an address written as numbers is that address.
  for (const std::string& url :
       {"http://" + hostport + "/a/../b/./c", "http://2130706433:" + std::to_string(server.port()) + "/b/c",
        "http://0x7f.1:" + std::to_string(server.port()) + "/b/c"}) {
    auto res = HttpDo(Req("GET", url));
    ASSERT_TRUE(res.ok()) << url << ": " << res.error().message();
    EXPECT_EQ(server.Last().path, "/b/c") << url;
  }
}

}  // namespace
