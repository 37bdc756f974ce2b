#include "mode/shared/openapi.h"

#include <array>
#include <string_view>

#include "mode/shared/ascii.h"
#include "mode/shared/platform/crypto.h"
#include "mode/shared/platform/io.h"
#include "mode/shared/platform/url.h"
#include "mode/shared/sign.h"
#include "mode/shared/text.h"
#include "mode/shared/timefmt.h"
#include "mode/shared/util.h"

namespace shared {

namespace {

constexpr std::string_view kAlgorithm = "ACS3-HMAC-SHA256";

// The headers that every call signs, in the order of their names.
constexpr std::array<std::string_view, 6> kSignedHeaders = {
    "host", "x-acs-action", "x-acs-content-sha256", "x-acs-date", "x-acs-signature-nonce", "x-acs-version",
};

// The endpoint as the Host header carries it: "host" or "host:port" with
// the host in lower case and no port 443. It is read by the URL rules of
// the HTTP client, so that it names the host the request goes to; anything
// that would change the URL beyond its host (a scheme, path, user or query)
// is refused, and so is an empty port.
Result<std::string> NormalizeEndpoint(std::string_view endpoint) {
  const Error invalid("invalid endpoint \"" + std::string(endpoint) + "\": want a host name, optionally with :port");
  platform::Url url;
  url.scheme = "https";
  if (endpoint.ends_with(':') || !platform::ParseHostPort(endpoint, url)) return invalid;
  std::string out = ascii::ToLower(url.HostForUrl());
  if (url.port != 443) {
    out.push_back(':');
    out += std::to_string(url.port);
  }
  return out;
}

// The body member as text when it is a non-empty JSON string, else "".
std::string TextMember(const ObjectPtr& body, const std::string& key) {
  if (!body) return "";
  auto it = body->find(key);
  if (it == body->end() || !it->second.is_string()) return "";
  return it->second.as_string();
}

// "<action>: HTTP <status>", then the service's Code and Message.
Error HTTPError(std::string_view action, int status, const ObjectPtr& body) {
  std::string text = std::string(action) + ": HTTP " + std::to_string(status);
  const std::string code = TextMember(body, "Code");
  const std::string message = TextMember(body, "Message");
  if (!code.empty()) text += ", Code: " + code;
  if (!message.empty()) text += ", Message: " + message;
  return Error(text);
}

Result<std::string> NewNonce() {
  unsigned char bytes[16];
  if (!platform::RandomBytes(bytes, sizeof bytes)) return Error("openapi: secure random source failed");
  return HexLower(bytes, sizeof bytes);
}

}  // namespace

std::string ACS3Encode(std::string_view s) {
  // The form escaper differs from this rule only in writing a space as "+"
  // (a literal "+" already comes out as %2B).
  std::string form = QueryEscape(s);
  std::string out;
  out.reserve(form.size());
  for (char c : form) {
    if (c == '+') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ACS3CanonicalQuery(const TextMap& query) {
  std::string out;
  for (const auto& [name, value] : query) {  // TextMap iterates in byte order
    if (!out.empty()) out.push_back('&');
    out += ACS3Encode(name);
    out.push_back('=');
    out += ACS3Encode(value);
  }
  return out;
}

std::string ACS3SignedHeaders() {
  std::string out;
  for (std::string_view name : kSignedHeaders) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string ACS3CanonicalRequest(const ACS3Request& r) {
  const std::string payload_hash = SHA256Hex(r.body);
  const std::array<std::string_view, 6> values = {r.host, r.action, payload_hash, r.date, r.nonce, r.version};
  std::string out = r.method + "\n/\n" + ACS3CanonicalQuery(r.query) + "\n";
  for (size_t i = 0; i < kSignedHeaders.size(); ++i) {
    out += kSignedHeaders[i];
    out.push_back(':');
    out += TrimSpace(values[i]);
    out.push_back('\n');
  }
  out.push_back('\n');
  out += ACS3SignedHeaders();
  out.push_back('\n');
  out += payload_hash;
  return out;
}

std::string ACS3Signature(std::string_view secret, std::string_view canonical_request) {
  const std::string to_sign = std::string(kAlgorithm) + "\n" + SHA256Hex(canonical_request);
  const platform::Sha256Digest mac = platform::HmacSha256(secret, to_sign);
  return HexLower(mac.data(), mac.size());
}

std::string ACS3Authorization(std::string_view access_key_id, std::string_view signature) {
  return std::string(kAlgorithm) + " Credential=" + std::string(access_key_id) +
         ",SignedHeaders=" + ACS3SignedHeaders() + ",Signature=" + std::string(signature);
}

Result<OpenAPIClient> OpenAPIClient::Create(const OpenAPIConfig& config) {
  if (config.access_key_id.empty()) return Error("openapi: empty AccessKey id");
  if (config.access_key_secret.empty()) return Error("openapi: empty AccessKey secret");
  Result<std::string> host = NormalizeEndpoint(config.endpoint);
  if (!host.ok()) return host.error();
  return OpenAPIClient(config.access_key_id, config.access_key_secret, std::move(*host));
}

platform::HttpRequest OpenAPIClient::BuildRPC(std::string_view action, std::string_view version,
                                              const OpenAPIParams& params, int64_t unix_seconds,
                                              std::string_view nonce) const {
  ACS3Request r;
  r.method = "POST";
  r.host = host_;
  r.action = std::string(action);
  r.version = std::string(version);
  r.date = FormatRFC3339UTC(unix_seconds);
  r.nonce = std::string(nonce);
  r.query = params.values();
  const std::string signature = ACS3Signature(access_key_secret_, ACS3CanonicalRequest(r));

  platform::HttpRequest req;
  req.method = r.method;
  const std::string query = ACS3CanonicalQuery(r.query);
  req.url = "https://" + host_ + "/" + (query.empty() ? "" : "?" + query);
  // The transport writes Host from the URL: the very value signed above.
  req.headers = {
      {"x-acs-action", r.action},
      {"x-acs-version", r.version},
      {"x-acs-date", r.date},
      {"x-acs-signature-nonce", r.nonce},
      {"x-acs-content-sha256", SHA256Hex(r.body)},
      {"Authorization", ACS3Authorization(access_key_id_, signature)},
  };
  req.body = r.body;
  req.timeout_ms = kOpenAPITimeoutMs;
  // The query holds the operation's parameters (phone numbers, codes).
  req.redact_query_in_errors = true;
  return req;
}

Result<OpenAPIResponse> OpenAPIClient::CallRPC(std::string_view action, std::string_view version,
                                               const OpenAPIParams& params) const {
  Result<std::string> nonce = NewNonce();
  if (!nonce.ok()) return nonce.error();
  Result<platform::HttpResponse> answer =
      platform::HttpDo(BuildRPC(action, version, params, platform::UnixSeconds(), *nonce));
  if (!answer.ok()) return answer.error().Wrap(std::string(action) + ": ");
  OpenAPIResponse out;
  out.status = answer->status;
  Result<ObjectPtr> body = ParseJSONObject(answer->body);
  if (body.ok()) out.body = *body;
  if (out.status < 200 || out.status > 299) return HTTPError(action, out.status, out.body);
  return out;
}

}  // namespace shared
