// One HTTP exchange with a JSON body out and a JSON object back, for the
// plug-ins whose service speaks JSON. It sends once and never retries; every
// answer that arrives, whatever its status, goes back for the caller to
// judge. Error texts name the URL without its query, which may carry an
// access token.
#ifndef MODE_SHARED_HTTPJSON_H_
#define MODE_SHARED_HTTPJSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"

namespace shared {

// What the caller fixes for all its exchanges.
struct HTTPClient {
  int64_t timeout_ms = 0;  // whole exchange; 0 or less: none
};

struct HTTPJSONResponse {
  int status = 0;
  ObjectPtr decoded;  // absent unless the body is exactly one JSON object
  std::string raw;    // the body as received (what was read, if cut off)
};

// Sends method to raw_url with the body written as compact JSON, if given.
// Content-Type is application/json when there is a body; the caller's
// headers, names put in canonical form, replace any header of that name.
Result<HTTPJSONResponse> HTTPJSON(const HTTPClient& client, std::string_view method, std::string_view raw_url,
                                  const std::optional<TextMap>& headers, const std::optional<Value>& body);

// "content-type" -> "Content-Type": the first letter and each one after a
// hyphen upper case, the other letters lower case.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace shared

#endif  // MODE_SHARED_HTTPJSON_H_
