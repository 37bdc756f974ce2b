// tavisk's face sessions on LeafSM's hosted H5 page: creating a face task
// and reading its outcome, and the session id found in a LeafSM callback
// that the host hands on. A verdict always comes from a fresh lookup at
// LeafSM, never from the callback itself.
#ifndef MODE_VERIFICATION_TAVISK_FACE_H_
#define MODE_VERIFICATION_TAVISK_FACE_H_

#include <string>

#include "mode/shared/json.h"
#include "mode/shared/result.h"
#include "mode/shared/verification.h"

namespace tavisk {

inline constexpr char kProvider[] = "tavisk";

// The first of "external_id", "task_id", "task_no" and "id" whose text
// form is neither empty nor "<nil>", untrimmed; "" when none is.
std::string externalIDFromPayload(const shared::ObjectPtr& payload);

// Creates a face task and returns the session object with the hosted page.
shared::Result<shared::ObjectPtr> LeafSMSession(const shared::VerificationRequest& request);

// Looks the task of request.external_id up and returns the verdict.
shared::Result<shared::ObjectPtr> LeafSMQuery(const shared::VerificationRequest& request);

}  // namespace tavisk

#endif  // MODE_VERIFICATION_TAVISK_FACE_H_
