// The client of the 梦奈宝塔 (MNBT) panel's form-posting PHP API: one POST of
// a form to /api/api.php?gn=<action>, answered by a JSON object whose "code"
// is 200 on success. Also the two readers that fill panel forms (user
// names and quota numbers).
#ifndef MODE_PROVISION_MARLUNE_MNBT_H_
#define MODE_PROVISION_MARLUNE_MNBT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"
#include "mode/shared/util.h"

namespace marlune {

// The panel client's error: the message for the operator and whether the
// same operation may succeed when tried again.
shared::Error MNBTError(std::string message, bool retryable);
// The retry flag of the panel error that err is or wraps; false otherwise.
bool MNBTErrorRetryable(const shared::Error& err);

struct MNBTConfig {
  std::string BaseURL;
  std::string APIKey;    // form field "mn_key"
  std::string BTCode;    // form field "mn_bh"
  std::string BTSecret;  // form field "mn_keye"
  int64_t MNVS = 15;     // form field "mn_vs"
  int64_t Timeout = 20;  // whole seconds; <= 0 means none
  bool TLSVerify = true;

  // The API URL of an action.
  std::string Endpoint(std::string_view action) const;
  // The authentication fields every posted form starts from.
  shared::TextMap Auth(std::string_view username) const;
};

// Reads the panel settings; refuses them when a required one is missing.
shared::Result<MNBTConfig> MNBTConfigFrom(const shared::ObjectPtr& settings);

// Posts the form for the action once and classifies the answer. Returns the
// panel's answer object on success.
shared::Result<shared::ObjectPtr> MNBTRequest(const MNBTConfig& cfg, std::string_view action,
                                              const shared::TextMap& form);

// A panel user name: only a-z and 0-9, starting with a letter, 6 to 32
// characters (padded with random characters when short).
std::string NormalizeUsername(const shared::Value& value, std::string_view prefix);

// The first number (-?digits[.digits]) found in the first key that has one.
std::string Quota(const shared::ObjectPtr& settings, std::string_view fallback, shared::Keys keys);

// The first key whose trimmed text is neither empty nor "<nil>".
std::string firstText(const shared::ObjectPtr& values, shared::Keys keys);

}  // namespace marlune

#endif  // MODE_PROVISION_MARLUNE_MNBT_H_
