// The JSON codec of the plug-ins: a generic value model, a reader and a
// writer that follow the host's wire rules exactly, and decoding of plain
// parameter records.
//
// Reader: exactly one value with only space, tab, CR and LF around it;
// strings have their escapes decoded, and bytes that are not valid UTF-8
// as well as unpaired surrogate escapes read as U+FFFD; generic numbers are
// doubles; a member given twice in a generic object: the later wins.
// Writer: object keys in byte order (a Record's in its own order), no white space, <, >, &, U+2028 and
// U+2029 escaped, bad UTF-8 bytes as \ufffd, doubles in their shortest
// round-trip form (exponent form below 1e-6 and from 1e21).
//
// Objects are shared like references: copying a Value that holds an object
// shares the object. Single-threaded use.
#ifndef MODE_SHARED_JSON_H_
#define MODE_SHARED_JSON_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mode/shared/result.h"

namespace shared {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;  // std::string orders by bytes
using ObjectPtr = std::shared_ptr<Object>;    // null: an absent object
using TextMap = std::map<std::string, std::string>;
// A result record: members written in the order given, not sorted.
using Record = std::vector<std::pair<std::string, Value>>;

ObjectPtr NewObject();

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kArray, kObject, kRecord };

  Value() = default;
  Value(std::nullptr_t) {}                             // NOLINT
  Value(bool b) : v_(b) {}                             // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}        // NOLINT
  Value(int64_t v) : v_(v) {}                          // NOLINT
  Value(double v) : v_(v) {}                           // NOLINT
  Value(std::string s) : v_(std::move(s)) {}           // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}         // NOLINT
  Value(Array a) : v_(std::move(a)) {}                 // NOLINT
  // An absent object is a null.
  Value(ObjectPtr o) {                                 // NOLINT
    if (o) v_ = std::move(o);
  }
  Value(const TextMap& m);                             // NOLINT
  Value(Record r) : v_(std::move(r)) {}                // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_record() const { return kind() == Kind::kRecord; }
  bool is_number() const { return kind() == Kind::kInt || kind() == Kind::kFloat; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const ObjectPtr& as_object() const { return std::get<ObjectPtr>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, ObjectPtr, Record> v_;
};

// A member's value as it stood in the input, unparsed; empty when absent.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
};

// Reads one JSON text into a generic value.
Result<Value> ParseJSON(std::string_view text);

// Reads one JSON text that must be an object (or null, which reads as an
// object without members). Anything else, or bad JSON, is an error.
Result<ObjectPtr> ParseJSONObject(std::string_view text);

// Writes compact JSON. Fails only for a non-finite number.
Result<std::string> WriteJSON(const Value& v);

// Appends s as a JSON string with the writer's escapes.
void AppendJSONString(std::string& out, std::string_view s);

// --- Parameter records ---------------------------------------------------
//
// A record lists its members with a Describe(visitor) method:
//   static constexpr const char* kName = "ProvisionRequest";
//   template <class V> void Describe(V& v) { v("plugin_id", plugin_id); ... }
// Member types: std::string (JSON text), int64_t (JSON integer inside the
// 64-bit range), ObjectPtr (object), std::optional<TextMap> (object of
// texts; null values read as ""), std::optional<Array> (array), RawJSON.
// Names match without regard to case (simple Unicode folding); unknown
// members are ignored; a member given twice: the later wins, two objects
// merge; null leaves a text or integer unchanged and makes an object or
// list absent. A top-level null gives an empty record.

namespace json_internal {

using FieldTarget = std::variant<std::string*, int64_t*, ObjectPtr*, std::optional<TextMap>*,
                                 std::optional<Array>*, RawJSON*>;
struct Field {
  std::string_view name;
  FieldTarget target;
};

struct FieldCollector {
  std::vector<Field> fields;
  template <class P>
  void operator()(std::string_view name, P& member) {
    fields.push_back(Field{name, &member});
  }
};

Status DecodeFields(std::string_view text, std::string_view record, const std::vector<Field>& fields);

}  // namespace json_internal

template <class T>
Result<T> DecodeRecord(std::string_view text) {
  T record{};
  json_internal::FieldCollector c;
  record.Describe(c);
  Status s = json_internal::DecodeFields(text, T::kName, c.fields);
  if (!s.ok()) return s.error();
  return record;
}

}  // namespace shared

#endif  // MODE_SHARED_JSON_H_
