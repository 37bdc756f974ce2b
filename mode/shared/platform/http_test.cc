#include "mode/shared/platform/http.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mode/shared/platform/http_test_fixture.h"
#include "mode/shared/platform/http_testing.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

// When run as root, the whole binary lives in a network namespace with
// nothing but loopback.
TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using http_test::HttpTest;
using http_test::kSafetyTimeoutMs;
using http_test::Req;
using http_test::StartsWith;
using platform::HttpDo;
using platform::HttpRequest;
using test_support::FakeServer;
using test_support::RawConn;
using test_support::RawServer;
using test_support::RecordedRequest;
namespace knobs = platform::http_testing;

// The header's name exactly as it went over the wire, "" if absent.
std::string WireName(const RecordedRequest& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.first.size() == name.size() &&
        std::equal(h.first.begin(), h.first.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h.first;
    }
  }
  return "";
}

// ---- main paths ----

TEST_F(HttpTest, SendsTheRequestAsGivenAndReturnsTheAnswer) {
  test_support::TestCa ca;
  FakeServer plain;
  FakeServer secure(ca.Issue({"127.0.0.1"}));
  knobs::SetCAFile(ca.ca_path());

  struct Case {
    std::string method;
    std::string target;  // path and query
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
    std::string content_type;
    std::string want_method;  // as the server sees it
    std::string want_body;    // as the client reads it
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/items?id=7&q=a%20b", std::nullopt,
       {{"X-Tc-Action", "DescribeThing"}, {"Authorization", "Bearer t0k"}},
       200, R"({"ok":true})", "application/json", "GET", R"({"ok":true})"},
      {"POST", "/pay", "a=1&b=2", {{"Content-Type", "application/x-www-form-urlencoded"}}, 201,
       "created", "text/plain", "POST", "created"},
      {"PUT", "/obj", std::string("bin\0ary", 7), {{"Content-Type", "application/octet-stream"}},
       404, R"({"error":"nope"})", "application/json", "PUT", R"({"error":"nope"})"},
      {"DELETE", "/obj/1", std::nullopt, {}, 500, "boom", "text/html", "DELETE", "boom"},
      {"POST", "/empty", std::nullopt, {}, 200, "", "text/plain", "POST", ""},
      {"HEAD", "/page", std::nullopt, {}, 200, "never sent", "text/plain", "HEAD", ""},
  };
  for (FakeServer* server : {&plain, &secure}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + server->Url(c.target));
      server->Handle(test_support::Answer(c.status, c.answer, c.content_type));
      HttpRequest req = Req(c.method, server->Url(c.target));
      req.body = c.body;
      req.headers = c.headers;
      auto res = HttpDo(req);
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.want_body);

      RecordedRequest got = server->Last();
      EXPECT_EQ(got.method, c.want_method);
      size_t q = c.target.find('?');
      EXPECT_EQ(got.path, c.target.substr(0, q));
      EXPECT_EQ(got.query, q == std::string::npos ? "" : c.target.substr(q + 1));
      EXPECT_EQ(got.body, c.body.value_or(""));
      EXPECT_EQ(got.version, "HTTP/1.1");
      for (const auto& [name, value] : c.headers) {
        EXPECT_EQ(WireName(got, name), name);
        EXPECT_EQ(got.Header(name), value);
      }
      if (c.body || c.method == "POST") {
        EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body.value_or("").size()));
      }
      EXPECT_EQ(got.HasHeader("Content-Type"), !c.headers.empty() && c.body.has_value());
      EXPECT_FALSE(got.HasHeader("Expect"));
      EXPECT_FALSE(got.HasHeader("Accept"));
      EXPECT_FALSE(got.HasHeader("Referer"));
      EXPECT_EQ(got.Header("User-Agent"), "mode-plugin/1.0");
      EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
      EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(server->port()));
    }
  }
}

// The exact bytes of a request head (cpp-httplib would hide empty values).
TEST_F(HttpTest, HeaderNamesAndEmptyValuesGoOutAsGiven) {
  RawServer server(test_support::SendThenClose("HTTP/1.1 204 No Content\r\n\r\n"));
  HttpRequest req = Req("GET", server.Url("/"));
  req.headers = {{"X-Tc-Action", "DescribeThing"}, {"X-Empty", ""}, {"x-lower", "v"}};
  auto res = HttpDo(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  for (const char* line : {"\r\nX-Tc-Action: DescribeThing\r\n", "\r\nX-Empty:", "\r\nx-lower: v\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << " in\n" << head;
  }
}

TEST_F(HttpTest, LargeBodyGoesOutWholeWithoutExpect) {
  FakeServer server;
  std::string body(3 << 20, 'z');
  HttpRequest req = Req("POST", server.Url("/upload"));
  req.body = body;
  req.headers = {{"Content-Type", "application/octet-stream"}};
  auto res = HttpDo(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(server.Last().body, body);
  EXPECT_FALSE(server.Last().HasHeader("Expect"));
}

TEST_F(HttpTest, ProducesNoOutputOfItsOwn) {
  FakeServer server;
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto ok = HttpDo(Req("GET", server.Url("/")));
  auto failed = HttpDo(Req("GET", closed));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// ---- gzip ----

TEST_F(HttpTest, UnpacksGzipAnswers) {
  const std::string text = "{\"greeting\":\"" + std::string(500, 'h') + "\"}";
  const std::string packed = test_support::Gzip(text);
  RawServer exact(test_support::SendThenClose(
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: application/json\r\n"
      "Content-Length: " + std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed));
  auto res = HttpDo(Req("GET", exact.Url("/")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, text);
  ASSERT_EQ(exact.requests().size(), 1u);
  EXPECT_NE(exact.requests()[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);

  // Through the fake server's helper, for a type it compresses itself and one it does not.
  FakeServer server;
  for (const std::string type : {"application/json", "application/octet-stream"}) {
    server.Handle([&](const RecordedRequest& r, httplib::Response& out) {
      test_support::GzipAnswer(r, out, text, type);
    });
    auto got = HttpDo(Req("GET", server.Url("/")));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, text) << type;
  }
}


// Only gzip is asked for, so only a body in exactly that coding is
// unpacked; anything else reaches the caller as the bytes that arrived.
TEST_F(HttpTest, UnpacksOnlyExactlyGzip) {
  const std::string text = R"({"coded":true})";
  const std::string packed = test_support::Gzip(text);
  struct Case {
    std::string encoding_fields;  // header lines as sent
    bool unpacked;
  };
  const std::vector<Case> cases = {
      {"Content-Encoding: gzip\r\n", true},
      {"Content-Encoding: GZip\r\n", true},
      {"Content-Encoding:  gzip \r\n", true},
      {"Content-Encoding: deflate\r\n", false},
      {"Content-Encoding: br\r\n", false},
      {"Content-Encoding: x-gzip\r\n", false},
      {"Content-Encoding: gzip, gzip\r\n", false},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", false},
      {"Content-Encoding: identity, gzip\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding_fields);
    RawServer server(test_support::SendThenClose(
        "HTTP/1.1 200 OK\r\n" + c.encoding_fields + "Content-Length: " +
        std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed));
    auto res = HttpDo(Req("GET", server.Url("/")));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, c.unpacked ? text : packed);
  }

  // Members back to back make one body.
  const std::string two = test_support::Gzip("{\"a\":") + test_support::Gzip("1}");
  RawServer server(test_support::SendThenClose(
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(two.size()) +
      "\r\n\r\n" + two));
  auto res = HttpDo(Req("GET", server.Url("/")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "{\"a\":1}");
}

// ---- redirects ----

TEST_F(HttpTest, RedirectsChangeMethodAndBodyByStatus) {
  struct Case {
    int status;
    std::string method;
    std::optional<std::string> body;
    std::string want_method;
    bool want_body;
  };
  const std::vector<Case> cases = {
      {301, "POST", "a=1", "GET", false},   {302, "POST", "a=1", "GET", false},
      {303, "PUT", "a=1", "GET", false},    {303, "HEAD", std::nullopt, "HEAD", false},
      {302, "GET", std::nullopt, "GET", false}, {307, "POST", "a=1", "POST", true},
      {308, "PUT", "a=1", "PUT", true},     {307, "DELETE", std::nullopt, "DELETE", false},
  };
  FakeServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    server.ClearRequests();
    server.Handle([&](const RecordedRequest& r, httplib::Response& res) {
      if (r.path == "/from") {
        res.status = c.status;
        res.set_header("Location", "/to");
      } else {
        res.set_content("arrived", "text/plain");
      }
    });
    HttpRequest req = Req(c.method, server.Url("/from"));
    req.body = c.body;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Trace", "t1"}};
    auto res = HttpDo(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.method == "HEAD" ? "" : "arrived");
    std::vector<RecordedRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    const RecordedRequest& next = seen[1];
    EXPECT_EQ(next.path, "/to");
    EXPECT_EQ(next.method, c.want_method);
    EXPECT_EQ(next.body, c.want_body ? *c.body : "");
    EXPECT_EQ(next.Header("Content-Length"), c.want_body ? std::to_string(c.body->size()) : "");
    // A dropped body takes only its length along; the headers stay.
    EXPECT_EQ(next.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(next.Header("X-Trace"), "t1");
    EXPECT_FALSE(next.HasHeader("Referer"));
  }
}

TEST_F(HttpTest, AnswersThatAreNotFollowedComeBackAsTheyAre) {
  struct Case {
    int status;
    const char* location;  // nullptr: none
  };
  FakeServer server;
  for (const Case& c : {Case{302, nullptr}, Case{301, ""}, Case{300, "/elsewhere"},
                        Case{304, "/elsewhere"}}) {
    SCOPED_TRACE(c.status);
    server.ClearRequests();
    server.Handle([&](const RecordedRequest&, httplib::Response& res) {
      res.status = c.status;
      if (c.location != nullptr) res.set_header("Location", c.location);
    });
    auto res = HttpDo(Req("GET", server.Url("/")));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(server.RequestCount(), 1u);
  }
}

TEST_F(HttpTest, ReturnsTheFinalAnswersHeaders) {
  RawServer raw(test_support::SendThenClose(
      "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
      "HTTP/1.1 403 Forbidden\r\nX-Ca-Error-Message:  Invalid AppCode `x` \r\nX-Fold: a\r\n  b\r\n"
      "X-Twice: 1\r\nx-twice: 2\r\nContent-Length: 2\r\n\r\n{}"));
  auto res = HttpDo(Req("GET", raw.Url("/")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->Header("x-ca-error-message"), "Invalid AppCode `x`");
  EXPECT_EQ(res->Header("X-Fold"), "a b");
  EXPECT_EQ(res->Header("X-TWICE"), "1");
  EXPECT_EQ(res->Header("X-Early"), "");
  EXPECT_EQ(res->Header("X-Absent"), "");
  ASSERT_FALSE(res->headers.empty());
  EXPECT_EQ(res->headers.front().first, "X-Ca-Error-Message");

  // A followed redirect's headers are not the answer's.
  FakeServer server;
  server.Handle([](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/from") {
      res.status = 302;
      res.set_header("Location", "/to");
      res.set_header("X-Hop", "first");
    } else {
      res.set_header("X-Final", "yes");
    }
  });
  res = HttpDo(Req("GET", server.Url("/from")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Header("X-Hop"), "");
  EXPECT_EQ(res->Header("X-Final"), "yes");
}

TEST_F(HttpTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  FakeServer server;
  server.Handle(test_support::RedirectHops(302, "done"));

  auto ten = HttpDo(Req("GET", server.Url("/hop/10")));
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ(ten->body, "done");
  EXPECT_EQ(server.RequestCount(), 11u);

  server.ClearRequests();
  auto eleven = HttpDo(Req("POST", server.Url("/hop/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message(),
            "Post \"" + server.Url("/hop/1") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.RequestCount(), 11u);
}

TEST_F(HttpTest, CredentialsFollowOnlyWithinTheFirstHostAndItsSubdomains) {
  FakeServer first;
  FakeServer other;
  knobs::MapToLoopback("gateway.test", first.port());
  for (const char* name : {"gateway.test", "GATEWAY.TEST", "gateway.test", "api.gateway.test",
                           "second.test", "evilgateway.test"}) {
    knobs::MapToLoopback(name, other.port());
  }
  struct Case {
    std::string target_host;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"gateway.test", true},  // same name, other port
      {"GATEWAY.TEST", true},
      {"api.gateway.test", true},
      {"second.test", false},
      {"evilgateway.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_host);
    other.ClearRequests();
    first.Handle(test_support::Redirect(302, other.Url("/landed", c.target_host)));
    other.Handle(test_support::Answer(200, "landed"));
    HttpRequest req = Req("GET", first.Url("/start", "gateway.test"));
    req.headers = {{"Authorization", "Bearer secret"},
                   {"Cookie", "sid=1"},
                   {"Cookie2", "$Version=1"},
                   {"X-Keep", "yes"}};
    auto res = HttpDo(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    RecordedRequest got = other.Last();
    EXPECT_EQ(got.HasHeader("Authorization"), c.kept);
    EXPECT_EQ(got.HasHeader("Cookie"), c.kept);
    EXPECT_EQ(got.HasHeader("Cookie2"), c.kept);
    EXPECT_EQ(got.Header("X-Keep"), "yes");
  }

  // Once dropped, they stay dropped, even back on the first host.
  first.ClearRequests();
  first.Handle([&](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/start") {
      res.status = 302;
      res.set_header("Location", other.Url("/away", "second.test"));
    }
  });
  other.Handle(test_support::Redirect(307, first.Url("/back", "gateway.test")));
  HttpRequest req = Req("GET", first.Url("/start", "gateway.test"));
  req.headers = {{"Authorization", "Bearer secret"}};
  ASSERT_TRUE(HttpDo(req).ok());
  EXPECT_EQ(first.Last().path, "/back");
  EXPECT_FALSE(first.Last().HasHeader("Authorization"));
}

// Redirects that would undo what the first request was given: TLS, or a
// body meant for one host. Nothing reaches the place they point to.
TEST_F(HttpTest, RefusesRedirectsThatDowngradeOrCarryTheBodyAway) {
  test_support::TestCa ca;
  knobs::SetCAFile(ca.ca_path());
  FakeServer secure(ca.Issue({"gateway.test", "api.gateway.test"}));
  FakeServer entry;  // plain: the start of an http -> https -> http chain
  FakeServer other(ca.Issue({"gateway.test", "api.gateway.test", "evil.test", "evilgateway.test"}));
  RawServer clear(test_support::SendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"passed\":1}\n"));
  knobs::MapToLoopback("gateway.test", secure.port());
  knobs::MapToLoopback("api.gateway.test", secure.port());
  knobs::MapToLoopback("gateway.test", entry.port());
  for (const char* name : {"gateway.test", "evil.test"}) knobs::MapToLoopback(name, clear.port());
  for (const char* name : {"gateway.test", "api.gateway.test", "evil.test", "evilgateway.test"}) {
    knobs::MapToLoopback(name, other.port());
  }
  const std::string to_clear_same = clear.Url("/verdict", "gateway.test");
  const std::string to_clear_other = clear.Url("/verdict", "evil.test");
  struct Case {
    const char* name;
    std::string start;  // on `secure` or `entry`
    int status;
    std::string location;
    std::string method;
    std::optional<std::string> body;
    std::string want_error;  // "" when followed to `other`
  };
  const std::string down = "redirect from https to http refused";
  const std::string away = "redirect that repeats the request body to another host refused";
  const std::vector<Case> cases = {
      {"https to http, same host", secure.Url("/v", "gateway.test"), 302, to_clear_same, "GET",
       std::nullopt, "Get \"" + to_clear_same + "\": " + down},
      {"https to http, other host", secure.Url("/v", "gateway.test"), 301, to_clear_other, "POST",
       "k=v", "Post \"" + to_clear_other + "\": " + down},
      {"https to http on a 307", secure.Url("/v", "gateway.test"), 307, to_clear_same, "POST", "k=v",
       "Post \"" + to_clear_same + "\": " + down},
      {"http to https to http", entry.Url("/up", "gateway.test"), 302,
       secure.Url("/down", "gateway.test"), "GET", std::nullopt, "Get \"" + to_clear_same + "\": " + down},
      {"307 with a body to another host", secure.Url("/token", "gateway.test"), 307,
       other.Url("/collect", "evil.test"), "POST", "client_secret=s3",
       "Post \"" + other.Url("/collect", "evil.test") + "\": " + away},
      {"308 with a body to a look-alike host", secure.Url("/token", "gateway.test"), 308,
       other.Url("/collect", "evilgateway.test"), "PUT", "client_secret=s3",
       "Put \"" + other.Url("/collect", "evilgateway.test") + "\": " + away},
      // What stays allowed: no body to repeat, the same host or a subdomain,
      // and a 302 that drops the body.
      {"307 without a body to another host", secure.Url("/v", "gateway.test"), 307,
       other.Url("/landed", "evil.test"), "GET", std::nullopt, ""},
      {"307 with an empty body to another host", secure.Url("/v", "gateway.test"), 307,
       other.Url("/landed", "evil.test"), "POST", "", ""},
      {"307 with a body to the same name", secure.Url("/v", "gateway.test"), 307,
       other.Url("/landed", "gateway.test"), "POST", "k=v", ""},
      {"308 with a body to a subdomain", secure.Url("/v", "gateway.test"), 308,
       other.Url("/landed", "api.gateway.test"), "POST", "k=v", ""},
      {"302 with a body to another host", secure.Url("/v", "gateway.test"), 302,
       other.Url("/landed", "evil.test"), "POST", "k=v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    other.ClearRequests();
    const int clear_before = clear.connections();
    secure.Handle([&](const RecordedRequest& r, httplib::Response& res) {
      res.status = r.path == "/down" ? 302 : c.status;
      res.set_header("Location", r.path == "/down" ? to_clear_same : c.location);
    });
    entry.Handle(test_support::Redirect(c.status, c.location));
    other.Handle(test_support::Answer(200, "landed"));
    HttpRequest req = Req(c.method, c.start);
    req.body = c.body;
    auto res = HttpDo(req);
    EXPECT_EQ(clear.connections(), clear_before) << "the plain peer was reached";
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().message(), c.want_error);
      EXPECT_EQ(other.RequestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "landed");
    ASSERT_EQ(other.RequestCount(), 1u);
    const bool repeated = c.status == 307 || c.status == 308;
    EXPECT_EQ(other.Last().body, repeated ? c.body.value_or("") : "");
  }
}

TEST_F(HttpTest, RedirectToAnotherSchemeFails) {
  FakeServer server;
  server.Handle(test_support::Redirect(302, "ftp://127.0.0.1/file"));
  auto res = HttpDo(Req("GET", server.Url("/")));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

// ---- TLS ----

TEST_F(HttpTest, VerifiesServerCertificates) {
  test_support::TestCa ca;
  test_support::TestCa stranger("Unknown CA");
  FakeServer good(ca.Issue({"gateway.test"}));
  FakeServer wrong_name(ca.Issue({"other.test"}));
  FakeServer unknown_ca(stranger.Issue({"gateway.test"}));
  for (FakeServer* s : {&good, &wrong_name, &unknown_ca}) knobs::MapToLoopback("gateway.test", s->port());

  struct Case {
    const char* name;
    FakeServer* server;
    bool trust_test_ca;
    bool verify;
    bool want_ok;
  };
  const Case cases[] = {
      {"system store does not know the test CA", &good, false, true, false},
      {"test CA trusted", &good, true, true, true},
      {"verification off", &good, false, false, true},
      {"name mismatch", &wrong_name, true, true, false},
      {"name mismatch, verification off", &wrong_name, true, false, true},
      {"unknown CA", &unknown_ca, true, true, false},
      {"unknown CA, verification off", &unknown_ca, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knobs::SetCAFile(c.trust_test_ca ? ca.ca_path() : "");
    HttpRequest req = Req("GET", c.server->Url("/", "gateway.test"));
    req.verify_tls = c.verify;
    auto res = HttpDo(req);
    EXPECT_EQ(res.ok(), c.want_ok) << (res.ok() ? "" : res.error().message());
    if (!res.ok()) {
      EXPECT_TRUE(StartsWith(res.error().message(), "Get \"" + req.url + "\": "))
          << res.error().message();
    }
  }
}

TEST_F(HttpTest, RefusesTls11) {
  test_support::TestCa ca;
  SSL_CTX* ctx = test_support::NewServerTlsContext(ca.Issue({"127.0.0.1"}));
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  // It answers whoever gets through the handshake.
  RawServer server(test_support::SendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntls11"),
                   ctx);
  SSL_CTX_free(ctx);

  knobs::SetCAFile(ca.ca_path());
  for (bool verify : {true, false}) {
    HttpRequest req = Req("GET", server.Url("/"));
    req.verify_tls = verify;
    auto res = HttpDo(req);
    EXPECT_FALSE(res.ok()) << "verify_tls=" << verify;
  }

  // A client without a floor of its own gets through, so the refusal above
  // is the client's doing. The system's OpenSSL configuration refuses TLS 1.1
  // by itself; CTest points OPENSSL_CONF at one that does not.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  const bool spoke_tls11 = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(cctx);
  if (!spoke_tls11) {
    GTEST_SKIP() << "OpenSSL here refuses TLS 1.1 by itself, so the refusal proves little; "
                    "run through ctest for the real check";
  }
}

// A minimal HTTP/2 server: enough frames for one GET.
struct H2Seen {
  std::mutex mu;
  std::string alpn;
  bool preface = false;
};

std::string Frame(unsigned char type, unsigned char flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t len = payload.size();
  f += static_cast<char>((len >> 16) & 0xff);
  f += static_cast<char>((len >> 8) & 0xff);
  f += static_cast<char>(len & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

void ServeH2(RawConn& c, H2Seen& seen) {
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(c.ssl(), &proto, &proto_len);
  std::string alpn(reinterpret_cast<const char*>(proto), proto_len);
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.alpn = alpn;
  }
  if (alpn != "h2") return;
  std::string preface;
  if (!c.ReadExactly(24, preface) || preface != "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") return;
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.preface = true;
  }
  c.Send(Frame(4, 0, 0, ""));  // SETTINGS
  for (;;) {
    std::string head, payload;
    if (!c.ReadExactly(9, head)) return;
    const size_t len = (static_cast<unsigned char>(head[0]) << 16) |
                       (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
    if (len > 0 && !c.ReadExactly(len, payload)) return;
    const unsigned char type = head[3], flags = head[4];
    const uint32_t stream = ((static_cast<unsigned char>(head[5]) & 0x7f) << 24) |
                            (static_cast<unsigned char>(head[6]) << 16) |
                            (static_cast<unsigned char>(head[7]) << 8) |
                            static_cast<unsigned char>(head[8]);
    if (type == 4 && (flags & 1) == 0) c.Send(Frame(4, 1, 0, ""));  // SETTINGS ack
    if (type == 1) {                                                  // HEADERS
      c.Send(Frame(1, 4, stream, "\x88"));                          // :status 200
      c.Send(Frame(0, 1, stream, "over h2"));                       // DATA, end of stream
    }
    if (type == 7) return;  // GOAWAY
  }
}

TEST_F(HttpTest, UsesHttp2WhenTheServerOffersIt) {
  test_support::TestCa ca;
  knobs::SetCAFile(ca.ca_path());
  SSL_CTX* ctx = test_support::NewServerTlsContext(ca.Issue({"127.0.0.1"}));
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) {
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  H2Seen seen;
  RawServer server([&](RawConn& c) { ServeH2(c, seen); }, ctx);
  SSL_CTX_free(ctx);

  auto res = HttpDo(Req("GET", server.Url("/")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "over h2");
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.alpn, "h2");
  EXPECT_TRUE(seen.preface);
}

TEST_F(HttpTest, FallsBackToHttp11WithoutHttp2) {
  test_support::TestCa ca;
  knobs::SetCAFile(ca.ca_path());
  FakeServer server(ca.Issue({"127.0.0.1"}));  // offers no ALPN
  auto res = HttpDo(Req("GET", server.Url("/")));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(server.Last().version, "HTTP/1.1");
}

// ---- time-outs ----

// Wherever the time runs out before an answer's head is in, the exchange
// fails with one text, whatever the stage.
TEST_F(HttpTest, TimeOutBeforeTheAnswerIsAnError) {
  test_support::TimeOutPeers peers;
  for (const auto& c : peers.cases()) {
    SCOPED_TRACE(c.stage);
    HttpRequest req = Req("GET", c.url);
    req.timeout_ms = 300;
    auto res = HttpDo(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "Get \"" + c.shown + "\": Timeout was reached");
  }
}

TEST_F(HttpTest, TimeOutCoversEveryRedirect) {
  // Each answer alone comes well inside the time-out; all of them together
  // do not, and the last one needs more than what is left of it.
  FakeServer server;
  auto hops = test_support::RedirectHops(302, "done");
  server.Handle([hops](const RecordedRequest& r, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(r.path == "/hop/0" ? 250 : 100));
    hops(r, res);
  });
  HttpRequest req = Req("GET", server.Url("/hop/2"));
  req.timeout_ms = 350;
  auto late = HttpDo(req);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "Get \"" + server.Url("/hop/0") + "\": Timeout was reached");

  for (int64_t none : {0, -1}) {
    req.timeout_ms = none;
    auto res = HttpDo(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "done");
  }
}


// ---- hostile peers ----

constexpr size_t kBodyLimit = size_t{16} << 20;

// Reads the request, sends the head, then whatever `next` gives, again and
// again, until the client hangs up or the server stops; `pause` between
// pieces.
RawServer::ConnHandler Endless(std::string head, std::function<std::string()> next,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  return [head = std::move(head), next = std::move(next), pause](RawConn& conn) {
    if (conn.ReadRequest().empty()) return;
    if (!conn.Send(head)) return;
    for (;;) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      if (!conn.Send(next())) return;
    }
  };
}

std::function<std::string()> Repeat(std::string piece) {
  return [piece = std::move(piece)] { return piece; };
}

// Whatever the peer does, the exchange ends by its time-out (and a second
// at most beyond it); a body is kept up to 16 MiB after unpacking, and
// past that reading stops as for a body that broke off there.
TEST_F(HttpTest, HostilePeersCannotStretchTheExchange) {
  const std::string zeros(4 << 20, '\0');
  const std::string bomb_member = test_support::Gzip(zeros);  // 4 MiB from ~4 KiB
  struct Case {
    const char* name;
    RawServer::ConnHandler handler;
    bool want_ok;
    size_t want_body_size;
    std::string want_error_part;
    // Long enough for the body bound to end an endless body first, even in
    // a slow (sanitizer) build; short for the cases the time-out ends.
    int64_t timeout_ms = 1500;
  };
  using std::chrono::milliseconds;
  constexpr int64_t kRoomy = 15000;
  std::vector<Case> cases;
  cases.push_back({"gzip bomb",
                   Endless("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n",
                           Repeat(bomb_member)),
                   true, kBodyLimit, "", kRoomy});
  cases.push_back({"endless body",
                   Endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", Repeat(std::string(65536, 'x'))),
                   true, kBodyLimit, "", kRoomy});
  cases.push_back({"endless chunked body",
                   Endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                           Repeat("10000\r\n" + std::string(65536, 'y') + "\r\n")),
                   true, kBodyLimit, "", kRoomy});
  cases.push_back({"endless chunked gzip",
                   Endless("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
                           [&bomb_member] {
                             char size[32];
                             std::snprintf(size, sizeof size, "%zx\r\n", bomb_member.size());
                             return size + bomb_member + "\r\n";
                           }),
                   true, kBodyLimit, "", kRoomy});
  cases.push_back({"endless trailers",
                   Endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n",
                           Repeat("X-Trailer: " + std::string(1000, 't') + "\r\n")),
                   true, 2, "", kRoomy});
  cases.push_back({"a byte at a time",
                   Endless("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", Repeat("z"), milliseconds(250)),
                   true, 0, ""});  // a few bytes: checked below
  cases.push_back({"slow head",
                   Endless("HTTP/1.1 200 OK\r\n", Repeat("X"), milliseconds(100)), false, 0,
                   "Timeout was reached"});
  cases.push_back({"endless head",
                   Endless("HTTP/1.1 200 OK\r\n", Repeat("X-Flood: " + std::string(1000, 'h') + "\r\n")),
                   false, 0, "headers"});
  cases.push_back({"endless interim answers",
                   Endless("", Repeat("HTTP/1.1 100 Continue\r\n\r\n")), false, 0, "headers"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpRequest req = Req("GET", server.Url("/"));
    req.timeout_ms = c.timeout_ms;
    const auto start = std::chrono::steady_clock::now();
    auto res = HttpDo(req);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, milliseconds(req.timeout_ms + 1000));
    ASSERT_EQ(res.ok(), c.want_ok) << (res.ok() ? "" : res.error().message());
    if (!res.ok()) {
      EXPECT_TRUE(StartsWith(res.error().message(), "Get \"" + req.url + "\": ")) << res.error().message();
      EXPECT_NE(res.error().message().find(c.want_error_part), std::string::npos) << res.error().message();
      continue;
    }
    EXPECT_EQ(res->status, 200);
    if (std::string(c.name) == "a byte at a time") {
      EXPECT_GE(res->body.size(), 1u);
      EXPECT_LE(res->body.size(), 8u);
      EXPECT_EQ(res->body, std::string(res->body.size(), 'z'));
    } else {
      EXPECT_EQ(res->body.size(), c.want_body_size);
    }
  }
}

TEST_F(HttpTest, KeepsBodiesUpToSixteenMebibytes) {
  for (size_t size : {kBodyLimit, kBodyLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'b');
    for (bool gzip : {false, true}) {
      const std::string wire = gzip ? test_support::Gzip(body) : body;
      RawServer server(test_support::SendThenClose(
          std::string("HTTP/1.1 200 OK\r\n") + (gzip ? "Content-Encoding: gzip\r\n" : "") +
          "Content-Length: " + std::to_string(wire.size()) + "\r\n\r\n" + wire));
      HttpRequest req = Req("GET", server.Url("/"));
      req.timeout_ms = 30000;  // room for a slow (sanitizer) build
      auto res = HttpDo(req);
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->body.size(), kBodyLimit) << "gzip " << gzip;
    }
  }
}

// A length is one run of digits, the same however often it is repeated;
// anything else leaves no way to tell where the body ends.
TEST_F(HttpTest, ConflictingOrMalformedContentLengthIsNoAnswer) {
  struct Case {
    std::string lengths;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 2\r\nContent-Length: 3\r\n", false},
      {"Content-Length: 2, 3\r\n", false},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", true},
      {"Content-Length: 2, 2\r\n", true},
      {"Content-Length:  2 \r\n", true},
      {"Content-Length: +2\r\n", false},
      {"Content-Length: +62\r\n", false},
      {"Content-Length: -1\r\n", false},
      {"Content-Length: 0x2\r\n", false},
      {"Content-Length: 2a\r\n", false},
      {"Content-Length:\r\n", false},
      {"Content-Length: 2, +2\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lengths);
    RawServer server(test_support::SendThenClose("HTTP/1.1 200 OK\r\n" + c.lengths + "\r\nokk"));
    auto res = HttpDo(Req("GET", server.Url("/")));
    ASSERT_EQ(res.ok(), c.want_ok) << (res.ok() ? "" : res.error().message());
    if (res.ok()) {
      EXPECT_EQ(res->body, "ok");
    } else {
      EXPECT_NE(res.error().message().find("Content-Length"), std::string::npos) << res.error().message();
      EXPECT_TRUE(StartsWith(res.error().message(), "Get \"" + server.Url("/") + "\": "))
          << res.error().message();
    }
  }
}


// A time-out too long to count means no practical limit, never an
// overflow (the sanitizer build checks the arithmetic).
TEST_F(HttpTest, TimeOutsTooLongToCountMeanNone) {
  FakeServer server;
  server.Handle(test_support::Answer(200, "in time"));
  for (int64_t ms : {int64_t{9300000000} * 1000, std::numeric_limits<int64_t>::max(),
                     std::numeric_limits<int64_t>::max() - 1, int64_t{1} << 62,
                     std::numeric_limits<int64_t>::min()}) {
    HttpRequest req = Req("GET", server.Url("/"));
    req.timeout_ms = ms;
    auto res = HttpDo(req);
    ASSERT_TRUE(res.ok()) << ms << ": " << res.error().message();
    EXPECT_EQ(res->body, "in time");
  }
}

// ---- failures after the answer arrived ----

TEST_F(HttpTest, FailureAfterTheHeadersKeepsWhatWasRead) {
  struct Case {
    const char* name;
    std::string wire;
    bool stall;  // else the server hangs up
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false, 200,
       "partial"},
      {"chunked body cut short",
       "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false, 502,
       "hello"},
      {"time-out in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", true, 200,
       "{\"a\":"},
      {"broken gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip!!!!", false,
       200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.stall ? test_support::SendThenStall(c.wire)
                             : test_support::SendThenClose(c.wire));
    HttpRequest req = Req("GET", server.Url("/"));
    req.timeout_ms = 300;
    auto res = HttpDo(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->body, c.want_body);
  }
}

TEST_F(HttpTest, FailureBeforeTheHeadersIsAnError) {
  for (const std::string wire : {"", "HTTP/1.1 200 OK\r\nContent-Le"}) {
    RawServer server(test_support::SendThenClose(wire));
    auto res = HttpDo(Req("GET", server.Url("/")));
    EXPECT_FALSE(res.ok()) << wire;
  }
}

// ---- error texts ----

TEST_F(HttpTest, ErrorTextNamesMethodAndUrlButNoSecret) {
  const std::string host = "127.0.0.1:" + std::to_string(test_support::ClosedPort());
  struct Case {
    std::string method;
    std::string url;
    bool redact;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"POST", "http://" + host + "/token?access_token=SECRET-1", true,
       "Post \"http://" + host + "/token\": "},
      {"GET", "http://" + host + "/q?key=SECRET-1&x=2", false,
       "Get \"http://" + host + "/q?key=SECRET-1&x=2\": "},
      {"", "http://" + host + "/", false, "Get \"http://" + host + "/\": "},
      {"get", "http://" + host + "/", false, "get \"http://" + host + "/\": "},
      {"PATCH", "http://" + host + "/", false, "Patch \"http://" + host + "/\": "},
      {"DELETE", "http://user:SECRET-1@" + host + "/a?b=c", true,
       "Delete \"http://user:***@" + host + "/a\": "},
  };
  for (const Case& c : cases) {
    HttpRequest req = Req(c.method, c.url);
    req.redact_query_in_errors = c.redact;
    req.headers = {{"Authorization", "Bearer SECRET-2"}, {"X-Api-Key", "SECRET-3"}};
    if (c.method == "POST") req.body = "key=SECRET-4";
    auto res = HttpDo(req);
    ASSERT_FALSE(res.ok());
    const std::string& text = res.error().message();
    EXPECT_TRUE(StartsWith(text, c.want_prefix)) << text;
    EXPECT_GT(text.size(), c.want_prefix.size()) << "no cause: " << text;
    for (const char* secret : {"SECRET-2", "SECRET-3", "SECRET-4"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    if (c.redact) {
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
  }
}

TEST_F(HttpTest, InvalidRequestsFailWithoutSending) {
  FakeServer server;
  const std::string url = server.Url("/x");
  struct Case {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"BAD METHOD", url, {}, "Bad method \"" + url + "\": invalid method"},
      {"GET", url, {{"X-Bad", "a\r\nInjected: SECRET"}},
       "Get \"" + url + "\": invalid header field value for \"X-Bad\""},
      {"GET", url, {{"Bad Name", "v"}}, "Get \"" + url + "\": invalid header field name"},
      {"GET", "ftp://127.0.0.1/x", {}, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "127.0.0.1/x", {}, "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {"GET", "http://[::1/x", {}, "Get \"http://[::1/x\": invalid URL"},
  };
  for (const Case& c : cases) {
    HttpRequest req = Req(c.method, c.url);
    req.headers = c.headers;
    auto res = HttpDo(req);
    ASSERT_FALSE(res.ok()) << c.want;
    EXPECT_EQ(res.error().message(), c.want);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HttpTest, TlsErrorKeepsTheQueryOutWhenAsked) {
  test_support::TestCa ca;
  FakeServer server(ca.Issue({"127.0.0.1"}));  // untrusted: the handshake fails
  HttpRequest req = Req("GET", server.Url("/api.php?act=order&key=SECRET-1"));
  req.redact_query_in_errors = true;
  auto res = HttpDo(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(StartsWith(res.error().message(), "Get \"" + server.Url("/api.php") + "\": "))
      << res.error().message();
  EXPECT_EQ(res.error().message().find("SECRET"), std::string::npos);
}

// ---- the program around the client ----

// The programs write no file and nothing to standard error: variables that
// make a library log TLS secrets to a file, or debug lines, have no effect.
TEST_F(HttpTest, LibraryVariablesWriteNothing) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  FakeServer gateway(ca.Issue({"gateway.test"}));
  gateway.Handle(test_support::Answer(200, "secret talk"));
  test_support::TempDir dir;
  const std::string keylog = dir.path() + "/keys.log";
  test_support::RunOptions opts;
  opts.isolated = test_support::Isolation{{"gateway.test"}, ca.ca_path()};
  opts.env = {{"SSLKEYLOGFILE", keylog}, {"GNUTLS_DEBUG_LEVEL", "9"}, {"P11_KIT_DEBUG", "all"}};
  test_support::ProgramRun run =
      test_support::RunProgram(HTTP_PROBE_PATH, "GET " + gateway.Url("/x", "gateway.test"), opts);
  // (The probe's last line names its shared libraries: tests/support checks it.)
  EXPECT_EQ(run.out.substr(0, run.out.rfind("shared libraries: ")), "status 200\nsecret talk\n");
  EXPECT_FALSE(std::ifstream(keylog).good()) << "TLS secrets written to " << keylog;
  EXPECT_EQ(run.err, "");
}

}  // namespace
