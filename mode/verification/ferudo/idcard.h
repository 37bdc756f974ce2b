// Whether a name and an ID-card number belong together, checked in one
// call through the ID-card API on Alibaba Cloud Market, authorised with an
// AppCode. Single-threaded use.
#ifndef MODE_VERIFICATION_FERUDO_IDCARD_H_
#define MODE_VERIFICATION_FERUDO_IDCARD_H_

#include "mode/shared/json.h"
#include "mode/shared/result.h"
#include "mode/shared/verification.h"

namespace ferudo {

inline constexpr char kProvider[] = "ferudo";
// The market service's own address; the endpoint setting replaces it whole.
inline constexpr char kDefaultEndpoint[] = "https://idcert.market.alicloudapi.com/idcard";

// The verdict of "verification.verify" in the mode "two_factor", or an
// error when no verdict can be given.
shared::Result<shared::ObjectPtr> Ferudo(const shared::VerificationRequest& request);

}  // namespace ferudo

#endif  // MODE_VERIFICATION_FERUDO_IDCARD_H_
