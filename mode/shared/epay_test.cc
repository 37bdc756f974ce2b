/*
 * Tests the shared Epay client through its public functions and the RPC dispatcher, with config
 * JSON built in place. Redirect-mode creation is checked offline: the exact signed URL, the
 * settings that pick the payment page, and how the amount is written. Server-API creation, and the
 * order query, run against a local FakeServer that records each request and serves a scripted
 * answer, or against a closed port. Notification tests sign field maps with MD5Sign and kKey. The
 * dispatch tests feed whole JSON-RPC lines to Serve and compare the error envelopes byte for byte.
 */
#include "mode/shared/epay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "mode/shared/sign.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace shared {
namespace {

using test_support::Answer;
using test_support::FakeServer;
using test_support::ParseForm;

// The call runs during static initialization, before any test body; the bool exists only to give
// it a place to run.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

// The merchant key put into every Config and used by Signed; the failure tests also check that it
// never shows up in an error message.
constexpr const char* kKey = "secretkey";

// An encoding failure gives a marker that no expected JSON equals, so the comparison that follows
// fails visibly instead of passing on two empty strings.
std::string JSON(const Value& v) {
  Result<std::string> s = WriteJSON(v);
  return s.ok() ? *s : "<unencodable>";
}

// A bad fixture is recorded as a test failure but still yields a default T, so the remaining cases
// in a table keep running.
template <class T>
T Decode(const std::string& json) {
  Result<T> r = DecodeRecord<T>(json);
  EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : T{};
}

std::string Config(const std::string& api_url, const std::string& extra = "") {
  return R"({"api_url":")" + api_url + R"(","pid":"1001","key":")" + kKey + "\"" + extra + "}";
}

// Turns success and failure into one string, so one table column can hold either the expected JSON
// or the expected message.
std::string ResultOrError(const Result<ObjectPtr>& r) {
  return r.ok() ? JSON(Value(*r)) : "error: " + r.error().message();
}

// A full-width space also counts as blank, and a non-blank subject is kept untrimmed. The cut
// counts bytes, not characters: 126 'a' plus a three-byte character keeps the 126 letters and only
// the first byte of that character, 127 bytes in all.
TEST(EpayHelpers, DefaultSubject) {
  const std::string s127(127, 'a');
  const std::string straddle = std::string(126, 'a') + "\xe4\xbd\xa0";  // 3-byte char over the cut
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "Balance recharge"},
      {" \t\u3000", "Balance recharge"},
      {" VIP ", " VIP "},
      {s127, s127},
      {s127 + "b", s127},
      {std::string(300, 'x'), std::string(127, 'x')},
      {straddle, std::string(126, 'a') + "\xe4"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultSubject(c.in), c.want) << c.in;
}

// The input is trimmed, and the mapi.php suffix is matched without regard to case but replaced in
// lower case. It is a plain suffix match, so "/xmapi.php" becomes "/xsubmit.php" and a relative
// "mapi.php" stays relative. Everything else, including a trailing slash, gives "/submit.php".
TEST(EpayHelpers, DeriveSubmitPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/submit.php"},
      {"  ", "/submit.php"},
      {"/mapi.php", "/submit.php"},
      {" /pay/mapi.php ", "/pay/submit.php"},
      {"/Pay/MAPI.PHP", "/Pay/submit.php"},
      {"mapi.php", "submit.php"},
      {"/xmapi.php", "/xsubmit.php"},
      {"https://gw.test/v2/mapi.php", "https://gw.test/v2/submit.php"},
      {"/api.php", "/submit.php"},
      {"/mapi.php/", "/submit.php"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveSubmitPath(c.in), c.want) << c.in;
}

// Tabs count as blank too, and the value chosen comes back trimmed: " a " gives "a".
TEST(EpayHelpers, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(firstNonEmpty({"", "  ", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({" ", " a ", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({"x", "y"}), "x");
}

// ---- payment.create, redirect mode ----

// The signatures were worked out apart from MD5Sign, over the signed text.
TEST(CreateEpayRedirect, ExactURLAndSignature) {
  // The query names come in sorted order and the values are form-encoded ('&' as %26, a space as
  // '+'). device is always "pc", param carries user_id, and type is the channel argument, not the
  // request's method. A numeric pid is printed as "1e+06" and encoded as "1e%2B06". A trailing
  // slash on api_url is dropped before "/submit.php".
  const struct {
    std::string params;
    std::string channel;
    std::string want;
  } cases[] = {
      {R"({"out_trade_no":"T1","amount":"0.01","subject":"VIP","client_ip":"1.2.3.4",)"
       R"("notify_url":"https://h.test/n?a=1&b=2","return_url":"https://h.test/r","user_id":7,)"
       R"("method":"wxpay","config":)" +
           Config("http://gw.test/") + "}",
       "alipay",
       "http://gw.test/submit.php?clientip=1.2.3.4&device=pc&money=0.01&name=VIP"
       "&notify_url=https%3A%2F%2Fh.test%2Fn%3Fa%3D1%26b%3D2&out_trade_no=T1&param=7&pid=1001"
       "&return_url=https%3A%2F%2Fh.test%2Fr&sign=ebab3f4fc02fe297f82f38c9c9790d51&sign_type=MD5&type=alipay"},
      // Empty fields travel but are not signed; a blank subject gets the default name.
      {R"({"config":)" + Config("http://gw.test") + "}", "wxpay",
       "http://gw.test/submit.php?clientip=&device=pc&money=&name=Balance+recharge&notify_url=&out_trade_no="
       "&param=0&pid=1001&return_url=&sign=fc746c8dee62cdfec714a4da365eb02a&sign_type=MD5&type=wxpay"},
      // A numeric merchant id is sent and signed in its printed form.
      {R"({"config":{"api_url":"http://gw.test","pid":1000000,"key":"secretkey"}})", "qqpay",
       "http://gw.test/submit.php?clientip=&device=pc&money=&name=Balance+recharge&notify_url=&out_trade_no="
       "&param=0&pid=1e%2B06&return_url=&sign=d963227652c01296e57912f90d2e48a1&sign_type=MD5&type=qqpay"},
  };
  for (const auto& c : cases) {
    Result<ObjectPtr> r = CreateEpay(Decode<PaymentCreateRequest>(c.params), c.channel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A redirect result always has this shape: payurl and qrcode both hold the page URL, and raw
    // records the mode and the submit path in use.
    ObjectPtr raw = NewObject();
    (*raw)["mode"] = "redirect";
    (*raw)["submit_path"] = "/submit.php";
    ObjectPtr want = NewObject();
    (*want)["ok"] = true;
    (*want)["payurl"] = c.want;
    (*want)["qrcode"] = c.want;
    (*want)["raw"] = raw;
    // The whole object is compared as JSON, so any extra or missing member fails the case.
    EXPECT_EQ(JSON(Value(*r)), JSON(Value(want))) << c.params;
  }
}

TEST(CreateEpayRedirect, ModesThatNeverConnect) {
  // Nothing listens at the gateway address: any connection attempt would fail.
  const std::string base = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort());
  // Each of these create_mode values (absent, mixed case, padded, null) builds the URL without a
  // request; with the port closed, any connection attempt would have turned into an error.
  for (const char* mode : {"", "\"Submit\"", "\"DIRECT\"", "\"redirect\"", "\" ReDirect \"", "null"}) {
    // An empty entry stands for leaving create_mode out of the config entirely.
    std::string extra = *mode ? std::string(R"(,"create_mode":)") + mode : "";
    Result<ObjectPtr> r =
        CreateEpay(Decode<PaymentCreateRequest>(R"({"config":)" + Config(base, extra) + "}"), "alipay");
    ASSERT_TRUE(r.ok()) << mode << ": " << r.error().message();
    // rfind with position 0 is a prefix test: it yields 0 only when the URL starts with the
    // prefix.
    EXPECT_EQ(TextForm((**r)["payurl"]).rfind(base + "/submit.php?", 0), 0u) << mode;
  }
}

// Every trailing slash on api_url is removed. A mapi_path setting gives its submit page by suffix,
// and EPAY_MAPI_PATH "/other.php" has no mapi.php suffix, so it falls back to "/submit.php". A
// submit_path setting is trimmed and used as written, but joining it to the gateway collapses its
// doubled slash. A full URL replaces the gateway outright.
TEST(CreateEpayRedirect, SubmitPathSettings) {
  const struct {
    std::string extra;
    std::string want_url_prefix;
    std::string want_submit_path;
  } cases[] = {
      {R"(,"mapi_path":"/v2/MAPI.php")", "http://gw.test/v2/submit.php?", "/v2/submit.php"},
      {R"(,"EPAY_MAPI_PATH":"/other.php")", "http://gw.test/submit.php?", "/submit.php"},
      {R"(,"submit_path":" //pay/go.php ")", "http://gw.test/pay/go.php?", "//pay/go.php"},
      {R"(,"PAYMENT_EPAY_SUBMIT_PATH":"https://cashier.test/s")", "https://cashier.test/s?", "https://cashier.test/s"},
  };
  for (const auto& c : cases) {
    Result<ObjectPtr> r = CreateEpay(
        Decode<PaymentCreateRequest>(R"({"config":)" + Config("http://gw.test///", c.extra) + "}"), "alipay");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(TextForm((**r)["payurl"]).rfind(c.want_url_prefix, 0), 0u) << TextForm((**r)["payurl"]);
    EXPECT_EQ(MemberText((**r)["raw"].as_object(), "submit_path"), c.want_submit_path);
  }
}

// Each config lacks one of api_url, pid and key. Names are matched exactly ("KEY" is not read), a
// blank key or a null pid counts as missing, and so does an api_url made only of slashes. Creation
// and query fail with the same message.
TEST(CreateEpayRedirect, MissingSettings) {
  const char* configs[] = {
      R"({})",
      R"({"pid":"1001","key":"k"})",
      R"({"api_url":"///","pid":"1001","key":"k"})",
      R"({"api_url":"http://gw.test","key":"k"})",
      R"({"api_url":"http://gw.test","pid":"1001","key":"  "})",
      R"({"api_url":"http://gw.test","pid":"1001","KEY":"k"})",
      R"({"api_url":"http://gw.test","pid":null,"key":"k"})",
  };
  for (const char* config : configs) {
    Result<ObjectPtr> r =
        CreateEpay(Decode<PaymentCreateRequest>(std::string(R"({"config":)") + config + "}"), "alipay");
    EXPECT_EQ(ResultOrError(r), "error: missing epay api_url/pid/key") << config;
    Result<ObjectPtr> q = QueryEpay(Decode<PaymentCreateRequest>(std::string(R"({"config":)") + config + "}"));
    EXPECT_EQ(ResultOrError(q), "error: missing epay api_url/pid/key") << config;
  }
  // The upper-case aliases count.
  Result<ObjectPtr> r =
      CreateEpay(Decode<PaymentCreateRequest>(
                     R"({"config":{"PAYMENT_EPAY_API_URL":"http://gw.test","EPAY_PID":"1","EPAY_KEY":"k"}})"),
                 "alipay");
  EXPECT_TRUE(r.ok());
}

// A non-empty amount is sent as written, spaces and non-numbers included, and wins over
// amount_cents. Otherwise the cents get two decimals: 250 gives "2.50", 1 gives "0.01", 123456789
// gives "1234567.89". Zero or negative cents give an empty money field.
TEST(CreateEpayRedirect, AmountText) {
  const struct {
    std::string params;
    std::string want_money;
  } cases[] = {
      {R"("amount":"1.5","amount_cents":999)", "1.5"},
      {R"("amount":" 2 ")", " 2 "},
      {R"("amount":"abc")", "abc"},
      {R"("amount_cents":250)", "2.50"},
      {R"("amount_cents":1)", "0.01"},
      {R"("amount_cents":100)", "1.00"},
      {R"("amount_cents":123456789)", "1234567.89"},
      {R"("amount_cents":0)", ""},
      {R"("amount_cents":-5)", ""},
      {R"("amount":"","amount_cents":7)", "0.07"},
  };
  for (const auto& c : cases) {
    Result<ObjectPtr> r = CreateEpay(
        Decode<PaymentCreateRequest>("{" + c.params + R"(,"config":)" + Config("http://gw.test") + "}"), "alipay");
    ASSERT_TRUE(r.ok());
    const std::string url = TextForm((**r)["payurl"]);
    // The "<absent>" start tells a missing money field apart from one that is present but empty.
    std::string money = "<absent>";
    for (const auto& [name, value] : ParseForm(url.substr(url.find('?') + 1))) {
      if (name == "money") money = value;
    }
    EXPECT_EQ(money, c.want_money) << c.params;
  }
}

// ---- payment.create, server API mode ----

class CreateEpayServerAPI : public ::testing::Test {
 protected:
  // fields is pasted before "config" and so must end with a comma. The default extra selects
  // server-API mode, and every call uses the wxpay channel.
  Result<ObjectPtr> Create(const std::string& extra = R"(,"create_mode":"mapi")", const std::string& fields = "") {
    return CreateEpay(
        Decode<PaymentCreateRequest>("{" + fields + R"("config":)" + Config(gateway_.Url("/"), extra) + "}"), "wxpay");
  }
  FakeServer gateway_;
};

// create_mode " MAPI " is trimmed and matched without regard to case. The form is POSTed to
// /mapi.php under api_url with no query string.
TEST_F(CreateEpayServerAPI, PostsTheSignedForm) {
  const std::string fields = R"("out_trade_no":"T1","amount_cents":250,"subject":"VIP","user_id":3,)";
  gateway_.Handle(Answer(200, R"({"code":1})", "application/json"));
  ASSERT_TRUE(Create(R"(,"create_mode":" MAPI ")", fields).ok());
  // The request is copied out before the second Create, which builds a redirect URL and makes no
  // request at all.
  const test_support::RecordedRequest req = gateway_.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/mapi.php");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");

  // The body is the very form the payment page would get.
  Result<ObjectPtr> page = Create(R"(,"create_mode":"redirect")", fields);
  ASSERT_TRUE(page.ok());
  const std::string url = TextForm((**page)["payurl"]);
  // The POST body and the redirect query are built the same way, so they must match byte for byte;
  // money "2.50" comes from 250 cents.
  EXPECT_EQ(req.body, url.substr(url.find('?') + 1));
  EXPECT_EQ(req.Form("type"), "wxpay");
  EXPECT_EQ(req.Form("money"), "2.50");
}

// "api" and "server" (the latter given through EPAY_CREATE_MODE) also select server-API mode. A
// relative mapi_path is joined to api_url, and a full URL in PAYMENT_EPAY_MAPI_PATH is used as it
// stands.
TEST_F(CreateEpayServerAPI, PathsAndModes) {
  gateway_.Handle(Answer(200, R"({"code":1})", "application/json"));
  const struct {
    std::string extra;
    std::string want_path;
  } cases[] = {
      {R"(,"create_mode":"api")", "/mapi.php"},
      {R"(,"EPAY_CREATE_MODE":"server","mapi_path":"/v1/pay.php")", "/v1/pay.php"},
      {R"(,"create_mode":"mapi","PAYMENT_EPAY_MAPI_PATH":")" + gateway_.Url("/full/mapi.php") + "\"", "/full/mapi.php"},
  };
  for (const auto& c : cases) {
    // Clearing first makes Last() this case's request rather than an earlier one.
    gateway_.ClearRequests();
    Result<ObjectPtr> r = Create(c.extra);
    ASSERT_TRUE(r.ok()) << c.extra << ": " << r.error().message();
    EXPECT_EQ(gateway_.Last().path, c.want_path) << c.extra;
  }
}

// Success needs code 1 as a number (1.0 also, re-encoded as 1) or the text "1" or "1.0"; "01", "
// 1", true or no code fail. The HTTP status is ignored. trade_no is trimmed, and a numeric one is
// printed as "1e+06". Blank, null or "<nil>" links are left out of the top level but kept in raw.
// Errors carry msg trimmed and unformatted, else the generic text. A body that is not one JSON
// object (HTML, empty, an array, trailing text, bytes before the brace) still succeeds, with the
// body kept in raw.text.
TEST_F(CreateEpayServerAPI, Answers) {
  const struct {
    int status;
    std::string body;
    std::string want;  // result JSON, or "error: " and the text
  } cases[] = {
      {200,
       R"({"code":1,"trade_no":" T9 ","payurl":"https://pay.test/x?a=1","qrcode":"q","urlscheme":"weixin://x","msg":"ok"})",
       R"({"ok":true,"payurl":"https://pay.test/x?a=1","qrcode":"q","raw":{"code":1,"msg":"ok","payurl":"https://pay.test/x?a=1","qrcode":"q","trade_no":" T9 ","urlscheme":"weixin://x"},"trade_no":"T9","urlscheme":"weixin://x"})"},
      {200, R"({"code":"1"})", R"({"ok":true,"raw":{"code":"1"}})"},
      {200, R"({"code":"1.0"})", R"({"ok":true,"raw":{"code":"1.0"}})"},
      {200, R"({"code":1.0})", R"({"ok":true,"raw":{"code":1}})"},
      {500, R"({"code":1,"trade_no":"T5"})", R"({"ok":true,"raw":{"code":1,"trade_no":"T5"},"trade_no":"T5"})"},
      {200, R"({"code":1,"trade_no":1000000})",
       R"({"ok":true,"raw":{"code":1,"trade_no":1000000},"trade_no":"1e+06"})"},
      {200, R"({"code":1,"trade_no":"","payurl":null,"qrcode":"<nil>","urlscheme":"  "})",
       R"({"ok":true,"raw":{"code":1,"payurl":null,"qrcode":"\u003cnil\u003e","trade_no":"","urlscheme":"  "}})"},
      {200, R"({"code":"01","msg":"bad pid"})", "error: bad pid"},
      {200, R"({"code":" 1","msg":"bad sign"})", "error: bad sign"},
      {200, R"({"code":true,"msg":"  no money  "})", "error: no money"},
      {200, R"({"msg":"closed"})", "error: closed"},
      {200, R"({"code":-1,"msg":"%s %d%%"})", "error: %s %d%%"},
      {200, R"({"code":0})", "error: epay provider returned error"},
      {200, R"({"code":0,"msg":null})", "error: epay provider returned error"},
      {200, R"({"code":0,"msg":"<nil>"})", "error: epay provider returned error"},
      {200, R"({"code":0,"msg":" "})", "error: epay provider returned error"},
      {200, "null", "error: epay provider returned error"},
      {200, " null\n", "error: epay provider returned error"},
      {200, "<html>busy</html>", R"({"ok":true,"raw":{"text":"\u003chtml\u003ebusy\u003c/html\u003e"}})"},
      {200, "", R"({"ok":true,"raw":{"text":""}})"},
      {200, "[1]", R"({"ok":true,"raw":{"text":"[1]"}})"},
      {200, R"({"code":1} x)", R"({"ok":true,"raw":{"text":"{\"code\":1} x"}})"},
      {200, "\xef\xbb\xbf{\"code\":1}", "{\"ok\":true,\"raw\":{\"text\":\"\xef\xbb\xbf{\\\"code\\\":1}\"}}"},
  };
  for (const auto& c : cases) {
    gateway_.Handle(Answer(c.status, c.body, "application/json"));
    EXPECT_EQ(ResultOrError(Create()), c.want) << c.body;
  }
}

TEST_F(CreateEpayServerAPI, TransportFailures) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort());
  Result<ObjectPtr> r = CreateEpay(
      Decode<PaymentCreateRequest>(R"({"config":)" + Config(base, R"(,"create_mode":"mapi")") + "}"), "alipay");
  ASSERT_FALSE(r.ok());
  // The transport error starts with the method and the quoted URL, and its text must not contain
  // the merchant key, which travels in the signed form.
  EXPECT_EQ(r.error().message().rfind("Post \"" + base + "/mapi.php\": ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find(kKey), std::string::npos);

  // The time-out setting bounds the exchange.
  gateway_.Handle(gateway_.Stall());
  r = Create(R"(,"create_mode":"mapi","timeout":"1")");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Post \"" + gateway_.Url("/mapi.php") + "\": ", 0), 0u) << r.error().message();
}

// A time-out setting too long to count means no practical limit.
TEST_F(CreateEpayServerAPI, TimeOutsTooLongToCountMeanNone) {
  // Each of these timeout values, beyond int64 or merely huge, is accepted, and the prompt answer
  // is still received.
  gateway_.Handle(Answer(200, R"({"code":1})", "application/json"));
  for (const char* timeout : {"9300000000", "9223372036854775807", "1e300", "9223372036854775"}) {
    Result<ObjectPtr> r = Create(std::string(R"(,"create_mode":"mapi","timeout":")") + timeout + "\"");
    EXPECT_TRUE(r.ok()) << timeout << ": " << r.error().message();
  }
}

// ---- payment.notify ----

TextMap BaseFields() {
  // A complete paid notification with no sign; Signed or the tests add one.
  return {{"pid", "1001"},
          {"trade_no", "2024"},
          {"out_trade_no", "T1"},
          {"type", "alipay"},
          {"name", "VIP"},
          {"money", "1.23"},
          {"trade_status", "TRADE_SUCCESS"},
          {"sign_type", "MD5"}};
}

TextMap Signed(TextMap fields) {
  // The sign covers every other field, computed by MD5Sign with kKey, as the gateway would send
  // it.
  fields["sign"] = MD5Sign(fields, kKey);
  return fields;
}

Result<ObjectPtr> Notify(const std::optional<TextMap>& fields, const std::string& config = R"({"key":"secretkey"})") {
  PaymentNotifyRequest req;
  req.params = fields;
  // The config JSON is decoded through PaymentCreateRequest only to turn it into an ObjectPtr for
  // the notify request.
  req.config = Decode<PaymentCreateRequest>(R"({"config":)" + config + "}").config;
  return HandleEpayNotify(req);
}

// Upper- or lower-case hex both pass. An added empty field or a token field leaves the signed text
// unchanged, while any other non-empty extra field, changed money, a cut sign, no sign, another
// key or no params at all fail, always with "invalid signature".
TEST(HandleEpayNotify, Signature) {
  TextMap upper = BaseFields();
  upper["sign"] = "0C0F77EA8999E5341D58F86CC1FD2FED";
  TextMap lower = BaseFields();
  lower["sign"] = "0c0f77ea8999e5341d58f86cc1fd2fed";
  TextMap tampered = lower;
  tampered["money"] = "100";
  TextMap extra = lower;
  extra["extra"] = "1";
  TextMap extra_empty = lower;
  extra_empty["extra"] = "";
  TextMap token = lower;
  token["token"] = "abc";
  TextMap short_sign = lower;
  short_sign["sign"] = "0c0f77ea";
  TextMap no_sign = BaseFields();
  TextMap other_key = BaseFields();
  other_key["sign"] = MD5Sign(other_key, "otherkey");

  const struct {
    const char* name;
    std::optional<TextMap> fields;
    bool ok;
  } cases[] = {
      {"lower-case hex", lower, true},    {"upper-case hex", upper, true},     {"extra empty field", extra_empty, true},
      {"token not signed", token, true},  {"tampered money", tampered, false}, {"extra non-empty field", extra, false},
      {"short sign", short_sign, false},  {"no sign", no_sign, false},         {"other key", other_key, false},
      {"no params", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Result<ObjectPtr> r = Notify(c.fields);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid signature") << c.name;
    }
  }
}

TEST(HandleEpayNotify, MissingKeyComesFirst) {
  // The key is checked before the params are looked at: even a properly signed notification fails
  // when the key is blank, misspelled in case ("Key") or the config is null.
  for (const char* config : {"{}", R"({"key":"  "})", R"({"Key":"secretkey"})", "null"}) {
    EXPECT_EQ(ResultOrError(Notify(std::nullopt, config)), "error: missing epay key") << config;
    EXPECT_EQ(ResultOrError(Notify(Signed(BaseFields()), config)), "error: missing epay key") << config;
  }
  // PAYMENT_EPAY_KEY is read as an alias for key.
  EXPECT_TRUE(Notify(Signed(BaseFields()), R"({"PAYMENT_EPAY_KEY":"secretkey"})").ok());
}

TEST(HandleEpayNotify, PaidResultCarriesEveryField) {
  // money "1.23" becomes amount_cents 123, and raw keeps every field as sent, sign included.
  Result<ObjectPtr> r = Notify(Signed(BaseFields()));
  EXPECT_EQ(ResultOrError(r),
            R"({"amount_cents":123,"ok":true,"out_trade_no":"T1","paid":true,)"
            R"("raw":{"money":"1.23","name":"VIP","out_trade_no":"T1","pid":"1001","sign":")" +
                MD5Sign(BaseFields(), kKey) +
                R"(","sign_type":"MD5","trade_no":"2024","trade_status":"TRADE_SUCCESS","type":"alipay"},)"
                R"("trade_no":"2024"})");
}

// trade_status is trimmed and matched without regard to case. When it is blank or absent, status
// decides ("paid" and "Success" count), and when both are absent the payment counts as made. Any
// other non-blank trade_status, TRADE_FINISHED included, outranks a successful status. An unpaid
// notification still succeeds, marked ignored.
TEST(HandleEpayNotify, Statuses) {
  const struct {
    std::optional<std::string> trade_status, status;
    bool paid;
  } cases[] = {
      {"TRADE_SUCCESS", std::nullopt, true},
      {" trade_success ", std::nullopt, true},
      {"", "paid", true},
      {"  ", "Success", true},
      {std::nullopt, std::nullopt, true},
      {"WAIT_BUYER_PAY", std::nullopt, false},
      {std::nullopt, "closed", false},
      {"TRADE_CLOSED", "SUCCESS", false},
      {"TRADE_FINISHED", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TextMap fields = BaseFields();
    // Erasing first and setting only given values makes nullopt mean an absent field, not an empty
    // one.
    fields.erase("trade_status");
    if (c.trade_status) fields["trade_status"] = *c.trade_status;
    if (c.status) fields["status"] = *c.status;
    Result<ObjectPtr> r = Notify(Signed(fields));
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.paid) {
      EXPECT_EQ(TextForm((**r)["paid"]), "true") << c.trade_status.value_or("-") << "/" << c.status.value_or("-");
    } else {
      EXPECT_EQ(ResultOrError(r), R"({"ignored":true,"message":"trade status ignored","ok":true})");
    }
  }
}

TEST(HandleEpayNotify, NullFieldsReadAsEmpty) {
  // The gateway signed the fields without money; a null money drops out the same way.
  TextMap fields = BaseFields();
  fields.erase("money");
  fields.erase("trade_no");
  const std::string sign = MD5Sign(fields, kKey);
  // Null values decode as empty strings, which are left out of the signed text, so the sign made
  // without money and trade_no still matches.
  PaymentNotifyRequest req = Decode<PaymentNotifyRequest>(
      R"({"params":{"money":null,"trade_no":null,"out_trade_no":"T1","pid":"1001","type":"alipay","name":"VIP",)"
      R"("trade_status":"TRADE_SUCCESS","sign_type":"MD5","sign":")" +
      sign + R"("},"config":{"key":"secretkey"}})");
  Result<ObjectPtr> r = HandleEpayNotify(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // An empty money yields 0 cents, and trade_no comes back as an empty string.
  EXPECT_EQ(JSON((**r)["amount_cents"]), "0");
  EXPECT_EQ(JSON((**r)["trade_no"]), R"("")");
  EXPECT_EQ(MemberText((**r)["raw"].as_object(), "money"), "");
}

// ---- payment.query ----

class QueryEpayTest : public ::testing::Test {
 protected:
  // fields is pasted before "config" and must end with a comma; by default it asks about order T1.
  Result<ObjectPtr> Query(const std::string& fields = R"("out_trade_no":"T1",)", const std::string& extra = "") {
    return QueryEpay(
        Decode<PaymentCreateRequest>("{" + fields + R"("config":)" + Config(gateway_.Url("/"), extra) + "}"));
  }
  FakeServer gateway_;
};

// The query is a GET to /api.php carrying exactly act, key, out_trade_no and pid, sorted and
// form-encoded ("T 1&" becomes "T+1%26"), with no body and no Content-Type. An empty order number
// is still sent.
TEST_F(QueryEpayTest, SendsTheFourFields) {
  gateway_.Handle(Answer(200, R"({"code":1,"status":1})", "application/json"));
  // The creation fields of the request are not read.
  ASSERT_TRUE(Query(R"("out_trade_no":"T 1&","amount":"9","subject":"s","client_ip":"1.1.1.1","user_id":4,)"
                    R"("notify_url":"http://n","return_url":"http://r","amount_cents":5,)")
                  .ok());
  test_support::RecordedRequest req = gateway_.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api.php");
  EXPECT_EQ(req.query, "act=order&key=secretkey&out_trade_no=T+1%26&pid=1001");
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.HasHeader("Content-Type"));

  ASSERT_TRUE(Query("").ok());
  EXPECT_EQ(gateway_.Last().query, "act=order&key=secretkey&out_trade_no=&pid=1001");

  // api_path and EPAY_API_PATH choose the query path; a full URL is used as it stands.
  ASSERT_TRUE(Query("", R"(,"api_path":"/v2/query.php")").ok());
  EXPECT_EQ(gateway_.Last().path, "/v2/query.php");
  ASSERT_TRUE(Query("", R"(,"EPAY_API_PATH":")" + gateway_.Url("/abs/api.php") + "\"").ok());
  EXPECT_EQ(gateway_.Last().path, "/abs/api.php");
}

// paid needs code and status both equal to 1, as numbers or as the text "1"; "1.0" is not enough
// here, unlike creation. money "1.23" gives 123 cents and the number 1000000 gives 100000000. A
// missing trade_no reads "<nil>", and a present one is kept untrimmed. The HTTP status is ignored.
// A null body means unpaid, while other non-object bodies fail with the decoder's message.
TEST_F(QueryEpayTest, Answers) {
  const struct {
    int status;
    std::string body;
    std::string want;  // result JSON without "ok", "out_trade_no" and "raw", or "error: " and the text
  } cases[] = {
      {200, R"({"code":1,"status":1,"trade_no":"TN","money":"1.23","out_trade_no":"OTHER"})",
       R"({"amount_cents":123,"paid":true,"trade_no":"TN"})"},
      {200, R"({"code":"1","status":"1"})", R"({"amount_cents":0,"paid":true,"trade_no":"\u003cnil\u003e"})"},
      {500, R"({"code":1,"status":1,"trade_no":"<nil>"})",
       R"({"amount_cents":0,"paid":true,"trade_no":"\u003cnil\u003e"})"},
      {200, R"({"code":1,"status":0,"trade_no":" x "})", R"({"amount_cents":0,"paid":false,"trade_no":" x "})"},
      {200, R"({"code":"1.0","status":1})", R"({"amount_cents":0,"paid":false,"trade_no":"\u003cnil\u003e"})"},
      {200, R"({"code":-1,"msg":"order not found"})",
       R"({"amount_cents":0,"paid":false,"trade_no":"\u003cnil\u003e"})"},
      {200, R"({"code":1,"status":1,"money":1000000,"trade_no":12345678})",
       R"({"amount_cents":100000000,"paid":true,"trade_no":"1.2345678e+07"})"},
      {200, "null", R"({"amount_cents":0,"paid":false,"trade_no":"\u003cnil\u003e"})"},
      {200, "<html>busy</html>", "error: invalid character '<' looking for beginning of value"},
      {200, "\xef\xbb\xbf{\"code\":1}", "error: invalid character '\xc3\xaf' looking for beginning of value"},
      {200, "[1]", "error: json: cannot unmarshal array into value of type object"},
      {200, "", "error: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    gateway_.Handle(Answer(c.status, c.body, "application/json"));
    Result<ObjectPtr> r = Query();
    std::string got = "error: ";
    if (r.ok()) {
      EXPECT_EQ(JSON((**r)["ok"]), "true");
      // out_trade_no echoes the request, never the gateway's own value ("OTHER" in the first
      // case).
      EXPECT_EQ(JSON((**r)["out_trade_no"]), R"("T1")");
      Result<Value> raw = ParseJSON(c.body);
      EXPECT_EQ(JSON((**r)["raw"]), raw.ok() ? JSON(*raw) : "?") << c.body;
      // Once the members checked above are removed, what remains is compared against the want
      // column.
      for (const char* k : {"ok", "out_trade_no", "raw"}) (*r)->erase(k);
      got = JSON(Value(*r));
    } else {
      got += r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// The query ignores the timeout setting, so a gateway that takes 1500 ms still gets through, which
// shows the query's own limit is longer than that.
TEST_F(QueryEpayTest, FixedTimeOutIgnoresTheSetting) {
  // A gateway slower than the "timeout" setting still answers in time.
  gateway_.Handle([](const test_support::RecordedRequest&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(R"({"code":1,"status":1})", "application/json");
  });
  Result<ObjectPtr> r = Query(R"("out_trade_no":"T1",)", R"(,"timeout":"1")");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(JSON((**r)["paid"]), "true");
}

TEST(QueryEpayFailure, UnreachableGatewayKeepsTheKeyOut) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort());
  Result<ObjectPtr> r =
      QueryEpay(Decode<PaymentCreateRequest>(R"({"out_trade_no":"T1","config":)" + Config(base) + "}"));
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  // The error names the URL without its query string, so neither the key nor any other query field
  // appears in it.
  EXPECT_EQ(msg.rfind("Get \"" + base + "/api.php\": ", 0), 0u) << msg;
  for (const char* secret : {kKey, "?", "act=order", "out_trade_no"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << secret << " in " << msg;
  }
}

// ---- dispatch ----

Result<Value> Wxpay(const RPCRequest& request) { return EpayDispatch(request, "wxpay"); }

// The method is matched exactly, with case and spaces counting, and an absent one reads as empty.
// Params are then decoded strictly by type, and the message names the field at fault. Missing
// query params act as empty settings; null notify params reach the key check, and notify params
// that hold only the key fail on the signature. Every error is a JSON-RPC error with code -32000,
// and the output line ends in a newline.
TEST(EpayDispatch, MethodFirst) {
  const struct {
    std::string request;
    std::string want_message;
  } cases[] = {
      {R"({"id":"1","method":"payment.refund","params":[]})", "method not found: payment.refund"},
      {R"({"id":"1","method":"Payment.create","params":{"amount":5}})", "method not found: Payment.create"},
      {R"({"id":"1","method":" payment.notify","params":"x"})", "method not found:  payment.notify"},
      {R"({"id":"1","method":"","params":[]})", "method not found: "},
      {R"({"id":"1","params":[]})", "method not found: "},
      {R"({"id":"1","method":"payment.notify","params":[]})",
       "invalid params: json: cannot unmarshal array into value of type PaymentNotifyRequest"},
      {R"({"id":"1","method":"payment.notify","params":{"params":{"money":1}}})",
       "invalid params: json: cannot unmarshal number into field PaymentNotifyRequest.params.money of type string"},
      {R"({"id":"1","method":"payment.create","params":{"amount":5}})",
       "invalid params: json: cannot unmarshal number into field PaymentCreateRequest.amount of type string"},
      {R"({"id":"1","method":"payment.create","params":{"user_id":"5"}})",
       "invalid params: json: cannot unmarshal string into field PaymentCreateRequest.user_id of type int64"},
      {R"({"id":"1","method":"payment.query","params":{"amount_cents":1.5}})",
       "invalid params: json: cannot unmarshal number 1.5 into field PaymentCreateRequest.amount_cents of type int64"},
      {R"({"id":"1","method":"payment.query","params":{"config":[]}})",
       "invalid params: json: cannot unmarshal array into field PaymentCreateRequest.config of type object"},
      {R"({"id":"1","method":"payment.query"})", "missing epay api_url/pid/key"},
      {R"({"id":"1","method":"payment.notify","params":null})", "missing epay key"},
      {R"({"id":"1","method":"payment.notify","params":{"config":{"key":"k"}}})", "invalid signature"},
  };
  for (const auto& c : cases) {
    // The expected line is assembled in place so that AppendJSONString escapes each message the
    // way Serve does.
    std::string want = R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":)";
    AppendJSONString(want, c.want_message);
    want += "}}\n";
    EXPECT_EQ(Serve(Wxpay, c.request), want) << c.request;
  }
}

TEST(EpayDispatch, ChannelAndHandlers) {
  // The params ask for alipay, but the plug-in's wxpay channel is what reaches the URL.
  const std::string out = Serve(
      Wxpay,
      R"({"id":"7","method":"payment.create","params":{"method":"alipay","config":{"api_url":"http://gw.test","pid":"1","key":"k"}}})");
  EXPECT_NE(out.find("\\u0026type=wxpay\""), std::string::npos) << out;
  EXPECT_EQ(out.rfind(R"({"jsonrpc":"2.0","id":"7","result":{"ok":true,"payurl":)", 0), 0u) << out;
}

}  // namespace
}  // namespace shared
