/*
 * Tests the settings readers and value helpers from outside, mostly through tables of JSON objects
 * parsed by the Obj helper. The expectations pin down the text form of numbers and containers, the
 * key fallback order of each lookup, saturation of time-outs, sharing in Map and MergeMaps, and
 * the escaping used by form encoding.
 */
#include "mode/shared/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace shared {
namespace {

// A bad literal is reported as a test failure but still yields an empty object, so the calling
// test continues.
ObjectPtr Obj(std::string_view json) {
  Result<ObjectPtr> o = ParseJSONObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : NewObject();
}

// Numbers parsed from JSON print in the short float form, so 1000000 becomes 1e+06, while a Value
// built from int64_t keeps all digits. Records print only their values, in stored order, and
// objects print with their keys sorted.
TEST(TextForm, Values) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      {"\" a b \"", " a b "},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.00001", "1e-05"},
      {"[1,\"a b\",null]", "[1 a b <nil>]"},
      {"[]", "[]"},
      {"{\"b\":1,\"a\":{\"c\":true}}", "map[a:map[c:true] b:1]"},
      {"{}", "map[]"},
      {"[[1],{\"k\":[2e6]}]", "[[1] map[k:[2e+06]]]"},
  };
  for (const auto& c : cases) {
    Result<Value> v = ParseJSON(c.json);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(TextForm(*v), c.want) << c.json;
  }
  EXPECT_EQ(TextForm(Value(int64_t{100000000})), "100000000");
  EXPECT_EQ(TextForm(Value(Record{{"b", 1000000.0}, {"a", "x y"}, {"c", Value()}})), "{1e+06 x y <nil>}");
}

TEST(String, Lookup) {
  // null, "<nil>" and blank text fall through to the next key, while false, empty containers and
  // numbers yield their printed form. Lookup is case-sensitive, and the Unicode spaces around "nb"
  // are trimmed.
  ObjectPtr c = Obj(R"({"a":null,"b":"<nil>","c":"  x  ","sp":"   ","pid":1000000,"pid2":123456,)"
                    R"("pid3":"1000000","f":false,"m":{},"l":[],"api_url":"u","nb":"\u00a0y\u3000"})");
  EXPECT_EQ(String(c, {"a", "b", "c"}), "x");
  EXPECT_EQ(String(c, {"sp"}), "");
  EXPECT_EQ(String(c, {"pid"}), "1e+06");
  EXPECT_EQ(String(c, {"pid2"}), "123456");
  EXPECT_EQ(String(c, {"pid3"}), "1000000");
  EXPECT_EQ(String(c, {"f"}), "false");
  EXPECT_EQ(String(c, {"m"}), "map[]");
  EXPECT_EQ(String(c, {"l"}), "[]");
  EXPECT_EQ(String(c, {"API_URL"}), "");
  EXPECT_EQ(String(c, {"nb"}), "y");
  EXPECT_EQ(String(nullptr, {"a"}), "");
  EXPECT_EQ(String(c, {}), "");
}

TEST(TimeoutMillis, NoneForZeroOrLessAndSaturatesWhenTooLarge) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(TimeoutMillis(0), 0);
  EXPECT_EQ(TimeoutMillis(-5), 0);
  EXPECT_EQ(TimeoutMillis(20), 20000);
  EXPECT_EQ(TimeoutMillis(kMax / 1000), kMax / 1000 * 1000);
  // One past the largest count that fits saturates at the int64_t maximum.
  EXPECT_EQ(TimeoutMillis(kMax / 1000 + 1), kMax);
  EXPECT_EQ(TimeoutMillis(9300000000), 9300000000000);
  EXPECT_EQ(TimeoutMillis(kMax), kMax);
}

TEST(Int, Lookup) {
  // Each case uses fallback 20 with keys timeout, then TIMEOUT. Float-only text is truncated.
  // Infinities, NaN and values beyond int64_t come back as the smallest int64_t, not the fallback.
  // "1e400" does not parse at all, so the next key is read.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"({"timeout":"abc","TIMEOUT":30})", 30},
      {R"({"timeout":1000000})", 1000000},
      {R"({"timeout":"12.9"})", 12},
      {R"({"timeout":"-0.5"})", 0},
      {R"({"timeout":true})", 20},
      {R"({})", 20},
      {R"({"timeout":"inf"})", kMin},
      {R"({"timeout":"NaN"})", kMin},
      {R"({"timeout":"1e30"})", kMin},
      {R"({"timeout":"1e400","TIMEOUT":"7"})", 7},
      {R"({"timeout":" +42 "})", 42},
      {R"({"timeout":"0x1p4"})", 16},
      {R"({"timeout":"1_000"})", 1000},
      {R"({"timeout":"99999999999999999999"})", kMin},
      {R"({"timeout":null,"TIMEOUT":"<nil>"})", 20},
  };
  for (const auto& c : cases) EXPECT_EQ(Int(Obj(c.json), 20, {"timeout", "TIMEOUT"}), c.want) << c.json;
}

TEST(Float, Lookup) {
  EXPECT_EQ(Float(Obj(R"({"s":"0.9"})"), 0.8, {"s"}), 0.9);
  EXPECT_EQ(Float(Obj(R"({"s":"x"})"), 0.8, {"s"}), 0.8);
  // NaN parses as a float and is returned instead of the fallback.
  EXPECT_TRUE(std::isnan(Float(Obj(R"({"s":"NaN"})"), 0.8, {"s"})));
  EXPECT_EQ(Float(Obj(R"({"s":"1e400","t":"2"})"), 0.8, {"s", "t"}), 2);
  // Underflow to zero is accepted, unlike the overflow above.
  EXPECT_EQ(Float(Obj(R"({"s":"1e-400"})"), 0.8, {"s"}), 0);
  EXPECT_EQ(Float(Obj(R"({"s":0.25})"), 0.8, {"s"}), 0.25);
}

TEST(Bool, Lookup) {
  // The fallback is true. A number 0 or null is skipped and gives true, and an unknown word such
  // as "enable" is skipped as well.
  const struct {
    const char* json;
    bool want;
  } cases[] = {
      {R"({"v":" Off "})", false}, {R"({"v":0})", true},       {R"({"v":"enable"})", true},
      {R"({"v":false})", false},   {R"({"v":"DISABLED"})", false}, {R"({"v":"0"})", false},
      {R"({"v":null})", true},     {R"({"v":"x","w":"no"})", false}, {R"({"v":{},"w":"yes"})", true},
      {R"({"v":[],"w":false})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Bool(Obj(c.json), true, {"v", "w"}), c.want) << c.json;
  EXPECT_EQ(Bool(Obj(R"({"v":"On"})"), false, {"v"}), true);
}

TEST(Map, Sharing) {
  EXPECT_TRUE(Map(Value())->empty());
  ObjectPtr o = Obj(R"({"a":1})");
  ObjectPtr m = Map(Value(o));
  // Map hands back the same pointer, and the write through m shows in o.
  EXPECT_EQ(m, o);
  (*m)["b"] = 2;
  EXPECT_EQ(o->size(), 2u);
  // A string holding JSON text is not parsed into an object.
  EXPECT_TRUE(Map(Value("{\"a\":1}"))->empty());
  EXPECT_TRUE(Map(Value(Array{Value(1)}))->empty());
  EXPECT_TRUE(Map(Value(3.0))->empty());
  EXPECT_TRUE(Map(Value(true))->empty());
}

TEST(MergeMaps, LaterWinsShallow) {
  ObjectPtr a = Obj(R"({"a":1,"b":1,"n":{"x":1}})");
  ObjectPtr b = Obj(R"({"b":2})");
  ObjectPtr m = MergeMaps({a, nullptr, b});
  EXPECT_EQ(*WriteJSON(Value(m)), R"({"a":1,"b":2,"n":{"x":1}})");
  // Merging is shallow: the nested object is the same pointer, and the input a keeps its own b.
  EXPECT_EQ(m->at("n").as_object(), a->at("n").as_object());
  EXPECT_EQ(a->at("b").as_float(), 1);
}

TEST(MergeMaps, InterleavedLayers) {
  // Layers interleave in key order. The empty layer changes nothing, and the last layer overrides
  // a.
  ObjectPtr m = MergeMaps({Obj(R"({"a":1,"c":1,"e":1})"), Obj(R"({"b":2,"c":2,"f":2})"), Obj("{}"), Obj(R"({"a":3})")});
  EXPECT_EQ(*WriteJSON(Value(m)), R"({"a":3,"b":2,"c":2,"e":1,"f":2})");
  EXPECT_TRUE(MergeMaps({nullptr})->empty());
}

TEST(Values, Encode) {
  EXPECT_EQ(Values({{"b", ""}, {"a", "x y"}}).Encode(), "a=x+y&b=");
  EXPECT_EQ(Values({{"scope", "read:user user:email"}}).Encode(), "scope=read%3Auser+user%3Aemail");
  // Among the punctuation only -_.~ pass through, and the three UTF-8 bytes are escaped one by
  // one.
  EXPECT_EQ(Values({{"k", "-_.~!*'()/?&=\xe4\xb8\xad"}}).Encode(), "k=-_.~%21%2A%27%28%29%2F%3F%26%3D%E4%B8%AD");
  EXPECT_EQ(Values({}).Encode(), "");
  // Upper case sorts before lower case in byte order, and the space in a name becomes +.
  EXPECT_EQ(Values({{"a b", "1"}, {"A", "2"}}).Encode(), "A=2&a+b=1");
}

}  // namespace
}  // namespace shared
