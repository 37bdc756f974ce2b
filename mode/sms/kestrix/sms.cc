/*
 * Sends a caller-chosen code by SMS in one signed SendSmsVerifyCode call. sendSMS reads the key
 * id, secret, endpoint and sign name from the request's config, each under two keys, and gets the
 * template code from templateCode. It refuses with "sms provider missing config" before any
 * network use when a required value is empty. sendParams fixes every parameter except the phone,
 * sign, template and code, and templateParam wraps the code into the JSON the template expects.
 */
#include "mode/sms/kestrix/sms.h"

#include "mode/shared/secrets.h"
#include "mode/shared/util.h"

namespace kestrix {

// A linear scan over the constant table. Case and spaces count, so a purpose not listed exactly
// gives the empty view, which templateCode treats as absent.
std::string_view purposeTemplate(std::string_view purpose) {
  for (const PurposeTemplate& t : purposeTemplates) {
    if (t.purpose == purpose) return t.template_code;
  }
  return "";
}

// A listed purpose wins even when the request carries its own template_code. The request's value
// is used untrimmed, so "  " is returned as it is. The config lookup yields trimmed text instead:
// " T-set " gives "T-set", a blank value is passed over, and the number 100002 gives "100002".
std::string templateCode(const smsSendRequest& req) {
  const std::string_view by_purpose = purposeTemplate(req.purpose);
  if (!by_purpose.empty()) return std::string(by_purpose);
  if (!req.template_code.empty()) return req.template_code;
  return shared::String(req.config, {"template_code", "SMS_TEMPLATE_CODE"});
}

// AppendJSONString escapes the code, so quotes and backslashes cannot break the object. For
// example, 12"34 gives {"code":"12\"34","min":"10"}.
std::string templateParam(std::string_view code) {
  std::string out = R"({"code":)";
  shared::AppendJSONString(out, code);
  out += R"(,"min":"10"})";
  return out;
}

shared::OpenAPIParams sendParams(const smsSendRequest& req, const std::string& sign_name,
                                 const std::string& template_code) {
  shared::OpenAPIParams p;
  p.Set("PhoneNumber", req.phone);
  p.Set("CountryCode", "86");
  p.Set("SignName", sign_name);
  p.Set("TemplateCode", template_code);
  p.Set("TemplateParam", templateParam(req.code));
  p.SetInt("ValidTime", 600);
  p.SetInt("CodeLength", 6);
  p.SetInt("CodeType", 1);
  p.SetInt("DuplicatePolicy", 1);
  p.SetInt("Interval", 60);
  p.SetBool("ReturnVerifyCode", false);
  p.Set("SchemeName", "Brenvik Cloud");
  return p;
}

namespace {

// The member when it is a JSON string, else "".
std::string Text(const shared::ObjectPtr& body, const std::string& key) {
  if (!body) return "";
  auto it = body->find(key);
  return it != body->end() && it->second.is_string() ? it->second.as_string() : "";
}

// Only a JSON boolean true counts; the string "true" does not.
bool IsTrue(const shared::ObjectPtr& body, const std::string& key) {
  if (!body) return false;
  auto it = body->find(key);
  return it != body->end() && it->second.is_bool() && it->second.as_bool();
}

}  // namespace

shared::Result<shared::ObjectPtr> sendSMS(const smsSendRequest& req) {
  const std::string id = shared::String(req.config, {"access_key_id", "SMS_ACCESS_KEY_ID"});
  const std::string secret = shared::String(req.config, {"access_key_secret", "SMS_ACCESS_KEY_SECRET"});
  // The secret is registered as soon as it is read, before any early return, so error texts do not
  // carry it.
  shared::AddSecret(secret);
  std::string endpoint = shared::String(req.config, {"endpoint", "SMS_ENDPOINT"});
  const std::string sign_name = shared::String(req.config, {"sign_name", "SMS_SIGN_NAME"});
  const std::string template_code = templateCode(req);
  if (id.empty() || secret.empty() || sign_name.empty() || template_code.empty()) {
    return shared::Error("sms provider missing config");
  }
  // Only the endpoint has a default; the other three values are required.
  if (endpoint.empty()) endpoint = kDefaultEndpoint;

  shared::Result<shared::OpenAPIClient> client = shared::OpenAPIClient::Create({id, secret, endpoint});
  if (!client.ok()) return client.error();
  shared::Result<shared::OpenAPIResponse> answer =
      client->CallRPC(kAction, kVersion, sendParams(req, sign_name, template_code));
  if (!answer.ok()) return answer.error();

  const shared::ObjectPtr& body = answer->body;
  // Both checks must hold. Success true with another Code, or Code "OK" without a boolean Success,
  // is a failure.
  if (IsTrue(body, "Success") && Text(body, "Code") == "OK") {
    shared::ObjectPtr result = shared::NewObject();
    (*result)["ok"] = true;
    (*result)["provider"] = kProvider;
    (*result)["message_id"] = Text(body, "RequestId");
    return result;
  }
  const std::string message = Text(body, "Message");
  // A missing, empty or non-string Message falls back to the generic text.
  return shared::Error(message.empty() ? "sms send failed" : message);
}

}  // namespace kestrix
