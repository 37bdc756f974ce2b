// kestrix's sending of SMS verification codes through Alibaba Cloud's
// phone-number verification service (Dypnsapi, "SendSmsVerifyCode"). The
// host chooses the code; the plug-in hands it to the service inside the
// template parameter and neither makes nor checks codes.
#ifndef MODE_SMS_KESTRIX_SMS_H_
#define MODE_SMS_KESTRIX_SMS_H_

#include <array>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/openapi.h"
#include "mode/shared/result.h"

namespace kestrix {

inline constexpr std::string_view kProvider = "kestrix";
inline constexpr std::string_view kDefaultEndpoint = "dypnsapi.aliyuncs.com";
inline constexpr std::string_view kAction = "SendSmsVerifyCode";
inline constexpr std::string_view kVersion = "2017-05-25";

// The parameters of "sms.send".
struct smsSendRequest {
  static constexpr const char* kName = "smsSendRequest";
  std::string phone;          // passed on exactly as received
  std::string code;           // goes into the template parameter
  std::string purpose;        // key into purposeTemplates
  std::string template_code;  // the request's own template code
  shared::ObjectPtr config;

  template <class V>
  void Describe(V& v) {
    v("phone", phone);
    v("code", code);
    v("purpose", purpose);
    v("template_code", template_code);
    v("config", config);
  }
};

struct PurposeTemplate {
  std::string_view purpose;
  std::string_view template_code;
};

// The template code of each purpose; constant, in place before main runs.
inline constexpr std::array<PurposeTemplate, 5> purposeTemplates = {{
    {"register", "100001"},
    {"login", "100001"},
    {"change_phone", "100002"},
    {"reset_password", "100003"},
    {"bind", "100004"},
}};

// The table's entry for the purpose (exact match), else "".
std::string_view purposeTemplate(std::string_view purpose);

// The first non-empty of: the purpose's template, the request's own
// template code as received, the "template_code" setting.
std::string templateCode(const smsSendRequest& req);

// {"code":<code>,"min":"10"} as compact JSON.
std::string templateParam(std::string_view code);

// The parameters of one SendSmsVerifyCode call.
shared::OpenAPIParams sendParams(const smsSendRequest& req, const std::string& sign_name,
                                 const std::string& template_code);

// Sends the code; the result holds "ok", "provider" and "message_id".
shared::Result<shared::ObjectPtr> sendSMS(const smsSendRequest& req);

}  // namespace kestrix

#endif  // MODE_SMS_KESTRIX_SMS_H_
