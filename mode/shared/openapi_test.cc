/*
 * Checks the ACS3 signing helpers against fixed worked examples and against the fake service's own
 * verifier, then runs OpenAPIClient end to end over TLS against a local fake server. The pure
 * tests feed ACS3Request values straight into ACS3CanonicalRequest, ACS3Signature and
 * ACS3Authorization and compare exact text. The OpenAPICall fixture maps a test host to loopback,
 * trusts a test CA, and installs an Acs3Service handler that records a verdict for each request it
 * receives. Fixture tests finish by requiring every recorded verdict to be genuine, so a signing
 * fault shows up as a verdict code and not only as a status.
 */
#include "mode/shared/openapi.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include "mode/shared/platform/http_testing.h"
#include "mode/shared/sign.h"
#include "mode/shared/timefmt.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_openapi.h"
#include "tests/support/run_program.h"

namespace shared {
namespace {

namespace knobs = platform::http_testing;
using test_support::Answer;
using test_support::FakeServer;

// Runs during static initialisation, before any test, so proxy settings in the environment cannot
// route requests away from the fake server; the value itself is never read.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

// The content hash that every call here carries, because BuildRPC never fills the body and so
// always hashes an empty one.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Seconds since the Unix epoch for a UTC civil time, built from a day count so tests can name a
// fixed moment without the clock. Example: 2023-10-26 10:22:32 is DaysFromCivil times
// kSecondsPerDay plus 36000 + 1320 + 32 = 37352 seconds.
int64_t Unix(int64_t y, int mo, int d, int h, int mi, int s) {
  return DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + s;
}

// The vendor's worked example (RunInstances).
ACS3Request VendorExample() {
  ACS3Request r;
  r.method = "POST";
  r.host = "ecs.cn-shanghai.aliyuncs.com";
  r.action = "RunInstances";
  r.version = "2014-05-26";
  r.date = "2023-10-26T10:22:32Z";
  r.nonce = "3156853299f313e23d1673dc12e1703d";
  // TextMap keeps these in byte order of names however they are listed, and the canonical query
  // below relies on that order.
  r.query = {{"ImageId", "win2019_1809_x64_dtc_zh-cn_40G_alibase_20230811.vhd"}, {"RegionId", "cn-shanghai"}};
  return r;
}

// The exact canonical text: method, path, canonical query, six header lines each ended by a
// newline, an empty line, the signed header names, and the payload hash a second time.
constexpr const char* kVendorCanonical =
    "POST\n"
    "/\n"
    "ImageId=win2019_1809_x64_dtc_zh-cn_40G_alibase_20230811.vhd&RegionId=cn-shanghai\n"
    "host:ecs.cn-shanghai.aliyuncs.com\n"
    "x-acs-action:RunInstances\n"
    "x-acs-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
    "x-acs-date:2023-10-26T10:22:32Z\n"
    "x-acs-signature-nonce:3156853299f313e23d1673dc12e1703d\n"
    "x-acs-version:2014-05-26\n"
    "\n"
    "host;x-acs-action;x-acs-content-sha256;x-acs-date;x-acs-signature-nonce;x-acs-version\n"
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

constexpr const char* kVendorAuthorization =
    "ACS3-HMAC-SHA256 Credential=YourAccessKeyId,SignedHeaders=host;x-acs-action;x-acs-content-sha256;"
    "x-acs-date;x-acs-signature-nonce;x-acs-version,"
    "Signature=06563a9e1b43f5dfe96b81484da74bceab24a1d853912eee15083a6f0f3283c0";

// Each stage is pinned on its own (canonical text, its hash, the signature, the header), so a
// mismatch shows which stage drifted.
TEST(ACS3, VendorWorkedExample) {
  const std::string canonical = ACS3CanonicalRequest(VendorExample());
  EXPECT_EQ(canonical, kVendorCanonical);
  EXPECT_EQ(SHA256Hex(canonical), "7ea06492da5221eba5297e897ce16e55f964061054b7695beedaac1145b1e259");
  const std::string signature = ACS3Signature("YourAccessKeySecret", canonical);
  EXPECT_EQ(signature, "06563a9e1b43f5dfe96b81484da74bceab24a1d853912eee15083a6f0f3283c0");
  EXPECT_EQ(ACS3Authorization("YourAccessKeyId", signature), kVendorAuthorization);

  // The date and nonce of the page's header table belong to another signature.
  ACS3Request table = VendorExample();
  // Only the date and nonce change here, and the signature changes with them, which shows that
  // both lie inside what is signed.
  table.date = "2023-10-26T09:01:01Z";
  table.nonce = "d410180a5abf7fe235dd9b74aca91fc0";
  EXPECT_EQ(ACS3Signature("YourAccessKeySecret", ACS3CanonicalRequest(table)),
            "e521358f7776c97df52e6b2891a8bc73026794a071b50c3323388c4e0df64804");
}

// The parameters are set out of order on purpose; the URL and Authorization must still match the
// worked example, because the query is canonicalised by name.
TEST(ACS3, ClientBuildsTheVendorExample) {
  Result<OpenAPIClient> client =
      OpenAPIClient::Create({"YourAccessKeyId", "YourAccessKeySecret", "ecs.cn-shanghai.aliyuncs.com"});
  ASSERT_TRUE(client.ok()) << client.error().message();
  OpenAPIParams params;
  params.Set("RegionId", "cn-shanghai");
  params.Set("ImageId", "win2019_1809_x64_dtc_zh-cn_40G_alibase_20230811.vhd");
  // A fixed time and nonce make BuildRPC deterministic, and this time formats back to the same
  // x-acs-date string that the example uses.
  const platform::HttpRequest req = client->BuildRPC("RunInstances", "2014-05-26", params,
                                                     Unix(2023, 10, 26, 10, 22, 32), "3156853299f313e23d1673dc12e1703d");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url,
            "https://ecs.cn-shanghai.aliyuncs.com/"
            "?ImageId=win2019_1809_x64_dtc_zh-cn_40G_alibase_20230811.vhd&RegionId=cn-shanghai");
  // The body is present even though it is empty; x-acs-content-sha256 is the hash of this empty
  // string.
  ASSERT_TRUE(req.body.has_value());
  EXPECT_EQ(*req.body, "");
  EXPECT_EQ(req.timeout_ms, 20000);
  EXPECT_TRUE(req.verify_tls);
  EXPECT_TRUE(req.redact_query_in_errors);
  // Host is not in the list because the transport takes it from the URL; the list order is the
  // order in which BuildRPC writes the headers.
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"x-acs-action", "RunInstances"},
                             {"x-acs-version", "2014-05-26"},
                             {"x-acs-date", "2023-10-26T10:22:32Z"},
                             {"x-acs-signature-nonce", "3156853299f313e23d1673dc12e1703d"},
                             {"x-acs-content-sha256", kEmptyHash},
                             {"Authorization", kVendorAuthorization},
                         }));
}

TEST(ACS3, SendSmsVerifyCodeExample) {
  ACS3Request r;
  r.method = "POST";
  r.host = "dypnsapi.aliyuncs.com";
  r.action = "SendSmsVerifyCode";
  r.version = "2017-05-25";
  r.date = "2024-01-02T03:04:05Z";
  r.nonce = "0123456789abcdef0123456789abcdef";
  // The entries are listed out of order, with a JSON value and a value holding a space, so that
  // sorting and escaping are tested together.
  r.query = {{"PhoneNumber", "13800000000"},   {"CountryCode", "86"},
             {"SignName", "Brenvik"},          {"TemplateCode", "100001"},
             {"TemplateParam", R"({"code":"123456","min":"10"})"},
             {"ValidTime", "600"},             {"CodeLength", "6"},
             {"CodeType", "1"},                {"DuplicatePolicy", "1"},
             {"Interval", "60"},               {"ReturnVerifyCode", "false"},
             {"SchemeName", "Brenvik Cloud"}};
  // The space comes out as %20 and the JSON punctuation is percent-encoded, while letters and
  // digits pass through unchanged.
  EXPECT_EQ(ACS3CanonicalQuery(r.query),
            "CodeLength=6&CodeType=1&CountryCode=86&DuplicatePolicy=1&Interval=60&PhoneNumber=13800000000"
            "&ReturnVerifyCode=false&SchemeName=Brenvik%20Cloud&SignName=Brenvik&TemplateCode=100001"
            "&TemplateParam=%7B%22code%22%3A%22123456%22%2C%22min%22%3A%2210%22%7D&ValidTime=600");
  const std::string canonical = ACS3CanonicalRequest(r);
  EXPECT_EQ(SHA256Hex(canonical), "64aa2b19d63f80ecbdae60ee6b33d6f885e98874237522b127f2ee081a3406c2");
  EXPECT_EQ(ACS3Signature("testsecret", canonical),
            "4f2bf4ce0aef3aa00b57770bf77f20e1997d51cb91328f86943eecaa420f4aab");
}

// Each case covers one class of byte: unreserved characters kept, space as %20 and not +, reserved
// signs in upper-case hex, multi-byte UTF-8 escaped byte by byte, and NUL and 0xFF as raw bytes.
// The explicit length of 2 is what keeps the NUL in the string.
TEST(ACS3, PercentEncoding) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"*", "%2A"},
      {"+", "%2B"},
      {"/", "%2F"},
      {"%", "%25"},
      {"=&?#", "%3D%26%3F%23"},
      {"\"{}:,", "%22%7B%7D%3A%2C"},
      {"中", "%E4%B8%AD"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ACS3Encode(c.in), c.want) << c.in;
}

// An empty map gives an empty string, an empty value still keeps its '=', and names are escaped
// just like values.
TEST(ACS3, CanonicalQuery) {
  const struct {
    TextMap in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"Empty", ""}}, "Empty="},
      // Byte order: upper case before lower case, shorter prefix first.
      {{{"b", "1"}, {"B", "2"}, {"Ba", "3"}, {"a", "4"}}, "B=2&Ba=3&a=4&b=1"},
      {{{"k y", "v*~"}}, "k%20y=v%2A~"},
  };
  for (const auto& c : cases) EXPECT_EQ(ACS3CanonicalQuery(c.in), c.want) << c.want;
}

// Values are stored exactly as given, surrounding spaces included; only the signed header values
// pass through TrimSpace, never the parameters.
TEST(ACS3, ParamsAsTheyTravel) {
  OpenAPIParams p;
  p.SetInt("ValidTime", 600);
  p.SetInt("Negative", -5);
  p.SetBool("ReturnVerifyCode", false);
  p.SetBool("Yes", true);
  p.Set("Text", " 1 ");
  EXPECT_EQ(p.values(), (TextMap{{"ValidTime", "600"},
                                  {"Negative", "-5"},
                                  {"ReturnVerifyCode", "false"},
                                  {"Yes", "true"},
                                  {"Text", " 1 "}}));
}

// Each endpoint either normalises to the expected Host text or is refused with one fixed message
// that quotes the input verbatim.
TEST(OpenAPIClient, Endpoints) {
  const struct {
    std::string endpoint, want;  // want "" means refused
  } cases[] = {
      {"dypnsapi.aliyuncs.com", "dypnsapi.aliyuncs.com"},
      {"DypnsAPI.Aliyuncs.COM", "dypnsapi.aliyuncs.com"},
      {"dypnsapi.aliyuncs.com:443", "dypnsapi.aliyuncs.com"},
      {"dypnsapi.aliyuncs.com:8443", "dypnsapi.aliyuncs.com:8443"},
      {"localhost:08443", "localhost:8443"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"my_host.test:65535", "my_host.test:65535"},
      {"[::1]:8443", "[::1]:8443"},
      {"[::1]", "[::1]"},
      // Read as a URL's host is: the address a host written as numbers
      // names, an IPv6 literal in lower case.
      {"2130706433:8443", "127.0.0.1:8443"},
      {"[::FFFF:7f00:1]:443", "[::ffff:7f00:1]"},
      {"host\\x", ""},
      {"256.1.1.1", ""},
      {"", ""},
      {"https://dypnsapi.aliyuncs.com", ""},
      {"dypnsapi.aliyuncs.com/", ""},
      {"host/path", ""},
      {"host?x=1", ""},
      {"host#x", ""},
      {"user@host", ""},
      {"a b", ""},
      {"host:", ""},
      {":443", ""},
      {"host:0", ""},
      {"host:65536", ""},
      {"host:123456", ""},
      {"host:-1", ""},
      {"host:1:2", ""},
      {"[]", ""},
      {"[::1", ""},
      {"[::1]x", ""},
      {"[::1]:", ""},
      {"[fe80::1%25eth0]", ""},
  };
  // "host:" and "[::1]:" are refused by the explicit trailing-colon check in NormalizeEndpoint
  // before any parsing takes place.
  for (const auto& c : cases) {
    Result<OpenAPIClient> r = OpenAPIClient::Create({"id", "secret", c.endpoint});
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.endpoint;
      EXPECT_EQ(r.error().message(),
                "invalid endpoint \"" + c.endpoint + "\": want a host name, optionally with :port");
    } else {
      ASSERT_TRUE(r.ok()) << c.endpoint << ": " << r.error().message();
      EXPECT_EQ(r->host(), c.want);
    }
  }
}

// The id is checked before the secret, so each message names the half that is missing; the
// endpoint here is valid, so only the key can fail.
TEST(OpenAPIClient, RefusesAnIncompleteKey) {
  Result<OpenAPIClient> no_id = OpenAPIClient::Create({"", "secret", "h.test"});
  ASSERT_FALSE(no_id.ok());
  EXPECT_EQ(no_id.error().message(), "openapi: empty AccessKey id");
  Result<OpenAPIClient> no_secret = OpenAPIClient::Create({"id", "", "h.test"});
  ASSERT_FALSE(no_secret.ok());
  EXPECT_EQ(no_secret.error().message(), "openapi: empty AccessKey secret");
}

// The fake service's own check agrees with the vendor's example.
TEST(FakeOpenAPI, VerifierAcceptsTheVendorExample) {
  // The query is in unsorted order, so the verifier has to sort it itself to reproduce the
  // canonical text.
  test_support::RecordedRequest req;
  req.method = "POST";
  req.path = "/";
  req.query = "RegionId=cn-shanghai&ImageId=win2019_1809_x64_dtc_zh-cn_40G_alibase_20230811.vhd";
  req.headers = {{"Host", "ecs.cn-shanghai.aliyuncs.com"},
                 {"x-acs-action", "RunInstances"},
                 {"x-acs-version", "2014-05-26"},
                 {"x-acs-date", "2023-10-26T10:22:32Z"},
                 {"x-acs-signature-nonce", "3156853299f313e23d1673dc12e1703d"},
                 {"x-acs-content-sha256", kEmptyHash},
                 {"Authorization", kVendorAuthorization}};
  // This is 148 seconds after the signed date; the first check passing shows that this is inside
  // the verifier's allowed skew, while the one-hour shift below is outside it.
  const int64_t now = Unix(2023, 10, 26, 10, 25, 0);
  // The nonce set is shared between the two checks, which lets the second check detect the replay.
  std::set<std::string> nonces;
  test_support::Acs3Verdict v = test_support::CheckAcs3(req, "YourAccessKeyId", "YourAccessKeySecret", now, nonces);
  EXPECT_EQ(v.code, "") << v.message;
  EXPECT_EQ(v.canonical_request, kVendorCanonical);
  // The same nonce again is a replay.
  EXPECT_EQ(test_support::CheckAcs3(req, "YourAccessKeyId", "YourAccessKeySecret", now, nonces).code,
            "SignatureNonceUsed");

  // Each tampered copy is checked against a fresh nonce set, so a replay verdict cannot hide the
  // failure code being tested.
  const struct {
    std::string header, value, code;
  } tampered[] = {
      {"x-acs-action", "StopInstances", "SignatureDoesNotMatch"},
      {"Host", "ecs.cn-beijing.aliyuncs.com", "SignatureDoesNotMatch"},
      {"x-acs-date", "2023-10-26T11:22:32Z", "InvalidTimeStamp.Expired"},
      {"x-acs-content-sha256", std::string(64, '0'), "InvalidParameter.ContentSHA256"},
  };
  for (const auto& t : tampered) {
    test_support::RecordedRequest bad = req;
    for (auto& h : bad.headers) {
      if (h.first == t.header) h.second = t.value;
    }
    std::set<std::string> fresh;
    EXPECT_EQ(test_support::CheckAcs3(bad, "YourAccessKeyId", "YourAccessKeySecret", now, fresh).code, t.code)
        << t.header;
  }
  // Changing one parameter value changes the canonical query and therefore the signature.
  test_support::RecordedRequest query_changed = req;
  query_changed.query = "RegionId=cn-beijing&ImageId=win2019_1809_x64_dtc_zh-cn_40G_alibase_20230811.vhd";
  std::set<std::string> fresh;
  EXPECT_EQ(test_support::CheckAcs3(query_changed, "YourAccessKeyId", "YourAccessKeySecret", now, fresh).code,
            "SignatureDoesNotMatch");
  // An unknown id gets its own code instead of a signature mismatch.
  EXPECT_EQ(test_support::CheckAcs3(req, "OtherId", "YourAccessKeySecret", now, fresh).code,
            "InvalidAccessKeyId.NotFound");
}

// These are the credentials the fake service expects. The secret is distinctive, so searching for
// it in error text or headers cannot match by chance.
constexpr const char* kId = "LTAI-test-id";
constexpr const char* kSecret = "s3cr3t-ACCESS-key-value";

class OpenAPICall : public ::testing::Test {
 protected:
  // The server needs a certificate for openapi.test issued by ca_, so ca_ must be built first; it
  // is declared before server_, and that declaration order is what guarantees it.
  OpenAPICall() : server_(ca_.Issue({"openapi.test"})) {}
  // Proxies are cleared and the CA and loopback mapping are installed before any call; a default
  // 200 answer is registered so that tests which ignore the reply still succeed.
  void SetUp() override {
    env_.ClearProxies();
    knobs::SetCAFile(ca_.ca_path());
    knobs::MapToLoopback("openapi.test", server_.port());
    Answer(200, R"({"RequestId":"R-1","Code":"OK"})");
  }
  // Undoes the transport knobs set in SetUp, so later tests start from default settings.
  void TearDown() override { knobs::Reset(); }

  // Installs a handler that verifies the signature and logs to log_ before it returns the canned
  // answer.
  void Answer(int status, const std::string& body, const std::string& type = "application/json") {
    server_.Handle(test_support::Acs3Service(kId, kSecret, &log_, test_support::Answer(status, body, type)));
  }
  // The server picks its port at run time, so the endpoint, and therefore the signed Host,
  // includes that port.
  std::string Endpoint() const { return "openapi.test:" + std::to_string(server_.port()); }
  // Takes an optional different secret, so a test can sign wrongly while the id still matches.
  OpenAPIClient Client(const std::string& secret = kSecret) {
    Result<OpenAPIClient> c = OpenAPIClient::Create({kId, secret, Endpoint()});
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // The spaces in the phone number and the escaped quote in the JSON check that values reach the
  // wire exactly as given, encoded but not trimmed.
  static OpenAPIParams Params() {
    OpenAPIParams p;
    p.Set("PhoneNumber", " 138 0000 0000 ");
    p.Set("TemplateParam", R"({"code":"1\"2","min":"10"})");
    p.SetInt("ValidTime", 600);
    p.SetBool("ReturnVerifyCode", false);
    return p;
  }
  Result<OpenAPIResponse> Call(const OpenAPIClient& client) {
    return client.CallRPC("SendSmsVerifyCode", "2017-05-25", Params());
  }
  // Every verdict so far was genuine.
  void ExpectAllGenuine() {
    for (const auto& v : log_.Verdicts()) EXPECT_EQ(v.code, "") << v.message << "\n" << v.canonical_request;
  }

  test_support::ScopedEnv env_;
  test_support::TestCa ca_;
  test_support::Acs3Log log_;  // outlives the server's handler
  FakeServer server_;
};

TEST_F(OpenAPICall, SignedRequestOnTheWire) {
  // The call is bracketed by two clock reads, so the signed date must equal one of them even if a
  // second ticks over during the call.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  Result<OpenAPIResponse> r = Call(Client());
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*WriteJSON(r->body), R"({"Code":"OK","RequestId":"R-1"})");
  ExpectAllGenuine();

  ASSERT_EQ(server_.RequestCount(), 1u);
  const test_support::RecordedRequest sent = server_.Last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/");
  // The query arrives in byte order of names, with spaces as %20 and the backslash as %5C,
  // matching what was signed.
  EXPECT_EQ(sent.query,
            "PhoneNumber=%20138%200000%200000%20&ReturnVerifyCode=false"
            "&TemplateParam=%7B%22code%22%3A%221%5C%222%22%2C%22min%22%3A%2210%22%7D&ValidTime=600");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.Header("Host"), Endpoint());
  EXPECT_EQ(sent.Header("x-acs-action"), "SendSmsVerifyCode");
  EXPECT_EQ(sent.Header("x-acs-version"), "2017-05-25");
  EXPECT_EQ(sent.Header("x-acs-content-sha256"), kEmptyHash);
  // Nothing sets Content-Type, so none is sent.
  EXPECT_FALSE(sent.HasHeader("Content-Type"));
  const std::string date = sent.Header("x-acs-date");
  EXPECT_TRUE(date == FormatRFC3339UTC(before) || date == FormatRFC3339UTC(after)) << date;
  const std::string nonce = sent.Header("x-acs-signature-nonce");
  // 32 lower-case hex characters, one pair for each of the 16 random bytes that NewNonce draws.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  // rfind at position 0 tests for a prefix; the signature depends on the time and the nonce, so
  // only the text before it is compared.
  EXPECT_EQ(sent.Header("Authorization").rfind(std::string("ACS3-HMAC-SHA256 Credential=") + kId +
                                                    ",SignedHeaders=host;x-acs-action;x-acs-content-sha256;"
                                                    "x-acs-date;x-acs-signature-nonce;x-acs-version,Signature=",
                                                0),
            0u);
}

// Three calls on one client must produce three distinct nonces, and the fake's verifier would also
// flag any nonce that was reused.
TEST_F(OpenAPICall, EveryCallHasAFreshNonce) {
  const OpenAPIClient client = Client();
  for (int i = 0; i < 3; ++i) {
    Result<OpenAPIResponse> r = Call(client);
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  ExpectAllGenuine();
  std::set<std::string> nonces;
  for (const auto& req : server_.Requests()) nonces.insert(req.Header("x-acs-signature-nonce"));
  EXPECT_EQ(nonces.size(), 3u);
}

// A 2xx comes back even when the body reports a failure; bodies that are not JSON objects leave
// body absent; error texts carry Code and Message only when those are JSON strings.
TEST_F(OpenAPICall, AnswersOfTheService) {
  const struct {
    int status;
    std::string body, type;
    std::string want;  // error text, or "body:<json>" for an answer
  } cases[] = {
      {200, R"({"Code":"isv.BUSINESS_LIMIT_CONTROL","Success":false})", "application/json",
       R"(body:{"Code":"isv.BUSINESS_LIMIT_CONTROL","Success":false})"},
      {201, "not json", "text/plain", "body:absent"},
      {200, "", "text/plain", "body:absent"},
      {200, "[1]", "application/json", "body:absent"},
      {400, R"({"RequestId":"X","HostId":"dypnsapi.aliyuncs.com","Code":"InvalidParameter","Message":"bad phone"})",
       "application/json", "SendSmsVerifyCode: HTTP 400, Code: InvalidParameter, Message: bad phone"},
      {403, R"({"Code":"Forbidden.RAM"})", "application/json", "SendSmsVerifyCode: HTTP 403, Code: Forbidden.RAM"},
      {500, R"({"Message":"internal"})", "application/json", "SendSmsVerifyCode: HTTP 500, Message: internal"},
      {503, "<html>busy</html>", "text/html", "SendSmsVerifyCode: HTTP 503"},
      {404, R"({"Code":404,"Message":["x"]})", "application/json", "SendSmsVerifyCode: HTTP 404"},
      {302, "", "text/plain", "SendSmsVerifyCode: HTTP 302"},
  };
  // The same server is reused for every case, and Answer installs the new canned reply before each
  // call.
  for (const auto& c : cases) {
    Answer(c.status, c.body, c.type);
    Result<OpenAPIResponse> r = Call(Client());
    if (c.want.rfind("body:", 0) == 0) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ("body:" + (r->body ? *WriteJSON(r->body) : std::string("absent")), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  ExpectAllGenuine();
}

// The fake answers a bad signature with 400 and its own message, and the secret appears in neither
// the error nor the Authorization header.
TEST_F(OpenAPICall, WrongSecretIsRefusedAndNeverShown) {
  const std::string wrong = "wrong-secret-value";
  Result<OpenAPIResponse> r = Call(Client(wrong));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "SendSmsVerifyCode: HTTP 400, Code: SignatureDoesNotMatch, "
            "Message: Specified signature is not matched with our calculation.");
  EXPECT_EQ(r.error().message().find(wrong), std::string::npos);
  EXPECT_EQ(server_.Last().Header("Authorization").find(wrong), std::string::npos);
}

TEST_F(OpenAPICall, TransportErrorsHideTheQueryAndTheSecret) {
  // ClosedPort gives a port with no listener, so the connection fails and the transport error path
  // runs.
  const int closed = test_support::ClosedPort();
  knobs::MapToLoopback("openapi.test", closed);
  Result<OpenAPIClient> client = OpenAPIClient::Create({kId, kSecret, "openapi.test:" + std::to_string(closed)});
  ASSERT_TRUE(client.ok());
  Result<OpenAPIResponse> r = Call(*client);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().message();
  // The error starts with the action and then the URL without its query, because BuildRPC sets
  // redact_query_in_errors.
  EXPECT_EQ(text.rfind("SendSmsVerifyCode: Post \"https://openapi.test:" + std::to_string(closed) + "/\": ", 0), 0u)
      << text;
  // "138" could only appear through the phone number parameter, so its absence shows that the
  // query was left out.
  EXPECT_EQ(text.find("138"), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

}  // namespace
}  // namespace shared
