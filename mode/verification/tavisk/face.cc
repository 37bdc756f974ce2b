/*
 * Creates LeafSM H5 face tasks and turns their lookups into verdicts. LeafSMSession posts a task
 * and shapes the creation answer into a pending face_redirect session. LeafSMQuery fetches the
 * task by the id that session handed out and maps task and order state to verified, rejected or
 * processing. Settings come from leafConfig, and every exchange goes through leafRequest, which
 * owns signing and error texts.
 */
#include "mode/verification/tavisk/face.h"

#include "mode/shared/text.h"
#include "mode/shared/util.h"
#include "mode/verification/tavisk/leafsm.h"

namespace tavisk {
namespace {

using shared::Member;
using shared::ObjectPtr;
using shared::Result;

// Used when expires_in is absent, null, zero, negative or unreadable, such as "soon".
constexpr int64_t kDefaultLifetimeSeconds = 7200;

// Compared exactly, so callers lowercase first; any other state that is not "completed" leaves the
// verdict processing.
bool IsFailedStatus(const std::string& status) {
  return status == "failed" || status == "canceled" || status == "cancelled" || status == "expired";
}

}  // namespace

std::string externalIDFromPayload(const ObjectPtr& payload) {
  // Order matters: a present "external_id" wins over the rest. A number comes back as text, so
  // 2500000 gives "2.5e+06".
  for (const char* key : {"external_id", "task_id", "task_no", "id"}) {
    std::string text = shared::MemberText(payload, key);
    if (!text.empty() && text != "<nil>") return text;
  }
  return "";
}

Result<ObjectPtr> LeafSMSession(const shared::VerificationRequest& request) {
  Result<leafSettings> settings = leafConfig(request.config);
  if (!settings.ok()) return settings.error();

  ObjectPtr payload = shared::NewObject();
  (*payload)["type"] = "h5_face";
  (*payload)["real_name"] = request.real_name;
  (*payload)["card_no"] = request.id_card_no;
  (*payload)["return_url"] = request.return_url;
  // The other three members go out even when empty.
  if (!request.notify_url.empty()) (*payload)["notify_url"] = request.notify_url;

  Result<ObjectPtr> answer = leafRequest(*settings, "POST", kTasksPath, payload, std::nullopt);
  if (!answer.ok()) return answer.error();
  const ObjectPtr& ans = *answer;
  const ObjectPtr task = shared::Map(Member(ans, "task"));

  // Top-level members come first. An empty top-level value falls through to the one under "task".
  const std::string task_no = shared::firstAnyString({Member(ans, "task_no"), Member(task, "task_no")});
  const std::string task_id = shared::firstAnyString({Member(ans, "task_id"), Member(task, "id")});
  std::string url = shared::firstAnyString({Member(ans, "verify_url")});
  int64_t lifetime = shared::intFromAny(Member(ans, "expires_in"));

  if (task_no.empty() || url.empty()) return shared::Error("leafsm did not return task_no/verify_url");
  if (lifetime <= 0) lifetime = kDefaultLifetimeSeconds;
  // Only a leading "/" marks a relative address: "/v/2" is joined to the slash-trimmed H5 base,
  // while "v/3" is returned unchanged.
  if (url[0] == '/') url = settings->H5BaseURL + url;
  const std::string& external_id = task_id.empty() ? task_no : task_id;
  return shared::VerificationSession(kProvider, shared::kModeFaceRedirect, url, external_id, lifetime, ans);
}

Result<ObjectPtr> LeafSMQuery(const shared::VerificationRequest& request) {
  Result<leafSettings> settings = leafConfig(request.config);
  if (!settings.ok()) return settings.error();

  Result<ObjectPtr> answer =
      leafRequest(*settings, "GET", kLookupPath, nullptr, shared::TextMap{{"task_id", request.external_id}});
  if (!answer.ok()) return answer.error();
  const ObjectPtr& ans = *answer;
  const ObjectPtr task = shared::Map(Member(ans, "task"));
  const ObjectPtr order = shared::Map(Member(ans, "order"));

  const std::string task_status = shared::LowerForMatch(shared::firstAnyString({Member(task, "status")}));
  const std::string order_status = shared::LowerForMatch(shared::firstAnyString({Member(order, "status")}));
  // Only a true boolean or the text "true" in any case counts; "yes" does not.
  const bool matched = shared::LowerForMatch(shared::firstAnyString({Member(order, "matched")})) == "true";

  bool passed = false;
  std::string status = shared::kStatusProcessing;
  std::string reason = shared::kReasonProcessing;
  if (task_status == "completed") {
    // A completed order passes the task even when matched is false.
    passed = matched || order_status == "completed";
    status = passed ? shared::kStatusVerified : shared::kStatusRejected;
    reason = passed ? "" : "face verification rejected";
  } else if (IsFailedStatus(task_status)) {
    status = shared::kStatusRejected;
    // A blank task reason is taken and trimmed, which hides the later members, so the fallback
    // below applies.
    reason = shared::firstAnyString(
        {Member(task, "reason"), Member(order, "reason"), Member(ans, "message"), Member(ans, "msg")});
    if (reason.empty()) reason = "face verification rejected: " + task_status;
  }

  // The lookup's task number, trimmed, replaces the requested id when present.
  const std::string external_id = shared::firstAnyString({Member(task, "task_no"), shared::Value(request.external_id)});
  return shared::VerificationResult(passed, kProvider, shared::kModeFaceRedirect, status, reason, external_id, ans);
}

}  // namespace tavisk
