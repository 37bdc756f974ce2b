/*
 * Reads settings out of JSON objects and prints any value in a fixed text form. TextForm walks a
 * value without recursion and feeds the lookups. String, Int and Float try keys in the order
 * given, turn each member into trimmed text through KeyText, and move on when that text is empty
 * or does not parse. Bool reads booleans and a set of words directly. MergeMaps layers objects by
 * a sorted merge, and QueryEscape backs FormValues::Encode.
 */
#include "mode/shared/util.h"

#include <limits>
#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/text.h"

namespace shared {
namespace {

// Prints v without recursion: open containers are kept on a stack of
// (next item, end) pairs.
void AppendText(std::string& out, const Value& root) {
  // One open container. Array frames set item and item_end and leave member null. Object and
  // record frames set member and member_end and leave item null. Which pointer is set selects the
  // branch in the climb below.
  struct Open {
    const Value* item;
    const Value* item_end;
    const Object::value_type* member;
    const Object::value_type* member_end;
    bool record;  // a record prints its member values alone, in braces
  };
  std::vector<Open> open;
  const Value* v = &root;
  // Each pass prints one scalar or opens one container. After opening a non-empty container,
  // continue goes straight to its first element without closing anything.
  while (v) {
    switch (v->kind()) {
      case Value::Kind::kNull: out += "<nil>"; break;
      case Value::Kind::kBool: out += v->as_bool() ? "true" : "false"; break;
      case Value::Kind::kInt: out += std::to_string(v->as_int()); break;
      case Value::Kind::kFloat: out += FormatFloatText(v->as_float()); break;
      case Value::Kind::kString: out += v->as_string(); break;
      case Value::Kind::kArray: {
        const Array& a = v->as_array();
        out.push_back('[');
        if (a.empty()) {
          out.push_back(']');
          break;
        }
        open.push_back(Open{a.begin(), a.end(), nullptr, nullptr, false});
        v = a.begin();
        continue;
      }
      case Value::Kind::kObject: {
        const Object& o = *v->as_object();
        out += "map[";
        if (o.empty()) {
          out.push_back(']');
          break;
        }
        open.push_back(Open{nullptr, nullptr, o.begin(), o.end(), false});
        out += o.begin()->first;
        out.push_back(':');
        v = &o.begin()->second;
        continue;
      }
      case Value::Kind::kRecord: {
        const Record& r = v->as_record();
        out.push_back('{');
        if (r.empty()) {
          out.push_back('}');
          break;
        }
        open.push_back(Open{nullptr, nullptr, r.data(), r.data() + r.size(), true});
        v = &r.front().second;
        continue;
      }
    }
    // A value is finished, so the climb closes every container whose last element was just
    // printed, until one has a next element or the stack is empty.
    v = nullptr;
    while (!open.empty() && !v) {
      Open& f = open.back();
      // The frame advances inside the test, before the separator is printed. Traced for [1 [2]]:
      // after 2, the inner frame reaches its end and prints ], then the outer frame does the same
      // in the same climb.
      if (f.item ? ++f.item == f.item_end : ++f.member == f.member_end) {
        out.push_back(f.record ? '}' : ']');
        open.pop_back();
        continue;
      }
      out.push_back(' ');
      if (f.item) {
        v = f.item;
      } else if (f.record) {
        v = &f.member->second;
      } else {
        out += f.member->first;
        out.push_back(':');
        v = &f.member->second;
      }
    }
  }
}

// A null object pointer means no member.
const Value* Find(const ObjectPtr& obj, std::string_view key) {
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

// The trimmed text of one key, or empty for a missing, null or "<nil>" value.
std::string KeyText(const ObjectPtr& config, std::string_view key) {
  const Value* v = Find(config, key);
  if (!v) return "";
  // Any value type counts, so numbers, booleans and containers yield their printed form. A string
  // that is just "<nil>" is treated like null.
  std::string t(TrimSpace(TextForm(*v)));
  if (t == "<nil>") return "";
  return t;
}

}  // namespace

std::string TextForm(const Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

Value Member(const ObjectPtr& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  return v ? *v : Value();
}

std::string MemberText(const ObjectPtr& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  return v ? TextForm(*v) : "<nil>";
}

std::string String(const ObjectPtr& config, Keys keys) {
  for (std::string_view key : keys) {
    std::string t = KeyText(config, key);
    if (!t.empty()) return t;
  }
  return "";
}

int64_t Int(const ObjectPtr& config, int64_t fallback, Keys keys) {
  for (std::string_view key : keys) {
    const std::string t = KeyText(config, key);
    if (t.empty()) continue;
    // The integer parse is tried first, so large integers keep full precision. Only then is a
    // float parse tried, truncated by TruncateToInt64.
    if (std::optional<int64_t> i = ParseInt(t)) return *i;
    if (std::optional<double> f = ParseFloat(t)) return TruncateToInt64(*f);
  }
  return fallback;
}

double Float(const ObjectPtr& config, double fallback, Keys keys) {
  for (std::string_view key : keys) {
    const std::string t = KeyText(config, key);
    if (t.empty()) continue;
    if (std::optional<double> f = ParseFloat(t)) return *f;
  }
  return fallback;
}

int64_t TimeoutMillis(int64_t seconds) {
  if (seconds <= 0) return 0;
  // kMax is the largest second count whose product with 1000 still fits; one more saturates.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  return seconds > kMax ? std::numeric_limits<int64_t>::max() : seconds * 1000;
}

bool Bool(const ObjectPtr& config, bool fallback, Keys keys) {
  for (std::string_view key : keys) {
    const Value* v = Find(config, key);
    if (!v) continue;
    // A JSON bool is used as is. Numbers, null and containers skip to the next key, so a number 0
    // does not mean false. A string that matches none of the words is skipped too.
    if (v->is_bool()) return v->as_bool();
    if (!v->is_string()) continue;
    const std::string w = LowerForMatch(TrimSpace(v->as_string()));
    if (w == "1" || w == "true" || w == "yes" || w == "on" || w == "enabled") return true;
    if (w == "0" || w == "false" || w == "no" || w == "off" || w == "disabled") return false;
  }
  return fallback;
}

ObjectPtr Map(const Value& v) {
  // The same shared object comes back, so writes through the result change the caller's value.
  if (v.is_object()) return v.as_object();
  return NewObject();
}

ObjectPtr MergeMaps(std::initializer_list<ObjectPtr> objects) {
  // Each layer goes in by one walk over both key sequences, which are in
  // order: a merge costs the sum of the sizes, never their product.
  ObjectPtr out = NewObject();
  for (const ObjectPtr& o : objects) {
    if (!o || o->empty()) continue;
    ObjectPtr merged = NewObject();
    auto a = out->begin();
    auto b = o->begin();
    while (a != out->end() || b != o->end()) {
      // The two key sequences are walked in ascending order. A key only in out moves across, and a
      // key in both takes the layer's value and advances both iterators. The layer's values are
      // copied, so nested objects stay shared with the inputs.
      if (b == o->end() || (a != out->end() && a->first < b->first)) {
        // Moving out of out has no effect on the result, because out is replaced by merged when
        // the walk ends.
        merged->emplace(a->first, std::move(a->second));
        ++a;
        continue;
      }
      if (a != out->end() && a->first == b->first) ++a;
      merged->emplace(b->first, b->second);
      ++b;
    }
    out = std::move(merged);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Bytes from 0x80 up are escaped one by one, so a multibyte character becomes several %XX. The
    // unsigned char keeps c >> 4 within 0..15.
    if (ascii::IsAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string FormValues::Encode() const {
  std::string out;
  // fields_ iterates in key order, so the output follows the names' byte order, not insertion
  // order.
  for (const auto& [k, v] : fields_) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

FormValues Values(const TextMap& fields) { return FormValues(fields); }

}  // namespace shared
