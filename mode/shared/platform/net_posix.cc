// POSIX sockets with OpenSSL's libssl for the TLS layer.
#include "mode/shared/platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mode/shared/platform/net_testing.h"
#include "mode/shared/platform/trust_store.h"

namespace platform {
namespace {

// The CA file set through net_testing::SetCAFile, empty by default, which means the system store
// is used; a function-local static so it exists before any caller sets it.
std::string& TestCaFile() {
  static std::string path;
  return path;
}

// Trusts the test knob's file in place of the system's store, else the
// system's store (trust_store.h). With no store at all nothing is trusted
// and the handshake fails its check.
bool LoadTrustStore(SSL_CTX* ctx) {
  const std::string& ca_file = TestCaFile();
  if (!ca_file.empty()) return SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1;
  const trust_store::TrustStore& store = trust_store::System();
  // With neither a bundle nor a folder known, nothing is loaded yet the load counts as success, so
  // the failure shows up later as a certificate check that cannot pass.
  if (store.bundle.empty() && store.folder.empty()) return true;
  // OpenSSL skips a location given as nullptr, so an empty path goes in as nullptr rather than as
  // an empty file name.
  auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  return SSL_CTX_load_verify_locations(ctx, path(store.bundle), path(store.folder)) == 1;
}

std::string Address(const std::string& host, int port) {
  // An IPv6 literal gets brackets so that its port stays apart: host ::1 with port 25 gives
  // [::1]:25.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits until fd is ready for the events; false at the deadline.
bool WaitFor(int fd, short events, NetClock::time_point deadline) {
  for (;;) {
    int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) continue;  // the loop checks the clock again
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

std::string OpenSslReason() {
  // Takes the oldest queued OpenSSL error and clears the rest; an empty queue is reported as a
  // closed connection.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "error " + std::to_string(e);
}

// A write to a connection the peer has closed must fail, not end the
// process; no caller of this layer wants SIGPIPE.
void IgnoreSigpipe() {
  // Runs once per process through a static initialiser, and replaces only the default disposition,
  // leaving any handler or ignore setting already installed as it is.
  static const bool done = [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
    return true;
  }();
  (void)done;
}

}  // namespace

namespace net_testing {
void SetCAFile(const std::string& path) { TestCaFile() = path; }
}  // namespace net_testing

// Shared by every NetConn method: the socket, the printable address for error texts, the deadline
// for every wait after Dial, and the OpenSSL context and session, which exist only once StartTls
// has begun.
struct NetConn::Impl {
  int fd = -1;
  std::string address;
  // Until SetDeadline, every wait is unbounded, since RemainingMs caps one poll at a day and
  // WaitFor simply polls again.
  NetClock::time_point deadline = NetClock::time_point::max();
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // A fatal TLS error (or an end without the peer's close alert) leaves no
  // session to close politely.
  bool tls_failed = false;

  ~Impl() { Close(); }

  void Close() {
    // The close alert is tried only on a finished handshake that has not failed; anything else is
    // just torn down.
    if (ssl && SSL_is_init_finished(ssl) && !tls_failed) SendCloseNotify();
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ssl = nullptr;
    ctx = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // The TLS close alert, so that the peer can tell the end of the session
  // from a cut connection; sent by the deadline or not at all. The peer's
  // own alert is not waited for.
  void SendCloseNotify() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_shutdown(ssl);
      // SSL_shutdown gives 0 once our alert is out and 1 if the peer's came too; either ends the
      // loop, as does any error other than a blocked write, or a spent deadline.
      if (r >= 0) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE || !WaitFor(fd, POLLOUT, deadline)) break;
    }
    ERR_clear_error();
  }

  // Error texts keep the shape "<op> tcp <address>: <reason>", e.g. "read tcp [::1]:25: i/o
  // timeout".
  shared::Error Timeout(const char* op) const { return shared::Error(std::string(op) + " tcp " + address + ": i/o timeout"); }
  shared::Error SysError(const char* op, int err) const {
    return shared::Error(std::string(op) + " tcp " + address + ": " + std::strerror(err));
  }
  shared::Error Closed() const { return shared::Error(std::string("connection to ") + address + " is closed"); }

  // Waits for what OpenSSL asks for; an error for anything else.
  shared::Status SslWait(int ret, const char* op) {
    // Ok after a wait means the caller retries its SSL call; every other outcome marks the session
    // failed, so Close sends no close alert.
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return Timeout(op);
      return shared::Status::Ok();
    }
    tls_failed = true;
    // A system call error with errno set gives the system's text; otherwise the OpenSSL error
    // queue supplies the reason.
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      int saved = errno;
      ERR_clear_error();
      return SysError(op, saved);
    }
    return shared::Error(std::string(op) + " tcp " + address + ": tls: " + OpenSslReason());
  }
};

NetConn::NetConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetConn::~NetConn() = default;

shared::Result<std::unique_ptr<NetConn>> NetConn::Dial(const std::string& host, int port,
                                                       NetClock::time_point connect_by) {
  IgnoreSigpipe();
  const std::string address = Address(host, port);
  const std::string prefix = "dial tcp " + address + ": ";
  if (port < 0 || port > 65535) return shared::Error(prefix + "invalid port");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port goes in as decimal text, so no service-name lookup takes place.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return shared::Error(prefix + "lookup " + host + ": " + gai_strerror(gai));

  std::string last_error = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking from the start, so connect and every later read and write can be bounded by
    // poll; close-on-exec keeps the socket out of child processes.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally returns EINPROGRESS; writability then means the attempt
    // finished, and SO_ERROR tells whether it succeeded.
    if (r != 0 && errno == EINPROGRESS) {
      // A timeout ends the whole dial, unlike a refused address, because connect_by bounds all
      // attempts together.
      if (!WaitFor(fd, POLLOUT, connect_by)) {
        close(fd);
        last_error = "i/o timeout";
        break;  // no time left for another address
      }
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      r = so_error == 0 ? 0 : -1;
      // errno takes the SO_ERROR value so the text below reads the same as for an immediate
      // failure.
      errno = so_error;
    }
    if (r != 0) {
      last_error = std::string("connect: ") + std::strerror(errno);
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The address list is freed on both ways out: here on success, after the loop when no address
    // answered.
    freeaddrinfo(list);
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->address = address;
    return std::unique_ptr<NetConn>(new NetConn(std::move(impl)));
  }
  freeaddrinfo(list);
  return shared::Error(prefix + last_error);
}

void NetConn::SetDeadline(NetClock::time_point deadline) { impl_->deadline = deadline; }

bool NetConn::tls() const { return impl_->ssl != nullptr; }

shared::Status NetConn::StartTls(const std::string& host, bool verify) {
  // A connection whose handshake failed carries nothing more.
  shared::Status s = Handshake(host, verify);
  if (!s.ok()) impl_->Close();
  return s;
}

shared::Status NetConn::Handshake(const std::string& host, bool verify) {
  Impl& c = *impl_;
  if (c.fd < 0) return c.Closed();
  if (c.ssl) return shared::Error("tls: connection already uses TLS");
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (!c.ctx) return shared::Error("tls: " + OpenSslReason());
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
    // A trust store that fails to load ends the handshake before any byte is sent, and StartTls
    // then closes the connection.
    if (!LoadTrustStore(c.ctx)) return shared::Error("tls: cannot load the trust store: " + OpenSslReason());
  } else {
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_NONE, nullptr);
  }
  c.ssl = SSL_new(c.ctx);
  if (!c.ssl) return shared::Error("tls: " + OpenSslReason());
  SSL_set_fd(c.ssl, c.fd);
  const bool ip = IsIpAddress(host);
  if (!ip) SSL_set_tlsext_host_name(c.ssl, host.c_str());
  if (verify) {
    // The name check is attached to this session's parameters, so OpenSSL itself fails the
    // handshake on a mismatch.
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), host.c_str())
                : SSL_set1_host(c.ssl, host.c_str());
    if (ok != 1) return shared::Error("tls: cannot check the name " + host);
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(c.ssl);
    if (r == 1) return shared::Status::Ok();
    // A verify failure is reported ahead of the generic path, so the text names the certificate
    // problem rather than a bare handshake error.
    if (verify) {
      long result = SSL_get_verify_result(c.ssl);
      if (result != X509_V_OK) {
        ERR_clear_error();
        return shared::Error(std::string("tls: failed to verify certificate: ") +
                             X509_verify_cert_error_string(result));
      }
    }
    int err = SSL_get_error(c.ssl, r);
    // On the non-blocking socket OpenSSL stops whenever it needs the peer; the loop waits by the
    // connection's deadline and calls SSL_connect again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(c.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, c.deadline)) {
        return shared::Error("tls: handshake with " + c.address + ": i/o timeout");
      }
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      return shared::Error("tls: handshake with " + c.address + ": " + std::strerror(errno));
    }
    return shared::Error("tls: handshake with " + c.address + " failed: " + OpenSslReason());
  }
}

shared::Result<std::string> NetConn::Read(size_t max) {
  Impl& c = *impl_;
  if (c.fd < 0) return c.Closed();
  std::string buf(max, '\0');
  for (;;) {
    if (c.ssl) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_read(c.ssl, buf.data(), static_cast<int>(max));
      if (r > 0) {
        buf.resize(static_cast<size_t>(r));
        return buf;
      }
      int err = SSL_get_error(c.ssl, r);
      // The peer's close alert is a clean end of stream.
      if (err == SSL_ERROR_ZERO_RETURN) return std::string();
      // A peer that closes without the TLS close alert ends the stream too.
      if ((err == SSL_ERROR_SYSCALL && errno == 0) ||
          (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // Marked failed so that Close sends no alert into a connection the peer has already cut.
        c.tls_failed = true;
        ERR_clear_error();
        return std::string();
      }
      shared::Status s = c.SslWait(r, "read");
      if (!s.ok()) return s.error();
      continue;
    }
    // Plain TCP: a recv of 0 is the end of stream, and EAGAIN means wait for input by the deadline
    // and try again.
    ssize_t n = recv(c.fd, buf.data(), max, 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return c.SysError("read", errno);
    if (!WaitFor(c.fd, POLLIN, c.deadline)) return c.Timeout("read");
  }
}

shared::Status NetConn::Write(std::string_view data) {
  Impl& c = *impl_;
  if (c.fd < 0) return c.Closed();
  while (!data.empty()) {
    if (c.ssl) {
      ERR_clear_error();
      errno = 0;
      size_t written = 0;
      int r = SSL_write_ex(c.ssl, data.data(), data.size(), &written);
      if (r == 1) {
        data.remove_prefix(written);
        continue;
      }
      shared::Status s = c.SslWait(r, "write");
      if (!s.ok()) return s;
      continue;
    }
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even where the process-wide setting
    // was left alone.
    ssize_t n = send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return c.SysError("write", errno);
    if (!WaitFor(c.fd, POLLOUT, c.deadline)) return c.Timeout("write");
  }
  return shared::Status::Ok();
}

void NetConn::Close() { impl_->Close(); }

}  // namespace platform
