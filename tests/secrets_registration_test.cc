// Every program registers the secrets of its settings where it reads them,
// so that the frame masks them out of the line whatever a peer echoes; the
// other settings (ids, user names, codes) stay as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/provision/marlune/mnbt.h"
#include "mode/shared/auth.h"
#include "mode/shared/email.h"
#include "mode/shared/epay.h"
#include "mode/shared/faceid.h"
#include "mode/shared/json.h"
#include "mode/shared/secrets.h"
#include "mode/sms/kestrix/sms.h"
#include "mode/verification/tavisk/leafsm.h"
#include "mode/verification/yarvik/baidu.h"

namespace {

// Parses a case's JSON config; on a parse error it records a test failure and returns a fresh
// empty object so the reader below still runs and the case fails on its own expectations.
shared::ObjectPtr Config(const std::string& json) {
  shared::Result<shared::ObjectPtr> o = shared::ParseJSONObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : shared::NewObject();
}

TEST(SecretsRegistered, WhereEachProgramReadsThem) {
  const struct {
    const char* reader;
    std::string config;
    // A captureless lambda stands in as a plain function pointer; each one discards what the
    // reader returns, because only the secrets it registers while reading matter here.
    void (*read)(const shared::ObjectPtr& config);
    std::vector<std::string> secrets;
    std::vector<std::string> plain;
  } cases[] = {
      {"epay order", R"({"api_url":"https://pay.test","pid":"1001","key":"ep/Key+9=&"})",
       [](const shared::ObjectPtr& c) {
         // Only the config is set on the request; every other field keeps its default, so the
         // reader sees nothing but the case's settings.
         shared::PaymentCreateRequest r;
         r.config = c;
         (void)shared::CreateEpay(r, "alipay");
       },
       {"ep/Key+9=&"}, {"1001"}},
      {"epay notification", R"({"key":"ep/Key+9=&"})",
       [](const shared::ObjectPtr& c) {
         shared::PaymentNotifyRequest r;
         r.config = c;
         (void)shared::HandleEpayNotify(r);
       },
       {"ep/Key+9=&"}, {}},
      {"panel", R"({"mnbt_url":"https://p.test","api_key":"mn-Api/Key","bt_code":"bt-code-7","bt_secret":"bt/Sec+ret"})",
       [](const shared::ObjectPtr& c) { (void)marlune::MNBTConfigFrom(c); }, {"mn-Api/Key", "bt/Sec+ret"},
       {"bt-code-7", "https://p.test"}},
      {"panel derived secret", R"({"api_key":"mn-Api/Key","ktmy":"kt/my-1","qmk":"qm/k-22"})",
       [](const shared::ObjectPtr& c) { (void)marlune::MNBTConfigFrom(c); }, {"mn-Api/Key", "kt/my-1", "qm/k-22"},
       {}},
      {"panel derived secret beside a BT secret",
       R"({"api_key":"mn-Api/Key","bt_secret":"bt/Sec+ret","ktmy":"kt/my-1","qmk":"qm/k-22"})",
       [](const shared::ObjectPtr& c) { (void)marlune::MNBTConfigFrom(c); },
       {"mn-Api/Key", "bt/Sec+ret", "kt/my-1", "qm/k-22"}, {}},
      {"leafsm", R"({"app_id":"leaf-app-1","app_secret":"leaf/Sec+1"})",
       [](const shared::ObjectPtr& c) { (void)tavisk::leafConfig(c); }, {"leaf/Sec+1"}, {"leaf-app-1"}},
      {"tencent", R"({"secret_id":"AKIDe2e123","secret_key":"tc/Key+9=","wechat_h5_rule_id":"1"})",
       [](const shared::ObjectPtr& c) { (void)shared::tencentConfig(c, false); }, {"tc/Key+9="}, {"AKIDe2e123"}},
      {"sms", R"({"access_key_id":"LTAIe2e123","access_key_secret":"ak/Sec+9="})",
       [](const shared::ObjectPtr& c) {
         kestrix::smsSendRequest r;
         r.config = c;
         (void)kestrix::sendSMS(r);
       },
       {"ak/Sec+9="}, {"LTAIe2e123"}},
      {"smtp", R"({"smtp_username":"mailer-1","smtp_password":"pw/Se+cr"})",
       [](const shared::ObjectPtr& c) {
         shared::EmailSendRequest r;
         r.config = c;
         (void)shared::SendSMTPEmail(r, "genericsmtp");
       },
       {"pw/Se+cr"}, {"mailer-1"}},
      {"github, the sign-in URL", R"({"client_id":"Iv1.cid","client_secret":"cs/9+x=&y"})",
       [](const shared::ObjectPtr& c) {
         shared::OAuthRequest r;
         r.config = c;
         (void)shared::GitHubGetOAuthURL(r);
       },
       {"cs/9+x=&y"}, {"Iv1.cid"}},
      {"baidu, the API key missing", R"({"BaiduSecretKey":"bd/Sec+1=&"})",
       [](const shared::ObjectPtr& c) {
         // The secret must be registered even though the API key is absent and the call is pointed
         // at a local address, so registration happens while the config is read, before any
         // request is made.
         shared::VerificationRequest r;
         r.config = c;
         (void)yarvik::BaiduFace(r, "http://127.0.0.1:9");
       },
       {"bd/Sec+1=&"}, {}},
      {"github", R"({"client_secret":"cs/9+x=&y"})",
       [](const shared::ObjectPtr& c) {
         shared::OAuthRequest r;
         r.config = c;
         (void)shared::GitHubExchangeCode(r);
       },
       {"cs/9+x=&y"}, {}},
  };
  // Cases run in order within one test, sharing the single process-wide registry.
  for (const auto& c : cases) {
    // Clearing the registry first keeps a secret registered by an earlier case from making this
    // case pass; both github cases share the same client secret.
    shared::ForgetSecrets();
    c.read(Config(c.config));
    // The brackets around each value show that masking replaces exactly the secret and leaves the
    // characters on both sides alone, e.g. "[ep/Key+9=&]" must become "[***]".
    for (const std::string& s : c.secrets) EXPECT_EQ(shared::MaskSecretsIn("[" + s + "]"), "[***]") << c.reader;
    // Plain values such as "1001" or "bt-code-7" must come back unchanged, so a reader that
    // registered every setting would fail here.
    for (const std::string& s : c.plain) EXPECT_EQ(shared::MaskSecretsIn("[" + s + "]"), "[" + s + "]") << c.reader;
  }
  // Clearing again leaves the registry empty for any later test in the same binary.
  shared::ForgetSecrets();
}

}  // namespace
