// The LeafSM merchant API client: the settings read from a request's
// config, the HMAC-SHA-256 signature headers every request carries, and the
// one signed exchange that sends a request and classifies the answer. It
// keeps nothing between calls; each exchange is made once, never retried.
// The app secret is only a signing key: it is never sent and never appears
// in an error text.
#ifndef MODE_VERIFICATION_TAVISK_LEAFSM_H_
#define MODE_VERIFICATION_TAVISK_LEAFSM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"

namespace tavisk {

// The service's public addresses, used when the settings give none.
inline constexpr char kDefaultBaseURL[] = "https://api.leafsm.com";
inline constexpr char kDefaultH5BaseURL[] = "https://h5.leafsm.com";
inline constexpr int64_t kDefaultTimeoutSeconds = 20;

inline constexpr char kTasksPath[] = "/api/merchant/verify/tasks";
inline constexpr char kLookupPath[] = "/api/merchant/verify/tasks/lookup";

struct leafSettings {
  std::string AppID;
  std::string AppSecret;  // the HMAC key of X-Signature; never sent
  std::string BaseURL;    // without trailing "/"; request paths follow it
  std::string H5BaseURL;  // without trailing "/"; completes relative page addresses
  int64_t TimeoutSeconds = kDefaultTimeoutSeconds;  // whole exchange; <= 0: none
};

// Reads the settings; fails with "leafsm app_id/app_secret is required"
// when either is missing.
shared::Result<leafSettings> leafConfig(const shared::ObjectPtr& config);

// The six headers of one request: Content-Type, X-App-Id, X-Timestamp,
// X-Nonce, X-Body-Sha256 and X-Signature, the HMAC under the app secret of
// method, path (without the base URL's own path and without the query),
// timestamp, nonce and body hash, one per line.
shared::TextMap leafHeaders(const leafSettings& settings, std::string_view method, std::string_view path,
                            std::string_view body);

// Sends method to BaseURL + path, with the payload as its compact JSON body
// and the query form-encoded, if given. Returns the answer object of a
// 2xx JSON answer (absent when the answer is the JSON null), else an error:
// the HTTP client's for no answer, "leafsm returned non-json response", or
// "leafsm api error: " and the service's message (else "HTTP <status>").
shared::Result<shared::ObjectPtr> leafRequest(const leafSettings& settings, std::string_view method,
                                              std::string_view path, const shared::ObjectPtr& payload,
                                              const std::optional<shared::TextMap>& query);

}  // namespace tavisk

#endif  // MODE_VERIFICATION_TAVISK_LEAFSM_H_
