// gimbrel: e-mail through Alibaba Cloud's mail service, implicit TLS unless
// the request names its security itself.
#include "mode/shared/email.h"
#include "mode/shared/rpc.h"

namespace gimbrel {

shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  if (request.method != "email.send") return shared::MethodNotFound(request.method);
  shared::Result<shared::EmailSendRequest> req = shared::DecodeParams<shared::EmailSendRequest>(request);
  if (!req.ok()) return req.error();
  if (!req->config) req->config = shared::NewObject();
  // Present counts, whatever it holds: then the usual lookup decides.
  if (req->config->find("smtp_security") == req->config->end()) (*req->config)["smtp_security"] = "ssl";
  return shared::SendSMTPEmail(*req, "gimbrel");
}

}  // namespace gimbrel

int main() {
  shared::Main(gimbrel::dispatch);
  return 0;
}
