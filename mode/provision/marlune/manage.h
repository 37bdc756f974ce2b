// Managing an account that "provision.create" opened: the seven panel
// actions and the sign-in link ("provision.manage").
#ifndef MODE_PROVISION_MARLUNE_MANAGE_H_
#define MODE_PROVISION_MARLUNE_MANAGE_H_

#include <string>
#include <string_view>

#include "mode/provision/marlune/mnbt.h"
#include "mode/shared/json.h"
#include "mode/shared/provision.h"
#include "mode/shared/result.h"

namespace marlune {

// Runs the request's action. An action it does not know is a failure map,
// not an error; errors are the panel client's (or a refused password).
shared::Result<shared::ObjectPtr> manage(const shared::ProvisionRequest& req);

// One status change on the panel.
shared::Result<shared::ObjectPtr> mnbtAction(const MNBTConfig& cfg, std::string_view action,
                                             const shared::TextMap& form, const std::string& username,
                                             std::string_view status);

// The panel user name of the account the request is about.
std::string existingUsername(const shared::ProvisionRequest& req, const shared::ObjectPtr& settings);

}  // namespace marlune

#endif  // MODE_PROVISION_MARLUNE_MANAGE_H_
