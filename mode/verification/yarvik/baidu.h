// Verification in one call against Baidu AI Cloud's face API v3: whether a
// name and an ID-card number belong together ("two_factor", person/idmatch),
// or whether a face photo matches the record of that name and number
// ("face_api", person/verify, accepted from a configured score up). Every
// call first fetches an access token with the client-credentials grant; no
// token is kept. Single-threaded use.
#ifndef MODE_VERIFICATION_YARVIK_BAIDU_H_
#define MODE_VERIFICATION_YARVIK_BAIDU_H_

#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"
#include "mode/shared/verification.h"

namespace yarvik {

inline constexpr char kProvider[] = "yarvik";
// The one host that serves the token endpoint and both face operations.
inline constexpr char kBaiduAPIBase[] = "https://aip.baidubce.com";

// The verdict of "verification.verify", or an error when no verdict can be
// given. api_base is for tests; the program always uses kBaiduAPIBase.
shared::Result<shared::ObjectPtr> BaiduFace(const shared::VerificationRequest& request,
                                            std::string_view api_base = kBaiduAPIBase);

// The access token for the key pair.
shared::Result<std::string> baiduToken(std::string_view api_key, std::string_view secret_key,
                                       std::string_view api_base = kBaiduAPIBase);

// One face operation: posts the payload and reads the verdict. threshold
// is the least accepted score in the face mode (not read otherwise).
shared::Result<shared::ObjectPtr> baiduPost(std::string_view raw_url, const shared::ObjectPtr& payload,
                                            std::string_view mode, double threshold, std::string_view provider);

}  // namespace yarvik

#endif  // MODE_VERIFICATION_YARVIK_BAIDU_H_
