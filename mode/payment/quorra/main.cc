// quorra: Epay payments through the Alipay channel.
#include "mode/shared/epay.h"
#include "mode/shared/rpc.h"

namespace quorra {

shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  return shared::EpayDispatch(request, "alipay");
}

}  // namespace quorra

int main() {
  shared::Main(quorra::dispatch);
  return 0;
}
