// HttpDo on top of libcurl, linked statically (an HTTP/HTTPS-only build on
// OpenSSL, zlib and nghttp2), so that no shared library is ever loaded.
//
// Redirects, proxy choice and header carrying are decided here rather than
// by curl, so that they follow one set of rules whatever the installed
// libcurl's defaults or environment handling are.
#include "mode/shared/platform/http.h"

#include <arpa/inet.h>
#if defined(__GLIBC__)
#include <nss.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mode/shared/platform/http_testing.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace platform {
namespace {

constexpr char kUserAgent[] = "mode-plugin/1.0";
constexpr int kMaxRedirects = 10;
// The folder of trusted certificates by hashed name, kept by
// update-ca-certificates.
constexpr char kSystemCertDir[] = "/etc/ssl/certs";
// A redirect's own body is read this far at most, then the connection is
// dropped: nobody looks at it.
constexpr size_t kMaxRedirectBody = 2048;

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

const CurlApi* LoadCurl() {
  static constexpr CurlApi api = {
      &curl_global_init, &curl_easy_init,     &curl_easy_reset,    &curl_easy_setopt,
      &curl_easy_perform, &curl_easy_cleanup, &curl_easy_strerror, &curl_slist_append,
      &curl_slist_free_all, &curl_url,        &curl_url_cleanup,   &curl_url_set,
      &curl_url_get,      &curl_free,
  };
#if defined(__GLIBC__)
  // A static program can only use the resolver's built-in sources; any other
  // source named in nsswitch.conf would be loaded as a shared library.
  __nss_configure_lookup("hosts", "files dns");
#endif
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &api;
}

const CurlApi* Curl() {
  static const CurlApi* api = LoadCurl();
  return api;
}

// Test knobs (http_testing.h); untouched in shipped programs.
struct TestKnobs {
  std::string ca_file;
  std::vector<std::string> resolve;  // "host:port:127.0.0.1"
};
TestKnobs& Knobs() {
  static TestKnobs knobs;
  return knobs;
}

// ---- small text helpers ----

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token: what a method or a header name may be made of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "POST" -> "Post"; the method's first letter kept, the rest lower-cased.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + ToLower(method.substr(1));
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// ---- URLs ----

// The URL as an error text may show it: any password in the userinfo
// becomes "***" and, on request, the query and what follows are cut off.
std::string UrlForError(std::string_view url, bool redact_query) {
  std::string out(url);
  size_t scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    size_t auth_start = scheme_end + 3;
    size_t auth_end = out.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = out.size();
    size_t at = out.rfind('@', auth_end - 1);
    if (at != std::string::npos && at >= auth_start && auth_end > auth_start) {
      size_t colon = out.find(':', auth_start);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, "***");
      }
    }
  }
  if (redact_query) {
    size_t q = out.find('?');
    if (q != std::string::npos) out.resize(q);
  }
  return out;
}

class UrlHandle {
 public:
  explicit UrlHandle(const CurlApi& api) : api_(api), h_(api.url()) {}
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() {
    if (h_ != nullptr) api_.url_cleanup(h_);
  }
  bool valid() const { return h_ != nullptr; }

  bool Set(const std::string& url, unsigned int flags) {
    return h_ != nullptr &&
           api_.url_set(h_, CURLUPART_URL, url.c_str(), flags | CURLU_NON_SUPPORT_SCHEME) ==
               CURLUE_OK;
  }

  std::string Get(CURLUPart part, unsigned int flags = 0) const {
    char* s = nullptr;
    if (h_ == nullptr || api_.url_get(h_, part, &s, flags) != CURLUE_OK || s == nullptr) {
      return std::string();
    }
    std::string out(s);
    api_.free(s);
    return out;
  }

 private:
  const CurlApi& api_;
  CURLU* h_;
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  std::string port;    // with the scheme's default filled in
};

UrlParts PartsOf(const UrlHandle& u) {
  UrlParts p;
  p.scheme = ToLower(u.Get(CURLUPART_SCHEME));
  p.host = ToLower(u.Get(CURLUPART_HOST));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  p.port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

// Whether sub is domain or one of its subdomains.
bool IsDomainOrSubdomain(const std::string& sub, const std::string& domain) {
  if (sub == domain) return true;
  // An IPv6 literal is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > domain.size() && EndsWith(sub, domain) &&
         sub[sub.size() - domain.size() - 1] == '.';
}

// ---- proxy choice from the environment ----

// An address as 16 bytes; IPv4 mapped into IPv6 so both forms compare equal.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IpAddress> ParseIp(const std::string& s) {
  IpAddress ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(const IpAddress& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// "host:port" or "[v6]:port" into its halves; false when there is no port.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// Whether NO_PROXY keeps the proxy away from host:port.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host,
                    const std::string& port) {
  std::optional<IpAddress> host_ip = ParseIp(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = ToLower(Trim(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    size_t slash = entry.find('/');
    if (slash != std::string::npos) {  // CIDR
      std::optional<IpAddress> net = ParseIp(entry.substr(0, slash));
      const std::string bits_text = entry.substr(slash + 1);
      if (!net || bits_text.empty() || bits_text.size() > 3 ||
          bits_text.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      int bits = std::atoi(bits_text.c_str());
      if (net->v4) bits += 96;
      if (bits > 128) continue;
      if (host_ip && host_ip->v4 == net->v4 && PrefixMatches(*host_ip, *net, bits)) return true;
      continue;
    }

    std::string entry_host, entry_port;
    if (!SplitHostPort(entry, entry_host, entry_port)) {
      entry_host = entry;
      entry_port.clear();
    } else if (entry_host.empty()) {
      continue;
    }
    bool port_ok = entry_port.empty() || entry_port == port;

    if (std::optional<IpAddress> ip = ParseIp(entry_host)) {
      if (host_ip && host_ip->bytes == ip->bytes && port_ok) return true;
      continue;
    }
    // "name" covers itself and its subdomains; ".name" and "*.name" only
    // the subdomains.
    std::string_view name = entry_host;
    if (name.substr(0, 2) == "*.") name.remove_prefix(1);
    const bool match_itself = name.front() != '.';
    if (!match_itself) name.remove_prefix(1);
    const bool subdomain = host.size() > name.size() && EndsWith(host, name) &&
                           host[host.size() - name.size() - 1] == '.';
    if ((subdomain || (match_itself && host == name)) && port_ok) return true;
  }
  return false;
}

// A proxy value as curl takes it; without a scheme it means http://.
std::string ProxyUrl(const std::string& value) {
  for (std::string_view scheme : {"http://", "https://", "socks5h://"}) {
    if (StartsWithFold(value, scheme)) return value;
  }
  // A socks5 proxy is handed the host name, not an address looked up here.
  if (StartsWithFold(value, "socks5://")) return "socks5h://" + value.substr(9);
  return "http://" + value;
}

// The proxy for one request, "" for none.
std::string ChooseProxy(const UrlParts& url) {
  auto env_any = [](const char* upper, const char* lower) {
    std::string v = EnvValue(upper);
    return v.empty() ? EnvValue(lower) : v;
  };
  std::string proxy;
  if (url.scheme == "https") {
    proxy = env_any("HTTPS_PROXY", "https_proxy");
  } else if (url.scheme == "http") {
    // Under CGI, HTTP_PROXY can be set by a client's "Proxy:" header.
    proxy = EnvValue("REQUEST_METHOD").empty() ? env_any("HTTP_PROXY", "http_proxy")
                                               : EnvValue("http_proxy");
  }
  if (proxy.empty()) return "";
  if (url.host == "localhost") return "";
  std::optional<IpAddress> ip = ParseIp(url.host);
  if (ip && IsLoopback(*ip)) return "";
  if (NoProxyMatches(env_any("NO_PROXY", "no_proxy"), url.host, url.port)) return "";
  return ProxyUrl(proxy);
}

// ---- one transfer ----

struct Transfer {
  // Set once the status line and headers of a final (non-1xx) answer are in.
  bool headers_done = false;
  int status = 0;
  std::string location;
  bool follow = false;  // a redirect this client follows
  std::string body;
  size_t skipped = 0;

  // The header block being read; 1xx blocks are skipped.
  int block_status = 0;
  std::string block_location;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->headers_done) return len;  // trailers
  std::string_view line = Trim(std::string_view(data, len));
  if (StartsWithFold(line, "HTTP/")) {
    t->block_status = 0;
    t->block_location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t->block_status = status;
    }
  } else if (line.empty()) {
    if (t->block_status >= 200) {
      t->headers_done = true;
      t->status = t->block_status;
      t->location = t->block_location;
      const int s = t->status;
      t->follow = !t->location.empty() && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    }
  } else if (StartsWithFold(line, "location:") && t->block_location.empty()) {
    t->block_location = std::string(Trim(line.substr(9)));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->follow) {
    t->skipped += len;
    return t->skipped > kMaxRedirectBody ? 0 : len;
  }
  t->body.append(data, len);
  return len;
}

class Slist {
 public:
  explicit Slist(const CurlApi& api) : api_(api) {}
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { Clear(); }
  void Clear() {
    if (list_ != nullptr) api_.slist_free_all(list_);
    list_ = nullptr;
  }
  bool Append(const std::string& s) {
    curl_slist* next = api_.slist_append(list_, s.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

class EasyHandle {
 public:
  explicit EasyHandle(const CurlApi& api) : api_(api), h_(api.easy_init()) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (h_ != nullptr) api_.easy_cleanup(h_);
  }
  CURL* get() const { return h_; }

 private:
  const CurlApi& api_;
  CURL* h_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

// One request of the exchange: the first, or one a redirect led to.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  Headers headers;
};

bool IsSensitiveHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

// Headers that the transfer itself writes; a caller's copy would clash.
bool IsTransportHeader(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Accept-Encoding") ||
         EqualFold(name, "Expect");
}

void DropHeaders(Headers& headers, bool (*pred)(std::string_view)) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return pred(h.first); }),
                headers.end());
}

bool IsContentHeader(std::string_view name) {
  return EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length");
}

// Sets up the handle for one hop. False when curl refuses a must-have option.
bool Configure(const CurlApi& api, CURL* h, const Hop& hop, const std::string& proxy,
               const Slist& header_list, const Slist& resolve_list, Transfer& t,
               char* errbuf, long timeout_ms, bool verify_tls) {
  auto set = [&](CURLoption opt, auto value) { return api.easy_setopt(h, opt, value) == CURLE_OK; };
  bool ok = set(CURLOPT_ERRORBUFFER, errbuf) && set(CURLOPT_URL, hop.url.c_str()) &&
            set(CURLOPT_NOPROGRESS, 1L) && set(CURLOPT_VERBOSE, 0L) &&
            set(CURLOPT_FOLLOWLOCATION, 0L) && set(CURLOPT_ACCEPT_ENCODING, "gzip") &&
            set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L) &&
            set(CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L) &&
            set(CURLOPT_PROXY, proxy.c_str()) && set(CURLOPT_NOPROXY, "") &&
            set(CURLOPT_HTTPHEADER, header_list.get()) &&
            set(CURLOPT_HEADERFUNCTION, &OnHeader) && set(CURLOPT_HEADERDATA, &t) &&
            set(CURLOPT_WRITEFUNCTION, &OnBody) && set(CURLOPT_WRITEDATA, &t);
  if (!ok) return false;
  // Options an older libcurl may lack; the request still goes out right.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  if (!proxy.empty()) {
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_PROXY_SSL_VERIFYPEER, verify_tls ? 1L : 0L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, verify_tls ? 2L : 0L);
  }
  if (!HasHeader(hop.headers, "User-Agent") && !set(CURLOPT_USERAGENT, kUserAgent)) return false;
  if (timeout_ms > 0 && !set(CURLOPT_TIMEOUT_MS, timeout_ms)) return false;

  // Certificates are looked up by hashed name in the system's folder, so a
  // call never parses the whole bundle.
  set(CURLOPT_CAPATH, kSystemCertDir);
  if (!proxy.empty()) set(CURLOPT_PROXY_CAPATH, kSystemCertDir);
  const TestKnobs& knobs = Knobs();
  if (!knobs.ca_file.empty()) {
    set(CURLOPT_CAINFO, knobs.ca_file.c_str());
    set(CURLOPT_PROXY_CAINFO, knobs.ca_file.c_str());
  }
  if (resolve_list.get() != nullptr) set(CURLOPT_RESOLVE, resolve_list.get());

  if (hop.method == "HEAD") return set(CURLOPT_NOBODY, 1L);
  if (!hop.body) return hop.method == "GET" ? set(CURLOPT_HTTPGET, 1L)
                                            : set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  if (hop.method == "POST") {
    ok = set(CURLOPT_POST, 1L);
  } else {
    ok = set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size())) &&
         set(CURLOPT_POSTFIELDS, hop.body->data());
}

bool BuildHeaderList(const Hop& hop, Slist& list) {
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    if (!list.Append(value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  // Switch off what curl would add by itself.
  if (!HasHeader(hop.headers, "Accept") && !list.Append("Accept:")) return false;
  if (hop.body && !HasHeader(hop.headers, "Content-Type") && !list.Append("Content-Type:")) {
    return false;
  }
  return list.Append("Expect:");
}

// The cause in an error text: curl's own wording unless it could carry
// something the caller keeps out of error texts.
std::string Cause(const CurlApi& api, CURLcode rc, const char* errbuf,
                  const std::vector<std::string>& secrets) {
  std::string text(Trim(errbuf));
  for (const std::string& s : secrets) {
    if (!text.empty() && !s.empty() && text.find(s) != std::string::npos) text.clear();
  }
  return text.empty() ? std::string(api.easy_strerror(rc)) : text;
}

// Pieces of the request that never go into an error text.
std::vector<std::string> SecretsOf(const HttpRequest& req, const UrlHandle& url) {
  std::vector<std::string> secrets;
  auto add = [&](const std::string& s) {
    if (s.size() >= 3) secrets.push_back(s);
  };
  add(url.Get(CURLUPART_PASSWORD));
  add(url.Get(CURLUPART_PASSWORD, CURLU_URLDECODE));
  if (req.redact_query_in_errors) {
    add(url.Get(CURLUPART_QUERY));
    add(url.Get(CURLUPART_QUERY, CURLU_URLDECODE));
    size_t q = req.url.find('?');
    if (q != std::string::npos) add(req.url.substr(q + 1));
  }
  for (const auto& h : req.headers) add(h.second);
  if (req.body) add(*req.body);
  return secrets;
}

}  // namespace

shared::Result<HttpResponse> HttpDo(const HttpRequest& req) {
  const std::string op = OpName(req.method);
  auto fail = [&](const std::string& url, const std::string& cause) {
    return shared::Error(op + " \"" + UrlForError(url, req.redact_query_in_errors) +
                         "\": " + cause);
  };

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return fail(req.url, "invalid method");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return fail(req.url, "invalid header field name");
    if (!IsFieldValue(value)) return fail(req.url, "invalid header field value for \"" + name + "\"");
  }

  const CurlApi* api = Curl();
  if (api == nullptr) return fail(req.url, "the HTTP library could not be initialised");

  UrlHandle url(*api);
  if (!url.valid()) return fail(req.url, "out of memory");
  if (!url.Set(req.url, 0)) {
    if (req.url.find("://") == std::string::npos) {
      return fail(req.url, "unsupported protocol scheme \"\"");
    }
    return fail(req.url, "invalid URL");
  }
  const std::vector<std::string> secrets = SecretsOf(req, url);
  UrlParts parts = PartsOf(url);
  const std::string first_host = parts.host;

  using Clock = std::chrono::steady_clock;
  const bool has_deadline = req.timeout_ms > 0;
  const Clock::time_point deadline =
      has_deadline ? Clock::now() + std::chrono::milliseconds(req.timeout_ms) : Clock::time_point();

  Hop hop;
  hop.method = method;
  hop.url = req.url;
  hop.body = req.body;
  // Go-like: POST, PUT and PATCH without a body still say Content-Length: 0.
  if (!hop.body && (method == "POST" || method == "PUT" || method == "PATCH")) hop.body.emplace();
  hop.headers = req.headers;
  DropHeaders(hop.headers, &IsTransportHeader);

  Slist resolve_list(*api);
  for (const std::string& entry : Knobs().resolve) {
    if (!resolve_list.Append(entry)) return fail(req.url, "out of memory");
  }

  // Everything the handle points at is declared before it, so that it
  // outlives the handle's cleanup.
  Slist header_list(*api);
  Transfer t;
  char errbuf[CURL_ERROR_SIZE];
  EasyHandle easy(*api);
  if (easy.get() == nullptr) return fail(req.url, "out of memory");

  for (int redirects = 0;; ++redirects) {
    if (parts.scheme != "http" && parts.scheme != "https") {
      return fail(hop.url, "unsupported protocol scheme \"" + parts.scheme + "\"");
    }
    long timeout_ms = 0;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail(hop.url, api->easy_strerror(CURLE_OPERATION_TIMEDOUT));
      timeout_ms = static_cast<long>(left.count());
    }

    api->easy_reset(easy.get());
    header_list.Clear();
    if (!BuildHeaderList(hop, header_list)) return fail(hop.url, "out of memory");
    t = Transfer();
    errbuf[0] = '\0';
    if (!Configure(*api, easy.get(), hop, ChooseProxy(parts), header_list, resolve_list, t,
                   errbuf, timeout_ms, req.verify_tls)) {
      return fail(hop.url, "the HTTP library refused the request options");
    }
    const CURLcode rc = api->easy_perform(easy.get());
    if (!t.headers_done) {
      // curl takes a head cut off by the peer for a whole one; it is not.
      return fail(hop.url, rc != CURLE_OK ? Cause(*api, rc, errbuf, secrets)
                                          : "unexpected EOF in the response headers");
    }
    // From here an answer has arrived: a failure while reading the body
    // leaves what was read.
    if (!t.follow) return HttpResponse{t.status, std::move(t.body)};

    if (redirects == kMaxRedirects) return fail(hop.url, "stopped after 10 redirects");
    if (!url.Set(t.location, CURLU_URLENCODE | CURLU_ALLOW_SPACE)) {
      return fail(hop.url, "invalid redirect location");
    }
    hop.url = url.Get(CURLUPART_URL);
    parts = PartsOf(url);
    if (!IsDomainOrSubdomain(parts.host, first_host)) {
      // Stays dropped even if a later redirect comes back.
      DropHeaders(hop.headers, &IsSensitiveHeader);
    }
    if (t.status == 301 || t.status == 302 || t.status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.reset();
      DropHeaders(hop.headers, &IsContentHeader);
    }
  }
}

namespace http_testing {

void SetCAFile(const std::string& path) { Knobs().ca_file = path; }

void MapToLoopback(const std::string& host, int port) {
  Knobs().resolve.push_back(host + ":" + std::to_string(port) + ":127.0.0.1");
}

std::string ProxyFor(const std::string& url) {
  const CurlApi* api = Curl();
  if (api == nullptr) return "";
  UrlHandle u(*api);
  if (!u.Set(url, 0)) return "";
  return ChooseProxy(PartsOf(u));
}

void Reset() { Knobs() = TestKnobs(); }

}  // namespace http_testing

}  // namespace platform
