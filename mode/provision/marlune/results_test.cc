/*
 * Checks the result helpers: maskMNBTValues returns a new object in which credential-like
 * top-level keys read "***" whatever their value, and responseMessage picks "msg", then "message",
 * then the fallback. The two failure builders set ok to false and copy the error text, taking the
 * retry flag from an MNBTError and false from any other error.
 */
#include "mode/provision/marlune/results.h"

#include <gtest/gtest.h>

#include "mode/provision/marlune/mnbt.h"
#include "mode/provision/marlune/test_util.h"

namespace marlune {
namespace {

using shared::ObjectPtr;
using shared::Value;
using testing::JSON;
using testing::Obj;

TEST(MaskMNBTValues, MasksCredentialKeysAtTopLevelOnly) {
  // Masking goes by key name alone. Numbers, objects and null become "***" too, "smtp_password"
  // and "username" stay, and the object under "nested" is not entered. Keys come out sorted in the
  // written JSON.
  const ObjectPtr in = Obj(R"({"API_KEY":"a","Password":"p","bt_call_key":"c","KTMY":"k","qmk":"q",
      "mn_key":12345,"mn_keye":{"x":1},"bt_secret":null,"new_password":"n","Root_Password":"r",
      "mn_bh":"code","mn_vs":"15","username":"u","smtp_password":"s","nested":{"password":"inner"}})");
  EXPECT_EQ(JSON(Value(maskMNBTValues(Value(in)))),
            R"({"API_KEY":"***","KTMY":"***","Password":"***","Root_Password":"***","bt_call_key":"***",)"
            R"("bt_secret":"***","mn_bh":"code","mn_key":"***","mn_keye":"***","mn_vs":"15","nested":{"password":"inner"},)"
            R"("new_password":"***","qmk":"***","smtp_password":"s","username":"u"})");
  EXPECT_EQ(JSON((*in)["Password"]), R"("p")");  // the input is left as it was

  // A text map is masked by the same names.
  const shared::TextMap form{{"mn_key", "k"}, {"mn_keye", "e"}, {"password", "pw"}, {"username", "u"}};
  EXPECT_EQ(JSON(Value(maskMNBTValues(Value(form)))),
            R"({"mn_key":"***","mn_keye":"***","password":"***","username":"u"})");

  // Null, a string of JSON text, an array and a number all give an empty object; the string is not
  // parsed.
  for (const Value& v : {Value(), Value("{\"password\":1}"), Value(shared::Array{Value(1)}), Value(3.0)}) {
    EXPECT_EQ(JSON(Value(maskMNBTValues(v))), "{}");
  }
}

TEST(ResponseMessage, MsgThenMessageThenFallback) {
  const struct {
    const char* answer;
    const char* want;
  } cases[] = {
      {R"({"msg":"ok","message":"m"})", "ok"},
      {R"({"msg":"","message":"m"})", "m"},
      {R"({"msg":null,"message":" m "})", "m"},
      {R"({"msg":42})", "42"},
      {R"({"msg":"<nil>"})", "fallback"},
      {"{}", "fallback"},
  };
  // An empty or null "msg" gives way to "message", which is trimmed, a number becomes its text,
  // and "<nil>" counts as no message.
  for (const auto& c : cases) EXPECT_EQ(responseMessage(Obj(c.answer), "fallback"), c.want) << c.answer;
}

TEST(FailureMaps, CarryMessageAndRetryFlag) {
  // The provision failure carries a null "result"; testFailure below carries the masked request
  // under "sent" instead.
  EXPECT_EQ(JSON(Value(provisionFailure(MNBTError("boom", true)))),
            R"({"message":"boom","ok":false,"result":null,"retryable":true})");
  EXPECT_EQ(JSON(Value(provisionFailure(shared::Error("plain")))),
            R"({"message":"plain","ok":false,"result":null,"retryable":false})");
  EXPECT_EQ(JSON(Value(testFailure(MNBTError("no", false), Value(Obj(R"({"api_key":"k","url":"u"})"))))),
            R"({"message":"no","ok":false,"retryable":false,"sent":{"api_key":"***","url":"u"}})");
}

}  // namespace
}  // namespace marlune
