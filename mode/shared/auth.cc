/*
 * Runs GitHub's OAuth web flow in two stateless calls. One builds the authorisation address from
 * the configured client id; the other trades the returned code for a token and reads the user's
 * profile with it. Both read credentials from the request's config by trying several key names,
 * and they register each secret with AddSecret before any request so that error texts can be
 * masked. Every failure comes back as an Error whose text starts with "lintor: ".
 */
#include "mode/shared/auth.h"

#include <utility>

#include "mode/shared/httpjson.h"
#include "mode/shared/secrets.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace shared {
namespace {

// Keys are tried in this order; the tests show a blank value falling through to the next key.
const Keys kClientIDKeys = {"client_id", "ClientID", "GITHUB_CLIENT_ID"};
const Keys kClientSecretKeys = {"client_secret", "ClientSecret", "GITHUB_CLIENT_SECRET"};

constexpr const char* kScope = "read:user user:email";
// One client for both calls of an exchange.
constexpr int64_t kExchangeTimeoutMs = 15000;

}  // namespace

Value OAuthProfile::ToValue() const {
  return Value(Record{
      {"provider_user_id", provider_user_id},
      {"username", username},
      {"email", email},
      {"nickname", nickname},
      {"avatar_url", avatar_url},
      {"raw", Value(raw)},
  });
}

Result<Value> GitHubGetOAuthURL(const OAuthRequest& request, const GitHubHosts& hosts) {
  const std::string client_id = String(request.config, kClientIDKeys);
  // Not sent here, but a secret of the call all the same.
  AddSecret(String(request.config, kClientSecretKeys));
  if (client_id.empty()) return Error("lintor: client_id is required");
  FormValues query;
  query.Set("client_id", client_id);
  query.Set("redirect_uri", request.redirect_uri);
  query.Set("state", request.state);
  query.Set("scope", kScope);
  ObjectPtr out = NewObject();
  (*out)["url"] = hosts.web + "/login/oauth/authorize?" + query.Encode();
  return Value(out);
}

Result<OAuthProfile> GitHubExchangeCode(const OAuthRequest& request, const GitHubHosts& hosts) {
  const std::string client_id = String(request.config, kClientIDKeys);
  const std::string client_secret = String(request.config, kClientSecretKeys);
  AddSecret(client_secret);
  if (client_id.empty() || client_secret.empty()) {
    return Error("lintor: client_id and client_secret are required");
  }
  const HTTPClient client{kExchangeTimeoutMs};

  ObjectPtr body = NewObject();
  (*body)["client_id"] = client_id;
  (*body)["client_secret"] = client_secret;
  (*body)["code"] = request.code;
  (*body)["redirect_uri"] = request.redirect_uri;
  Result<HTTPJSONResponse> token = HTTPJSON(client, "POST", hosts.web + "/login/oauth/access_token",
                                            TextMap{{"Accept", "application/json"}}, Value(body));
  if (!token.ok()) return token.error().Wrap("lintor: token exchange: ");
  // Only 200 counts, so a 201 fails too.
  if (token->status != 200) return Error("lintor: token exchange HTTP " + std::to_string(token->status));
  // A refusal wins over any token that comes with it.
  const std::string refusal = String(token->decoded, {"error"});
  if (!refusal.empty()) return Error("lintor: " + refusal);
  // The lookup trims, so " tok " is sent as "tok"; an answer that is no JSON object yields an
  // empty token.
  const std::string access_token = String(token->decoded, {"access_token"});
  // The token is registered before the profile call, so an error text that echoes it can be
  // masked.
  AddSecret(access_token);
  if (access_token.empty()) return Error("lintor: empty access_token");

  Result<HTTPJSONResponse> user = HTTPJSON(
      client, "GET", hosts.api + "/user",
      TextMap{{"Accept", "application/vnd.github+json"}, {"Authorization", "Bearer " + access_token}}, std::nullopt);
  if (!user.ok()) return user.error().Wrap("lintor: user info: ");
  if (user->status != 200) return Error("lintor: user info HTTP " + std::to_string(user->status));

  const ObjectPtr& answer = user->decoded;
  OAuthProfile profile;
  // The id keeps its text form untrimmed: the same text on every sign-in.
  profile.provider_user_id = MemberText(answer, "id");
  // A numeric 0 reads as "0", so it fails along with the other missing ids.
  if (profile.provider_user_id.empty() || profile.provider_user_id == "<nil>" || profile.provider_user_id == "0") {
    return Error("lintor: missing user id");
  }
  profile.email = std::string(TrimSpace(MemberText(answer, "email")));
  // The text "<nil>" is cleared, leaving the email empty as for an absent or blank one.
  if (profile.email == "<nil>") profile.email.clear();
  profile.raw = NewObject();
  // raw holds every member of the answer except "email", null members included.
  for (const auto& [key, value] : *answer) {
    if (key != "email") (*profile.raw)[key] = value;
  }
  // These three are empty when the member is absent or null.
  profile.username = String(answer, {"login"});
  profile.nickname = String(answer, {"name"});
  profile.avatar_url = String(answer, {"avatar_url"});
  return profile;
}

}  // namespace shared
