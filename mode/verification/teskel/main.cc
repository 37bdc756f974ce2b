// teskel: Tencent Cloud FaceID face sessions under a WeChat floating-window H5 rule.
#include "mode/shared/faceid_session.h"
#include "mode/shared/rpc.h"

namespace teskel {

shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  return shared::FaceIDDispatch(request, "teskel", /*floatRule=*/true);
}

}  // namespace teskel

int main() {
  shared::Main(teskel::dispatch);
  return 0;
}
