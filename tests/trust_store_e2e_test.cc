// Both TLS clients of the Linux programs find the system's trust store
// however the distribution lays it out: the HTTPS client (quorra
// "payment.query") and the SMTP sender over implicit TLS (bodrin "ssl"),
// run as the host runs them in the isolated network, with /etc laid out as
// each distribution's and the test CA added as its tools add one.
#include <gtest/gtest.h>

#include <string>

#include "mode/shared/json.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::TrustLayout;

constexpr char kGateway[] = "pay.test";
constexpr char kMailServer[] = "smtp.test";

struct Layout {
  const char* name;
  TrustLayout trust;
};
// Every layout that holds a store.
constexpr Layout kLayouts[] = {
    {"Debian", TrustLayout::kDebian},
    {"bundle only", TrustLayout::kBundleOnly},
    {"RHEL family", TrustLayout::kFedora},
    {"RHEL family, hashed folder", TrustLayout::kFedoraHashed},
    {"openSUSE", TrustLayout::kOpenSuse},
    {"/etc/ssl/cert.pem", TrustLayout::kCertPem},
    {"SSL_CERT_FILE", TrustLayout::kCertFileVariable},
    {"SSL_CERT_DIR", TrustLayout::kCertDirVariable},
};

// The result as JSON, or "error: <message>".
std::string Outcome(const std::string& line) {
  shared::Result<shared::ObjectPtr> parsed = shared::ParseJSONObject(line);
  if (!parsed.ok()) return "unreadable: " + line;
  shared::ObjectPtr response = *parsed;
  if (response->count("error")) {
    return "error: " + shared::MemberText(shared::Map((*response)["error"]), "message");
  }
  shared::Result<std::string> json = shared::WriteJSON((*response)["result"]);
  return json.ok() ? *json : "";
}

class TrustStoreLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
    if (test_support::UnderWine()) GTEST_SKIP() << "Linux layouts; Windows programs use the system's store";
    gateway_.emplace(ca_.Issue({kGateway}));
    gateway_->Handle(test_support::Answer(200, R"({"code":1,"status":"1","trade_no":"G1","money":"1.00"})",
                                          "application/json"));
    test_support::SmtpScript script;
    script.cert = ca_.Issue({kMailServer});
    script.implicit_tls = true;
    mail_.emplace(script);
  }

  test_support::RunOptions Options(TrustLayout trust, const std::string& ca_pem) {
    test_support::RunOptions opts;
    opts.isolated = test_support::Isolation{{kGateway, kMailServer}, ca_pem};
    opts.isolated->trust = trust;
    return opts;
  }

  std::string Query(TrustLayout trust, const std::string& ca_pem) {
    const std::string config = R"({"api_url":")" + gateway_->Url("/", kGateway) + R"(","pid":"1001","key":"k1"})";
    return Outcome(test_support::CallAsHost(
        "quorra", R"({"id":"q","method":"payment.query","params":{"out_trade_no":"T1","config":)" + config + "}}",
        Options(trust, ca_pem)));
  }

  std::string Send(TrustLayout trust, const std::string& ca_pem) {
    const std::string config = R"({"smtp_host":"smtp.test","smtp_port":)" + std::to_string(mail_->port()) +
                               R"(,"smtp_security":"ssl","smtp_auth_enabled":false,"smtp_from":"a@b.test"})";
    return Outcome(test_support::CallAsHost(
        "bodrin", R"({"id":"m","method":"email.send","params":{"to":"u@x.test","config":)" + config + "}}",
        Options(trust, ca_pem)));
  }

  test_support::TestCa ca_;
  std::optional<test_support::FakeServer> gateway_;
  std::optional<test_support::FakeSmtp> mail_;
};

TEST_F(TrustStoreLayouts, EveryLayoutTrustsTheCaAddedToIt) {
  for (const Layout& l : kLayouts) {
    EXPECT_EQ(Query(l.trust, ca_.ca_path()),
              R"({"amount_cents":100,"ok":true,"out_trade_no":"T1","paid":true,)"
              R"("raw":{"code":1,"money":"1.00","status":"1","trade_no":"G1"},"trade_no":"G1"})")
        << l.name;
    EXPECT_EQ(Send(l.trust, ca_.ca_path()), R"({"ok":true,"provider":"genericsmtp"})") << l.name;
  }
  EXPECT_EQ(gateway_->RequestCount(), std::size(kLayouts));
  EXPECT_EQ(mail_->Sessions().size(), std::size(kLayouts));
}

// The same layouts with the system's roots alone, and no store at all
// (the test CA given, but nowhere to add it): the peers are refused.
TEST_F(TrustStoreLayouts, StoreWithoutTheCaOrNoStoreRefuses) {
  const std::string refused = "SSL certificate problem: unable to get local issuer certificate";
  const std::string mail_refused = "error: tls: failed to verify certificate: unable to get local issuer certificate";
  auto expect_refused = [&](TrustLayout trust, const std::string& ca_pem, const char* name) {
    const std::string query = Query(trust, ca_pem);
    EXPECT_EQ(query.rfind("error: ", 0), 0u) << name << ": " << query;
    EXPECT_NE(query.find(refused), std::string::npos) << name << ": " << query;
    EXPECT_EQ(Send(trust, ca_pem), mail_refused) << name;
  };
  for (const Layout& l : kLayouts) expect_refused(l.trust, "", l.name);
  expect_refused(TrustLayout::kNoStore, ca_.ca_path(), "no store");
  EXPECT_EQ(gateway_->RequestCount(), 0u);
}

}  // namespace
