// HttpDo: the rules of an exchange, the same whatever backend moves the
// bytes (http_transport.h). Redirects, proxy choice, URL checks, gzip, the
// deadline and the bounds on what is kept are decided here, never left to
// a library's defaults or its reading of the environment.
#include "mode/shared/platform/http.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/platform/gzip.h"
#include "mode/shared/platform/http_proxy.h"
#include "mode/shared/platform/http_testing.h"
#include "mode/shared/platform/http_transport.h"
#include "mode/shared/platform/url.h"

namespace platform {
namespace {

using http_transport::Clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kUserAgent[] = "mode-plugin/1.0";
constexpr int kMaxRedirects = 10;
// A redirect's own body is read this far at most, then the connection is
// dropped: nobody looks at it.
constexpr size_t kMaxRedirectBody = 2048;
// An answer body is kept up to this size after unpacking; past it, reading
// stops as if the body had broken off there.
constexpr size_t kMaxBody = size_t{16} << 20;
// The heads before the body (interim 1xx heads and the final one together)
// may take this much; a longer head is no answer. Real services send a few
// KiB at most.
constexpr size_t kMaxHeadBytes = size_t{64} << 10;
// Trailers after a chunked body may take this much; past it, reading stops
// and the body stands as read.
constexpr size_t kMaxTrailerBytes = size_t{64} << 10;
constexpr char kTimedOut[] = "Timeout was reached";

// ---- small text helpers ----

using shared::ascii::EqualFold;
using shared::ascii::HasControl;
using shared::ascii::IsAlnum;
using shared::ascii::StartsWithFold;
using shared::ascii::ToLower;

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
  for (char c : s) {
    if (IsAlnum(c)) continue;
    if (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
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

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- headers ----

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

bool IsSensitiveHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

// Headers that the client itself writes; a caller's copy would clash.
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

// ---- reading one answer ----

class Answer final : public http_transport::HopSink {
 public:
  Answer(bool head_request, bool has_deadline, Clock::time_point deadline)
      : head_request_(head_request), has_deadline_(has_deadline), deadline_(deadline) {}

  bool OnHeadLine(std::string_view line) override {
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    line = Trim(line);
    if (headers_done_) {
      trailer_bytes_ += line.size() + 2;
      return trailer_bytes_ <= kMaxTrailerBytes;
    }
    head_bytes_ += line.size() + 2;
    if (head_bytes_ > kMaxHeadBytes) return Fail("answer headers larger than 64 KiB");
    if (StartsWithFold(line, "HTTP/")) {
      block_ = Block();
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (char c : line.substr(sp + 1, 3)) {
          if (!shared::ascii::IsDigit(c)) break;
          block_.status = block_.status * 10 + (c - '0');
        }
      }
      return true;
    }
    if (line.empty()) return EndOfHead();
    if (folded && !block_.headers.empty()) {
      // A continuation of the field before it.
      block_.headers.back().second += ' ';
      block_.headers.back().second += line;
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    block_.headers.emplace_back(name, value);
    if (EqualFold(name, "Location")) {
      if (!block_.has_location) block_.location = std::string(value);
      block_.has_location = true;
    } else if (EqualFold(name, "Content-Encoding")) {
      ++block_.encodings;
      block_.encoding = std::string(value);
    } else if (EqualFold(name, "Content-Length")) {
      // "5, 5" and repeated fields are one length; two different ones, or
      // one that is not all digits ("+62", "-1"), leave no way to tell
      // where the body ends.
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view v = Trim(value.substr(start, comma - start));
        start = comma + 1;
        if (!shared::ascii::AllDigits(v)) block_.invalid_length = true;
        if (block_.length.empty()) {
          block_.length = std::string(v);
        } else if (block_.length != v) {
          block_.conflicting_length = true;
        }
      }
    }
    return true;
  }

  bool OnBody(std::string_view bytes) override {
    if (!headers_done_ || bytes.empty()) return true;
    if (has_deadline_ && Clock::now() >= deadline_) return false;
    if (follow_) {
      skipped_ += bytes.size();
      return skipped_ <= kMaxRedirectBody;
    }
    if (gzip_) return gzip_->Feed(bytes, body_, kMaxBody) == GzipReader::State::kMore;
    const size_t room = kMaxBody - body_.size();
    body_.append(bytes.data(), std::min(room, bytes.size()));
    return bytes.size() <= room;
  }

  bool headers_done() const { return headers_done_; }
  bool follow() const { return follow_; }
  int status() const { return status_; }
  const std::string& location() const { return location_; }
  const std::string& fault() const { return fault_; }
  std::string TakeBody() { return std::move(body_); }
  Headers TakeHeaders() { return std::move(headers_); }

 private:
  struct Block {
    int status = 0;
    std::string location;
    bool has_location = false;
    int encodings = 0;
    std::string encoding;
    std::string length;
    bool conflicting_length = false;
    bool invalid_length = false;
    Headers headers;
  };

  bool Fail(std::string fault) {
    fault_ = std::move(fault);
    return false;
  }

  bool EndOfHead() {
    if (block_.status < 200) return true;  // an interim answer; the real one follows
    if (block_.conflicting_length) return Fail("answer with conflicting Content-Length headers");
    if (block_.invalid_length) return Fail("answer with an invalid Content-Length header");
    headers_done_ = true;
    status_ = block_.status;
    location_ = block_.location;
    headers_ = std::move(block_.headers);
    const int s = status_;
    follow_ = !location_.empty() && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    // Only gzip is asked for, so only a body in exactly that one coding is
    // unpacked; any other (a chain included) is handed on as it came.
    if (!follow_ && !head_request_ && block_.encodings == 1 && EqualFold(block_.encoding, "gzip")) {
      gzip_ = std::make_unique<GzipReader>();
    }
    return true;
  }

  const bool head_request_;
  const bool has_deadline_;
  const Clock::time_point deadline_;
  Block block_;
  size_t head_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  bool headers_done_ = false;
  bool follow_ = false;
  int status_ = 0;
  std::string location_;
  Headers headers_;
  std::unique_ptr<GzipReader> gzip_;
  std::string body_;
  size_t skipped_ = 0;
  std::string fault_;
};

// ---- the exchange ----

// Pieces of the request that never go into an error text.
std::vector<std::string> SecretsOf(const HttpRequest& req, const Url& url) {
  std::vector<std::string> secrets;
  auto add = [&](const std::string& s) {
    if (s.size() >= 3) secrets.push_back(s);
  };
  if (url.has_userinfo) {
    size_t colon = url.userinfo.find(':');
    if (colon != std::string::npos) {
      add(url.userinfo.substr(colon + 1));
      add(PercentDecode(url.userinfo.substr(colon + 1)));
    }
  }
  if (req.redact_query_in_errors) {
    add(url.query);
    add(PercentDecode(url.query));
    size_t q = req.url.find('?');
    if (q != std::string::npos) add(req.url.substr(q + 1));
  }
  for (const auto& h : req.headers) add(h.second);
  if (req.body) add(*req.body);
  return secrets;
}

// The cause in an error text: the backend's own wording unless it could
// carry something the caller keeps out of error texts. A time-out reads the
// same on every system, so that a host can match one text.
std::string Cause(const http_transport::HopResult& r, const std::vector<std::string>& secrets) {
  if (r.timed_out) return kTimedOut;
  std::string text(Trim(r.cause));
  for (const std::string& s : secrets) {
    if (!text.empty() && !s.empty() && text.find(s) != std::string::npos) text.clear();
  }
  return text.empty() ? r.plain_cause : text;
}

// The deadline of an exchange of timeout_ms. One too far off to count is
// no deadline at all.
bool DeadlineOf(int64_t timeout_ms, Clock::time_point now, Clock::time_point& deadline) {
  if (timeout_ms <= 0) return false;
  using Ms = std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<Ms>(Clock::time_point::max() - now).count();
  if (timeout_ms >= room) return false;
  deadline = now + Ms(timeout_ms);
  return true;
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

  Url url;
  switch (ParseUrl(req.url, url)) {
    case UrlFault::kNone:
      break;
    case UrlFault::kNoScheme:
      return fail(req.url, "unsupported protocol scheme \"\"");
    case UrlFault::kInvalid:
      return fail(req.url, "invalid URL");
  }
  std::vector<std::string> secrets = SecretsOf(req, url);
  const std::string first_host = url.LowerHost();

  Clock::time_point deadline;
  const bool has_deadline = DeadlineOf(req.timeout_ms, Clock::now(), deadline);

  std::string shown_url = req.url;  // the URL an error names
  std::string hop_method = method;
  std::optional<std::string> body = req.body;
  // POST, PUT and PATCH without a body still say Content-Length: 0.
  if (!body && (method == "POST" || method == "PUT" || method == "PATCH")) body.emplace();
  Headers headers = req.headers;
  DropHeaders(headers, &IsTransportHeader);

  std::string cause;
  std::unique_ptr<http_transport::Transport> transport;

  for (int redirects = 0;; ++redirects) {
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(shown_url, "unsupported protocol scheme \"" + url.scheme + "\"");
    }
    if (has_deadline && Clock::now() >= deadline) return fail(shown_url, kTimedOut);

    ProxyChoice proxy = ChooseProxy(url);
    if (!proxy.fault.empty()) return fail(shown_url, proxy.fault);
    if (!proxy.value.empty()) {
      // An error text may name the proxy's host and port, never its
      // credentials nor the variable's text that holds them.
      for (const std::string* s : {&proxy.value, &proxy.proxy.user, &proxy.proxy.password}) {
        if (s->size() >= 3) secrets.push_back(*s);
      }
    }

    http_transport::HopRequest hop;
    hop.method = hop_method;
    hop.url = UrlText(url, false);
    hop.host = url.host;
    hop.port = url.port;
    // Credentials in the URL go out as Basic authorization, unless the
    // caller sends an Authorization of its own.
    if (url.has_userinfo && !HasHeader(headers, "Authorization")) {
      size_t colon = url.userinfo.find(':');
      std::string user = PercentDecode(url.userinfo.substr(0, colon));
      std::string password =
          colon == std::string::npos ? "" : PercentDecode(url.userinfo.substr(colon + 1));
      hop.headers.emplace_back("Authorization", "Basic " + Base64(user + ":" + password));
    }
    if (!HasHeader(headers, "User-Agent")) hop.headers.emplace_back("User-Agent", kUserAgent);
    // Only gzip is offered; a caller's Accept-Encoding was dropped above.
    hop.headers.emplace_back("Accept-Encoding", "gzip");
    hop.headers.insert(hop.headers.end(), headers.begin(), headers.end());
    hop.body = body ? &*body : nullptr;
    hop.head = hop_method == "HEAD";
    hop.proxy = proxy.proxy;
    hop.verify_tls = req.verify_tls;
    hop.has_deadline = has_deadline;
    hop.deadline = deadline;

    if (transport == nullptr) {
      transport = http_transport::OpenTransport(cause);
      if (transport == nullptr) return fail(shown_url, cause);
    }
    Answer answer(hop.head, has_deadline, deadline);
    const http_transport::HopResult result = transport->Perform(hop, answer);
    if (result.sink_failed) return fail(shown_url, Cause(result, secrets));
    if (!answer.fault().empty()) return fail(shown_url, answer.fault());
    if (!answer.headers_done()) {
      // A head cut off by the peer is no answer, whatever the backend says.
      if (result.ok) return fail(shown_url, "unexpected EOF in the response headers");
      // Say so when it was the proxy that failed, lest the service be blamed.
      if (result.proxy_failed) {
        return fail(shown_url, "proxy " + ProxyText(proxy.proxy) + " failed: " + Cause(result, secrets));
      }
      return fail(shown_url, Cause(result, secrets));
    }
    // From here an answer has arrived: a failure while reading the body
    // leaves what was read.
    if (!answer.follow()) return HttpResponse{answer.status(), answer.TakeBody(), answer.TakeHeaders()};

    if (redirects == kMaxRedirects) return fail(shown_url, "stopped after 10 redirects");
    Url next;
    if (!ResolveLocation(url, answer.location(), next)) {
      return fail(shown_url, "invalid redirect location");
    }
    const int s = answer.status();
    const bool repeats_body = (s == 307 || s == 308) && body && !body->empty();
    const bool leaves_first_host = !IsDomainOrSubdomain(next.LowerHost(), first_host);
    // What TLS protected must not go out in clear, nor must an answer in
    // clear stand for the service's.
    if (url.scheme == "https" && next.scheme == "http") {
      return fail(UrlText(next, true), "redirect from https to http refused");
    }
    // A body (a token request's secret, say) goes to the host it was meant
    // for and its subdomains, nowhere else.
    if (repeats_body && leaves_first_host) {
      return fail(UrlText(next, true), "redirect that repeats the request body to another host refused");
    }
    url = next;
    shown_url = UrlText(url, true);
    if (leaves_first_host) {
      // Stays dropped even if a later redirect comes back.
      DropHeaders(headers, &IsSensitiveHeader);
    }
    if (s == 301 || s == 302 || s == 303) {
      // The body and its length go; every other header stays.
      if (hop_method != "GET" && hop_method != "HEAD") hop_method = "GET";
      body.reset();
    }
  }
}

namespace http_transport {

TestKnobs& Knobs() {
  static TestKnobs knobs;
  return knobs;
}

}  // namespace http_transport

namespace http_testing {

void SetCAFile(const std::string& path) { http_transport::Knobs().ca_file = path; }

void MapToLoopback(const std::string& host, int port) {
  http_transport::Knobs().loopback.emplace_back(host, port);
}

void Reset() { http_transport::Knobs() = http_transport::TestKnobs(); }

}  // namespace http_testing

}  // namespace platform
