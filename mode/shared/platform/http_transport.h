// One hop of an HTTP exchange, as a backend performs it: one request out,
// one answer in, within a deadline and through a given proxy. The rules of
// the whole exchange (URL checks, redirects and the headers they carry,
// proxy choice, gzip, the bounds on what is kept, the deadline, error
// texts) live in http.cc, once for every backend; a backend only moves
// bytes. Internal to the HTTP client.
#ifndef MODE_SHARED_PLATFORM_HTTP_TRANSPORT_H_
#define MODE_SHARED_PLATFORM_HTTP_TRANSPORT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http_transport {

using Clock = std::chrono::steady_clock;

// Where a hop's request goes, when not straight to the host.
struct Proxy {
  std::string scheme;  // "http", "https" or "socks5h" (the proxy resolves names); "" for none
  std::string host;    // an IPv6 address without brackets
  int port = 0;
  std::string user;      // decoded; "" for none
  std::string password;  // decoded
};

struct HopRequest {
  std::string method;  // a valid token
  // Absolute http(s) URL without userinfo or fragment, dot segments
  // removed; sent as it stands.
  std::string url;
  std::string host;  // the URL's host, an IPv6 address without brackets
  int port = 0;      // the URL's port, the scheme's own filled in
  // Every header to send besides Host and Content-Length, in order; the
  // backend adds none of its own (no Accept, Expect or Content-Type).
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // sent with its length; nullptr: none
  bool head = false;                  // a HEAD request: no answer body to wait for
  Proxy proxy;
  bool verify_tls = true;  // the peer's (and an https proxy's) certificate and name
  bool has_deadline = false;
  Clock::time_point deadline;  // the hop ends by then, whatever the peer does
};

// Receives the answer as it arrives, in order: each line of each answer
// head without its line end (status line, fields, the blank line closing
// the head; interim 1xx heads included), the body's bytes exactly as they
// came (no content decoding), then any trailer lines. Returning false ends
// the transfer at once.
class HopSink {
 public:
  virtual bool OnHeadLine(std::string_view line) = 0;
  virtual bool OnBody(std::string_view bytes) = 0;

 protected:
  ~HopSink() = default;
};

struct HopResult {
  // The transfer ran to its end. False also when the sink ended it.
  bool ok = true;
  // The sink threw (out of memory, say): the exchange must fail whatever
  // arrived.
  bool sink_failed = false;
  // When not ok: the backend's description of the fault, and a fixed text
  // for the same fault that quotes nothing (used when the first one could
  // carry a secret).
  std::string cause;
  std::string plain_cause;
  // When not ok: the hop ran out of time, at whatever stage. Its cause is
  // then the one time-out text of every backend, not the backend's words.
  bool timed_out = false;
  // When not ok: the fault lies with the proxy of the hop. It could not be
  // resolved or reached, refused the tunnel, or was itself the peer (a
  // plain http request through an http proxy) when the hop failed.
  bool proxy_failed = false;
};

// The hops of one exchange go through one Transport, so that they may
// share a connection.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual HopResult Perform(const HopRequest& request, HopSink& sink) = 0;
};

// A transport for one exchange; nullptr, with the reason in `cause`, when
// the backend is not available.
std::unique_ptr<Transport> OpenTransport(std::string& cause);

// Test knobs (http_testing.h), as the backends apply them.
struct TestKnobs {
  std::string ca_file;                            // trusted in place of the system store
  std::vector<std::pair<std::string, int>> loopback;  // host, port -> 127.0.0.1
};
TestKnobs& Knobs();

}  // namespace platform::http_transport

#endif  // MODE_SHARED_PLATFORM_HTTP_TRANSPORT_H_
