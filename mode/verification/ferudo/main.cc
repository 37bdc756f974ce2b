// ferudo: ID-card check in one call through Alibaba Cloud Market.
#include "mode/shared/rpc.h"
#include "mode/shared/verification.h"
#include "mode/verification/ferudo/idcard.h"

namespace ferudo {

// The method is looked at first; params are decoded only for one offered,
// and a mode other than two_factor is refused before any exchange.
shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  if (request.method != "verification.verify") return shared::MethodNotFound(request.method);
  shared::Result<shared::VerificationRequest> params = shared::DecodeParams<shared::VerificationRequest>(request);
  if (!params.ok()) return params.error();
  if (params->mode.empty()) params->mode = shared::kModeTwoFactor;
  if (params->mode != shared::kModeTwoFactor) return shared::Error("ferudo only supports two_factor");
  shared::Result<shared::ObjectPtr> verdict = Ferudo(*params);
  if (!verdict.ok()) return verdict.error();
  return shared::Value(*verdict);
}

}  // namespace ferudo

int main() {
  shared::Main(ferudo::dispatch);
  return 0;
}
