/*
 * Tests the codec through its public functions: writer escapes, key order and numbers; reader
 * round trips, exact error messages and the nesting limit; ParseJSONObject; DecodeRecord's name
 * folding, duplicates, nulls and type errors; Object's map operations; and how copies share
 * objects but not arrays. W writes a value, and RoundTrip reads and then writes again. On failure
 * they give "" or "ERR " plus the message, so each case table compares successes and failures as
 * plain strings.
 */
#include "mode/shared/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mode/shared/platform/io.h"

namespace shared {
namespace {

// On failure this records a test failure and still returns "", so callers can compare without
// checking the Result first.
std::string W(const Value& v) {
  Result<std::string> r = WriteJSON(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

// Reads then writes again.
std::string RoundTrip(std::string_view in) {
  Result<Value> v = ParseJSON(in);
  if (!v.ok()) return "ERR " + v.error().message();
  return W(*v);
}

TEST(JSONWriter, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\x7f/", "\"\x7f/\""},
      {"\xe6\xa2\xa6\xe5", "\"\xe6\xa2\xa6\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(W(Value(c.in)), c.want) << c.want;
}

// The keys go in out of order. Uppercase B sorts before every lowercase key, and the two-byte key
// sorts after all ASCII ones.
TEST(JSONWriter, ObjectsSortByteOrder) {
  ObjectPtr o = NewObject();
  (*o)["b"] = 1;
  (*o)["a"] = true;
  (*o)["B"] = Value();
  (*o)["\xc3\xa9"] = "x";
  ObjectPtr inner = NewObject();
  (*o)["c"] = Value(inner);
  (*o)["d"] = Array{};
  EXPECT_EQ(W(Value(o)), R"({"B":null,"a":true,"b":1,"c":{},"d":[],"é":"x"})");
  // A Value made from a null ObjectPtr is a null, not an empty object.
  EXPECT_EQ(W(Value(ObjectPtr())), "null");
}

// A Record keeps the order its members were given, but an object nested inside it is still written
// sorted.
TEST(JSONWriter, RecordsKeepTheirOrder) {
  ObjectPtr inner = NewObject();
  (*inner)["z"] = 1;
  (*inner)["a"] = 2;
  EXPECT_EQ(W(Value(Record{{"b", 1}, {"a", "<x>"}, {"c", Value(inner)}, {"d", Value()}})),
            R"({"b":1,"a":"\u003cx\u003e","c":{"a":2,"z":1},"d":null})");
  EXPECT_EQ(W(Value(Record{})), "{}");
  // One non-finite number anywhere in the record makes the whole write fail.
  EXPECT_FALSE(WriteJSON(Value(Record{{"x", std::numeric_limits<double>::infinity()}})).ok());
  // Copies and moves keep the members and their order.
  Value original(Record{{"y", Array{1, 2}}, {"x", Value(inner)}});
  Value copy = original;
  Value moved = std::move(copy);
  EXPECT_EQ(W(moved), R"({"y":[1,2],"x":{"a":2,"z":1}})");
  EXPECT_EQ(W(original), W(moved));
  EXPECT_TRUE(moved.is_record());
}

TEST(JSONWriter, Numbers) {
  EXPECT_EQ(W(Value(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(W(Value(1000000.0)), "1000000");
  // 1e-7 is below 1e-6, so it takes the exponent form, while 1e6 stays plain.
  EXPECT_EQ(W(Value(0.0000001)), "1e-7");
  EXPECT_EQ(W(Value(-0.0)), "-0");
  EXPECT_FALSE(WriteJSON(Value(std::numeric_limits<double>::quiet_NaN())).ok());
  EXPECT_FALSE(WriteJSON(Value(Array{Value(1), Value(std::numeric_limits<double>::infinity())})).ok());
}

// These cases check several rules. Numbers come back as doubles in shortest form, so a 20-digit
// integer loses digits and 1e-400 underflows to 0. A lone or mismatched surrogate escape becomes
// U+FFFD and the character after it is kept. For a generic object given twice, the later one
// replaces the earlier one whole.
TEST(JSONReader, RoundTrips) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" {\"b\":1,\"a\":[1,2.5,\"x\",null,true,false]} ", R"({"a":[1,2.5,"x",null,true,false],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},  // generic objects: later wins whole
      {"1e400e", "ERR invalid character 'e' after top-level value"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\ud83d")", R"("�")"},
      {R"("\ude00x")", R"("�x")"},
      {R"("\ud83d\u0041")", R"("�A")"},
      {R"("\u00e9\/")", "\"\xc3\xa9/\""},
      {"\"\xff\xfe\"", R"("��")"},
      {"\"\xed\xa0\x80\"", R"("���")"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e-400", "0"},
      {"-0", "-0"},
      {"1E+2", "100"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.want) << c.in;
}

// A leading byte-order mark is not skipped. In "01" the number ends after the 0, so the 1 is
// reported as coming after the top-level value. A cut-off literal is an end-of-input error, not a
// bad character.
TEST(JSONReader, SyntaxErrors) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {std::string("\x01", 1), "invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), std::string("ERR ") + c.want) << c.in;
}

// Exactly 10000 levels are accepted and 10001 are refused. Once the error is known, the
// unterminated 20000-level object text must also fail.
TEST(JSONReader, NestingLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJSON(ok).ok());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  Result<Value> r = ParseJSON(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid character '[' exceeded max depth");
  std::string objs;
  for (int i = 0; i < 20000; ++i) objs += "{\"a\":";
  EXPECT_FALSE(ParseJSON(objs).ok());
}

// The text is good syntax, but 1e400 overflows a double, so it fails as a type error that quotes
// the number as written.
TEST(JSONReader, HugeNumberIsATypeError) {
  Result<Value> r = ParseJSON(R"({"a":1e400})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number 1e400 into value of type float64");
}

TEST(ParseJSONObject, ObjectsAndNullOnly) {
  EXPECT_TRUE(ParseJSONObject("{\"a\":1}").ok());
  Result<ObjectPtr> null = ParseJSONObject(" null ");
  ASSERT_TRUE(null.ok());
  // Null reads as a real object with no members, so the pointer is non-null and can be
  // dereferenced.
  EXPECT_TRUE((*null)->empty());
  for (const char* s : {"[]", "\"x\"", "1", "true", "", "<html>", "{} x"}) {
    EXPECT_FALSE(ParseJSONObject(s).ok()) << s;
  }
}

struct Rec {
  static constexpr const char* kName = "Rec";
  std::string name;
  int64_t count = 0;
  ObjectPtr obj;
  std::optional<TextMap> texts;
  std::optional<Array> list;
  RawJSON raw;
  template <class V>
  void Describe(V& v) {
    v("name", name);
    v("count", count);
    v("obj", obj);
    v("texts", texts);
    v("list", list);
    v("raw", raw);
  }
};

// The names match without regard to case. A null inside texts is read as "". Raw keeps the spacing
// inside the value but not the spaces around it. The unknown "other" member is skipped.
TEST(DecodeRecord, MembersAndNames) {
  Result<Rec> r = DecodeRecord<Rec>(
      R"({"NAME":"n","Count":-5,"obj":{"a":1},"texts":{"a":"x","b":null},"list":[1,"a"],"raw": {"z" : [1, 2]} ,"other":[1]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, -5);
  EXPECT_EQ(W(Value(r->obj)), R"({"a":1})");
  ASSERT_TRUE(r->texts.has_value());
  EXPECT_EQ((*r->texts)["b"], "");
  EXPECT_EQ(r->list->size(), 2u);
  EXPECT_EQ(r->raw.text, R"({"z" : [1, 2]})");
}

// The é does not fold to a plain e, so "namé" matches nothing and name stays empty.
TEST(DecodeRecord, UnicodeFolding) {
  // U+017F folds onto "s" and U+212A onto "k".
  Result<Rec> r = DecodeRecord<Rec>("{\"nam\xc3\xa9\":\"no\",\"li\xc5\xbft\":[1]}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "");
  EXPECT_TRUE(r->list.has_value());
}

// Null after a text or integer keeps the earlier value. Two objects or two text maps merge. A
// second list replaces the first, and raw keeps the literal text null.
TEST(DecodeRecord, DuplicatesAndNulls) {
  Result<Rec> r = DecodeRecord<Rec>(
      R"({"name":"a","name":null,"count":1,"count":null,"obj":{"a":1,"b":1},"obj":{"b":2},)"
      R"("texts":{"a":"1"},"texts":{"b":"2"},"list":[1,2,3],"list":[4],"raw":1,"raw":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(W(Value(r->obj)), R"({"a":1,"b":2})");
  EXPECT_EQ(r->texts->size(), 2u);
  EXPECT_EQ(W(Value(*r->list)), "[4]");
  EXPECT_EQ(r->raw.text, "null");

  // Here null makes obj and texts absent, while an empty list is still present.
  Result<Rec> reset = DecodeRecord<Rec>(R"({"obj":{"a":1},"obj":null,"list":[],"texts":null})");
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->obj, nullptr);
  ASSERT_TRUE(reset->list.has_value());
  EXPECT_TRUE(reset->list->empty());
  EXPECT_FALSE(reset->texts.has_value());
}

// A top-level null gives the default record. Any other non-object fails, and the message names the
// record.
TEST(DecodeRecord, TopLevel) {
  Result<Rec> null = DecodeRecord<Rec>("null");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->obj, nullptr);
  Result<Rec> arr = DecodeRecord<Rec>("[1,2]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().message(), "json: cannot unmarshal array into value of type Rec");
  EXPECT_FALSE(DecodeRecord<Rec>("\"x\"").ok());
  EXPECT_FALSE(DecodeRecord<Rec>("true").ok());
}

// The cases show which inputs fail. A count must be written as an integer within int64, so 5.0 and
// 1e3 fail even though their values are whole numbers. 2^63 is out of range, while -2^63 is
// accepted below. In the last case the type error on name is never reported, because the later
// syntax error wins.
TEST(DecodeRecord, TypeErrors) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field Rec.name of type string"},
      {R"({"count":5.0})", "json: cannot unmarshal number 5.0 into field Rec.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1e3 into field Rec.count of type int64"},
      {R"({"count":"5"})", "json: cannot unmarshal string into field Rec.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Rec.count of type int64"},
      {R"({"obj":[]})", "json: cannot unmarshal array into field Rec.obj of type object"},
      {R"({"texts":{"a":1}})", "json: cannot unmarshal number into field Rec.texts.a of type string"},
      {R"({"list":{}})", "json: cannot unmarshal object into field Rec.list of type array"},
      {R"({"name":true})", "json: cannot unmarshal bool into field Rec.name of type string"},
      // Syntax is checked before types.
      {R"({"name":1,"x":})", "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Result<Rec> r = DecodeRecord<Rec>(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  Result<Rec> big = DecodeRecord<Rec>(R"({"count":-9223372036854775808})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->count, std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace shared

namespace shared {
namespace {

// The keys go in out of order, but iteration runs in byte order. emplace leaves an existing value
// alone, and insert_or_assign replaces it. Both report false when the key was already there.
TEST(Object, SortedMembersAndMapOperations) {
  ObjectPtr o = NewObject();
  for (const char* k : {"m", "b", "z", "a", "\xc3\xa9", "B", "mm"}) (*o)[k] = k;
  std::string order;
  for (const auto& [k, v] : *o) order += k + "=" + v.as_string() + " ";
  EXPECT_EQ(order, "B=B a=a b=b m=m mm=mm z=z \xc3\xa9=\xc3\xa9 ");
  EXPECT_FALSE(o->emplace("b", 1).second);  // emplace keeps what is there
  EXPECT_EQ(o->at("b").as_string(), "b");
  EXPECT_FALSE(o->insert_or_assign("b", 2).second);
  EXPECT_EQ(o->at("b").as_int(), 2);
  EXPECT_TRUE(o->emplace("c", 3).second);
  EXPECT_EQ(o->erase("m"), 1u);
  EXPECT_EQ(o->erase("m"), 0u);
  EXPECT_EQ(o->count("m"), 0u);
  EXPECT_EQ(o->find("mm")->second.as_string(), "mm");
  EXPECT_EQ(W(Value(o)), R"({"B":"B","a":"a","b":2,"c":3,"mm":"mm","z":"z","é":"é"})");
  EXPECT_THROW(o->at("nope"), std::out_of_range);
  EXPECT_THROW(Value(1).as_string(), std::bad_variant_access);
}

// An object read as {} gets its storage only when first asked for, yet a copy of its Value still
// writes into the same object. Copying the array copies its elements, but each element still
// shares its object.
TEST(Object, SharedThroughCopiesEvenWhenReadEmpty) {
  Result<Value> doc = ParseJSON(R"({"a":{},"b":[{}]})");
  ASSERT_TRUE(doc.ok());
  const ObjectPtr top = doc->as_object();
  Value a = top->at("a");  // a copy of the value shares its object
  (*a.as_object())["x"] = 1;
  Array list = top->at("b").as_array();
  (*list[0].as_object())["y"] = 2;
  EXPECT_EQ(W(*doc), R"({"a":{"x":1},"b":[{"y":2}]})");
}

// A copy of an array, and of an array inside it, can change without touching the parsed document.
TEST(Array, CopiesAreIndependent) {
  Result<Value> doc = ParseJSON(R"([1,[2,3],"x"])");
  ASSERT_TRUE(doc.ok());
  Array copy = doc->as_array();
  copy.push_back(Value(4));
  copy[0] = Value("one");
  Array inner = copy[1].as_array();
  inner.pop_back();
  copy[1] = Value(inner);
  EXPECT_EQ(W(*doc), R"([1,[2,3],"x"])");
  EXPECT_EQ(W(Value(copy)), R"(["one",[2],"x",4])");
  Array grown;
  for (int k = 0; k < 100; ++k) grown.push_back(Value(k));
  // The array grows by pushing 100 elements, then pushes a reference to its own first element; the
  // check confirms the pushed value is correct.
  grown.push_back(grown[0]);  // an element of the array itself
  EXPECT_EQ(grown.size(), 101u);
  EXPECT_EQ(grown.back().as_int(), 0);
  grown.clear();
  EXPECT_TRUE(grown.empty());
}

// Duplicates may appear in any order and at any depth, and the later one wins. Of several semantic
// faults, the first is reported. A syntax fault anywhere takes priority over a semantic one.
TEST(JSONReader, DuplicateKeysInAnyOrder) {
  EXPECT_EQ(RoundTrip(R"({"b":1,"a":2,"b":3,"c":{"y":1,"x":2,"y":3},"a":4})"), R"({"a":4,"b":3,"c":{"x":2,"y":3}})");
  // Semantic faults report after syntax is known good, the first one first.
  EXPECT_EQ(RoundTrip(R"([1e400,2e400])"), "ERR json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(RoundTrip(R"([1e400,x])"), "ERR invalid character 'x' looking for beginning of value");
}

// Every obj layer merges in order, and OBJ matches too: b goes 1→3, c goes 1→5, and z and d stay.
// In the second record, null drops what came before, and the final {} adds nothing to {"c":1}.
TEST(DecodeRecord, ManyLayersOfOneObject) {
  Result<Rec> r = DecodeRecord<Rec>(
      R"({"obj":{"b":1,"z":0},"obj":{"a":2},"OBJ":{"b":3,"c":1},"obj":{"d":{"n":1}},"obj":{"c":5}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(W(Value(r->obj)), R"({"a":2,"b":3,"c":5,"d":{"n":1},"z":0})");
  Result<Rec> reset = DecodeRecord<Rec>(R"({"obj":{"a":1},"obj":{"b":1},"obj":null,"obj":{"c":1},"obj":{}})");
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(W(Value(reset->obj)), R"({"c":1})");
  Result<Rec> unknown = DecodeRecord<Rec>(R"({"other":[1e400],"raw":1e400,"name":"n"})");
  ASSERT_TRUE(unknown.ok()) << unknown.error().message();  // only members read are built
  // Raw keeps the number unparsed, so its overflow never shows.
  EXPECT_EQ(unknown->raw.text, "1e400");
}

}  // namespace
}  // namespace shared

namespace shared {
namespace {

// Inserting at end() appends. Erasing from a copy leaves the array it was copied from unchanged.
TEST(Array, VectorLikeEdits) {
  Array a{Value(1), Value(3)};
  a.insert(a.begin() + 1, Value(2));
  a.insert(a.end(), Value(4));
  EXPECT_EQ(W(Value(a)), "[1,2,3,4]");
  Array before = a;
  a.erase(a.begin());
  EXPECT_EQ(W(Value(a)), "[2,3,4]");
  EXPECT_EQ(W(Value(before)), "[1,2,3,4]");
  EXPECT_EQ(W(Value(std::vector<Value>{Value("x")})), R"(["x"])");
}

}  // namespace
}  // namespace shared
