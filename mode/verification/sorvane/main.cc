// sorvane: Tencent Cloud FaceID face sessions under a WeChat H5 rule.
#include "mode/shared/faceid_session.h"
#include "mode/shared/rpc.h"

namespace sorvane {

shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  return shared::FaceIDDispatch(request, "sorvane", /*floatRule=*/false);
}

}  // namespace sorvane

int main() {
  shared::Main(sorvane::dispatch);
  return 0;
}
