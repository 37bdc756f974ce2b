// The JSON codec of the plug-ins: a generic value model, a reader and a
// writer that follow the host's wire rules exactly, and decoding of plain
// parameter records.
//
// Reader: exactly one value with only space, tab, CR and LF around it;
// strings have their escapes decoded, and bytes that are not valid UTF-8
// as well as unpaired surrogate escapes read as U+FFFD; generic numbers are
// doubles; a member given twice in a generic object: the later wins.
// Nesting deeper than 10000 levels is refused. Reading builds the values in
// one pass over the input, with the open containers on an explicit stack.
// Writer: object keys in byte order (a Record's members in their own order),
// no white space, <, >, &, U+2028 and
// U+2029 escaped, bad UTF-8 bytes as \ufffd, doubles in their shortest
// round-trip form (exponent form below 1e-6 and from 1e21).
//
// Values are compact (16 bytes: a tag and a scalar or one pointer) so that
// a read document costs a small multiple of its text. Objects are shared
// like references: copying a Value that holds an object shares the object.
// Arrays and texts are values: an Array copy shares its elements until one
// side changes (copy on write), so copying never walks a nested value.
// Reading, writing, printing and releasing a value use no recursion, so the
// stack they need does not grow with the nesting. Single-threaded use.
#ifndef MODE_SHARED_JSON_H_
#define MODE_SHARED_JSON_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mode/shared/result.h"

namespace shared {

class Value;
class Object;

namespace json_internal {
// An array's elements: one block of a header and the values behind it.
struct ArrayRep {
  static constexpr uint32_t kExact = 0x80000000u;  // capacity equals size
  uint32_t refs;                                   // owners, with kExact
  uint32_t size;
  Value* items() { return reinterpret_cast<Value*>(this + 1); }
};
void ReleaseArray(ArrayRep* rep) noexcept;
void ReleaseObject(Object* obj) noexcept;
class Builder;
class Graveyard;
}  // namespace json_internal

// A shared reference to an object; null: an absent object.
class ObjectPtr {
 public:
  ObjectPtr() = default;
  ObjectPtr(std::nullptr_t) {}  // NOLINT
  ObjectPtr(const ObjectPtr& o) noexcept;
  ObjectPtr(ObjectPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ObjectPtr& operator=(const ObjectPtr& o) noexcept;
  ObjectPtr& operator=(ObjectPtr&& o) noexcept;
  ~ObjectPtr();

  Object* get() const { return p_; }
  Object& operator*() const { return *p_; }
  Object* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { ObjectPtr().swap(*this); }
  void swap(ObjectPtr& o) noexcept { std::swap(p_, o.p_); }
  long use_count() const;

  friend bool operator==(const ObjectPtr& a, const ObjectPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ObjectPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  friend ObjectPtr NewObject();
  friend class json_internal::Builder;
  struct Adopt {};
  ObjectPtr(Object* p, Adopt) : p_(p) {}
  Object* p_ = nullptr;
};

ObjectPtr NewObject();

// A list of values with the everyday part of std::vector's interface.
class Array {
 public:
  using value_type = Value;
  using size_type = size_t;
  using reference = Value&;
  using const_reference = const Value&;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() = default;
  Array(std::initializer_list<Value> items);
  Array(const std::vector<Value>& items);  // NOLINT
  Array(const Array& o) noexcept;
  Array(Array&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  Array& operator=(const Array& o) noexcept;
  Array& operator=(Array&& o) noexcept;
  ~Array() {
    if (rep_) json_internal::ReleaseArray(rep_);
  }

  size_t size() const { return rep_ ? rep_->size : 0; }
  bool empty() const { return size() == 0; }
  const Value* begin() const { return rep_ ? rep_->items() : nullptr; }
  const Value* end() const;
  const Value* cbegin() const { return begin(); }
  const Value* cend() const { return end(); }
  Value* begin() { return Unshare(0); }
  Value* end();
  const Value* data() const { return begin(); }
  Value* data() { return begin(); }
  const Value& operator[](size_t i) const;
  Value& operator[](size_t i);
  const Value& at(size_t i) const;
  const Value& front() const;
  const Value& back() const;
  Value& front();
  Value& back();

  void push_back(const Value& v);
  void push_back(Value&& v);
  template <class... A>
  Value& emplace_back(A&&... args);
  void pop_back();
  Value* insert(const Value* pos, Value v);
  Value* erase(const Value* pos);
  void clear();
  void reserve(size_t) {}  // growth is geometric; nothing to prepare
  void swap(Array& o) noexcept { std::swap(rep_, o.rep_); }

 private:
  friend class json_internal::Builder;
  // Makes the elements this array's own and room for `extra` more.
  Value* Unshare(size_t extra);
  json_internal::ArrayRep* rep_ = nullptr;
};

using TextMap = std::map<std::string, std::string>;
// A result record: members written in the order given, not sorted.
using Record = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind : unsigned char { kNull, kBool, kInt, kFloat, kString, kArray, kObject, kRecord };

  Value() { u_.i = 0; }
  Value(std::nullptr_t) : Value() {}                    // NOLINT
  Value(bool b) : kind_(Kind::kBool) {                  // NOLINT
    u_.i = 0;
    u_.b = b;
  }
  Value(int v) : kind_(Kind::kInt) { u_.i = v; }        // NOLINT
  Value(int64_t v) : kind_(Kind::kInt) { u_.i = v; }    // NOLINT
  Value(double v) : kind_(Kind::kFloat) { u_.d = v; }   // NOLINT
  Value(std::string s);                                 // NOLINT
  Value(std::string_view s);                            // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}  // NOLINT
  Value(Array a) : kind_(Kind::kArray) {                // NOLINT
    new (&u_.a) Array(std::move(a));
  }
  Value(const std::vector<Value>& items) : Value(Array(items)) {}  // NOLINT
  // An absent object is a null.
  Value(ObjectPtr o) {  // NOLINT
    u_.i = 0;
    if (o) {
      kind_ = Kind::kObject;
      new (&u_.o) ObjectPtr(std::move(o));
    }
  }
  Value(const TextMap& m);  // NOLINT
  Value(Record r);          // NOLINT

  Value(const Value& o);
  Value(Value&& o) noexcept : kind_(o.kind_), static_(o.static_) {
    u_.i = o.u_.i;  // every alternative is one relocatable word
    o.kind_ = Kind::kNull;
    o.static_ = false;
    o.u_.i = 0;
  }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (kind_ >= Kind::kString) Release();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_record() const { return kind_ == Kind::kRecord; }
  bool is_number() const { return kind_ == Kind::kInt || kind_ == Kind::kFloat; }

  // Each throws std::bad_variant_access for a value of another kind.
  bool as_bool() const {
    Expect(Kind::kBool);
    return u_.b;
  }
  int64_t as_int() const {
    Expect(Kind::kInt);
    return u_.i;
  }
  double as_float() const {
    Expect(Kind::kFloat);
    return u_.d;
  }
  const std::string& as_string() const {
    Expect(Kind::kString);
    return *u_.s;
  }
  const Array& as_array() const {
    Expect(Kind::kArray);
    return u_.a;
  }
  const ObjectPtr& as_object() const {
    Expect(Kind::kObject);
    if (!u_.o) Materialize();
    return u_.o;
  }
  const Record& as_record() const {
    Expect(Kind::kRecord);
    return *u_.r;
  }

 private:
  friend class json_internal::Builder;
  void Expect(Kind k) const {
    if (kind_ != k) ThrowKind();
  }
  [[noreturn]] static void ThrowKind();
  void Release() noexcept;
  void Materialize() const;  // an object read as {} gets its storage
  void CopyFrom(const Value& o);

  union Payload {
    Payload() {}
    ~Payload() {}
    bool b;
    int64_t i;
    double d;
    std::string* s;
    Array a;
    ObjectPtr o;  // null for an object read as {} until first asked for
    Record* r;
  };
  mutable Payload u_;
  Kind kind_ = Kind::kNull;
  bool static_ = false;  // a shared, immortal text
};

// The object's members in byte order of their keys, kept in one sorted
// block. Lookups are logarithmic; adding keys in increasing order is cheap.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  Object() = default;
  Object(const Object& o);
  Object& operator=(const Object& o);
  ~Object();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
  bool contains(std::string_view key) const { return count(key) != 0; }
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);

  template <class V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& v) {
    size_t pos;
    if (Locate(key, pos)) return {data_ + pos, false};
    return {Insert(pos, std::string(key), Value(std::forward<V>(v))), true};
  }
  template <class V>
  std::pair<iterator, bool> try_emplace(std::string_view key, V&& v) {
    return emplace(key, std::forward<V>(v));
  }
  std::pair<iterator, bool> insert(value_type entry);
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& v) {
    size_t pos;
    if (Locate(key, pos)) {
      data_[pos].second = Value(std::forward<V>(v));
      return {data_ + pos, false};
    }
    return {Insert(pos, std::string(key), Value(std::forward<V>(v))), true};
  }
  size_t erase(std::string_view key);
  iterator erase(const_iterator it);
  void clear();

 private:
  friend class ObjectPtr;
  friend ObjectPtr NewObject();
  friend class json_internal::Builder;
  friend class json_internal::Graveyard;
  friend void json_internal::ReleaseObject(Object* obj) noexcept;
  // The position of key, or where it would go.
  bool Locate(std::string_view key, size_t& pos) const;
  iterator Insert(size_t pos, std::string key, Value v);
  void Grow();
  value_type* InlineEntries() { return reinterpret_cast<value_type*>(this + 1); }

  uint32_t refs_ = 0;        // owners through ObjectPtr
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  uint32_t inline_cap_ = 0;  // entries stored right behind the object
  value_type* data_ = nullptr;
};

inline const Value* Array::end() const { return begin() + size(); }
inline Value* Array::end() { return begin() + size(); }
inline const Value& Array::operator[](size_t i) const { return begin()[i]; }
inline Value& Array::operator[](size_t i) { return begin()[i]; }
inline const Value& Array::front() const { return begin()[0]; }
inline const Value& Array::back() const { return begin()[size() - 1]; }
inline Value& Array::front() { return begin()[0]; }
inline Value& Array::back() { return begin()[size() - 1]; }

template <class... A>
Value& Array::emplace_back(A&&... args) {
  push_back(Value(std::forward<A>(args)...));
  return back();
}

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

// A text as it is to be written (the frame's masking of secrets).
using TextFilter = std::string (*)(std::string_view text);

// Writes compact JSON with every text, object keys and record member names
// included, passed through filter first; a number is passed as it is
// written, and one the filter changes is written as the text it returns.
Result<std::string> WriteJSON(const Value& v, TextFilter filter);

// Appends s as a JSON string with the writer's escapes.
void AppendJSONString(std::string& out, std::string_view s);

// --- Parameter records ---------------------------------------------------
//
// A record lists its members with a Describe(visitor) method:
//   static constexpr const char* kName = "ProvisionRequest";
//   template <class V> void Describe(V& v) { v("plugin_id", plugin_id); ... }
// Member types: std::string (JSON text), int64_t (JSON integer inside the
// 64-bit range), ObjectPtr (object), std::optional<TextMap> (object of
// texts; null values read as ""), std::optional<Array> (array), RawJSON
// (checked, kept as text). Names match without regard to case (simple
// Unicode folding); unknown members are checked and skipped; a member given
// twice: the later wins, two objects merge; null leaves a text or integer
// unchanged and makes an object or list absent. A top-level null gives an
// empty record. The whole text is checked for syntax before any type error
// is reported.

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
