// tavisk: identity verification by LeafSM face sessions on a hosted H5
// page. A session is started, then its outcome is looked up, on the host's
// request or on a LeafSM callback that the host hands on.
#include "mode/shared/rpc.h"
#include "mode/verification/tavisk/face.h"

namespace {

using shared::Value;

// A session or verdict object as the result, or the error as it came.
shared::Result<Value> Answer(const shared::Result<shared::ObjectPtr>& r) {
  if (!r.ok()) return r.error();
  return Value(*r);
}

shared::Result<Value> dispatch(const shared::RPCRequest& request) {
  shared::Result<shared::VerificationRequest> decoded = shared::DecodeParams<shared::VerificationRequest>(request);
  if (!decoded.ok()) return decoded.error();
  shared::VerificationRequest& req = *decoded;

  if (request.method == "verification.start_session") return Answer(tavisk::LeafSMSession(req));
  if (request.method == "verification.query_result") return Answer(tavisk::LeafSMQuery(req));
  if (request.method == "verification.handle_notify") {
    if (req.external_id.empty()) req.external_id = tavisk::externalIDFromPayload(req.payload);
    if (req.external_id.empty()) return shared::Error("leafsm notify missing external_id");
    return Answer(tavisk::LeafSMQuery(req));
  }
  if (request.method == "verification.verify") return shared::Error("tavisk requires verification.start_session");
  return shared::MethodNotFound(request.method);
}

}  // namespace

int main() {
  shared::Main(dispatch);
  return 0;
}
