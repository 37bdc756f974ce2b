// TCP connections with an optional TLS layer, for clients that speak a line
// protocol themselves (the SMTP sender). Every step has a deadline: a step
// still waiting at its deadline fails with an "i/o timeout" text.
//
// TLS is 1.2 or later; the server certificate is checked against the
// system trust store and the host name (a DNS name, or an IP address
// against the certificate's IP entries), which also goes out as the server
// name (SNI) unless it is an IP address. One backend per operating system
// implements this header. One thread per connection.
#ifndef MODE_SHARED_PLATFORM_NET_H_
#define MODE_SHARED_PLATFORM_NET_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "mode/shared/result.h"

namespace platform {

using NetClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for the backends' waits: rounded up
// so that a wait ends past it; at least 0 and at most a day.
inline int RemainingMs(NetClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - NetClock::now()).count();
  if (left < 0) return 0;
  if (left > 86400000) return 86400000;
  return static_cast<int>(left);
}

class NetConn {
 public:
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Resolves host and connects to the first of its addresses that answers,
  // by connect_by at the latest. Errors read "dial tcp <host:port>: ...".
  static shared::Result<std::unique_ptr<NetConn>> Dial(const std::string& host, int port,
                                                       NetClock::time_point connect_by);

  // The deadline of every later handshake, read and write.
  void SetDeadline(NetClock::time_point deadline);

  // Runs the TLS handshake over the open connection. With verify false the
  // certificate is not checked (the name is still sent). A failed
  // handshake closes the connection.
  shared::Status StartTls(const std::string& host, bool verify);
  bool tls() const;

  // Some bytes, at most max; "" at the end of the stream.
  shared::Result<std::string> Read(size_t max);
  shared::Status Write(std::string_view data);

  // Closes the connection; a TLS session ends with its close alert
  // (close_notify) first, sent by the deadline or not at all. Also done on
  // destruction.
  void Close();

 private:
  struct Impl;
  explicit NetConn(std::unique_ptr<Impl> impl);
  shared::Status Handshake(const std::string& host, bool verify);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // MODE_SHARED_PLATFORM_NET_H_
