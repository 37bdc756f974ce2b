// GitHub sign-in through GitHub's OAuth web flow: the address of the
// authorisation page, and the exchange of the returned code for the user's
// profile. Nothing is kept between calls: the host makes up and checks the
// "state" value itself. Single-threaded use.
#ifndef MODE_SHARED_AUTH_H_
#define MODE_SHARED_AUTH_H_

#include <string>

#include "mode/shared/json.h"
#include "mode/shared/result.h"

namespace shared {

// Parameters of "auth.get_oauth_url" and "auth.exchange_code".
struct OAuthRequest {
  static constexpr const char* kName = "OAuthRequest";
  std::string mode;  // read by no code
  std::string code;
  std::string state;
  std::string redirect_uri;
  ObjectPtr config;

  template <class V>
  void Describe(V& v) {
    v("mode", mode);
    v("code", code);
    v("state", state);
    v("redirect_uri", redirect_uri);
    v("config", config);
  }
};

// The signed-in user. Written with every member, in this order.
struct OAuthProfile {
  std::string provider_user_id;  // the id's text form: 1.2345678e+07 for 12345678
  std::string username;
  std::string email;
  std::string nickname;
  std::string avatar_url;
  ObjectPtr raw;  // GitHub's answer without its "email"

  Value ToValue() const;
};

// Where GitHub answers. The shipped programs always use the defaults; tests
// point them at fake servers.
struct GitHubHosts {
  std::string web = "https://github.com";
  std::string api = "https://api.github.com";
};

// {"url": the authorisation page with client_id, redirect_uri, scope, state}.
Result<Value> GitHubGetOAuthURL(const OAuthRequest& request, const GitHubHosts& hosts = {});

// Token exchange, then the profile read with that token.
Result<OAuthProfile> GitHubExchangeCode(const OAuthRequest& request, const GitHubHosts& hosts = {});

}  // namespace shared

#endif  // MODE_SHARED_AUTH_H_
