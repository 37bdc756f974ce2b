// lintor: sign-in with GitHub.
#include "mode/shared/auth.h"
#include "mode/shared/rpc.h"

namespace lintor {

// Parameters are decoded before the method is looked at, so bad params are
// reported even for a method that is not offered.
shared::Result<shared::Value> dispatch(const shared::RPCRequest& request) {
  shared::Result<shared::OAuthRequest> params = shared::DecodeParams<shared::OAuthRequest>(request);
  if (!params.ok()) return params.error();
  if (request.method == "auth.exchange_code") {
    shared::Result<shared::OAuthProfile> profile = shared::GitHubExchangeCode(*params);
    if (!profile.ok()) return profile.error();
    return profile->ToValue();
  }
  if (request.method == "auth.get_oauth_url") return shared::GitHubGetOAuthURL(*params);
  return shared::Error("unknown method: " + request.method);
}

}  // namespace lintor

int main() {
  shared::Main(lintor::dispatch);
  return 0;
}
