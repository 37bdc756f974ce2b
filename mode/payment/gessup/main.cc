// gessup: Epay payments through the WeChat Pay channel.
#include "mode/shared/epay.h"
#include "mode/shared/rpc.h"

namespace gessup {

shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  return shared::EpayDispatch(request, "wxpay");
}

}  // namespace gessup

int main() {
  shared::Main(gessup::dispatch);
  return 0;
}
