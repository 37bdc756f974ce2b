#include "tests/support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace test_support {
namespace {

// A peer that hangs up while a server writes must not end the test run.
void IgnoreSigpipe() {
  static const bool once = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A listening TCP socket on 127.0.0.1 at the given port (0: an ephemeral
// one), which port then holds.
int ListenLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string HostPort(std::string_view scheme, std::string_view host, int port) {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port);
}

// Content types that cpp-httplib gzips by itself when the client offers it.
bool LibraryCompresses(const std::string& content_type) {
  return (content_type.rfind("text/", 0) == 0 && content_type != "text/event-stream") ||
         content_type == "image/svg+xml" || content_type == "application/javascript" ||
         content_type == "application/json" || content_type == "application/xml" ||
         content_type == "application/protobuf" || content_type == "application/xhtml+xml";
}

// Header names cpp-httplib adds to a request itself; never on the wire.
bool IsLibraryPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/mode-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::string path = path_ + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

// ---- TestCa ----

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("certificate generation: ") + what);
  }
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "open output");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "write PEM");
}

// Signs cert with an ECDSA P-256 key so that both halves of the signature
// are 32 bytes long. Wine's certificate engine lays a shorter half out
// without its leading zeros and then finds the signature invalid (about one
// signature in 128), which made a test CA now and then untrusted under wine.
// Signing is randomised, so signing again gives other halves.
void SignFullLength(X509* cert, EVP_PKEY* key, const char* what) {
  for (;;) {
    Check(X509_sign(cert, key, EVP_sha256()) > 0, what);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    const unsigned char* p = ASN1_STRING_get0_data(sig);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig));
    Check(parsed != nullptr, what);
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
    ECDSA_SIG_free(parsed);
    if (full) return;
  }
}

bool LooksLikeIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_EC_gen("P-256");
  Check(keys_->key != nullptr, "CA key");
  // Every CA gets a name of its own: a chain engine that picks an issuer by
  // name (wine's) must never take an earlier test's CA for this one.
  static std::atomic<int> made{0};
  const std::string unique_name =
      common_name + " " + std::to_string(getpid()) + "." + std::to_string(++made);
  keys_->cert = NewCert(keys_->key, unique_name, 1);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  AddExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  SignFullLength(keys_->cert, keys_->key, "sign CA");
  ca_path_ = dir_.path() + "/ca.pem";
  WritePem(ca_path_, keys_->cert, nullptr);
}

TestCa::~TestCa() = default;

ServerCert TestCa::Issue(const std::vector<std::string>& names) {
  const int n = ++issued_;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "server key");
  X509* cert = NewCert(key, names.empty() ? "server" : names.front(), 100 + n);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  AddExtension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, keys_->cert, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const std::string& name : names) {
    if (!san.empty()) san += ",";
    san += (LooksLikeIp(name) ? "IP:" : "DNS:") + name;
  }
  if (!san.empty()) AddExtension(cert, keys_->cert, NID_subject_alt_name, san);
  SignFullLength(cert, keys_->key, "sign server");
  ServerCert out;
  out.cert_path = dir_.path() + "/server" + std::to_string(n) + ".pem";
  out.key_path = dir_.path() + "/server" + std::to_string(n) + ".key";
  WritePem(out.cert_path, cert, nullptr);
  WritePem(out.key_path, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

SSL_CTX* NewServerTlsContext(const ServerCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Check(ctx != nullptr, "SSL_CTX_new");
  Check(SSL_CTX_use_certificate_chain_file(ctx, cert.cert_path.c_str()) == 1, "load cert");
  Check(SSL_CTX_use_PrivateKey_file(ctx, cert.key_path.c_str(), SSL_FILETYPE_PEM) == 1, "load key");
  return ctx;
}

// ---- RecordedRequest ----

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

HeaderList ParseForm(std::string_view text) {
  HeaderList out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
  return out;
}

std::string RecordedRequest::Form(std::string_view name) const {
  for (const auto& [k, v] : ParseForm(body)) {
    if (k == name) return v;
  }
  return "";
}

std::string RecordedRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : ParseForm(query)) {
    if (k == name) return v;
  }
  return "";
}

// ---- handlers ----

Handler Answer(int status, std::string body, std::string content_type) {
  return [=](const RecordedRequest&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  };
}

Handler Redirect(int status, std::string location) {
  return [=](const RecordedRequest&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  };
}

Handler RedirectHops(int status, std::string final_body) {
  return [=](const RecordedRequest& req, httplib::Response& res) {
    const std::string prefix = "/hop/";
    int left = 0;
    if (req.path.rfind(prefix, 0) == 0) left = std::atoi(req.path.c_str() + prefix.size());
    if (left <= 0) {
      res.status = 200;
      res.set_content(final_body, "text/plain");
      return;
    }
    res.status = status;
    res.set_header("Location", prefix + std::to_string(left - 1));
  };
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

void GzipAnswer(const RecordedRequest& req, httplib::Response& res, std::string_view body,
                const std::string& content_type) {
  const bool offered = req.Header("Accept-Encoding").find("gzip") != std::string::npos &&
                       req.Header("Accept-Encoding").find("br") == std::string::npos;
  if (LibraryCompresses(content_type) && offered) {
    res.set_content(std::string(body), content_type.c_str());  // gzipped on the way out
    return;
  }
  res.set_header("Content-Encoding", "gzip");
  res.set_content(Gzip(body), content_type.c_str());
}

// ---- FakeServer ----

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) { Start(0); }

FakeServer::FakeServer(const ServerCert& cert, int port)
    : server_(std::make_unique<httplib::SSLServer>(cert.cert_path.c_str(), cert.key_path.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the server certificate");
  Start(port);
}

void FakeServer::Start(int port) {
  IgnoreSigpipe();
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    const std::string& target = req.target.empty() ? req.path : req.target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.version = req.version;
    for (const auto& [k, v] : req.headers) {
      if (!IsLibraryPseudoHeader(k)) r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
      handler = handler_;
    }
    res.status = 200;
    if (handler) {
      handler(r, res);
    } else {
      res.set_content("ok", "text/plain");
    }
  };
  const std::string all = ".*";
  server_->Get(all, serve);
  server_->Post(all, serve);
  server_->Put(all, serve);
  server_->Patch(all, serve);
  server_->Delete(all, serve);
  server_->Options(all, serve);
  if (port != 0) {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    port_ = port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::Url(std::string_view path, std::string_view host) const {
  return HostPort(tls_ ? "https" : "http", host, port_) + std::string(path);
}

void FakeServer::Handle(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

Handler FakeServer::Stall() {
  return [this](const RecordedRequest&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    stop_cv_.wait(lock, [this] { return stopping_; });
    res.status = 503;
  };
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

RecordedRequest FakeServer::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (requests_.empty()) {
    ADD_FAILURE() << "the fake server received no request";
    return RecordedRequest();
  }
  return requests_.back();
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// ---- RawConn / RawServer ----

long RawConn::Read(char* buf, size_t n) {
  if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
  for (;;) {
    ssize_t got = recv(fd_, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

std::string RawConn::ReadHead() {
  char buf[4096];
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    long n = Read(buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool RawConn::ReadExactly(size_t n, std::string& out) {
  char buf[4096];
  while (pending_.size() < n) {
    long got = Read(buf, sizeof buf);
    if (got <= 0) return false;
    pending_.append(buf, static_cast<size_t>(got));
  }
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::string RawConn::ReadRequest() {
  std::string head = ReadHead();
  if (head.empty()) return head;
  size_t length = 0;
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    static constexpr std::string_view kName = "content-length:";
    if (head.size() - pos >= kName.size() && EqualFold(head.substr(pos, kName.size()), kName)) {
      length = std::strtoul(head.c_str() + pos + kName.size(), nullptr, 10);
    }
  }
  std::string body;
  if (length > 0 && !ReadExactly(length, body)) return "";
  return head + body;
}

bool RawConn::Send(std::string_view data) {
  if (ssl_ == nullptr) return SendAll(fd_, data);
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::WaitForClose() {
  char buf[4096];
  while (Read(buf, sizeof buf) > 0) {
  }
}

RawServer::RawServer(ConnHandler handler, SSL_CTX* tls, int port)
    : handler_(std::move(handler)), tls_(tls), port_(port) {
  IgnoreSigpipe();
  if (tls_ != nullptr) SSL_CTX_up_ref(tls_);
  listen_fd_ = ListenLoopback(64, port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void RawServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR && !stopping_) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.insert(fd);
    conn_threads_.emplace_back([this, fd] {
      ++connections_;
      SSL* ssl = nullptr;
      bool ready = true;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ++failed_handshakes_;
          ready = false;
        }
      }
      if (ready) {
        RawConn conn(fd, ssl, this);
        handler_(conn);
      }
      if (ssl != nullptr) SSL_free(ssl);
      std::lock_guard<std::mutex> inner(mu_);
      open_fds_.erase(fd);
      close(fd);
    });
  }
}

RawServer::~RawServer() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(conn_threads_);
  }
  for (std::thread& t : threads) t.join();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string RawServer::Url(std::string_view path, std::string_view host) const {
  return HostPort(tls_ != nullptr ? "https" : "http", host, port_) + std::string(path);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawServer::Record(const std::string& request) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(request);
}

RawServer::ConnHandler SendThenClose(std::string bytes) {
  return [bytes = std::move(bytes)](RawConn& conn) {
    std::string request = conn.ReadRequest();
    if (request.empty()) return;
    conn.server().Record(request);
    conn.Send(bytes);
  };
}

RawServer::ConnHandler SendThenStall(std::string bytes) {
  return [bytes = std::move(bytes)](RawConn& conn) {
    std::string request = conn.ReadRequest();
    if (request.empty()) return;
    conn.server().Record(request);
    conn.Send(bytes);
    conn.WaitForClose();
  };
}

// ---- StalledConnectPort ----

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

StalledConnectPort::StalledConnectPort() {
  listen_fd_ = ListenLoopback(0, port_);
  // A backlog of 0 still queues one connection; fill it so that the next
  // attempts get no answer to their SYN.
  filler_fd_ = ConnectLoopback(port_);
  if (filler_fd_ < 0) throw std::runtime_error("cannot fill the listen queue");
}

StalledConnectPort::~StalledConnectPort() {
  close(filler_fd_);
  close(listen_fd_);
}

// ---- TimeOutPeers ----

TimeOutPeers::TimeOutPeers()
    : silent_(SendThenStall("")),
      no_tls_([](RawConn& c) { c.WaitForClose(); }),
      endless_head_(SendThenStall("HTTP/1.1 200 OK\r\nX-Partial: 1\r\n")) {
  hops_.Handle([stall = hops_.Stall()](const RecordedRequest& r, httplib::Response& res) {
    if (r.path != "/from") return stall(r, res);
    res.status = 302;
    res.set_header("Location", "/to?n=1");
  });
  const std::string connecting = "http://127.0.0.1:" + std::to_string(no_accept_.port()) + "/";
  const std::string handshake = "https://127.0.0.1:" + std::to_string(no_tls_.port()) + "/";
  cases_ = {
      {"no answer", silent_.Url("/"), silent_.Url("/")},
      {"connecting", connecting, connecting},
      {"TLS handshake", handshake, handshake},
      {"a head that never ends", endless_head_.Url("/"), endless_head_.Url("/")},
      {"a redirect hop", hops_.Url("/from"), hops_.Url("/to?n=1")},
  };
}

// ---- FakeProxy ----

namespace {

struct RequestLine {
  std::string method, target, version;
  HeaderList headers;
};

RequestLine ParseHead(const std::string& head) {
  RequestLine out;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return out;
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = first.substr(sp2 + 1);
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace_back(line.substr(0, colon),
                               v == std::string::npos ? "" : line.substr(v));
    }
    pos = end + 2;
  }
  return out;
}

// The port of "host:port" or "[v6]:port"; def when none.
int PortOf(const std::string& authority, int def) {
  size_t close_bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || (close_bracket != std::string::npos && colon < close_bracket)) {
    return def;
  }
  return std::atoi(authority.c_str() + colon + 1);
}

// Copies bytes both ways until either side closes.
void Relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

FakeProxy::FakeProxy(int port) : server_([this](RawConn& conn) { Serve(conn); }, nullptr, port) {}

std::string FakeProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<FakeProxy::Seen> FakeProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void FakeProxy::Serve(RawConn& conn) {
  const std::string head = conn.ReadHead();
  if (head.empty()) return;
  RequestLine req = ParseHead(head);
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(Seen{req.method, req.target, req.headers});
  }

  if (req.method == "CONNECT") {
    int upstream = ConnectLoopback(PortOf(req.target, 443));
    if (upstream < 0) {
      conn.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (conn.Send("HTTP/1.1 200 Connection established\r\n\r\n")) Relay(conn.fd(), upstream);
    close(upstream);
    return;
  }

  static constexpr std::string_view kScheme = "http://";
  if (req.target.rfind(kScheme, 0) != 0) {
    conn.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  size_t path_start = req.target.find('/', kScheme.size());
  std::string authority = req.target.substr(kScheme.size(), path_start - kScheme.size());
  std::string path = path_start == std::string::npos ? "/" : req.target.substr(path_start);

  std::string forwarded = req.method + " " + path + " " + req.version + "\r\n";
  size_t length = 0;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Proxy-Connection") || EqualFold(name, "Proxy-Authorization") ||
        EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive")) {
      continue;
    }
    if (EqualFold(name, "Content-Length")) length = std::strtoul(value.c_str(), nullptr, 10);
    forwarded += name + ": " + value + "\r\n";
  }
  forwarded += "Via: 1.1 fake-proxy\r\nConnection: close\r\n\r\n";
  std::string body;
  if (length > 0 && !conn.ReadExactly(length, body)) return;

  int upstream = ConnectLoopback(PortOf(authority, 80));
  if (upstream < 0) {
    conn.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (SendAll(upstream, forwarded + body)) {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || !conn.Send(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
  }
  close(upstream);
}

}  // namespace test_support
