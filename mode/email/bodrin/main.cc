// bodrin: e-mail through any SMTP server.
#include "mode/shared/email.h"
#include "mode/shared/rpc.h"

namespace bodrin {

// The method is checked before the params are decoded, so a request for any other method gets
// MethodNotFound even when its params are bad; only then is the request sent through the shared
// SMTP path, tagged "genericsmtp".
shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  if (request.method != "email.send") return shared::MethodNotFound(request.method);
  shared::Result<shared::EmailSendRequest> req = shared::DecodeParams<shared::EmailSendRequest>(request);
  if (!req.ok()) return req.error();
  return shared::SendSMTPEmail(*req, "genericsmtp");
}

}  // namespace bodrin

int main() {
  shared::Main(bodrin::dispatch);
  return 0;
}
