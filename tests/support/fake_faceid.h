// A fake Tencent Cloud FaceID service over HTTPS for the FaceID tests. It
// recomputes the TC3-HMAC-SHA256 signature of every request it receives
// from the request as it arrived (headers and body), with OpenSSL's HMAC
// and SHA-256 directly, apart from the client under test, refuses a bad
// one as FaceID does, and answers each action as the test says.
//
//   test_support::FakeFaceID faceid(ca.Issue({"faceid.test"}), 0, "AKID", "secret");
//   faceid.Answer("DetectAuth", 200, R"({"Response":{"BizToken":"b1"}})");
//   ... run the client ...
//   EXPECT_TRUE(faceid.Calls()[0].check.ok) << faceid.Calls()[0].check.problem;
#ifndef TESTS_SUPPORT_FAKE_FACEID_H_
#define TESTS_SUPPORT_FAKE_FACEID_H_

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/digest.h"
#include "tests/support/fake_http.h"

namespace test_support {

namespace tc3_internal {

using test_support::HexOf;
using test_support::HmacSha256;
using test_support::Sha256Hex;

inline std::string UtcDate(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace tc3_internal

struct TC3Check {
  bool ok = false;
  std::string problem;  // why the check failed
  std::string action;   // X-TC-Action as received
};

// What the server reads the canonical request from; unset members come
// from the request itself (the Host header and the path).
struct TC3Overrides {
  std::optional<std::string> host;
  std::optional<std::string> uri;
};

// Checks the request's signature as FaceID does: POST, the signed headers
// content-type;host, the scope <UTC date of X-TC-Timestamp>/faceid/tc3_request,
// a timestamp within five minutes of now, the version 2018-03-01.
inline TC3Check CheckTC3(const RecordedRequest& req, const std::string& secret_id, const std::string& secret_key,
                         const TC3Overrides& over = {}) {
  using namespace tc3_internal;
  TC3Check c;
  c.action = req.Header("X-TC-Action");
  auto fail = [&](std::string why) {
    c.problem = std::move(why);
    return c;
  };
  if (req.method != "POST") return fail("method " + req.method);
  if (req.Header("X-TC-Version") != "2018-03-01") return fail("version " + req.Header("X-TC-Version"));
  const std::string ts_text = req.Header("X-TC-Timestamp");
  if (ts_text.empty() || ts_text.find_first_not_of("0123456789") != std::string::npos) {
    return fail("timestamp " + ts_text);
  }
  const int64_t ts = std::stoll(ts_text);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (ts < now - 300 || ts > now + 300) return fail("timestamp off by " + std::to_string(ts - now));
  const std::string date = UtcDate(ts);
  const std::string scope = date + "/faceid/tc3_request";

  const std::string auth = req.Header("Authorization");
  const std::string head = "TC3-HMAC-SHA256 Credential=" + secret_id + "/" + scope +
                           ", SignedHeaders=content-type;host, Signature=";
  if (auth.compare(0, head.size(), head) != 0) return fail("authorization " + auth);
  const std::string given = auth.substr(head.size());

  const std::string canonical = "POST\n" + over.uri.value_or(req.path) + "\n" + req.query + "\n" +
                                "content-type:" + req.Header("Content-Type") + "\n" +
                                "host:" + over.host.value_or(req.Header("Host")) + "\n\n" +
                                "content-type;host\n" + Sha256Hex(req.body);
  const std::string to_sign = "TC3-HMAC-SHA256\n" + ts_text + "\n" + scope + "\n" + Sha256Hex(canonical);
  const std::string key = HmacSha256(HmacSha256(HmacSha256("TC3" + secret_key, date), "faceid"), "tc3_request");
  const std::string want = HexOf(HmacSha256(key, to_sign));
  if (given != want) return fail("signature " + given + ", expected " + want);
  c.ok = true;
  return c;
}

class FakeFaceID {
 public:
  struct Call {
    RecordedRequest request;
    TC3Check check;
  };

  FakeFaceID(const ServerCert& cert, int port, std::string secret_id, std::string secret_key)
      : secret_id_(std::move(secret_id)), secret_key_(std::move(secret_key)), server_(cert, port) {
    server_.Handle([this](const RecordedRequest& req, httplib::Response& res) { Serve(req, res); });
  }

  // The answer to every later call of the action (by X-TC-Action).
  void Answer(const std::string& action, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[action] = {status, std::move(body)};
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  FakeServer& server() { return server_; }
  int port() const { return server_.port(); }

 private:
  void Serve(const RecordedRequest& req, httplib::Response& res) {
    TC3Check check = CheckTC3(req, secret_id_, secret_key_);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({req, check});
    res.status = 200;
    std::string body;
    if (!check.ok) {
      body = R"({"Response":{"Error":{"Code":"AuthFailure.SignatureFailure","Message":"fake: )" + check.problem +
             R"("},"RequestId":"fake"}})";
    } else if (auto it = answers_.find(check.action); it != answers_.end()) {
      res.status = it->second.first;
      body = it->second.second;
    } else {
      body = R"({"Response":{"Error":{"Code":"InvalidAction","Message":"no such action"},"RequestId":"fake"}})";
    }
    res.set_content(body, "application/json");
  }

  const std::string secret_id_;
  const std::string secret_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Call> calls_;
  FakeServer server_;  // last: stops before the members it uses go
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FAKE_FACEID_H_
