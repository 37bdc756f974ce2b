// URL rules of the HTTP client (url.h).
#include "mode/shared/platform/url.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

using shared::ascii::AllDigits;
using shared::ascii::HasControl;
using shared::ascii::HexValue;
using shared::ascii::IsAlpha;
using shared::ascii::IsControl;
using shared::ascii::IsDigit;
using shared::ascii::ToLower;

namespace {

// Writes "%" and two upper-case hex digits, high half first: a space (0x20) becomes "%20", the
// byte 0xC3 becomes "%C3".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// Each "%" followed by two hex digits becomes the one byte they spell ("%41" gives "A"); a lone
// "%" or one before a non-hex digit, as in "%G1", is copied as it stands. The output is never
// longer than the input, hence the reserve.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The size test keeps both digit reads inside s, so a "%" among the last two bytes is copied
    // as it is.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Skips the two digits here; the loop's ++i skips past the second.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IP addresses ----

namespace {

// Dotted decimal, four parts, as an address is written in NO_PROXY.
std::optional<std::array<unsigned char, 4>> ParseIpv4(std::string_view s) {
  // Each part is one to three digits, with no leading zero and at most 255. The first three parts
  // end at a dot, and the last runs to the end, so trailing text fails the digit test: "1.2.3"
  // finds no third dot and is refused.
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

// Groups fill the bytes left to right, and gap records the byte where "::" stood. At the end, the
// bytes after the gap move to the back and zeros fill between. For "1::2": bytes 00 01 00 02 with
// gap 2 become 00 01, then twelve zeros, then 00 02.
std::optional<std::array<unsigned char, 16>> ParseIpv6(std::string_view s) {
  std::array<unsigned char, 16> out{};
  int filled = 0;     // bytes written
  int gap = -1;       // where "::" stands, in bytes
  if (s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
    // "::" alone is the all-zero address.
    if (s.empty()) return out;
  } else if (!s.empty() && s[0] == ':') {
    // A single leading colon, as in ":1::", has no group before it and is refused.
    return std::nullopt;
  }
  while (!s.empty()) {
    size_t end = s.find(':');
    std::string_view group = s.substr(0, end);
    // A dotted IPv4 is taken only as the last group, and it needs four free bytes, so filled must
    // be at most 12.
    if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
      std::optional<std::array<unsigned char, 4>> v4 = ParseIpv4(group);
      if (!v4 || filled > 12) return std::nullopt;
      std::memcpy(&out[filled], v4->data(), 4);
      filled += 4;
      break;
    }
    // filled above 14 leaves no room for another two-byte group.
    if (group.empty() || group.size() > 4 || filled > 14) return std::nullopt;
    int v = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + h;
    }
    // Each group is stored big-endian: "abcd" gives 0xab, 0xcd.
    out[filled++] = static_cast<unsigned char>(v >> 8);
    out[filled++] = static_cast<unsigned char>(v & 0xff);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
    // A colon right after a group's colon marks "::"; a second "::" in the same literal is
    // refused.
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
  // With a gap, "::" must stand for at least one zero group, so eight written groups plus "::" are
  // refused.
  if (filled > 14) return std::nullopt;
  const int tail = filled - gap;
  // memmove, not memcpy: the source and target ranges may overlap.
  std::memmove(&out[16 - tail], &out[gap], static_cast<size_t>(tail));
  std::fill(out.begin() + gap, out.begin() + (16 - tail), 0);
  return out;
}

}  // namespace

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

// ---- URLs ----

namespace {

// A host written as numbers ("127.1", "0x7f.0.0.1", "2130706433") is the
// IPv4 address those numbers make, as the system's resolver reads it; it
// is put in dotted form so that every rule here sees the address the
// connection goes to. nullopt: not such a host. "" : numbers out of range.
std::optional<std::string> NumericIpv4(std::string_view host) {
  // One trailing dot is dropped, so "127.1." reads as "127.1".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view p = host.substr(start, dot - start);
    start = dot + 1;
    int base = 10;
    // A "0x" prefix is hex and a leading "0" is octal; "0" alone stays decimal zero. A bare "0x"
    // leaves p empty and reads as 0. Letters beyond the base, as in "example", return nullopt: the
    // host is a name.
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
      // Checked after every digit, so v never grows far past 32 bits. An empty string tells
      // ParseHostPort to refuse the host.
      if (v > 0xffffffffu) return std::string();
    }
    parts.push_back(v);
    // Five or more parts cannot be an address, so the host is treated as a name.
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

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Trace "/a/b/../c/./d": "/a" and "/b" are appended; "/../" drops "/b"; "/c" is appended; "/./"
  // is skipped; then "/d", giving "/a/c/d".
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
      // Cuts the last segment and its slash from out; at the root, out stays empty.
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
  // Any other byte is refused, among them ":", "@", "%" and "[", and so is an empty host.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

}  // namespace

int DefaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

// A bracketed literal must parse as IPv6 and is stored lower-cased without brackets; after "]"
// only ":port" or nothing may follow. Unbracketed, the first colon splits host from port, so "::1"
// has an empty host and is refused.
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
  // No port, or "host:" with nothing after it, takes the scheme's default and leaves port_text
  // empty.
  if (port.empty()) {
    url.port = DefaultPort(url.scheme);
    return true;
  }
  // At most five digits keeps atoi in range; 0 and 65536 to 99999 are refused.
  if (!AllDigits(port) || port.size() > 5) return false;
  url.port = std::atoi(std::string(port).c_str());
  return url.port > 0 && url.port <= 65535;
}

// Bytes below 0x21 and 0x7f are refused anywhere, as is a missing host and
// a backslash in the authority: each could make another parser on the way
// read a different address than this one did.
UrlFault ParseUrl(std::string_view text, Url& url) {
  // Clears any earlier parse. On failure, url may still hold the fields read so far.
  url = Url();
  // The scheme needs a colon before any "/", "?" or "#", and a letter first; otherwise the fault
  // is kNoScheme, or kInvalid when HasControl finds a control byte.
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

  // The fragment is dropped before the query is split, so a "?" inside it never starts a query.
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

// port_text rather than port is written, so a default port appears only when the URL wrote it; an
// empty path becomes "/".
std::string UrlText(const Url& url, bool with_userinfo) {
  std::string out = url.scheme + "://";
  if (with_userinfo && url.has_userinfo) out += url.userinfo + "@";
  out += url.HostForUrl();
  if (!url.port_text.empty()) out += ":" + url.port_text;
  out += url.path.empty() ? "/" : url.path;
  if (url.has_query) out += "?" + url.query;
  return out;
}

// Spaces and bytes beyond ASCII are percent-encoded first, as browsers do;
// control bytes are refused.
bool ResolveLocation(const Url& base, std::string_view location, Url& out) {
  // Each byte of a multi-byte character is encoded separately, and a space becomes "%20".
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
  // The same scheme test as ParseUrl; such a reference is parsed whole, with every refusal
  // ParseUrl makes.
  if (colon != std::string::npos && colon > 0 && (delim == std::string::npos || colon < delim) &&
      IsAlpha(ref[0]) &&
      std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return ParseUrl(ref, out) == UrlFault::kNone;
  }
  // A "//host/..." reference keeps only the base's scheme.
  if (ref.substr(0, 2) == "//") return ParseUrl(base.scheme + ":" + ref, out) == UrlFault::kNone;

  // Starts from the base, so userinfo, host and port carry over for every relative form below.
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
  // "" or "#x" keeps the base path and query; "?x" keeps the base path with the new query.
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
    // Merges the base path up to and including its last slash: base "/a/b/c" with "../d" gives
    // "/a/b/../d", then "/a/d". An empty base path counts as "/".
    const std::string& bp = base.path.empty() ? std::string("/") : base.path;
    out.path = RemoveDotSegments(bp.substr(0, bp.rfind('/') + 1) + std::string(path));
  }
  return true;
}

// Control bytes are encoded first, so every position found below is in the encoded text.
std::string UrlForError(std::string_view url, bool redact_query) {
  std::string out;
  for (char c : url) {
    if (IsControl(c)) {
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
    // The last "@" before the authority's end; none when the authority is empty.
    size_t at = auth_end > auth_start ? out.rfind('@', auth_end - 1) : std::string::npos;
    const size_t colon = out.find(':', auth_start);
    if (at == std::string::npos || at < auth_start) {
      // A password holding "/", "?" or "#" ends the authority early, where
      // it reads as no host and port: up to the "@" that a host and port
      // follow, it is still a password.
      Url probe;
      probe.scheme = "http";
      auto host_port = [&](size_t b, size_t e) { return ParseHostPort(std::string_view(out).substr(b, e - b), probe); };
      if (colon < auth_end && !host_port(auth_start, auth_end)) {
        for (at = out.find('@', colon); at != std::string::npos; at = out.find('@', at + 1)) {
          const size_t host_end = std::min(out.size(), out.find_first_of("/?#", at + 1));
          if (host_port(at + 1, host_end)) break;
        }
      }
    }
    if (at != std::string::npos && at >= auth_start) {
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, "***");
      }
    }
  }
  if (redact_query) {
    // Cuts at the first "?", so a fragment after it goes as well.
    size_t q = out.find('?');
    if (q != std::string::npos) out.resize(q);
  }
  return out;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view domain) {
  if (sub == domain) return true;
  // An IPv6 literal is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  // The dot test keeps "badexample.com" from matching "example.com", while "a.example.com"
  // matches.
  return sub.size() > domain.size() && sub.ends_with(domain) &&
         sub[sub.size() - domain.size() - 1] == '.';
}

}  // namespace platform
