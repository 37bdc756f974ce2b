// A fake LeafSM merchant API for the tavisk tests: a real HTTP(S) server on
// 127.0.0.1 that checks every request's signature headers the way the
// service does, recomputing the body hash and the HMAC from the bytes that
// arrived (OpenSSL directly, not the code under test), refuses a request
// that fails the check with 401, and otherwise gives the answer the test
// set.
#ifndef TESTS_SUPPORT_FAKE_LEAFSM_H_
#define TESTS_SUPPORT_FAKE_LEAFSM_H_

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/digest.h"
#include "tests/support/fake_http.h"

namespace test_support {

// "2026-12-16T10:39:48Z": digits where digits belong, 20 characters.
inline bool IsUTCTimestamp(std::string_view t) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kShape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return false;
  }
  return true;
}

inline bool IsAlnum(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// One request as the fake saw it, and what was wrong with its signature
// headers ("" when nothing was).
struct SignedRequest {
  RecordedRequest request;
  std::string problem;
};

class FakeLeafSM {
 public:
  // Plain HTTP; prefix is the path the API sits under ("" for none).
  FakeLeafSM(std::string app_id, std::string secret, std::string prefix = "")
      : app_id_(std::move(app_id)), secret_(std::move(secret)), prefix_(std::move(prefix)) {
    Install();
  }
  // HTTPS with the certificate, on the port given (0: an ephemeral one).
  FakeLeafSM(const ServerCert& cert, int port, std::string app_id, std::string secret)
      : app_id_(std::move(app_id)), secret_(std::move(secret)), server_(cert, port) {
    Install();
  }

  // The base URL setting that reaches this fake.
  std::string BaseURL(std::string_view host = "127.0.0.1") const { return server_.Url(prefix_, host); }
  FakeServer& server() { return server_; }

  // The answer to every request whose signature checks out.
  void Answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }

  std::vector<SignedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // The last request; a failure is added when none arrived.
  SignedRequest Last() const {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_FALSE(seen_.empty()) << "no request reached the fake LeafSM";
    return seen_.empty() ? SignedRequest{} : seen_.back();
  }

 private:
  void Install() {
    server_.Handle([this](const RecordedRequest& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string problem = Check(req);
      seen_.push_back({req, problem});
      if (!problem.empty()) {
        res.status = 401;
        res.set_content(R"({"message":"signature check failed"})", "application/json");
        return;
      }
      res.status = status_;
      res.set_content(body_, content_type_.c_str());
    });
  }

  // What the service checks, from the request as it arrived.
  std::string Check(const RecordedRequest& req) {
    const std::string body_hash = Sha256Hex(req.body);
    if (req.Header("Content-Type") != "application/json") return "Content-Type is not application/json";
    if (req.Header("X-App-Id") != app_id_) return "wrong X-App-Id";
    if (req.Header("X-Body-Sha256") != body_hash) return "X-Body-Sha256 is not the hash of the body";
    const std::string timestamp = req.Header("X-Timestamp");
    if (!IsUTCTimestamp(timestamp)) return "bad X-Timestamp " + timestamp;
    const std::string nonce = req.Header("X-Nonce");
    if (nonce.size() != 18 || !IsAlnum(nonce)) return "bad X-Nonce " + nonce;
    if (!nonces_.insert(nonce).second) return "X-Nonce used twice";
    if (req.path.rfind(prefix_, 0) != 0) return "path outside the API prefix";
    const std::string signed_text =
        req.method + "\n" + req.path.substr(prefix_.size()) + "\n" + timestamp + "\n" + nonce + "\n" + body_hash;
    if (req.Header("X-Signature") != HmacSha256Hex(secret_, signed_text)) return "X-Signature mismatch";
    // The secret signs; it never travels.
    if (req.body.find(secret_) != std::string::npos || req.path.find(secret_) != std::string::npos ||
        req.query.find(secret_) != std::string::npos) {
      return "the app secret was sent";
    }
    for (const auto& [name, value] : req.headers) {
      if (value.find(secret_) != std::string::npos) return "the app secret was sent in " + name;
    }
    return "";
  }

  std::string app_id_;
  std::string secret_;
  std::string prefix_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  std::set<std::string> nonces_;
  std::vector<SignedRequest> seen_;
  // Last, so that it stops serving before the members above go.
  FakeServer server_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FAKE_LEAFSM_H_
