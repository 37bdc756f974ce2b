// Knobs for in-process tests of the HTTP client. Nothing in a shipped
// program calls these: no setting, environment variable or argument leads
// here. They let a test trust its own CA and reach fake servers under real
// host names without DNS.
#ifndef MODE_SHARED_PLATFORM_HTTP_TESTING_H_
#define MODE_SHARED_PLATFORM_HTTP_TESTING_H_

#include <string>

namespace platform::http_testing {

// Trust the certificates in this PEM file in place of the system's CA
// bundle file. Empty: back to the system bundle.
void SetCAFile(const std::string& path);

// Connect to host:port at 127.0.0.1:port, without asking DNS. The request
// still names the host (Host header, TLS name, proxy and redirect rules).
void MapToLoopback(const std::string& host, int port);

// The proxy that a request to this URL would go through under the current
// environment: "scheme://host:port" as handed to the backend, "" for a
// direct connection, "invalid" when the variable cannot be read. Lets tests
// cover the NO_PROXY rules without sending anything.
std::string ProxyFor(const std::string& url);

// Undo every knob.
void Reset();

}  // namespace platform::http_testing

#endif  // MODE_SHARED_PLATFORM_HTTP_TESTING_H_
