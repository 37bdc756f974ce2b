// yarvik: identity verification in one call with Baidu AI Cloud's face API.
#include "mode/shared/rpc.h"
#include "mode/shared/verification.h"
#include "mode/verification/yarvik/baidu.h"

namespace yarvik {

// The method is looked at first; params are decoded only for one offered.
shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  if (request.method != "verification.verify") return shared::MethodNotFound(request.method);
  shared::Result<shared::VerificationRequest> params = shared::DecodeParams<shared::VerificationRequest>(request);
  if (!params.ok()) return params.error();
  shared::Result<shared::ObjectPtr> verdict = BaiduFace(*params);
  if (!verdict.ok()) return verdict.error();
  return shared::Value(*verdict);
}

}  // namespace yarvik

int main() {
  shared::Main(yarvik::dispatch);
  return 0;
}
