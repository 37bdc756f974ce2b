// What every marlune handler builds its answers from: the failure maps, the
// masking of credentials in echoed forms and settings, and the message taken
// from a panel answer.
#ifndef MODE_PROVISION_MARLUNE_RESULTS_H_
#define MODE_PROVISION_MARLUNE_RESULTS_H_

#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"

namespace marlune {

// A new map with the top-level entries of v (an object or a map of texts);
// the values of credential keys (compared lower-cased) read "***". Nested
// objects are copied as they are. Anything but an object gives {}.
shared::ObjectPtr maskMNBTValues(const shared::Value& v);

// The answer's "msg", else its "message", else the fallback.
std::string responseMessage(const shared::ObjectPtr& answer, std::string_view fallback);

// {"ok": false, "message", "retryable", "result": null} for create and manage.
shared::ObjectPtr provisionFailure(const shared::Error& err);

// {"ok": false, "message", "retryable", "sent"} for the connection test.
shared::ObjectPtr testFailure(const shared::Error& err, const shared::Value& sent);

}  // namespace marlune

#endif  // MODE_PROVISION_MARLUNE_RESULTS_H_
