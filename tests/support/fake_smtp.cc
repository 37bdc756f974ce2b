/*
 * A scripted SMTP server: the constructor binds a loopback listener and starts one thread running
 * AcceptLoop, which serves connections one at a time through Serve. Serve wraps each socket in a
 * Wire, which reads command lines or a DATA block and switches to TLS on implicit TLS or STARTTLS.
 * Each command is answered from script_.replies or a built-in reply. Every change to the current
 * session goes under mu_ onto sessions_.back(), and the end of a session sets ended and wakes
 * Sessions(), which waits for it. The destructor sets stopping_ and shuts the sockets down so that
 * the polling reads and the accept loop return before the join.
 */
#include "tests/support/fake_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace test_support {
namespace {

// One connection: plain bytes, or TLS once the handshake has run. Reads
// give up when the server stops.
class Wire {
 public:
  // The fd stays the caller's to close; the destructor frees only the SSL object, and stopping_
  // lets More give up on shutdown.
  Wire(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~Wire() {
    if (ssl_) SSL_free(ssl_);
  }
  bool tls() const { return ssl_ != nullptr; }
  bool Handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    // Clearing the error queue keeps a failed handshake's OpenSSL errors from being seen by later
    // calls on this thread.
    bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  std::string ServerName() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }
  bool Send(const std::string& data) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short write counts as failure.
    if (ssl_) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // A line with its CR LF removed; nullopt at the end of the stream.
  std::optional<std::string> Line() {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        // A bare LF also ends a line; only a trailing CR is stripped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!More()) return std::nullopt;
    }
  }
  // Bytes up to and including the end-of-data line "\r\n.\r\n" (or ".\r\n"
  // at once).
  std::optional<std::string> Data() {
    for (;;) {
      // A prefix test for an empty message, where no CR LF comes before the dot: pending
      // ".\r\nQUIT\r\n" gives ".\r\n" and leaves "QUIT\r\n".
      if (pending_.rfind(".\r\n", 0) == 0) {
        pending_.erase(0, 3);
        return std::string(".\r\n");
      }
      size_t end = pending_.find("\r\n.\r\n");
      if (end != std::string::npos) {
        // end + 5 takes the last line's CR LF and ".\r\n": "Hi\r\n.\r\n" has end 2 and all 7 bytes
        // are returned; bytes after it stay pending for Line.
        std::string data = pending_.substr(0, end + 5);
        pending_.erase(0, end + 5);
        return data;
      }
      if (!More()) return std::nullopt;
    }
  }
  // Plain bytes that arrived after STARTTLS must not be read as commands once TLS is up.
  void DropPending() { pending_.clear(); }
  // Whether the peer's close alert ended the TLS stream.
  bool close_notify() const { return close_notify_; }
  // Waits until the peer closes or the server stops.
  void Idle() {
    while (More()) pending_.clear();
  }

 private:
  bool More() {
    char buf[4096];
    for (;;) {
      if (stopping_) return false;
      // Bytes already decrypted inside OpenSSL do not show on the socket, so polling then could
      // wait although data is ready.
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout rechecks stopping_ regularly.
        int r = ::poll(&p, 1, 50);
        if (r == 0) continue;
        if (r < 0) return false;
      }
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        // SSL_ERROR_ZERO_RETURN tells a close alert apart from a bare TCP close.
        if (ssl_ && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) close_notify_ = true;
        ERR_clear_error();
        return false;
      }
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  const std::atomic<bool>& stopping_;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool close_notify_ = false;
};

// Runs f when the scope ends, by whichever return.
template <class F>
struct AtExit {
  F f;
  // Serve relies on this to mark its session ended on every return path.
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

std::string Verb(const std::string& line) {
  // A line without a space is its own verb; "ehlo x" gives "EHLO".
  std::string verb = line.substr(0, line.find(' '));
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

// "250-a\n250 b" style text as CR LF terminated lines.
std::string Lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // When nl is npos the rest of the text is taken: "250-a\n250 b" becomes "250-a\r\n250 b\r\n".
    out += text.substr(start, nl - start) + "\r\n";
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> SmtpSession::Lines() const {
  std::vector<std::string> out;
  for (const SmtpCommand& c : commands) out.push_back(c.line);
  return out;
}

// "a\r\n..b\r\n.\r\n" gives the lines "a" and ".b", stops at ".", then loses the final CR LF:
// "a\r\n.b".
std::string Undot(const std::string& data) {
  std::string out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find("\r\n", start);
    std::string line = data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line == ".") break;
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    out += line;
    if (nl == std::string::npos) break;
    out += "\r\n";
    start = nl + 2;
  }
  // The line end before the closing "." belongs to the end of the data.
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

FakeSmtp::FakeSmtp(SmtpScript script) : script_(std::move(script)) {
  // SSL_write has no MSG_NOSIGNAL, so SIGPIPE is ignored for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  if (script_.cert) ctx_ = NewServerTlsContext(*script_.cert);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(script_.port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake smtp: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reads back the port the kernel chose when script_.port is 0.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { AcceptLoop(); });
}

FakeSmtp::~FakeSmtp() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  int fd = conn_fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // Joining before close keeps the thread from polling a closed or reused descriptor.
  thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::vector<SmtpSession> FakeSmtp::Sessions() const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once when there is no session or the last one has ended; Serve's end notifies
  // ended_.
  const bool ended = ended_.wait_for(lock, std::chrono::seconds(10),
                                     [this] { return sessions_.empty() || sessions_.back().ended; });
  EXPECT_TRUE(ended) << "the last SMTP session did not end";
  return sessions_;
}

SmtpSession FakeSmtp::Only() const {
  std::vector<SmtpSession> all = Sessions();
  EXPECT_EQ(all.size(), 1u) << "SMTP sessions";
  // With more than one session the last is returned, after the failure is recorded.
  return all.empty() ? SmtpSession{} : all.back();
}

void FakeSmtp::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Published so the destructor can shut down the connection being served; other clients wait in
    // the listen backlog meanwhile.
    conn_fd_ = fd;
    Serve(fd);
    conn_fd_ = -1;
    ::close(fd);
  }
}

void FakeSmtp::Serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Added before any reading, so every record call below changes this connection's session.
    sessions_.emplace_back();
  }
  auto record = [this](auto&& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(sessions_.back());
  };
  Wire wire(fd, stopping_);
  // Declared after wire, so it runs while wire still exists and close_notify can be read.
  AtExit end{[&] {
    record([&](SmtpSession& s) {
      s.close_notify = wire.close_notify();
      s.ended = true;
    });
    ended_.notify_all();
  }};
  if (script_.implicit_tls) {
    const bool ok = wire.Handshake(ctx_);
    record([&](SmtpSession& s) {
      s.tls_failed = !ok;
      s.sni = wire.ServerName();
    });
    if (!ok) return;
  }
  if (script_.silent) {
    wire.Idle();
    return;
  }
  auto reply = [&](const std::string& verb, const std::string& usual) {
    auto it = script_.replies.find(verb);
    return wire.Send(Lines(it != script_.replies.end() ? it->second : usual));
  };
  auto hang_up = [&](const std::string& verb) { return verb == script_.hang_up_at; };
  // A scripted reply starting with neither 2 nor 3, such as "454 ...", stops that step; an empty
  // scripted reply does not count.
  auto refused = [&](const std::string& verb) {
    auto it = script_.replies.find(verb);
    return it != script_.replies.end() && !it->second.empty() && it->second[0] != '2' && it->second[0] != '3';
  };
  // After a refused greeting the server reads no commands and waits for the client to leave.
  if (!reply("GREETING", "220 fake.test ESMTP ready") || refused("GREETING")) {
    wire.Idle();
    return;
  }
  while (std::optional<std::string> line = wire.Line()) {
    const bool tls = wire.tls();
    // Taken before handling, so the STARTTLS line itself is recorded as plain.
    record([&](SmtpSession& s) { s.commands.push_back({*line, tls}); });
    const std::string verb = Verb(*line);
    // Returns without a reply and without ever sending a TLS close alert.
    if (hang_up(verb)) return;
    if (verb == "EHLO") {
      if (script_.refuse_ehlo) {
        reply("EHLO", "502 5.5.2 Error: command not recognized");
        continue;
      }
      std::string text = "250-fake.test";
      // STARTTLS is listed only while the connection is still plain.
      if (script_.offer_starttls && !wire.tls()) text += "\n250-STARTTLS";
      if (script_.list_auth) text += "\n250-AUTH PLAIN LOGIN";
      if (script_.eightbitmime) text += "\n250-8BITMIME";
      if (script_.smtputf8) text += "\n250-SMTPUTF8";
      text += "\n250 PIPELINING";
      reply("EHLO", text);
    } else if (verb == "HELO") {
      reply("HELO", "250 fake.test");
    } else if (verb == "STARTTLS") {
      reply("STARTTLS", "220 2.0.0 Ready to start TLS");
      if (refused("STARTTLS")) continue;
      wire.DropPending();
      // Without a certificate ctx_ is null, no handshake is tried and the session records
      // tls_failed.
      const bool ok = ctx_ && wire.Handshake(ctx_);
      record([&](SmtpSession& s) {
        s.tls_failed = !ok;
        s.sni = wire.ServerName();
      });
      if (!ok) return;
    } else if (verb == "AUTH") {
      reply("AUTH", "235 2.7.0 Authentication successful");
    } else if (verb == "*") {
      reply("*", "501 5.7.0 Authentication cancelled");
    } else if (verb == "MAIL") {
      reply("MAIL", "250 2.1.0 Ok");
    } else if (verb == "RCPT") {
      reply("RCPT", "250 2.1.5 Ok");
    } else if (verb == "DATA") {
      reply("DATA", "354 End data with <CR><LF>.<CR><LF>");
      if (refused("DATA")) continue;
      std::optional<std::string> data = wire.Data();
      if (!data) return;
      record([&](SmtpSession& s) { s.data = *data; });
      // The data is recorded first, so a test sees it even when the server hangs up at "DOT".
      if (hang_up("DOT")) return;
      reply("DOT", "250 2.0.0 Ok: queued as 12345");
    } else if (verb == "QUIT") {
      reply("QUIT", "221 2.0.0 Bye");
      // The client's close alert, if any, follows.
      wire.Idle();
      return;
    } else {
      // Unknown verbs always get this reply; script_.replies is not consulted.
      wire.Send("502 5.5.2 Error: command not recognized\r\n");
    }
  }
}

}  // namespace test_support
