// Which proxy an HTTP exchange goes through: the one the standard variables
// name (HTTP_PROXY for http URLs, HTTPS_PROXY for https, their lower-case
// forms when the upper-case one is empty or unset), unless NO_PROXY lists
// the host or the host is loopback. Under CGI (REQUEST_METHOD set) only the
// lower-case http_proxy counts, since a client's "Proxy:" header arrives as
// HTTP_PROXY. Internal to the HTTP client; single-threaded like it.
#ifndef MODE_SHARED_PLATFORM_HTTP_PROXY_H_
#define MODE_SHARED_PLATFORM_HTTP_PROXY_H_

#include <string>

#include "mode/shared/platform/http_transport.h"
#include "mode/shared/platform/url.h"

namespace platform {

struct ProxyChoice {
  http_transport::Proxy proxy;  // scheme "" for a direct connection
  std::string value;            // the variable's text, kept out of error texts
  std::string fault;            // non-empty: the variable could not be read
};

// The proxy for a request to url under the current environment. A proxy's
// password is registered as a secret of the call as it is read.
ProxyChoice ChooseProxy(const Url& url);

// "scheme://host:port" of a proxy, no credentials; "" for none.
std::string ProxyText(const http_transport::Proxy& proxy);

}  // namespace platform

#endif  // MODE_SHARED_PLATFORM_HTTP_PROXY_H_
