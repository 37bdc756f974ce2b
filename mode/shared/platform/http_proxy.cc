// The proxy rules of the HTTP client (http_proxy.h).
#include "mode/shared/platform/http_proxy.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "mode/shared/ascii.h"
#include "mode/shared/platform/http_testing.h"
#include "mode/shared/secrets.h"

namespace platform {
namespace {

using shared::ascii::AllDigits;
using shared::ascii::HasControl;
using shared::ascii::ToLower;

// Unset and set-but-empty both come back as "", so ChooseProxy falls back to the lower-case
// variable in either case.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Compares the leading `bits` bits of the two 16-byte forms one byte at a time, masking the high
// bits of the last partial byte. For example, bits 20 compares bytes 0 and 1 in full and byte 2
// under 0xf0. Bits 0 or less matches anything.
bool PrefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// IPv4 sits in bytes 12 to 15, so any 127.x.x.x counts as loopback; for IPv6 only ::1 does.
bool IsLoopback(const IpAddress& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// "host:port" or "[v6]:port" into its halves; false when there is no port.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  // The bracketed form needs ":" right after "]". "[::1]:" yields an empty port and still returns
  // true.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  // An unbracketed IPv6 address has several colons and so counts as having no port.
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
  // The `<=` also visits the empty piece after a trailing comma, which is skipped. After the last
  // entry, start passes size and the loop ends.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = ToLower(TrimBlanks(std::string_view(no_proxy).substr(start, comma - start)));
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
    // An entry without a usable port is taken whole as the host and matches any port. ":8080" (a
    // port with no host) is ignored.
    if (!SplitHostPort(entry, entry_host, entry_port)) {
      entry_host = entry;
      entry_port.clear();
    } else if (entry_host.empty()) {
      continue;
    }
    bool port_ok = entry_port.empty() || entry_port == port;

    // Address entries match only the exact address, never by suffix.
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
    // The '.' check keeps "example.com" from covering "badexample.com" while still covering
    // "api.example.com".
    const bool subdomain = host.size() > name.size() && std::string_view(host).ends_with(name) &&
                           host[host.size() - name.size() - 1] == '.';
    if ((subdomain || (match_itself && host == name)) && port_ok) return true;
  }
  return false;
}

// A proxy value from the environment. Without a scheme it means http://;
// socks5 hands the host name to the proxy. Its text is never quoted in an
// error (it may carry a password), only the variable's name.
bool ParseProxy(std::string_view value, http_transport::Proxy& proxy) {
  // The proxy is reset first so that a refused value leaves no partial proxy behind.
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
  // The userinfo ends at the last '@', and the password starts after its first ':'. A user name
  // can therefore hold ':' only percent-encoded.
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
  proxy.port = hp.port;  // without one, the scheme's own
  shared::AddSecret(proxy.password);
  return true;
}

}  // namespace

std::string ProxyText(const http_transport::Proxy& proxy) {
  if (proxy.scheme.empty()) return "";
  const bool v6 = proxy.host.find(':') != std::string::npos;
  return proxy.scheme + "://" + (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" +
         std::to_string(proxy.port);
}

ProxyChoice ChooseProxy(const Url& url) {
  ProxyChoice choice;
  // The upper-case variable wins when non-empty. `name` records which variable was read, for the
  // error text.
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
  // A URL scheme other than http or https leaves value empty, so no proxy is used.
  if (url.scheme == "https") {
    value = env_any("HTTPS_PROXY", "https_proxy", name);
  } else if (url.scheme == "http") {
    // Under CGI, HTTP_PROXY can be set by a client's "Proxy:" header.
    if (EnvValue("REQUEST_METHOD").empty()) {
      value = env_any("HTTP_PROXY", "http_proxy", name);
    } else {
      // Under CGI only the lower-case form is read.
      name = "http_proxy";
      value = EnvValue(name);
    }
  }
  if (value.empty()) return choice;
  const std::string host = url.LowerHost();
  // Localhost and loopback addresses bypass the proxy before NO_PROXY is even consulted.
  if (host == "localhost") return choice;
  std::optional<IpAddress> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return choice;
  const char* no_proxy_name = "";
  // The port is compared as decimal text, so a NO_PROXY entry "host:0443" does not match port 443.
  if (NoProxyMatches(env_any("NO_PROXY", "no_proxy", no_proxy_name), host,
                     std::to_string(url.port))) {
    return choice;
  }
  // The raw value is kept even when parsing fails. The fault names only the variable.
  choice.value = value;
  if (!ParseProxy(value, choice.proxy)) {
    choice.proxy = http_transport::Proxy();
    choice.fault = std::string("invalid proxy URL in ") + name;
  }
  return choice;
}

namespace http_testing {

// Returns "" for an unparseable URL or no proxy, and "invalid" when the chosen variable could not
// be parsed.
std::string ProxyFor(const std::string& url) {
  Url u;
  if (ParseUrl(url, u) != UrlFault::kNone) return "";
  ProxyChoice choice = ChooseProxy(u);
  return choice.fault.empty() ? ProxyText(choice.proxy) : "invalid";
}

}  // namespace http_testing

}  // namespace platform
