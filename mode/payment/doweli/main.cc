// doweli: Epay payments through the QQ Pay channel.
#include "mode/shared/epay.h"
#include "mode/shared/rpc.h"

namespace doweli {

shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  return shared::EpayDispatch(request, "qqpay");
}

}  // namespace doweli

int main() {
  shared::Main(doweli::dispatch);
  return 0;
}
