// The FaceID face plug-ins (sorvane: WeChat H5 rule, teskel: WeChat
// floating-window H5 rule): start a redirect-mode face session and read
// its verdict by BizToken. A notification only names the BizToken; the
// verdict always comes from a fresh query. The two programs are this code
// with their own provider id and rule flag.
#ifndef MODE_SHARED_FACEID_SESSION_H_
#define MODE_SHARED_FACEID_SESSION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"
#include "mode/shared/rpc.h"
#include "mode/shared/verification.h"

namespace shared {

// Seconds a started session is given, whatever FaceID says.
inline constexpr int64_t kFaceIDSessionSeconds = 1800;

// The whole dispatch of a FaceID plug-in: params decoded first, then the
// method looked at.
Result<Value> FaceIDDispatch(const RPCRequest& request, std::string_view provider, bool floatRule);

// The session id a notification payload carries: the first of
// "external_id", "biz_token", "BizToken", "token" whose untrimmed text form
// is neither empty nor "<nil>"; "" when none.
std::string externalIDFromPayload(const ObjectPtr& payload);

// "DetectAuth": a pending session whose external_id is the BizToken.
Result<Value> TencentSession(const VerificationRequest& req, std::string_view provider, bool floatRule);
// "GetDetectInfoEnhanced" of req.external_id: a verdict.
Result<Value> TencentQuery(const VerificationRequest& req, std::string_view provider, bool floatRule);

}  // namespace shared

#endif  // MODE_SHARED_FACEID_SESSION_H_
