// marlune: opens and manages hosting accounts on the 梦奈宝塔 (MNBT) panel
// and tests the panel connection.
#include "mode/provision/marlune/connection.h"
#include "mode/provision/marlune/create.h"
#include "mode/provision/marlune/manage.h"
#include "mode/provision/marlune/results.h"
#include "mode/shared/provision.h"
#include "mode/shared/rpc.h"

namespace {

using shared::ObjectPtr;
using shared::Value;

// A failed create or manage still answers with a result map.
Value Answer(const shared::Result<ObjectPtr>& r) {
  return r.ok() ? Value(*r) : Value(marlune::provisionFailure(r.error()));
}

shared::Result<Value> dispatch(const shared::RPCRequest& request) {
  shared::Result<shared::ProvisionRequest> req = shared::DecodeParams<shared::ProvisionRequest>(request);
  if (!req.ok()) return req.error();
  if (request.method == "provision.create") return Answer(marlune::create(*req));
  if (request.method == "provision.manage") return Answer(marlune::manage(*req));
  if (request.method == "provision.product_fields") return Value(marlune::testConnection(*req));
  return shared::MethodNotFound(request.method);
}

}  // namespace

int main() {
  shared::Main(dispatch);
  return 0;
}
