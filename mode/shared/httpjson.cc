/*
 * Builds one platform HTTP request from a method, URL, optional JSON body and optional caller
 * headers, sends it once and returns the status, the raw body and, when the body parses as a
 * single JSON object, that object. All headers go through one lambda that overwrites a same-named
 * header, and Content-Type is set before the caller's headers so that a caller's canonical name
 * replaces it.
 */
#include "mode/shared/httpjson.h"

#include <utility>
#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/platform/http.h"

namespace shared {

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Only a hyphen makes the next letter upper case: "x-TC_a" becomes "X-Tc_a", because the
    // underscore leaves the following letter lower.
    c = upper ? ascii::Upper(c) : ascii::Lower(c);
    upper = c == '-';
  }
  return out;
}

Result<HTTPJSONResponse> HTTPJSON(const HTTPClient& client, std::string_view method, std::string_view raw_url,
                                  const std::optional<TextMap>& headers, const std::optional<Value>& body) {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(raw_url);
  req.timeout_ms = client.timeout_ms;
  req.redact_query_in_errors = true;

  auto set_header = [&req](std::string name, std::string value) {
    for (auto& h : req.headers) {
      // Names are compared exactly, which is why caller names are canonicalised first:
      // "content-type" becomes "Content-Type" and replaces the JSON one.
      if (h.first == name) {
        h.second = std::move(value);
        return;
      }
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  };

  if (body) {
    Result<std::string> encoded = WriteJSON(*body);
    if (!encoded.ok()) return encoded.error();
    req.body = std::move(*encoded);
    set_header("Content-Type", "application/json");
  }
  if (headers) {
    for (const auto& [name, value] : *headers) set_header(CanonicalHeaderName(name), value);
  }

  Result<platform::HttpResponse> answer = platform::HttpDo(req);
  if (!answer.ok()) return answer.error();

  HTTPJSONResponse out;
  out.status = answer->status;
  Result<Value> decoded = ParseJSON(answer->body);
  // An unparsable body, or one that is an array, string, number or null, leaves decoded empty
  // without failing the call.
  if (decoded.ok() && decoded->is_object()) out.decoded = decoded->as_object();
  out.raw = std::move(answer->body);
  return out;
}

}  // namespace shared
