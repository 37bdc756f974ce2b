// HttpDo: the rules of an exchange, the same whatever backend moves the
// bytes (http_transport.h). Redirects, proxy choice, URL checks, gzip, the
// deadline and the bounds on what is kept are decided here, never left to
// a library's defaults or its reading of the environment.
#include "mode/shared/platform/http.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "mode/shared/platform/gzip.h"
#include "mode/shared/platform/http_testing.h"
#include "mode/shared/platform/http_transport.h"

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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// RFC 9110 token: what a method or a header name may be made of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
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

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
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

// ---- IP addresses ----

// An address as 16 bytes; IPv4 mapped into IPv6 so both forms compare equal.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

// Dotted decimal, four parts, as an address is written in NO_PROXY.
std::optional<std::array<unsigned char, 4>> ParseIpv4(std::string_view s) {
  std::array<unsigned char, 4> out{};
  for (int part = 0; part < 4; ++part) {
    size_t end = part < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = s.substr(0, end);
    if (!AllDigits(digits) || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    if (v > 255) return std::nullopt;
    out[part] = static_cast<unsigned char>(v);
    s.remove_prefix(part < 3 ? end + 1 : end);
  }
  return out;
}

std::optional<std::array<unsigned char, 16>> ParseIpv6(std::string_view s) {
  std::array<unsigned char, 16> out{};
  int filled = 0;     // bytes written
  int gap = -1;       // where "::" stands, in bytes
  if (s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (!s.empty()) {
    size_t end = s.find(':');
    std::string_view group = s.substr(0, end);
    if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
      std::optional<std::array<unsigned char, 4>> v4 = ParseIpv4(group);
      if (!v4 || filled > 12) return std::nullopt;
      std::memcpy(&out[filled], v4->data(), 4);
      filled += 4;
      break;
    }
    if (group.empty() || group.size() > 4 || filled > 14) return std::nullopt;
    int v = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + h;
    }
    out[filled++] = static_cast<unsigned char>(v >> 8);
    out[filled++] = static_cast<unsigned char>(v & 0xff);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (gap < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  if (filled > 14) return std::nullopt;
  const int tail = filled - gap;
  std::memmove(&out[16 - tail], &out[gap], static_cast<size_t>(tail));
  std::fill(out.begin() + gap, out.begin() + (16 - tail), 0);
  return out;
}

std::optional<IpAddress> ParseIp(std::string_view s) {
  IpAddress ip;
  if (std::optional<std::array<unsigned char, 4>> v4 = ParseIpv4(s)) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], v4->data(), 4);
    ip.v4 = true;
    return ip;
  }
  if (std::optional<std::array<unsigned char, 16>> v6 = ParseIpv6(s)) {
    ip.bytes = *v6;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

// A host written as numbers ("127.1", "0x7f.0.0.1", "2130706433") is the
// IPv4 address those numbers make, as the system's resolver reads it; it
// is put in dotted form so that every rule here sees the address the
// connection goes to. nullopt: not such a host. "" : numbers out of range.
std::optional<std::string> NumericIpv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view p = host.substr(start, dot - start);
    start = dot + 1;
    int base = 10;
    if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p.remove_prefix(2);
    } else if (p.size() > 1 && p[0] == '0') {
      base = 8;
      p.remove_prefix(1);
    }
    if (p.empty() && base != 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : p) {
      const int d = HexValue(c);
      if (d < 0 || d >= base) return std::nullopt;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > 0xffffffffu) return std::string();
    }
    parts.push_back(v);
    if (parts.size() > 4) return std::nullopt;
  }
  if (parts.empty()) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::string();
    value |= parts[i] << (24 - 8 * i);
  }
  const uint64_t last_max = 0xffffffffu >> (8 * (parts.size() - 1));
  if (parts.back() > last_max) return std::string();
  value |= parts.back();
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// ---- URLs ----

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // raw; empty when none
  bool has_userinfo = false;
  std::string host;  // as written (IPv4 numbers normalised), IPv6 without brackets
  bool ipv6 = false;
  std::string port_text;  // as written, "" when none
  int port = 0;           // the scheme's own when none is written
  std::string path;       // dot segments removed; may be empty
  std::string query;      // without "?"
  bool has_query = false;

  std::string HostForUrl() const { return ipv6 ? "[" + host + "]" : host; }
  std::string LowerHost() const { return ToLower(host); }
};

enum class UrlFault { kNone, kNoScheme, kInvalid };

int DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// A host name may hold letters, digits, "-", ".", "_", "~" and bytes
// beyond ASCII (a name that DNS will have in its IDNA form); nothing that
// another parser could read as a delimiter.
bool IsHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// Host and port of an authority (the userinfo already taken off).
bool ParseHostPort(std::string_view hostport, Url& url) {
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = hostport.substr(1, close - 1);
    if (!ParseIpv6(literal)) return false;
    url.host = ToLower(literal);
    url.ipv6 = true;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = hostport.find(':');
    std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    if (!IsHostName(host)) return false;
    std::optional<std::string> v4 = NumericIpv4(host);
    if (v4 && v4->empty()) return false;
    url.host = v4 ? *v4 : std::string(host);
  }
  url.port_text = std::string(port);
  if (port.empty()) {
    url.port = DefaultPort(url.scheme);
    return true;
  }
  if (!AllDigits(port) || port.size() > 5) return false;
  url.port = std::atoi(std::string(port).c_str());
  return url.port > 0 && url.port <= 65535;
}

// An absolute URL. Bytes below 0x21 and 0x7f are refused anywhere, as is a
// missing host and a backslash in the authority: each could make another
// parser on the way read a different address than this one did.
UrlFault ParseUrl(std::string_view text, Url& url) {
  url = Url();
  size_t colon = text.find(':');
  const size_t delim = text.find_first_of("/?#");
  if (colon == std::string_view::npos || colon == 0 || (delim != std::string_view::npos && delim < colon) ||
      !IsAlpha(text[0])) {
    return HasControl(text) ? UrlFault::kInvalid : UrlFault::kNoScheme;
  }
  for (char c : text.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return HasControl(text) ? UrlFault::kInvalid : UrlFault::kNoScheme;
    }
  }
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return UrlFault::kInvalid;
  }
  url.scheme = ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return UrlFault::kInvalid;
  rest.remove_prefix(2);
  size_t auth_end = rest.find_first_of("/?#");
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  std::string_view authority = rest.substr(0, auth_end);
  rest.remove_prefix(auth_end);
  if (authority.find('\\') != std::string_view::npos) return UrlFault::kInvalid;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (!ParseHostPort(authority, url)) return UrlFault::kInvalid;

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = RemoveDotSegments(rest);
  return UrlFault::kNone;
}

// The URL as a request sends it: no userinfo, no fragment; "with_userinfo"
// for the form an error text names (its password redacted later).
std::string UrlText(const Url& url, bool with_userinfo) {
  std::string out = url.scheme + "://";
  if (with_userinfo && url.has_userinfo) out += url.userinfo + "@";
  out += url.HostForUrl();
  if (!url.port_text.empty()) out += ":" + url.port_text;
  out += url.path.empty() ? "/" : url.path;
  if (url.has_query) out += "?" + url.query;
  return out;
}

// A redirect's Location against the URL it came from (RFC 3986, 5.2).
// Spaces and bytes beyond ASCII are percent-encoded first, as browsers do;
// control bytes are refused.
bool ResolveLocation(const Url& base, std::string_view location, Url& out) {
  if (HasControl(location)) return false;
  std::string ref;
  for (char c : location) {
    const auto u = static_cast<unsigned char>(c);
    if (u == ' ' || u >= 0x80) {
      AppendPercent(ref, u);
    } else {
      ref += c;
    }
  }
  // An absolute URL: a scheme before any "/", "?" or "#".
  size_t colon = ref.find(':');
  size_t delim = ref.find_first_of("/?#");
  if (colon != std::string::npos && colon > 0 && (delim == std::string::npos || colon < delim) &&
      IsAlpha(ref[0]) &&
      std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return ParseUrl(ref, out) == UrlFault::kNone;
  }
  if (ref.substr(0, 2) == "//") return ParseUrl(base.scheme + ":" + ref, out) == UrlFault::kNone;

  out = base;
  std::string_view r = ref;
  size_t hash = r.find('#');
  if (hash != std::string_view::npos) r = r.substr(0, hash);
  size_t q = r.find('?');
  std::string_view path = r.substr(0, q);
  if (q != std::string_view::npos) {
    out.has_query = true;
    out.query = std::string(r.substr(q + 1));
  }
  if (path.empty()) {
    if (q == std::string_view::npos) {
      out.has_query = base.has_query;
      out.query = base.query;
    }
    return true;
  }
  if (q == std::string_view::npos) {
    out.has_query = false;
    out.query.clear();
  }
  if (path[0] == '/') {
    out.path = RemoveDotSegments(path);
  } else {
    const std::string& bp = base.path.empty() ? std::string("/") : base.path;
    out.path = RemoveDotSegments(bp.substr(0, bp.rfind('/') + 1) + std::string(path));
  }
  return true;
}

// The URL as an error text may show it: control bytes percent-encoded, any
// password in the userinfo as "***" and, on request, the query and what
// follows cut off.
std::string UrlForError(std::string_view url, bool redact_query) {
  std::string out;
  for (char c : url) {
    if (IsControl(static_cast<unsigned char>(c))) {
      AppendPercent(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  size_t scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    size_t auth_start = scheme_end + 3;
    size_t auth_end = out.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = out.size();
    size_t at = auth_end > auth_start ? out.rfind('@', auth_end - 1) : std::string::npos;
    if (at != std::string::npos && at >= auth_start) {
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

// Whether sub is domain or one of its subdomains.
bool IsDomainOrSubdomain(const std::string& sub, const std::string& domain) {
  if (sub == domain) return true;
  // An IPv6 literal is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > domain.size() && EndsWith(sub, domain) &&
         sub[sub.size() - domain.size() - 1] == '.';
}

// ---- proxy choice from the environment ----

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
      if (!net || bits_text.empty() || bits_text.size() > 3 || !AllDigits(bits_text)) continue;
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

// A proxy value from the environment. Without a scheme it means http://;
// socks5 hands the host name to the proxy. Its text is never quoted in an
// error (it may carry a password), only the variable's name.
bool ParseProxy(std::string_view value, http_transport::Proxy& proxy) {
  proxy = http_transport::Proxy();
  if (HasControl(value)) return false;
  std::string scheme = "http";
  size_t sep = value.find("://");
  if (sep != std::string_view::npos) {
    scheme = ToLower(value.substr(0, sep));
    value.remove_prefix(sep + 3);
  }
  if (scheme == "socks5") scheme = "socks5h";
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") return false;
  // A path after the authority ("http://proxy:3128/") means nothing.
  std::string_view authority = value.substr(0, value.find('/'));
  if (authority.find_first_of("?#\\ ") != std::string_view::npos) return false;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    proxy.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = PercentDecode(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  Url hp;
  hp.scheme = scheme;
  if (!ParseHostPort(authority, hp)) return false;
  proxy.scheme = scheme;
  proxy.host = hp.host;
  // A proxy's port, when none is given: 443 for an https proxy, else 1080.
  proxy.port = hp.port_text.empty() ? (scheme == "https" ? 443 : 1080) : hp.port;
  return true;
}

std::string ProxyText(const http_transport::Proxy& proxy) {
  if (proxy.scheme.empty()) return "";
  const bool v6 = proxy.host.find(':') != std::string::npos;
  return proxy.scheme + "://" + (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" +
         std::to_string(proxy.port);
}

struct ProxyChoice {
  http_transport::Proxy proxy;  // scheme "" for a direct connection
  std::string value;            // the variable's text, a secret for error texts
  std::string fault;            // non-empty: the variable could not be read
};

ProxyChoice ChooseProxy(const Url& url) {
  ProxyChoice choice;
  auto env_any = [](const char* upper, const char* lower, const char*& name) {
    name = upper;
    std::string v = EnvValue(upper);
    if (v.empty()) {
      name = lower;
      v = EnvValue(lower);
    }
    return v;
  };
  const char* name = "";
  std::string value;
  if (url.scheme == "https") {
    value = env_any("HTTPS_PROXY", "https_proxy", name);
  } else if (url.scheme == "http") {
    // Under CGI, HTTP_PROXY can be set by a client's "Proxy:" header.
    if (EnvValue("REQUEST_METHOD").empty()) {
      value = env_any("HTTP_PROXY", "http_proxy", name);
    } else {
      name = "http_proxy";
      value = EnvValue(name);
    }
  }
  if (value.empty()) return choice;
  const std::string host = url.LowerHost();
  if (host == "localhost") return choice;
  std::optional<IpAddress> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return choice;
  const char* no_proxy_name = "";
  if (NoProxyMatches(env_any("NO_PROXY", "no_proxy", no_proxy_name), host,
                     std::to_string(url.port))) {
    return choice;
  }
  choice.value = value;
  if (!ParseProxy(value, choice.proxy)) {
    choice.proxy = http_transport::Proxy();
    choice.fault = std::string("invalid proxy URL in ") + name;
  }
  return choice;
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

bool IsContentHeader(std::string_view name) {
  return EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length");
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
          if (!IsDigit(c)) break;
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
      // "5, 5" and repeated fields are one length; two different ones
      // leave no way to tell where the body ends.
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view v = Trim(value.substr(start, comma - start));
        start = comma + 1;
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
    Headers headers;
  };

  bool Fail(std::string fault) {
    fault_ = std::move(fault);
    return false;
  }

  bool EndOfHead() {
    if (block_.status < 200) return true;  // an interim answer; the real one follows
    if (block_.conflicting_length) return Fail("answer with conflicting Content-Length headers");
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
// carry something the caller keeps out of error texts.
std::string Cause(const http_transport::HopResult& r, const std::vector<std::string>& secrets) {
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
      // No error text names the proxy: not its text, nor its host, user
      // or password (the backend's fixed wording stands in).
      for (const std::string* s : {&proxy.value, &proxy.proxy.host, &proxy.proxy.user,
                                   &proxy.proxy.password}) {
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
      return fail(shown_url, !result.ok ? Cause(result, secrets)
                                        : "unexpected EOF in the response headers");
    }
    // From here an answer has arrived: a failure while reading the body
    // leaves what was read.
    if (!answer.follow()) return HttpResponse{answer.status(), answer.TakeBody(), answer.TakeHeaders()};

    if (redirects == kMaxRedirects) return fail(shown_url, "stopped after 10 redirects");
    Url next;
    if (!ResolveLocation(url, answer.location(), next)) {
      return fail(shown_url, "invalid redirect location");
    }
    url = next;
    shown_url = UrlText(url, true);
    if (!IsDomainOrSubdomain(url.LowerHost(), first_host)) {
      // Stays dropped even if a later redirect comes back.
      DropHeaders(headers, &IsSensitiveHeader);
    }
    const int s = answer.status();
    if (s == 301 || s == 302 || s == 303) {
      if (hop_method != "GET" && hop_method != "HEAD") hop_method = "GET";
      body.reset();
      DropHeaders(headers, &IsContentHeader);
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

std::string ProxyFor(const std::string& url) {
  Url u;
  if (ParseUrl(url, u) != UrlFault::kNone) return "";
  ProxyChoice choice = ChooseProxy(u);
  return choice.fault.empty() ? ProxyText(choice.proxy) : "invalid";
}

void Reset() { http_transport::Knobs() = http_transport::TestKnobs(); }

}  // namespace http_testing

}  // namespace platform
