/*
 * Drives FaceIDDispatch end to end against a fake FaceID service over HTTPS. The fixture issues a
 * certificate for faceid.test from a test CA, points the HTTP layer's CA file at that CA and maps
 * the name to the fake's loopback port. Calls therefore go through real TLS and real signing. Each
 * test queues the fake's answer per action, calls a method with a JSON params text, and compares
 * the result's JSON or error text. It then reads the body the fake recorded, after the fake has
 * checked its signature with the same secret pair.
 */
#include "mode/shared/faceid_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/shared/platform/http_testing.h"
#include "mode/shared/util.h"
#include "tests/support/fake_faceid.h"
#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace shared {
namespace {

namespace knobs = platform::http_testing;

// Config repeats these two texts literally, and the fake checks signatures with this pair, so all
// three must agree.
constexpr char kSecretID[] = "AKIDsessionTEST";
constexpr char kSecretKey[] = "sk-Session-Secret-91c2";

// A value WriteJSON cannot encode becomes a marker text that fails any comparison instead of
// stopping the test.
std::string JSON(const Value& v) {
  Result<std::string> r = WriteJSON(v);
  return r.ok() ? *r : "<unencodable>";
}

class FaceIDDispatchTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so env_ and ca_ exist before faceid_ takes the
  // certificate that ca_ issues. Proxies are cleared so the loopback mapping is reached directly.
  FaceIDDispatchTest() : faceid_(ca_.Issue({"faceid.test"}), 0, kSecretID, kSecretKey) {
    env_.ClearProxies();
    knobs::SetCAFile(ca_.ca_path());
    knobs::MapToLoopback("faceid.test", faceid_.port());
  }
  // Reset undoes the CA file and the loopback mapping so later tests see the default HTTP layer.
  ~FaceIDDispatchTest() override { knobs::Reset(); }

  // The config every call carries, with extra members added.
  std::string Config(const std::string& extra = "") const {
    // The endpoint carries the fake's port, so the Host header and the signed host line both
    // include it. Both rule keys are set so that the flag alone picks ruleW or ruleF.
    return R"({"secret_id":"AKIDsessionTEST","secret_key":"sk-Session-Secret-91c2","endpoint":"faceid.test:)" +
           std::to_string(faceid_.port()) +
           R"(","wechat_h5_rule_id":"ruleW","wechat_float_h5_rule_id":"ruleF")" + extra + "}";
  }
  // "result: <JSON>" or "error: <message>".
  std::string Call(const std::string& method, const std::string& params, bool float_rule = false) {
    RPCRequest request;
    request.id = "1";
    request.method = method;
    request.params.text = params;
    // The provider name follows the rule flag, as the two programs pair them.
    Result<Value> r = FaceIDDispatch(request, float_rule ? "teskel" : "sorvane", float_rule);
    return r.ok() ? "result: " + JSON(*r) : "error: " + r.error().message();
  }
  // The body of the last call, after checking its signature.
  std::string LastBody() {
    std::vector<test_support::FakeFaceID::Call> calls = faceid_.Calls();
    if (calls.empty()) return "<no call>";
    // Only the last recorded call is checked, so each test reads the body right after the call it
    // made.
    EXPECT_TRUE(calls.back().check.ok) << calls.back().check.problem;
    return calls.back().request.body;
  }

  test_support::ScopedEnv env_;
  test_support::TestCa ca_;
  test_support::FakeFaceID faceid_;
};

TEST_F(FaceIDDispatchTest, StartSessionAsksForAPageUnderTheProgramsRule) {
  // BestFrame is in the answer so that its absence from raw shows sanitizeTencent ran.
  faceid_.Answer("DetectAuth", 200,
                 R"({"Response":{"BizToken":"biz-1","Url":"https://h5.test/a?x=1","RedirectUrl":"https://r.test",)"
                 R"("BestFrame":"img","RequestId":"q"}})");
  const std::string params = R"({"real_name":"张三","id_card_no":"110","return_url":"https://host.test/back",)"
                             R"("notify_url":"https://host.test/n","config":)" +
                             Config() + "}";
  // A started session is pending and not passed. expires_in is the fixed session length, not a
  // value from the answer, and raw is the whole cleaned Response.
  const std::string want =
      R"(result: {"expires_in":1800,"external_id":"biz-1","mode":"face_redirect","passed":false,"provider":"%s",)"
      R"("raw":{"BizToken":"biz-1","RedirectUrl":"https://r.test","RequestId":"q","Url":"https://h5.test/a?x=1"},)"
      R"("status":"pending","url":"https://h5.test/a?x=1"})";
  std::string sorvane = want, teskel = want;
  sorvane.replace(sorvane.find("%s"), 2, "sorvane");
  teskel.replace(teskel.find("%s"), 2, "teskel");

  EXPECT_EQ(Call("verification.start_session", params), sorvane);
  EXPECT_EQ(LastBody(), R"({"IdCard":"110","Name":"张三","NotifyUrl":"https://host.test/n",)"
                        R"("RedirectUrl":"https://host.test/back","RuleId":"ruleW"})");
  // With the flag set, the same params change only the provider and the RuleId sent.
  EXPECT_EQ(Call("verification.start_session", params, true), teskel);
  EXPECT_EQ(LastBody(), R"({"IdCard":"110","Name":"张三","NotifyUrl":"https://host.test/n",)"
                        R"("RedirectUrl":"https://host.test/back","RuleId":"ruleF"})");
  EXPECT_EQ(faceid_.Calls().back().request.Header("X-TC-Action"), "DetectAuth");

  // No notify_url: no NotifyUrl at all; the other texts go even when empty.
  EXPECT_EQ(Call("verification.start_session", R"({"config":)" + Config() + "}").substr(0, 8), "result: ");
  EXPECT_EQ(LastBody(), R"({"IdCard":"","Name":"","RedirectUrl":"","RuleId":"ruleW"})");
}

TEST_F(FaceIDDispatchTest, StartSessionReadsTokenAndPage) {
  const std::string params = R"({"config":)" + Config() + "}";
  const struct {
    std::string answer;
    std::string want;  // "url=<url>" or "error: ..."
  } cases[] = {
      {R"({"Response":{"BizToken":"b","RedirectUrl":"https://only.test"}})", "url=https://only.test"},
      {R"({"Response":{"BizToken":"b","Url":"","RedirectUrl":"https://r.test"}})", "url=https://r.test"},
      {R"({"Response":{"BizToken":"b"}})", "url="},
      {R"({"Response":{"BizToken":" ","Url":"https://u.test"}})", "error: tencent did not return BizToken"},
      {R"({"Response":{"Url":"https://u.test"}})", "error: tencent did not return BizToken"},
      {R"({"Response":{"Error":{"Code":"InvalidParameter.RuleId","Message":"bad rule"}}})",
       "error: tencent api error: bad rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    faceid_.Answer("DetectAuth", 200, c.answer);
    const std::string got = Call("verification.start_session", params);
    // Members come out in key order, so url is last, and searching for its value followed by the
    // closing brace pins the whole value. With neither Url nor RedirectUrl the session still
    // starts with an empty url.
    if (c.want.rfind("url=", 0) == 0) {
      const std::string url = c.want.substr(4);
      EXPECT_NE(got.find(R"("url":")" + url + R"("})"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(FaceIDDispatchTest, QueryFindsTheBizTokenAndSendsTheRule) {
  // A null Text makes every answer a processing verdict; only the token sent and the echoed
  // external_id matter here.
  faceid_.Answer("GetDetectInfoEnhanced", 200, R"({"Response":{"Text":null}})");
  const struct {
    std::string method;
    std::string ids;  // members of params besides config
    std::string want_token;  // "" when the call must fail before sending
  } cases[] = {
      {"verification.query_result", R"("external_id":"direct","payload":{"biz_token":"ignored"})", "direct"},
      {"verification.handle_notify", R"("payload":{"biz_token":"from-biz"})", "from-biz"},
      {"verification.handle_notify", R"("external_id":"","payload":{"external_id":"","token":"from-token"})",
       "from-token"},
      {"verification.query_result", R"("payload":{"BizToken":1000000})", "1e+06"},
      {"verification.query_result", R"("payload":{"external_id":" "})", " "},
      {"verification.query_result", R"("external_id":" ")", " "},
      {"verification.handle_notify", R"("payload":{"external_id":"<nil>","BizToken":"B"})", "B"},
      {"verification.handle_notify", R"("payload":{"BizToken":null})", ""},
      {"verification.query_result", R"("payload":null)", ""},
  };
  // The rows show the following. An external_id in params beats the payload, and an empty one
  // falls back to it. A numeric BizToken is sent as its text form. A blank id is kept, whether it
  // comes from params or the payload. "<nil>" is skipped like an empty text. A null BizToken or a
  // null payload leaves no id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.ids);
    // The call count taken before each row proves that a failing row sends nothing.
    const size_t before = faceid_.Calls().size();
    const std::string got = Call(c.method, "{" + c.ids + R"(,"config":)" + Config(R"(,"info_type":"13")") + "}");
    if (c.want_token.empty()) {
      EXPECT_EQ(got, "error: tencent notify missing external_id");
      EXPECT_EQ(faceid_.Calls().size(), before);
      continue;
    }
    EXPECT_EQ(got.substr(0, 8), "result: ") << got;
    EXPECT_NE(got.find(R"("external_id":")" + c.want_token + "\""), std::string::npos) << got;
    ObjectPtr want = NewObject();
    (*want)["BizToken"] = c.want_token;
    (*want)["InfoType"] = "13";
    (*want)["RuleId"] = "ruleW";
    // The expected body comes from the same JSON writer, so key order and escaping match without
    // spelling them out.
    EXPECT_EQ(LastBody(), JSON(Value(want)));
    EXPECT_EQ(faceid_.Calls().back().request.Header("X-TC-Action"), "GetDetectInfoEnhanced");
  }
}

TEST_F(FaceIDDispatchTest, VerdictTable) {
  // The rows show the following. Sim counts only when it reads as a positive number. A threshold
  // of 0 or less turns the score test off, and an Inf threshold rejects any finite score. Empty or
  // null statuses leave the verdict processing. A Text string holding JSON is read as its object.
  const struct {
    std::string text;       // the Text member of the answer, as JSON
    std::string threshold;  // "" for the default
    std::string want;       // passed|status|reason|score ("-" for none)
  } cases[] = {
      {R"({"ErrCode":0,"Sim":"90"})", "", "true|verified||90"},
      {R"({"ErrCode":0,"Sim":"80"})", "", "true|verified||80"},
      {R"({"ErrCode":0,"Sim":"70"})", "", "false|rejected|face score 70.00 below threshold 80.00|70"},
      {R"({"ErrCode":0,"Sim":"79.996"})", "", "false|rejected|face score 80.00 below threshold 80.00|79.996"},
      {R"({"ErrCode":0,"Sim":"70"})", "0", "true|verified||70"},
      {R"({"ErrCode":0,"Sim":"0.5"})", "-1", "true|verified||0.5"},
      {R"({"ErrCode":0,"Sim":"99"})", "Inf", "false|rejected|face score 99.00 below threshold +Inf|99"},
      {R"({"ErrCode":0,"CompareStatus":0,"LiveStatus":0})", "", "true|verified||-"},
      {R"({"ErrCode":0,"Sim":"0"})", "", "true|verified||-"},
      {R"({"ErrCode":0,"Sim":"abc"})", "", "true|verified||-"},
      {R"({"ErrCode":0,"Sim":"NaN"})", "", "true|verified||-"},
      {R"({"ErrCode":0,"Sim":"-Inf"})", "", "true|verified||-"},
      {R"({"ErrCode":0,"Sim":-5})", "", "true|verified||-"},
      {R"({"ErrCode":"0","Sim":85.5})", "", "true|verified||85.5"},
      {R"({"ErrCode":null,"errcode":3,"Sim":"95"})", "", "false|rejected|tencent face verification rejected|-"},
      {R"({"ErrCode":"2","ErrMsg":" no match "})", "", "false|rejected|no match|-"},
      {R"({"ErrCode":0,"Comparestatus":-1,"ErrMsg":"","CompareMsg":" compare failed "})", "",
       "false|rejected|compare failed|-"},
      {R"({"ErrCode":0,"CompareStatus":1,"Comparestatus":0})", "", "false|rejected|tencent face verification rejected|-"},
      {R"({"LiveStatus":"1001","ErrMsg":"  ","CompareMsg":"x","LiveMsg":"y"})", "",
       "false|rejected|tencent face verification rejected|-"},
      {R"({"LiveStatus":7.9,"LiveMsg":"live"})", "", "false|rejected|live|-"},
      {R"({"ErrCode":false})", "", "true|verified||-"},
      {"null", "", "false|processing|verification is still processing|-"},
      {R"("")", "", "false|processing|verification is still processing|-"},
      {R"("abc")", "", "false|processing|verification is still processing|-"},
      {"{}", "", "false|processing|verification is still processing|-"},
      {R"("null")", "", "false|processing|verification is still processing|-"},
      {R"({"Name":"x","Sim":"90"})", "", "false|processing|verification is still processing|-"},
      {R"({"ErrCode":"","errcode":"<nil>"})", "", "false|processing|verification is still processing|-"},
      {R"("{\"ErrCode\":0,\"Sim\":\"91\"}")", "", "true|verified||91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " threshold " + c.threshold);
    // RequestId is in every answer so that raw can be checked to hold the cleaned Response.
    faceid_.Answer("GetDetectInfoEnhanced", 200, R"({"Response":{"RequestId":"q","Text":)" + c.text + "}}");
    // The threshold is sent as a string, which tencentConfig reads as a number, "Inf" included.
    const std::string extra = c.threshold.empty() ? "" : R"(,"score_threshold":")" + c.threshold + "\"";
    RPCRequest request;
    request.method = "verification.query_result";
    request.params.text = R"({"external_id":"tok","config":)" + Config(extra) + "}";
    Result<Value> r = FaceIDDispatch(request, "sorvane", false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->is_object());
    const ObjectPtr& m = r->as_object();
    const std::string score = m->count("score") ? TextForm((*m)["score"]) : "-";
    EXPECT_EQ(TextForm((*m)["passed"]) + "|" + TextForm((*m)["status"]) + "|" + TextForm((*m)["reason"]) + "|" +
                  score,
              c.want);
    EXPECT_EQ(TextForm((*m)["provider"]), "sorvane");
    EXPECT_EQ(TextForm((*m)["mode"]), "face_redirect");
    EXPECT_EQ(TextForm((*m)["external_id"]), "tok");
    // The result always has seven members, plus score when one is set.
    EXPECT_EQ(m->size(), score == "-" ? 7u : 8u);
    ASSERT_TRUE((*m)["raw"].is_object());
    EXPECT_EQ(TextForm(Member((*m)["raw"].as_object(), "RequestId")), "q");
  }
}

TEST_F(FaceIDDispatchTest, InfiniteScoreVerifiesWithAnUnencodableScore) {
  // +Inf is positive and not below 80, so it verifies and keeps an infinite score.
  faceid_.Answer("GetDetectInfoEnhanced", 200, R"({"Response":{"Text":{"ErrCode":0,"Sim":"+Inf"}}})");
  RPCRequest request;
  request.method = "verification.query_result";
  request.params.text = R"({"external_id":"tok","config":)" + Config() + "}";
  Result<Value> r = FaceIDDispatch(request, "sorvane", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(TextForm(Member(r->as_object(), "status")), "verified");
  EXPECT_EQ(TextForm(Member(r->as_object(), "score")), "+Inf");
  // ResponseOK gives empty text because the frame cannot encode an infinite number, as
  // TencentQuery's comment on the kept score says.
  EXPECT_EQ(ResponseOK("1", *r), "");
}

TEST_F(FaceIDDispatchTest, RefusalsAndFailures) {
  const struct {
    std::string method;
    std::string params;
    bool float_rule;
    std::string want;
  } cases[] = {
      {"verification.verify", R"({"config":{}})", false, "error: sorvane requires verification.start_session"},
      {"verification.verify", "", true, "error: teskel requires verification.start_session"},
      {"verification.cancel", "{}", false, "error: method not found: verification.cancel"},
      {"Verification.start_session", "{}", false, "error: method not found: Verification.start_session"},
      {"verification.cancel", "[1]", false,
       "error: invalid params: json: cannot unmarshal array into value of type VerificationRequest"},
      {"verification.start_session", R"({"config":{"secret_id":"a","secret_key":"b"}})", false,
       "error: tencent secret_id/secret_key/rule_id is required"},
      {"verification.start_session", R"({"config":{"secret_id":"a","secret_key":"b","wechat_h5_rule_id":"w"}})",
       true, "error: tencent secret_id/secret_key/rule_id is required"},
      {"verification.query_result", R"({"external_id":"t","config":{"secret_id":"a","secret_key":"b"}})", false,
       "error: tencent secret_id/secret_key/rule_id is required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.params, c.float_rule), c.want) << c.method << " " << c.params;
  }
  // Every row fails before tencentAction, so the fake records no call at all.
  EXPECT_TRUE(faceid_.Calls().empty());
}

}  // namespace
}  // namespace shared
