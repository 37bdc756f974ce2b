// The answer to "provision.product_fields": a live connection test against
// the panel rather than a list of fields.
#ifndef MODE_PROVISION_MARLUNE_CONNECTION_H_
#define MODE_PROVISION_MARLUNE_CONNECTION_H_

#include "mode/shared/json.h"
#include "mode/shared/provision.h"

namespace marlune {

// Asks the panel about a test user ("cfif") once. Never fails: a refusal
// is a map with "ok" false.
shared::ObjectPtr testConnection(const shared::ProvisionRequest& req);

}  // namespace marlune

#endif  // MODE_PROVISION_MARLUNE_CONNECTION_H_
