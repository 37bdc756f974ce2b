// One HTTP exchange, as every HTTP caller of the plug-ins uses it.
//
// The client behaves the same for every caller: it offers gzip and unpacks
// an answer whose Content-Encoding is exactly gzip (any other coding comes
// back as it arrived), sends its own User-Agent, follows at most 10
// redirects (301/302/303 turn the next request into a GET without body,
// HEAD stays HEAD; 307/308 repeat method and body; the other headers are
// carried along, but Authorization and cookie headers are dropped once a
// redirect leaves the first host and its subdomains). It never follows a
// redirect from https to http, nor a 307/308 that would repeat a body to a
// host other than the first one and its subdomains: the exchange fails
// before anything goes there. It uses TLS 1.2 or later with certificates
// checked against the system trust store, HTTP/2 where the server offers
// it, and a proxy from HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their
// lower-case forms (without a port, the proxy scheme's own). The
// time-out covers the whole exchange: connecting, every redirect and
// reading the body; one too long to count is none. An answer body is kept
// up to 16 MiB after unpacking; reading stops there. A URL with a control
// byte or a space, without a host, or with a backslash in its authority is
// refused before anything is sent.
//
// The backend library is linked statically and set up on first use, so
// programs that make no exchange pay nothing for it. Single-threaded use only.
#ifndef MODE_SHARED_PLATFORM_HTTP_H_
#define MODE_SHARED_PLATFORM_HTTP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/result.h"

namespace platform {

struct HttpRequest {
  std::string method;  // sent unchanged, e.g. "GET", "POST"
  std::string url;
  // Header names as given; callers pass them in canonical form
  // (Content-Type). One value per name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length when present
  int64_t timeout_ms = 0;           // whole exchange; 0 or less: none
  bool verify_tls = true;           // only the panel client may turn it off
  // Leave the query (everything from "?") out of the URL in error texts.
  bool redact_query_in_errors = false;
};

struct HttpResponse {
  int status = 0;
  // The (unpacked) body. When reading broke off part way, what was read.
  std::string body;
  // The final answer's header fields in arrival order, names as sent and
  // values trimmed (not those of 1xx answers, redirects or trailers).
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the named header, matched without regard to ASCII
  // case; "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (shared::ascii::EqualFold(key, name)) return value;
    }
    return "";
  }
};

// Sends the request. An error means no answer arrived (connection, TLS,
// time-out before the answer, 11th redirect, a refused redirect, bad
// method, URL or proxy variable, a head past its bound or with a
// Content-Length that is not one run of digits, an allocation failure on
// the way); its text reads `<Op> "<URL>": <cause>` with Op the request's
// method as "Get", "Post", ... and URL the one whose request failed (after
// redirects, the last one), any password in it shown as "***". The cause
// is the backend's own wording but for a time-out, which reads "Timeout
// was reached" at whatever stage and on every system. The text never
// carries a secret from the request's headers or body. Once the final
// answer's headers are in, a failure while reading the body is not an
// error: the status and the bytes read so far come back. When the proxy
// failed (not resolved or reached, a refused tunnel), the cause says so and
// names the proxy's scheme, host and port; a proxy variable's text and the
// proxy's credentials never appear in an error.
shared::Result<HttpResponse> HttpDo(const HttpRequest& request);

}  // namespace platform

#endif  // MODE_SHARED_PLATFORM_HTTP_H_
