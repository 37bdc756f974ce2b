/*
 * Tests the LeafSM client pieces: leafConfig turns a config object into leafSettings, leafHeaders
 * builds the signed header set, and leafRequest sends one signed call and classifies the answer.
 * The request tests run against FakeLeafSM, built with the same app ID and secret that Settings
 * puts in, and each expects the fake's recorded problem text to be empty. Transport tests use a
 * closed port, a stalling server and a raw server that sends a fixed byte stream and closes.
 */
#include "mode/verification/tavisk/leafsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_leafsm.h"
#include "tests/support/run_program.h"

namespace tavisk {
namespace {

using shared::ObjectPtr;
using shared::TextMap;
using test_support::FakeLeafSM;

constexpr char kAppID[] = "app-1001";
constexpr char kSecret[] = "s3cr3t-app-key";
// The X-Body-Sha256 value expected whenever no body bytes are signed, both for an empty string
// body and for a GET with no body.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Called during static initialization, ahead of every test; only the call's effect is wanted, so
// the bool is marked maybe_unused.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

// Parses a JSON literal and fails the current test on bad input, yet still returns an empty object
// so the caller can carry on.
ObjectPtr Obj(std::string_view json) {
  shared::Result<ObjectPtr> o = shared::ParseJSONObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : shared::NewObject();
}

// Dereferences WriteJSON's result without checking it, so it is only used on objects the tests
// know can be written.
std::string JSON(const ObjectPtr& o) { return *shared::WriteJSON(shared::Value(o)); }

// Builds settings directly rather than through leafConfig, so base_url is taken exactly as given,
// with no trimming of slashes or spaces.
leafSettings Settings(const std::string& base_url, int64_t timeout = 5) {
  leafSettings s;
  s.AppID = kAppID;
  s.AppSecret = kSecret;
  s.BaseURL = base_url;
  s.H5BaseURL = kDefaultH5BaseURL;
  s.TimeoutSeconds = timeout;
  return s;
}

TEST(LeafConfig, ReadsEachSettingThroughItsKeys) {
  struct Case {
    std::string config;
    std::string app_id, base_url, h5_base_url;
    int64_t timeout;
  };
  const Case cases[] = {
      {R"({"app_id":"a","app_secret":"s"})", "a", kDefaultBaseURL, kDefaultH5BaseURL, 20},
      // Earlier keys win; later ones fill in.
      {R"({"APP_ID":"late","LeafSMAppID":"early","SECRET_KEY":"s","TAVISK_API_BASE_URL":"https://b.test",)"
       R"("BASE_URL":"https://late.test","LEAFSM_H5_BASE_URL":"https://h5.test","TAVISK_TIMEOUT":7})",
       "early", "https://b.test", "https://h5.test", 7},
      {R"({"TAVISK_APP_ID":"t","LEAFSM_APP_SECRET":"s","LEAFSM_BASE_URL":"http://x.test/prefix///",)"
       R"("H5_BASE_URL":"https://h5.test//","LeafSMTimeout":"9"})",
       "t", "http://x.test/prefix", "https://h5.test", 9},
      // Blanks count as absent and take the default.
      {R"({"LEAFSM_APP_ID":"l","APP_SECRET":"s","base_url":"   ","h5_base_url":" "})", "l", kDefaultBaseURL,
       kDefaultH5BaseURL, 20},
      {R"({"app_id":" padded ","app_secret":"s","LeafSMBaseURL":" https://b.test/ ","LeafSMH5BaseURL":"https://h.test"})",
       "padded", "https://b.test", "https://h.test", 20},
      // A number prints in its text form, one million in exponent form.
      {R"({"app_id":1000000,"app_secret":"s"})", "1e+06", kDefaultBaseURL, kDefaultH5BaseURL, 20},
      {R"({"app_id":"a","app_secret":"s","timeout":"0"})", "a", kDefaultBaseURL, kDefaultH5BaseURL, 0},
      {R"({"app_id":"a","app_secret":"s","timeout":-3})", "a", kDefaultBaseURL, kDefaultH5BaseURL, -3},
      {R"({"app_id":"a","app_secret":"s","timeout":2.9})", "a", kDefaultBaseURL, kDefaultH5BaseURL, 2},
      {R"({"app_id":"a","app_secret":"s","timeout":"soon","TAVISK_TIMEOUT":4})", "a", kDefaultBaseURL,
       kDefaultH5BaseURL, 4},
      {R"({"app_id":"a","app_secret":"s","timeout":"soon"})", "a", kDefaultBaseURL, kDefaultH5BaseURL, 20},
  };
  for (const Case& c : cases) {
    shared::Result<leafSettings> s = leafConfig(Obj(c.config));
    ASSERT_TRUE(s.ok()) << c.config;
    EXPECT_EQ(s->AppID, c.app_id) << c.config;
    // Every config in the table carries the secret "s" under one of its keys.
    EXPECT_EQ(s->AppSecret, "s") << c.config;
    EXPECT_EQ(s->BaseURL, c.base_url) << c.config;
    EXPECT_EQ(s->H5BaseURL, c.h5_base_url) << c.config;
    EXPECT_EQ(s->TimeoutSeconds, c.timeout) << c.config;
  }
}

TEST(LeafConfig, RefusesAMissingAppIDOrSecretWithoutNamingTheSecret) {
  // Each config lacks a usable app ID or secret: absent, blank after trimming, or null and empty
  // under every key; the message is one fixed text, so it cannot contain the secret.
  const std::string configs[] = {
      R"({"app_secret":"s3cr3t-app-key"})",
      R"({"app_id":"a"})",
      R"({"app_id":"  ","app_secret":"s3cr3t-app-key"})",
      R"({"app_id":"a","app_secret":null,"APP_SECRET":""})",
      R"({})",
  };
  for (const std::string& c : configs) {
    shared::Result<leafSettings> s = leafConfig(Obj(c));
    ASSERT_FALSE(s.ok()) << c;
    EXPECT_EQ(s.error().message(), "leafsm app_id/app_secret is required") << c;
  }
  // A null config is refused as well; only the failure is checked here, not its message.
  EXPECT_FALSE(leafConfig(nullptr).ok());
}

TEST(LeafHeaders, SignsTheFiveLinesWithTheAppSecret) {
  const std::string body = R"({"a":1})";
  // The expected names are in byte order, so this also pins TextMap's iteration order for these
  // six headers.
  const TextMap h = leafHeaders(Settings("https://b.test"), "POST", "/api/merchant/verify/tasks", body);
  std::vector<std::string> names;
  for (const auto& [name, value] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-App-Id", "X-Body-Sha256", "X-Nonce", "X-Signature",
                                             "X-Timestamp"}));
  EXPECT_EQ(h.at("Content-Type"), "application/json");
  EXPECT_EQ(h.at("X-App-Id"), kAppID);
  // The timestamp must be in UTC form, and the nonce is 18 alphanumeric characters.
  EXPECT_TRUE(test_support::IsUTCTimestamp(h.at("X-Timestamp"))) << h.at("X-Timestamp");
  EXPECT_EQ(h.at("X-Nonce").size(), 18u);
  EXPECT_TRUE(test_support::IsAlnum(h.at("X-Nonce")));
  EXPECT_EQ(h.at("X-Body-Sha256"), test_support::Sha256Hex(body));
  // The signed text is five lines, method, path, timestamp, nonce and body digest, joined by
  // newlines with no trailing newline; the signature is the hex HMAC-SHA256 of it under the app
  // secret.
  const std::string text = "POST\n/api/merchant/verify/tasks\n" + h.at("X-Timestamp") + "\n" + h.at("X-Nonce") + "\n" +
                           h.at("X-Body-Sha256");
  EXPECT_EQ(h.at("X-Signature"), test_support::HmacSha256Hex(kSecret, text));

  // A second call with an empty body gets the empty-body digest, and its nonce differs from the
  // first call's, so the nonce is not a fixed value.
  const TextMap empty = leafHeaders(Settings("https://b.test"), "GET", "/x", "");
  EXPECT_EQ(empty.at("X-Body-Sha256"), kEmptySha256);
  EXPECT_NE(empty.at("X-Nonce"), h.at("X-Nonce"));
}

TEST(LeafRequest, PostsTheSortedCompactBodyItSigned) {
  FakeLeafSM leaf(kAppID, kSecret);
  leaf.Answer(200, R"({"task_no":"T1"})");
  shared::Result<ObjectPtr> r =
      leafRequest(Settings(leaf.BaseURL()), "POST", kTasksPath,
                  Obj(R"({"type":"h5_face","real_name":"张三","return_url":"https://h.test/r?a=1&b=<2>"})"), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(JSON(*r), R"({"task_no":"T1"})");
  // Last returns the most recent request the fake received together with its problem text.
  const test_support::SignedRequest seen = leaf.Last();
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.request.method, "POST");
  EXPECT_EQ(seen.request.path, kTasksPath);
  EXPECT_EQ(seen.request.query, "");
  EXPECT_EQ(seen.request.body,
            R"({"real_name":"张三","return_url":"https://h.test/r?a=1\u0026b=\u003c2\u003e","type":"h5_face"})");
}

TEST(LeafRequest, LookupSendsNoBodyButStillSaysJSON) {
  FakeLeafSM leaf(kAppID, kSecret);
  leaf.Answer(200, R"({"task":{"status":"pending"}})");
  // Query values are form-encoded: in "T 1&x=2" the space becomes +, & becomes %26 and = becomes
  // %3D; an empty ID still sends task_id with an empty value.
  for (const auto& [id, query] : std::vector<std::pair<std::string, std::string>>{
           {"T 1&x=2", "task_id=T+1%26x%3D2"}, {"", "task_id="}}) {
    shared::Result<ObjectPtr> r =
        leafRequest(Settings(leaf.BaseURL()), "GET", kLookupPath, nullptr, TextMap{{"task_id", id}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const test_support::SignedRequest seen = leaf.Last();
    EXPECT_EQ(seen.problem, "");
    EXPECT_EQ(seen.request.method, "GET");
    EXPECT_EQ(seen.request.path, kLookupPath);
    EXPECT_EQ(seen.request.query, query);
    EXPECT_EQ(seen.request.body, "");
    EXPECT_EQ(seen.request.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.request.Header("X-Body-Sha256"), kEmptySha256);
  }
}

TEST(LeafRequest, SignsThePathAloneBehindABasePrefix) {
  FakeLeafSM leaf(kAppID, kSecret, "/gateway/v2");
  leaf.Answer(200, "{}");
  // The base URL carries the /gateway/v2 prefix and two extra slashes, which leafConfig trims; the
  // request must arrive at the prefix plus the lookup path, and the fake, told of the prefix, must
  // find no problem with the signature.
  shared::Result<leafSettings> s = leafConfig(Obj(R"({"app_id":"app-1001","app_secret":"s3cr3t-app-key","base_url":")" +
                                                  leaf.BaseURL() + R"(//"})"));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(leafRequest(*s, "GET", kLookupPath, nullptr, TextMap{{"task_id", "T1"}}).ok());
  const test_support::SignedRequest seen = leaf.Last();
  EXPECT_EQ(seen.request.path, std::string("/gateway/v2") + kLookupPath);
  EXPECT_EQ(seen.problem, "");
}

TEST(LeafRequest, ClassifiesTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;  // the answer's JSON, or the error text
    bool ok;
  };
  // A 2xx answer succeeds when its body is one JSON object or the literal null, and the content
  // type is ignored (201 text/plain passes); arrays, strings, numbers, booleans, empty bodies and
  // trailing content are non-JSON. A non-2xx object gives its message, else msg, else detail, else
  // "HTTP <status>"; 302 counts as an error, and a non-object body such as the 502 HTML page is
  // non-JSON.
  const Case cases[] = {
      {200, R"({"task_no":"T1","n":1})", "application/json", R"({"n":1,"task_no":"T1"})", true},
      {201, R"({})", "text/plain", "{}", true},
      {200, "null", "application/json", "null", true},
      {502, "<html><body>Bad Gateway</body></html>", "text/html", "leafsm returned non-json response", false},
      {200, "", "application/json", "leafsm returned non-json response", false},
      {200, "[1,2]", "application/json", "leafsm returned non-json response", false},
      {200, R"("ok")", "application/json", "leafsm returned non-json response", false},
      {200, "7", "application/json", "leafsm returned non-json response", false},
      {200, "true", "application/json", "leafsm returned non-json response", false},
      {200, R"({"a":1} {"b":2})", "application/json", "leafsm returned non-json response", false},
      {404, R"({"message":"task not found","msg":"m"})", "application/json", "leafsm api error: task not found", false},
      {400, R"({"msg":"bad card_no","detail":"d"})", "application/json", "leafsm api error: bad card_no", false},
      {422, R"({"detail":"real_name empty"})", "application/json", "leafsm api error: real_name empty", false},
      {401, R"({})", "application/json", "leafsm api error: HTTP 401", false},
      {503, "null", "application/json", "leafsm api error: HTTP 503", false},
      // A blank message is picked and hides "msg".
      {500, R"({"message":"  ","msg":"boom"})", "application/json", "leafsm api error: HTTP 500", false},
      {302, R"({"code":9})", "application/json", "leafsm api error: HTTP 302", false},
  };
  // One fake serves every case; Answer swaps the canned reply before each call.
  FakeLeafSM leaf(kAppID, kSecret);
  for (const Case& c : cases) {
    leaf.Answer(c.status, c.body, c.content_type);
    shared::Result<ObjectPtr> r = leafRequest(Settings(leaf.BaseURL()), "GET", kLookupPath, nullptr, std::nullopt);
    EXPECT_EQ(leaf.Last().problem, "");
    ASSERT_EQ(r.ok(), c.ok) << c.body << (r.ok() ? "" : " -> " + r.error().message());
    // A successful result may be a null pointer, from a literal null body, and is printed as
    // "null".
    EXPECT_EQ(r.ok() ? (*r ? JSON(*r) : "null") : r.error().message(), c.want) << c.status << " " << c.body;
  }
}

TEST(LeafRequest, ReadsWhatArrivedOfACutOffAnswer) {
  // The head promises more than follows: what did arrive is judged as usual.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"task_no":"T1"})", R"({"task_no":"T1"})"},
      {R"({"task_no":)", "leafsm returned non-json response"},
  };
  for (const auto& [body, want] : cases) {
    test_support::RawServer raw(test_support::SendThenClose(head + body));
    shared::Result<ObjectPtr> r = leafRequest(Settings(raw.Url("")), "GET", kLookupPath, nullptr, std::nullopt);
    EXPECT_EQ(r.ok() ? JSON(*r) : r.error().message(), want) << body;
  }
}

TEST(LeafRequest, TransportFailuresNameTheCallButNeverTheSecret) {
  // Nothing listens on this port, so the POST fails while connecting.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort());
  test_support::FakeServer stalled;
  // The case that uses this server sets a 1-second timeout, so its GET ends in a timeout.
  stalled.Handle(stalled.Stall());
  const struct {
    leafSettings settings;
    std::string method;
    std::string want_prefix;
  } cases[] = {
      {Settings(closed), "POST", "Post \"" + closed + kTasksPath + "\": "},
      {Settings(stalled.Url(""), 1), "GET", "Get \"" + stalled.Url(kLookupPath) + "?task_id=T1\": "},
      {Settings("http://[::1"), "GET", "Get \"http://[::1" + std::string(kLookupPath) + "?task_id=T1\": "},
  };
  for (const auto& c : cases) {
    shared::Result<ObjectPtr> r =
        leafRequest(c.settings, c.method, c.method == "POST" ? kTasksPath : kLookupPath,
                    c.method == "POST" ? Obj(R"({"type":"h5_face"})") : nullptr,
                    c.method == "POST" ? std::nullopt : std::optional<TextMap>(TextMap{{"task_id", "T1"}}));
    ASSERT_FALSE(r.ok());
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find(kSecret), std::string::npos) << r.error().message();
  }
  // The stalled server saw exactly one request, so the timed-out GET was not retried.
  EXPECT_EQ(stalled.RequestCount(), 1u);
}

}  // namespace
}  // namespace tavisk
