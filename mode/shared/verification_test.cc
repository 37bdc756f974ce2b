/*
 * Checks the shared verification helpers: firstAny and firstAnyString skip null, empty text and
 * the text "<nil>", intFromAny turns numbers and decimal texts into int64 values, and hmacHex and
 * hmacBytes match a fixed vector and each other. Results and sessions are written with every
 * member in sorted key order, and DecodeParams refuses ids that are not JSON integers or null.
 */
#include "mode/shared/verification.h"

#include <gtest/gtest.h>

#include <limits>

#include "mode/shared/rpc.h"
#include "mode/shared/sign.h"
#include "mode/shared/util.h"

namespace shared {
namespace {

// Parses one test input. Bad JSON fails the current test, and a default Value is returned so that
// the remaining cases still run.
Value JSON(std::string_view text) {
  Result<Value> v = ParseJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// The pick is the first entry that is not skipped, and its text is trimmed afterwards. So {" ",
// "x"} picks the blank and yields "", while " y " yields "y". Numbers print in exponent form, for
// example 1234567 as 1.234567e+06, an empty object prints as map[], and no entries give "".
TEST(FirstAny, SkipsOnlyNullEmptyAndNil) {
  struct Case {
    std::vector<std::string> values;  // JSON texts
    std::string want;
  };
  const Case cases[] = {
      {{"\" \"", "\"x\""}, ""},  // a blank is present and hides what follows
      {{"null", "\"<nil>\"", "0"}, "0"},
      {{"\"\"", "false"}, "false"},
      {{"1234567"}, "1.234567e+06"},
      {{"true"}, "true"},
      {{"{}"}, "map[]"},
      {{"\" y \""}, "y"},
      {{"null", "\"\""}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Value> vs;
    for (const std::string& t : c.values) vs.push_back(JSON(t));
    Value picked;
    std::string text;
    // firstAny takes a braced list, so the vector is passed according to its size; every case has
    // at most three entries.
    switch (vs.size()) {
      case 0: picked = firstAny({}); text = firstAnyString({}); break;
      case 1: picked = firstAny({vs[0]}); text = firstAnyString({vs[0]}); break;
      case 2: picked = firstAny({vs[0], vs[1]}); text = firstAnyString({vs[0], vs[1]}); break;
      default: picked = firstAny({vs[0], vs[1], vs[2]}); text = firstAnyString({vs[0], vs[1], vs[2]});
    }
    EXPECT_EQ(text, c.want) << ::testing::PrintToString(c.values);
  }
  // The pick keeps its type.
  EXPECT_TRUE(firstAny({Value(), Value(false)}).is_bool());
  // With both entries skipped, the pick is null rather than an empty string.
  EXPECT_TRUE(firstAny({Value(""), Value("<nil>")}).is_null());
}

// Whole-number texts may have surrounding spaces and one sign. A fraction, an exponent, trailing
// letters, a lone sign, empty text, booleans, null, objects and arrays all give 0. Floats drop
// their fraction toward zero, decimal texts that are too long clamp to the int64 limits, and the
// number 1e300 gives the minimum.
TEST(IntFromAny, ReadsNumbersAndDecimalTexts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<Value, int64_t> cases[] = {
      {Value(int64_t{7}), 7},
      {Value(" 42 "), 42},
      {Value("+7"), 7},
      {Value("-7"), -7},
      {Value("4.2"), 0},
      {Value("1e3"), 0},
      {Value("12abc"), 0},
      {Value("+"), 0},
      {Value(""), 0},
      {Value(4.9), 4},
      {Value(-4.9), -4},
      {Value(1e300), kMin},
      {Value("99999999999999999999"), kMax},
      {Value("-99999999999999999999"), kMin},
      {Value(true), 0},
      {Value(), 0},
      {JSON("{\"a\":1}"), 0},
      {JSON("[1]"), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(intFromAny(v), want) << TextForm(v);
}

TEST(Hmac, MatchesTheStandardTestVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmacHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // hmacBytes gives the raw digest, and its lower-case hex must equal hmacHex.
  const std::string raw = hmacBytes("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(HexLower(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
            hmacHex("Jefe", "what do ya want for nothing?"));
}

TEST(Results, WriteEveryMemberInKeyOrder) {
  EXPECT_EQ(*WriteJSON(Value(VerificationResult(false, "ferudo", "two_factor", "rejected", "", "<nil>",
                                                nullptr))),
            R"({"external_id":"\u003cnil\u003e","mode":"two_factor","passed":false,"provider":"ferudo",)"
            R"("raw":null,"reason":"","status":"rejected"})");
  ObjectPtr raw = NewObject();
  (*raw)["task_no"] = "T1";
  EXPECT_EQ(*WriteJSON(Value(VerificationSession("tavisk", "face_redirect", "https://h5/x", "9", 7200, raw))),
            R"({"expires_in":7200,"external_id":"9","mode":"face_redirect","passed":false,)"
            R"("provider":"tavisk","raw":{"task_no":"T1"},"status":"pending","url":"https://h5/x"})");
}

// The key "Real_Name" still fills real_name, so letter case in member names does not matter here.
// Every refusal message starts with "invalid params: ".
TEST(VerificationRequest, DecodesWholeNumbersOnlyForTheIds) {
  RPCRequest req;
  req.params.text = R"({"user_id":12,"record_id":null,"Real_Name":"张三","payload":{"id":1}})";
  Result<VerificationRequest> ok = DecodeParams<VerificationRequest>(req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->user_id, 12);
  EXPECT_EQ(ok->real_name, "张三");
  EXPECT_EQ(MemberText(ok->payload, "id"), "1");
  for (const char* bad : {R"({"user_id":12.5})", R"({"user_id":1e2})", R"({"user_id":"12"})",
                          R"({"record_id":true})", R"({"payload":[]})", "[]"}) {
    req.params.text = bad;
    Result<VerificationRequest> r = DecodeParams<VerificationRequest>(req);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("invalid params: ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace shared
