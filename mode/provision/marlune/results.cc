/*
 * Builds the failure maps marlune handlers return and masks credentials in echoed forms. The retry
 * flag of each failure comes from MNBTErrorRetryable, and testFailure echoes the sent form only
 * after masking it.
 */
#include "mode/provision/marlune/results.h"

#include "mode/provision/marlune/mnbt.h"
#include "mode/shared/provision.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace marlune {
namespace {

// The whole key is compared lower-cased, so "MN_KEY" is masked and "mn_key2" is not.
bool IsMaskedKey(std::string_view key) {
  static constexpr std::string_view kMasked[] = {
      "mn_key", "api_key",       "mn_keye",     "password", "bt_secret",
      "new_password", "root_password", "bt_call_key", "ktmy",     "qmk",
  };
  const std::string lower = shared::LowerForMatch(key);
  for (std::string_view m : kMasked) {
    if (lower == m) return true;
  }
  return false;
}

}  // namespace

shared::ObjectPtr maskMNBTValues(const shared::Value& v) {
  const shared::ObjectPtr in = shared::Map(v);  // kept alive for the loop
  shared::ObjectPtr out = shared::NewObject();
  // Only top-level entries are checked, and nested objects are copied as they are.
  for (const auto& [key, value] : *in) {
    (*out)[key] = IsMaskedKey(key) ? shared::Value("***") : value;
  }
  return out;
}

std::string responseMessage(const shared::ObjectPtr& answer, std::string_view fallback) {
  // "msg" is read before "message". A value that shared::String treats as empty leads to the
  // fallback.
  std::string msg = shared::String(answer, {"msg", "message"});
  return msg.empty() ? std::string(fallback) : msg;
}

shared::ObjectPtr provisionFailure(const shared::Error& err) {
  // The result is null, and the retry flag is taken from the error or whatever it wraps.
  return shared::ProvisionFail(err.message(), MNBTErrorRetryable(err), nullptr);
}

// The form is echoed through maskMNBTValues, so credential fields read "***".
shared::ObjectPtr testFailure(const shared::Error& err, const shared::Value& sent) {
  shared::ObjectPtr m = shared::NewObject();
  (*m)["ok"] = false;
  (*m)["message"] = err.message();
  (*m)["retryable"] = MNBTErrorRetryable(err);
  (*m)["sent"] = maskMNBTValues(sent);
  return m;
}

}  // namespace marlune
