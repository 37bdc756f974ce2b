// URLs as the HTTP client reads them: absolute http(s) URLs, the host and
// port of an authority, redirect targets against the URL they came from,
// the form an error text may show, and IP addresses in the forms a host
// or a NO_PROXY entry may take. A URL that another parser on the way could
// read differently (a control byte or a space, no host, a backslash in the
// authority) is refused. Pure functions; safe from any thread.
#ifndef MODE_SHARED_PLATFORM_URL_H_
#define MODE_SHARED_PLATFORM_URL_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mode/shared/ascii.h"

namespace platform {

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
  std::string LowerHost() const { return shared::ascii::ToLower(host); }
};

enum class UrlFault { kNone, kNoScheme, kInvalid };

// The port a scheme means when none is written: http 80, https 443, socks5
// and socks5h 1080; 0 for any other.
int DefaultPort(std::string_view scheme);

// The host and port of an authority without userinfo ("host", "host:port",
// "[v6]:port") into url.host, url.ipv6, url.port_text and url.port (the
// default port of url.scheme when none is written). False when the host is
// no host name or IP address, or the port is not 1 to 65535.
bool ParseHostPort(std::string_view hostport, Url& url);

// An absolute URL.
UrlFault ParseUrl(std::string_view text, Url& url);

// The URL as a request sends it: no userinfo, no fragment; "with_userinfo"
// for the form an error text names (its password redacted by UrlForError).
std::string UrlText(const Url& url, bool with_userinfo);

// A redirect's Location against the URL it came from (RFC 3986, 5.2).
bool ResolveLocation(const Url& base, std::string_view location, Url& out);

// The URL as an error text may show it: control bytes percent-encoded, any
// password in the userinfo as "***" and, on request, the query and what
// follows cut off.
std::string UrlForError(std::string_view url, bool redact_query);

// Whether sub (lower case) is domain (lower case) or one of its subdomains.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view domain);

std::string PercentDecode(std::string_view s);

// An address as 16 bytes; IPv4 mapped into IPv6 so both forms compare equal.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

// Dotted decimal IPv4 or an IPv6 literal without brackets.
std::optional<IpAddress> ParseIp(std::string_view s);

}  // namespace platform

#endif  // MODE_SHARED_PLATFORM_URL_H_
