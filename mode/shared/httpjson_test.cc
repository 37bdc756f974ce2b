/*
 * Tests header-name canonicalisation, then HTTPJSON against local fake servers. They check that
 * every status and body comes back, with decoded set only for a single JSON object, and that
 * method, query, encoded body, Content-Type and caller headers reach the server. They also check
 * that encoding, method and URL faults fail before any request and that a refused connection's
 * error hides the query. Last, a body cut short by a closed connection or an expired time-out
 * still returns what was read.
 */
#include "mode/shared/httpjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace shared {
namespace {

using test_support::Answer;
using test_support::FakeServer;

// Runs ClearProxyEnvironment once during static initialisation, before any test body; the bool
// only exists to force that call.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

// A null pointer is rendered as "<absent>", so a missing object compares as text in EXPECT_EQ.
std::string JSON(const ObjectPtr& o) {
  if (!o) return "<absent>";
  Result<std::string> s = WriteJSON(Value(o));
  return s.ok() ? *s : "<unencodable>";
}

TEST(CanonicalHeaderName, Forms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-tc-action", "X-Tc-Action"},
      {"authorization", "Authorization"},
      {"x--y", "X--Y"},
      {"-a", "-A"},
      {"x_tc", "X_tc"},
      {"", ""},
  };
  // Underscores do not start a new word, and a leading hyphen makes the first letter upper case.
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.want) << c.in;
}

// Non-object JSON ("[1,2]", "null", a string), two concatenated objects (which fail after the
// first top-level value) and an empty 204 body all give no decoded object. Error statuses such as
// 404 and 500 are still decoded.
TEST(HTTPJSON, EveryAnswerComesBack) {
  const struct {
    int status;
    std::string body;
    std::string want_decoded;
  } cases[] = {
      {404, R"({"error":"not found"})", R"({"error":"not found"})"},
      {200, "<html><body>hi</body></html>", "<absent>"},
      {200, "[1,2]", "<absent>"},
      {200, "null", "<absent>"},
      {200, R"("text")", "<absent>"},
      {200, R"({"a":1} {"b":2})", "<absent>"},
      {204, "", "<absent>"},
      {500, R"({"code":1.5})", R"({"code":1.5})"},
  };
  FakeServer server;
  for (const auto& c : cases) {
    server.Handle(Answer(c.status, c.body, "application/json"));
    // HTTPClient{} has timeout_ms 0, which the header defines as no time-out.
    Result<HTTPJSONResponse> r = HTTPJSON(HTTPClient{}, "GET", server.Url("/x"), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(JSON(r->decoded), c.want_decoded) << c.body;
    // raw must hold the body byte for byte even when decoding fails.
    EXPECT_EQ(r->raw, c.body);
  }
}

TEST(HTTPJSON, RequestHeadersAndBody) {
  FakeServer server;
  server.Handle(Answer(200, "{}", "application/json"));

  ASSERT_TRUE(HTTPJSON(HTTPClient{}, "GET", server.Url("/get?q=1"), std::nullopt, std::nullopt).ok());
  test_support::RecordedRequest get = server.Last();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/get");
  EXPECT_EQ(get.query, "q=1");
  EXPECT_FALSE(get.HasHeader("Content-Type"));
  EXPECT_EQ(get.body, "");

  ObjectPtr body = NewObject();
  (*body)["b"] = 1;
  (*body)["a"] = "<&>";
  ASSERT_TRUE(
      HTTPJSON(HTTPClient{}, "POST", server.Url("/post"), TextMap{{"authorization", "Bearer t"}}, Value(body)).ok());
  test_support::RecordedRequest post = server.Last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, R"({"a":"\u003c\u0026\u003e","b":1})");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.Header("Content-Length"), std::to_string(post.body.size()));
  // The lower-case "authorization" arrives under its canonical name.
  EXPECT_EQ(post.Header("Authorization"), "Bearer t");

  // A caller's header replaces the JSON content type, under the canonical name.
  ASSERT_TRUE(HTTPJSON(HTTPClient{}, "PUT", server.Url("/put"),
                       TextMap{{"content-type", "text/plain"}, {"x-tc-action", "DetectAuth"}}, Value("x"))
                  .ok());
  // Counts every Content-Type header to show that the caller's value replaced the JSON one rather
  // than being sent beside it.
  int content_types = 0;
  for (const auto& [name, value] : server.Last().headers) {
    if (name == "Content-Type") {
      ++content_types;
      EXPECT_EQ(value, "text/plain");
    }
    EXPECT_NE(name, "content-type");
    if (name == "X-Tc-Action") {
      EXPECT_EQ(value, "DetectAuth");
    }
  }
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(server.Last().Header("X-Tc-Action"), "DetectAuth");
}

TEST(HTTPJSON, Failures) {
  FakeServer server;
  // Infinity cannot be written as JSON, so the call fails while encoding; RequestCount 0 confirms
  // nothing was sent.
  Result<HTTPJSONResponse> r =
      HTTPJSON(HTTPClient{}, "POST", server.Url("/"), std::nullopt, Value(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server.RequestCount(), 0u);

  r = HTTPJSON(HTTPClient{}, "BAD METHOD", server.Url("/"), std::nullopt, std::nullopt);
  EXPECT_FALSE(r.ok());
  r = HTTPJSON(HTTPClient{}, "GET", "::not a url", std::nullopt, std::nullopt);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server.RequestCount(), 0u);

  // A port where nothing listens any more.
  std::string url;
  {
    // The server is destroyed at the end of this block, so its URL names a port with nothing
    // listening.
    FakeServer gone;
    url = gone.Url("/rest/2.0/face/v3/person/verify?access_token=TOKEN-123");
  }
  r = HTTPJSON(HTTPClient{}, "POST", url, std::nullopt, Value(NewObject()));
  ASSERT_FALSE(r.ok());
  // The error text must keep the path but drop the query string and the token in it, as
  // redact_query_in_errors asks.
  EXPECT_EQ(r.error().message().find("TOKEN-123"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find('?'), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("/rest/2.0/face/v3/person/verify"), std::string::npos) << r.error().message();
}

TEST(HTTPJSON, BodyCutShortIsNoError) {
  // The header promises 100 bytes but only 7 arrive before the close; the call still succeeds, and
  // those 7 happen to form a whole object.
  test_support::RawServer server(
      test_support::SendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":1}"));
  Result<HTTPJSONResponse> r = HTTPJSON(HTTPClient{}, "GET", server.Url("/"), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->raw, R"({"a":1})");
  EXPECT_EQ(JSON(r->decoded), R"({"a":1})");

  // The client's time-out expiring during the body leaves what was read.
  test_support::RawServer stalling(test_support::SendThenStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,"));
  // HTTPClient{500} gives a 500 ms time-out; the partial "[1," is returned in raw, and since it is
  // not valid JSON, decoded stays null.
  r = HTTPJSON(HTTPClient{500}, "GET", stalling.Url("/"), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->raw, "[1,");
  EXPECT_EQ(r->decoded, nullptr);
}

}  // namespace
}  // namespace shared
