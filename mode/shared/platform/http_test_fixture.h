// What the HTTP client's test files share: a request with a safety time-out
// and a fixture that starts each test without proxy variables and undoes
// the test knobs after it.
#ifndef MODE_SHARED_PLATFORM_HTTP_TEST_FIXTURE_H_
#define MODE_SHARED_PLATFORM_HTTP_TEST_FIXTURE_H_

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "mode/shared/platform/http.h"
#include "mode/shared/platform/http_testing.h"
#include "tests/support/run_program.h"

namespace http_test {

constexpr int64_t kSafetyTimeoutMs = 5000;  // keeps a broken case from hanging the suite

inline platform::HttpRequest Req(std::string method, std::string url) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout_ms = kSafetyTimeoutMs;
  return r;
}

inline bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearProxies(); }
  void TearDown() override { platform::http_testing::Reset(); }

  test_support::ScopedEnv env_;
};

}  // namespace http_test

#endif  // MODE_SHARED_PLATFORM_HTTP_TEST_FIXTURE_H_
