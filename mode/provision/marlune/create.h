// Opening a hosting account on the panel ("provision.create"), and the
// choice of a new account's user name and expiry, which account management
// uses as well.
#ifndef MODE_PROVISION_MARLUNE_CREATE_H_
#define MODE_PROVISION_MARLUNE_CREATE_H_

#include <string>
#include <string_view>
#include <utility>

#include "mode/shared/json.h"
#include "mode/shared/provision.h"
#include "mode/shared/result.h"

namespace marlune {

// Opens the account with the panel action "kt"; the error is the panel
// client's.
shared::Result<shared::ObjectPtr> create(const shared::ProvisionRequest& req);

// The user name for a new account, normalised.
std::string newUsername(const shared::ProvisionRequest& req, const shared::ObjectPtr& settings);

// The panel's "dqtime" and the host's "expires_at".
struct Expiry {
  std::string date;       // YYYY-MM-DD, "0" for none, or an unreadable text as given
  std::string timestamp;  // RFC 3339 UTC to the second, "" for none, or that text
};

// From the configured expiry, else the instance's, else the billing cycle
// counted from now.
Expiry expiry(const shared::ProvisionRequest& req, const shared::ObjectPtr& settings);
Expiry normalizeExpiry(std::string_view text);

}  // namespace marlune

#endif  // MODE_PROVISION_MARLUNE_CREATE_H_
