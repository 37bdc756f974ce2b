// A fake Alibaba Cloud OpenAPI service (RPC style, signature method V3) for
// FakeServer: it recomputes the ACS3-HMAC-SHA256 signature of every request
// from what arrived on the wire, on its own (OpenSSL directly, nothing of
// the client under test), and refuses a request that does not check out the
// way the service does: HTTP 400 (404 for an unknown AccessKey id) with a
// JSON body holding RequestId, HostId, Code and Message. Genuine requests
// go on to the test's own handler.
//
//   test_support::FakeServer server(ca.Issue({"dypnsapi.aliyuncs.com"}), 443);
//   test_support::Acs3Log log;
//   server.Handle(test_support::Acs3Service("id", "secret", &log,
//       test_support::Answer(200, R"({"Code":"OK","Success":true})", "application/json")));
//
// Stricter than the service in one way: a request that carries the secret
// itself anywhere (query, header, body) is refused with "SecretOnTheWire".
#ifndef TESTS_SUPPORT_FAKE_OPENAPI_H_
#define TESTS_SUPPORT_FAKE_OPENAPI_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_http.h"

namespace test_support {

struct Acs3Verdict {
  std::string code;     // "" when the request is genuine
  std::string message;  // why not
  int status = 200;     // what the service answers a refused request with
  // What the verifier computed, for failure messages.
  std::string canonical_request;
  std::string signature;
};

// Checks one request against the AccessKey pair at the time now (Unix
// seconds), with the nonces already used. Adds the request's nonce to used
// when the request is genuine.
Acs3Verdict CheckAcs3(const RecordedRequest& req, std::string_view access_key_id, std::string_view secret,
                      int64_t now, std::set<std::string>& used_nonces);

// The RFC 3986 percent-decoding of a query component ("+" stays "+").
std::string PercentDecode(std::string_view s);
// The query's name=value pairs, decoded, in the order sent.
HeaderList DecodeQuery(std::string_view raw_query);

// What an Acs3Service has seen, shared with the test.
class Acs3Log {
 public:
  void Add(const Acs3Verdict& v);
  std::vector<Acs3Verdict> Verdicts() const;
  std::set<std::string>& nonces() { return nonces_; }
  std::mutex& mu() { return mu_; }

 private:
  mutable std::mutex mu_;
  std::vector<Acs3Verdict> verdicts_;
  std::set<std::string> nonces_;
};

// A handler that checks each request first (see above) and hands genuine
// ones to next. log must outlive the server.
Handler Acs3Service(std::string access_key_id, std::string secret, Acs3Log* log, Handler next);

}  // namespace test_support

#endif  // TESTS_SUPPORT_FAKE_OPENAPI_H_
