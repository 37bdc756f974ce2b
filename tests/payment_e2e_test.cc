// The payment plug-ins run as the host runs them: one request on standard
// input, input closed, one line read back; against a fake Epay gateway on
// 127.0.0.1 whose address the settings give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/sign.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace {

using shared::ObjectPtr;
using shared::TextMap;
using test_support::Answer;
using test_support::FakeServer;

struct Program {
  const char* name;
  const char* channel;
};
constexpr Program kPrograms[] = {{"quorra", "alipay"}, {"gessup", "wxpay"}, {"doweli", "qqpay"}};

constexpr const char* kKey = "secretkey";

std::string Config(const std::string& api_url, const std::string& extra = "") {
  return R"({"api_url":")" + api_url + R"(","pid":"1001","key":")" + kKey + "\"" + extra + "}";
}

std::string RunLine(const std::string& program, const std::string& request, int guard_seconds = 30) {
  test_support::RunOptions opts;
  opts.guard_seconds = guard_seconds;
  return test_support::CallAsHost(program, request, opts);
}

ObjectPtr Response(const std::string& line) {
  shared::Result<ObjectPtr> r = shared::ParseJSONObject(line);
  EXPECT_TRUE(r.ok()) << line;
  return r.ok() ? *r : shared::NewObject();
}

ObjectPtr ResultOf(const ObjectPtr& response) {
  EXPECT_TRUE((*response)["result"].is_object()) << shared::TextForm(shared::Value(response));
  return shared::Map((*response)["result"]);
}

std::string ErrorMessage(const ObjectPtr& response) {
  ObjectPtr error = shared::Map((*response)["error"]);
  EXPECT_EQ(shared::MemberText(error, "code"), "-32000");
  return shared::MemberText(error, "message");
}

TextMap QueryFields(const std::string& url) {
  TextMap fields;
  for (const auto& [name, value] : test_support::ParseForm(url.substr(url.find('?') + 1))) fields[name] = value;
  return fields;
}

TEST(PaymentPrograms, RedirectCreateSignsTheProgramsChannel) {
  // Connecting here would hang: the redirect mode must not try.
  test_support::StalledConnectPort stalled;
  const std::string base = "http://127.0.0.1:" + std::to_string(stalled.port());
  for (const Program& p : kPrograms) {
    const std::string line =
        RunLine(p.name,
                R"({"id":"r1","method":"payment.create","params":{"out_trade_no":"T1","amount_cents":250,)"
                R"("method":"alipay","subject":"VIP","return_url":"https://h.test/r?a=1","config":)" +
                    Config(base) + "}}",
                10);
    // The frame escapes "&"; a JSON reader gets the URL back unchanged.
    EXPECT_NE(line.find("\\u0026type="), std::string::npos) << line;
    ObjectPtr response = Response(line);
    EXPECT_EQ(shared::MemberText(response, "id"), "r1");
    ObjectPtr result = ResultOf(response);
    const std::string url = shared::MemberText(result, "payurl");
    EXPECT_EQ(url.rfind(base + "/submit.php?clientip=&device=pc&money=2.50&", 0), 0u) << url;
    EXPECT_EQ(shared::MemberText(result, "qrcode"), url);

    TextMap fields = QueryFields(url);
    EXPECT_EQ(fields["type"], p.channel) << p.name;
    EXPECT_EQ(fields["sign"], shared::MD5Sign(fields, kKey)) << p.name;
  }
}

TEST(PaymentPrograms, ServerAPICreatePostsTheProgramsChannel) {
  FakeServer gateway;
  gateway.Handle(Answer(200, R"({"code":1,"trade_no":"G1","payurl":"https://pay.test/p?x=1&y=2","qrcode":null})",
                        "application/json"));
  for (const Program& p : kPrograms) {
    const std::string line =
        RunLine(p.name, R"({"id":"c1","method":"payment.create","params":{"method":"qqpay","amount":"1.00",)"
                        R"("config":)" +
                            Config(gateway.Url("/"), R"(,"create_mode":"mapi")") + "}}");
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":"c1","result":{"ok":true,"payurl":"https://pay.test/p?x=1\u0026y=2",)"
                    R"("raw":{"code":1,"payurl":"https://pay.test/p?x=1\u0026y=2","qrcode":null,"trade_no":"G1"},)"
                    R"("trade_no":"G1"}})"
                    "\n");
    const test_support::RecordedRequest req = gateway.Last();
    EXPECT_EQ(req.path, "/mapi.php");
    EXPECT_EQ(req.Form("type"), p.channel);
    EXPECT_EQ(req.Form("money"), "1.00");
  }
}

TEST(PaymentPrograms, NotifyAndQueryAlikeInEveryProgram) {
  TextMap fields = {{"out_trade_no", "T1"}, {"trade_no", "G1"}, {"money", "19.99"}, {"trade_status", "TRADE_SUCCESS"}};
  fields["sign"] = shared::MD5Sign(fields, kKey);
  std::string params = shared::WriteJSON(shared::Value(fields)).value();
  FakeServer gateway;
  gateway.Handle(Answer(200, R"({"code":1,"status":"1","trade_no":"G1","money":"19.99"})", "application/json"));

  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {R"({"id":"n1","method":"payment.notify","params":{"params":)" + params + R"(,"config":{"key":"secretkey"}}})",
       R"({"jsonrpc":"2.0","id":"n1","result":{"amount_cents":1999,"ok":true,"out_trade_no":"T1","paid":true,)"
       R"("raw":)" +
           params +
           R"(,"trade_no":"G1"}})"
           "\n"},
      {R"({"id":"q1","method":"payment.query","params":{"out_trade_no":"T1","amount":"x","config":)" +
           Config(gateway.Url("/")) + "}}",
       R"({"jsonrpc":"2.0","id":"q1","result":{"amount_cents":1999,"ok":true,"out_trade_no":"T1","paid":true,)"
       R"("raw":{"code":1,"money":"19.99","status":"1","trade_no":"G1"},"trade_no":"G1"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    for (const Program& p : kPrograms) EXPECT_EQ(RunLine(p.name, c.request), c.want) << p.name;
  }
  EXPECT_EQ(gateway.Last().query, "act=order&key=secretkey&out_trade_no=T1&pid=1001");
}

TEST(PaymentPrograms, DispatchLooksAtTheMethodFirst) {
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {R"({"id":"d1","method":"payment.refund","params":[]})",
       R"({"jsonrpc":"2.0","id":"d1","error":{"code":-32000,"message":"method not found: payment.refund"}})"},
      {R"({"id":"d2","method":"PAYMENT.CREATE","params":{"amount":1}})",
       R"({"jsonrpc":"2.0","id":"d2","error":{"code":-32000,"message":"method not found: PAYMENT.CREATE"}})"},
      {R"({"id":"d3","params":[]})",
       R"({"jsonrpc":"2.0","id":"d3","error":{"code":-32000,"message":"method not found: "}})"},
      {R"({"id":"d4","method":"payment.notify","params":[]})",
       R"({"jsonrpc":"2.0","id":"d4","error":{"code":-32000,"message":"invalid params: json: cannot unmarshal array into value of type PaymentNotifyRequest"}})"},
      {R"({"id":7,"method":"payment.create"})",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"json: cannot unmarshal number into field RPCRequest.id of type string"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunLine("gessup", c.request), c.want + "\n") << c.request;
}

TEST(PaymentPrograms, QueryGivesUpAfterTenSeconds) {
  // The gateway never answers; the "timeout" setting does not apply to queries.
  FakeServer gateway;
  gateway.Handle(gateway.Stall());
  ObjectPtr response =
      Response(RunLine("quorra", R"({"id":"t1","method":"payment.query","params":{"out_trade_no":"T1","config":)" +
                                     Config(gateway.Url("/"), R"(,"timeout":"60")") + "}}"));
  const std::string message = ErrorMessage(response);
  EXPECT_EQ(message, "Get \"" + gateway.Url("/api.php") + "\": Timeout was reached");
  EXPECT_EQ(message.find(kKey), std::string::npos) << message;
  EXPECT_EQ(gateway.RequestCount(), 1u);
}

}  // namespace
