// A client for Alibaba Cloud's OpenAPI: RPC-style operations signed with
// ACS3-HMAC-SHA256 (signature method V3), sent over the kit's HTTP layer.
//
// One call is an HTTPS POST to the endpoint host's root path with every
// parameter in the query, an empty body, and the headers x-acs-action,
// x-acs-version, x-acs-date, x-acs-signature-nonce, x-acs-content-sha256
// and Authorization (Host comes from the URL and is signed too). The
// AccessKey secret only keys the signature: it is never sent and never
// reaches an error text. Single-threaded use.
#ifndef MODE_SHARED_OPENAPI_H_
#define MODE_SHARED_OPENAPI_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/platform/http.h"
#include "mode/shared/result.h"

namespace shared {

// The whole exchange of one call, answer included.
inline constexpr int64_t kOpenAPITimeoutMs = 20000;

struct OpenAPIConfig {
  std::string access_key_id;
  std::string access_key_secret;
  std::string endpoint;  // a host name, optionally with ":port"
};

// An operation's parameters, each as the text it travels as.
class OpenAPIParams {
 public:
  void Set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  // Decimal text.
  void SetInt(std::string name, int64_t value) { Set(std::move(name), std::to_string(value)); }
  // "true" or "false".
  void SetBool(std::string name, bool value) { Set(std::move(name), value ? "true" : "false"); }
  const TextMap& values() const { return values_; }

 private:
  TextMap values_;
};

// The service's answer to a call that it accepted with a 2xx status.
struct OpenAPIResponse {
  int status = 0;
  ObjectPtr body;  // absent unless the body is one JSON object
};

// ---- signature method V3 ----

// Everything one signature covers except the secret.
struct ACS3Request {
  std::string method;   // "POST"
  std::string host;     // the Host header's value
  std::string action;   // x-acs-action
  std::string version;  // x-acs-version
  std::string date;     // x-acs-date, "2024-01-02T03:04:05Z"
  std::string nonce;    // x-acs-signature-nonce
  TextMap query;        // the parameters in the query
  std::string body;     // hashed into x-acs-content-sha256
};

// UTF-8 bytes with A-Z a-z 0-9 - _ . ~ kept and every other byte as %XX
// (upper-case hex): a space is %20, never "+".
std::string ACS3Encode(std::string_view s);
// name=value pairs, both encoded, in byte order of the names, joined by "&".
std::string ACS3CanonicalQuery(const TextMap& query);
// The signed header names (lower case, sorted) joined by ";".
std::string ACS3SignedHeaders();
// The six lines the signature covers.
std::string ACS3CanonicalRequest(const ACS3Request& request);
// Lower-case hex HMAC-SHA256, keyed by the secret, of "ACS3-HMAC-SHA256\n"
// and the hex SHA-256 of the canonical request.
std::string ACS3Signature(std::string_view secret, std::string_view canonical_request);
// "ACS3-HMAC-SHA256 Credential=<id>,SignedHeaders=<names>,Signature=<hex>".
std::string ACS3Authorization(std::string_view access_key_id, std::string_view signature);

// ---- the client ----

class OpenAPIClient {
 public:
  // Fails when the AccessKey id or secret is empty or the endpoint is not a
  // host name with an optional port. The host is kept in lower case and a
  // port of 443 is dropped, as the Host header carries it.
  static Result<OpenAPIClient> Create(const OpenAPIConfig& config);

  // The host (and port) the client calls, as signed.
  const std::string& host() const { return host_; }

  // The signed request of one RPC call at the given time and nonce.
  platform::HttpRequest BuildRPC(std::string_view action, std::string_view version, const OpenAPIParams& params,
                                 int64_t unix_seconds, std::string_view nonce) const;

  // Sends one call, once. A 2xx answer comes back; any other status is an
  // error whose text carries the body's "Code" and "Message" where it has
  // them. Transport errors name the URL without its query.
  Result<OpenAPIResponse> CallRPC(std::string_view action, std::string_view version,
                                  const OpenAPIParams& params) const;

 private:
  OpenAPIClient(std::string id, std::string secret, std::string host)
      : access_key_id_(std::move(id)), access_key_secret_(std::move(secret)), host_(std::move(host)) {}

  std::string access_key_id_;
  std::string access_key_secret_;
  std::string host_;
};

}  // namespace shared

#endif  // MODE_SHARED_OPENAPI_H_
