// kestrix: SMS verification codes through Alibaba Cloud Dypnsapi.
#include "mode/shared/rpc.h"
#include "mode/sms/kestrix/sms.h"

namespace {

// The method first: parameters are decoded only for "sms.send".
shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  if (request.method != "sms.send") return shared::MethodNotFound(request.method);
  shared::Result<kestrix::smsSendRequest> req = shared::DecodeParams<kestrix::smsSendRequest>(request);
  if (!req.ok()) return req.error();
  shared::Result<shared::ObjectPtr> sent = kestrix::sendSMS(*req);
  if (!sent.ok()) return sent.error();
  return shared::Value(*sent);
}

}  // namespace

int main() {
  shared::Main(dispatch);
  return 0;
}
