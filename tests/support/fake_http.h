// Fake outside services for tests that talk HTTP: servers on 127.0.0.1 that
// record what they are sent and answer as each test says, a forward proxy,
// and a throw-away certificate authority. Nothing here ever connects
// anywhere but the loopback address.
//
//   test_support::TestCa ca;
//   test_support::FakeServer gateway(ca.Issue({"gateway.test", "127.0.0.1"}));
//   gateway.Handle(test_support::Answer(200, R"({"code":1})", "application/json"));
//   ... gateway.Url("/api.php?act=order", "gateway.test") ...
//   EXPECT_EQ(gateway.Last().Form("pid"), "1001");
//
// FakeServer is cpp-httplib underneath. It gzips compressible answers
// (text/*, application/json, ...) by itself whenever the client offers gzip,
// as every exchange of our client does; use GzipAnswer or a RawServer when
// a test needs exact control of the bytes on the wire.
#ifndef TESTS_SUPPORT_FAKE_HTTP_H_
#define TESTS_SUPPORT_FAKE_HTTP_H_

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// A directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// ---- certificates ----

struct ServerCert {
  std::string cert_path;  // PEM: the server certificate
  std::string key_path;   // PEM: its private key
};

// A certificate authority made for one test run (EC P-256, valid for two
// days), which issues server certificates for given names.
class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Mode Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // PEM file of the CA certificate: what a client must trust.
  const std::string& ca_path() const { return ca_path_; }
  // A certificate whose subjectAltName lists the names; entries that read as
  // IP addresses go in as IP addresses, the others as DNS names.
  ServerCert Issue(const std::vector<std::string>& names);

 private:
  TempDir dir_;
  std::string ca_path_;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  int issued_ = 0;
};

// An SSL_CTX for a hand-made TLS server; the caller frees it.
SSL_CTX* NewServerTlsContext(const ServerCert& cert);

// ---- recorded requests ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;     // as sent, without the query
  std::string query;    // raw text after "?", "" when none
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // names as sent
  std::string body;     // as received (a gzip request body is unpacked)

  // First value of the header, looked up without regard to case; "" if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A field of the url-encoded body, decoded; "" if absent.
  std::string Form(std::string_view name) const;
  // A field of the query, decoded; "" if absent.
  std::string Query(std::string_view name) const;
};

// Decodes a application/x-www-form-urlencoded text into its fields in order.
HeaderList ParseForm(std::string_view text);

// ---- httplib-based servers ----

using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

// Answers with a fixed status, body and content type.
Handler Answer(int status, std::string body, std::string content_type = "text/plain");
// A 3xx (or any status) with a Location header.
Handler Redirect(int status, std::string location);
// A chain of `hops` redirects of the given status before the final answer:
// "/hop/<n>" sends to "/hop/<n-1>" on the same server, "/hop/0" answers
// 200 with final_body. Start the chain at "/hop/<hops>".
Handler RedirectHops(int status, std::string final_body);
// Sets a body that goes out gzip-compressed exactly once (whether the
// server library compresses this content type by itself or not).
void GzipAnswer(const RecordedRequest& req, httplib::Response& res, std::string_view body,
                const std::string& content_type);
// The gzip form of the data.
std::string Gzip(std::string_view data);

class FakeServer {
 public:
  // Plain HTTP on 127.0.0.1, an ephemeral port.
  FakeServer();
  // HTTPS with this certificate, on an ephemeral port or the one given (a
  // fixed service port such as 443, inside the isolated network).
  explicit FakeServer(const ServerCert& cert, int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http(s)://<host>:<port><path>"; the host must resolve to 127.0.0.1
  // where the request is made (a test knob or the isolated /etc/hosts).
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // The answer to every request from now on (default: 200 "ok").
  void Handle(Handler handler);
  // A handler that answers nothing until the server is destroyed.
  Handler Stall();

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last request; a failure is added when none arrived.
  RecordedRequest Last() const;
  void ClearRequests();

 private:
  void Start(int port);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

// ---- hand-made servers ----

class RawServer;

// One accepted connection of a RawServer, plain or TLS.
class RawConn {
 public:
  RawConn(int fd, SSL* ssl, RawServer* server) : fd_(fd), ssl_(ssl), server_(server) {}
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  RawServer& server() const { return *server_; }
  // Reads up to and including the blank line ending an HTTP head; "" on EOF.
  std::string ReadHead();
  // ReadHead plus a Content-Length body.
  std::string ReadRequest();
  // Reads exactly n bytes; false on EOF.
  bool ReadExactly(size_t n, std::string& out);
  bool Send(std::string_view data);
  // Blocks until the peer closes or the server stops.
  void WaitForClose();

 private:
  long Read(char* buf, size_t n);
  int fd_;
  SSL* ssl_;
  RawServer* server_;
  std::string pending_;
};

// A TCP server on 127.0.0.1 that hands each connection to a function, in a
// thread of its own: for answers no HTTP library would give (bodies cut
// short, stalls, exact bytes). With a TLS context it does the handshake
// first; connections whose handshake fails are counted, not served.
class RawServer {
 public:
  using ConnHandler = std::function<void(RawConn&)>;
  // port 0: an ephemeral port.
  explicit RawServer(ConnHandler handler, SSL_CTX* tls = nullptr, int port = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  int connections() const { return connections_; }
  int failed_handshakes() const { return failed_handshakes_; }
  // The requests read by the handlers made below (head and body), in order.
  std::vector<std::string> requests() const;
  void Record(const std::string& request);

 private:
  void AcceptLoop();
  ConnHandler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> failed_handshakes_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conn_threads_;
  std::set<int> open_fds_;
  std::vector<std::string> requests_;
};

// Reads the request, sends the bytes, closes: e.g. a head promising more
// body than follows.
RawServer::ConnHandler SendThenClose(std::string bytes);
// Reads the request, sends the bytes, then stays silent until the client
// gives up or the server stops.
RawServer::ConnHandler SendThenStall(std::string bytes);

// A port on 127.0.0.1 where nothing listens (connecting is refused).
int ClosedPort();

// A port on 127.0.0.1 where connecting hangs: the listen queue is full and
// nobody accepts.
class StalledConnectPort {
 public:
  StalledConnectPort();
  ~StalledConnectPort();
  StalledConnectPort(const StalledConnectPort&) = delete;
  StalledConnectPort& operator=(const StalledConnectPort&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

// Peers at which an exchange runs out of time before an answer's head is
// in, one for each stage: no answer at all, connecting, the TLS handshake,
// a head that never ends, and the second hop of a redirect.
class TimeOutPeers {
 public:
  struct Case {
    const char* stage;
    std::string url;    // to ask
    std::string shown;  // the URL the error names
  };
  TimeOutPeers();
  const std::vector<Case>& cases() const { return cases_; }

 private:
  RawServer silent_;
  StalledConnectPort no_accept_;
  RawServer no_tls_;  // plain TCP that never answers a TLS hello
  RawServer endless_head_;
  FakeServer hops_;
  std::vector<Case> cases_;
};

// ---- forward proxy ----

// An HTTP forward proxy on 127.0.0.1 (absolute-form requests and CONNECT
// tunnels). Whatever host a request names, it connects to 127.0.0.1 at the
// named port, so test host names work through it and no traffic leaves the
// machine. Forwarded requests get "Via: 1.1 fake-proxy".
class FakeProxy {
 public:
  struct Seen {
    std::string method;  // "GET", "CONNECT", ...
    std::string target;  // "http://gateway.test:4242/x" or "gateway.test:4243"
    HeaderList headers;
  };

  // port 0: an ephemeral port; a fixed one (80, say) inside the isolated
  // network.
  explicit FakeProxy(int port = 0);
  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>"
  std::string Url() const;
  std::vector<Seen> Requests() const;

 private:
  void Serve(RawConn& conn);
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  RawServer server_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FAKE_HTTP_H_
