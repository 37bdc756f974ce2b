// The sign-in link to the panel's user page, /user/idcdl.php?gn=logine with
// the account's name and password in the query, as the panel expects them.
#ifndef MODE_PROVISION_MARLUNE_SIGNIN_H_
#define MODE_PROVISION_MARLUNE_SIGNIN_H_

#include <string>
#include <string_view>

namespace marlune {

// The trimmed base (no trailing "/") when there is no password or the base
// does not read as a URL; else the link.
std::string mnbtPanelURL(std::string_view base, std::string_view username, std::string_view password);

}  // namespace marlune

#endif  // MODE_PROVISION_MARLUNE_SIGNIN_H_
