// An allocation that fails while libcurl is calling back into the client
// must not unwind through libcurl's C frames: the exchange ends with an
// ordinary error instead. This binary replaces the global operator new so
// that large allocations can be made to fail on demand.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "mode/shared/platform/http.h"
#include "tests/support/fake_http.h"

namespace {

std::atomic<bool> fail_large{false};
constexpr size_t kLarge = size_t{4} << 20;

void* Allocate(size_t n) {
  if (fail_large.load(std::memory_order_relaxed) && n >= kLarge) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

TEST(HttpAlloc, FailureInsideACallbackIsAnError) {
  const std::string body(6 << 20, 'm');  // grows the answer past kLarge
  test_support::RawServer server(test_support::SendThenClose(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  platform::HttpRequest req;
  req.method = "GET";
  req.url = server.Url("/big");
  req.timeout_ms = 5000;

  fail_large = true;
  bool threw = false;
  shared::Result<platform::HttpResponse> res = shared::Error("not run");
  try {
    res = platform::HttpDo(req);
  } catch (...) {
    threw = true;
  }
  fail_large = false;
  ASSERT_FALSE(threw);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + req.url + "\": out of memory");

  // The client is whole afterwards.
  auto again = platform::HttpDo(req);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body.size(), body.size());
}

}  // namespace
