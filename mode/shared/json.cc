#include "mode/shared/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "mode/shared/text.h"

namespace shared {

ObjectPtr NewObject() { return std::make_shared<Object>(); }

Value::Value(const TextMap& m) {
  ObjectPtr o = NewObject();
  for (const auto& [k, v] : m) o->emplace(k, Value(v));
  v_ = std::move(o);
}

namespace {

// Deeper nesting than this is refused, so recursion stays bounded.
constexpr int kMaxDepth = 10000;

// The syntax tree of one validated JSON text. Object members keep their
// order and duplicates; strings are already unescaped.
struct Node {
  enum Kind : unsigned char { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  size_t begin = 0, end = 0;  // the value's span in the input
  std::string text;           // string contents, or the number literal
  std::string key;            // for object members
  std::vector<Node> items;    // array elements or object members
};

const char* KindWord(const Node& n) {
  switch (n.kind) {
    case Node::kNull: return "null";
    case Node::kTrue:
    case Node::kFalse: return "bool";
    case Node::kNumber: return "number";
    case Node::kString: return "string";
    case Node::kArray: return "array";
    case Node::kObject: return "object";
  }
  return "value";
}

// A byte as syntax errors quote it: 'x', '\n', '\x01', or the character
// with that code point for bytes from 0x80 up.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string body;
  switch (c) {
    case '\a': body = "\\a"; break;
    case '\b': body = "\\b"; break;
    case '\f': body = "\\f"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\v': body = "\\v"; break;
    case '\\': body = "\\\\"; break;
    default: {
      static const char kHex[] = "0123456789abcdef";
      if (c < 0x20 || c == 0x7F) {
        body = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      } else if (c < 0x80) {
        body = std::string(1, static_cast<char>(c));
      } else if (c < 0xA1 || c == 0xAD) {
        body = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      } else {
        AppendRune(body, c);
      }
    }
  }
  return "'" + body + "'";
}

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Node> Document() {
    Node root;
    SkipWS();
    if (!ParseValue(root, 0)) return Error(err_);
    SkipWS();
    if (i_ < s_.size()) return Error(Invalid("after top-level value"));
    return root;
  }

 private:
  std::string Invalid(const char* context) const {
    if (i_ >= s_.size()) return "unexpected end of JSON input";
    return "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + context;
  }
  bool Fail(const char* context) {
    err_ = Invalid(context);
    return false;
  }
  void SkipWS() {
    while (i_ < s_.size() && IsWS(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }

  bool ParseValue(Node& n, int depth) {
    if (AtEnd()) return Fail("");
    n.begin = i_;
    const char c = s_[i_];
    bool ok;
    switch (c) {
      case '{': ok = ParseObject(n, depth + 1); break;
      case '[': ok = ParseArray(n, depth + 1); break;
      case '"': n.kind = Node::kString; ok = ParseString(n.text); break;
      case 't': n.kind = Node::kTrue; ok = Literal("true", "in literal true (expecting '%')"); break;
      case 'f': n.kind = Node::kFalse; ok = Literal("false", "in literal false (expecting '%')"); break;
      case 'n': n.kind = Node::kNull; ok = Literal("null", "in literal null (expecting '%')"); break;
      default:
        if (c == '-' || IsDigit(c)) {
          n.kind = Node::kNumber;
          ok = ParseNumber();
          if (ok) n.text.assign(s_.substr(n.begin, i_ - n.begin));
        } else {
          ok = Fail("looking for beginning of value");
        }
    }
    n.end = i_;
    return ok;
  }

  bool Literal(std::string_view word, const char* context) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return Fail("");
      if (s_[i_] != word[k]) {
        std::string ctx(context);
        ctx[ctx.find('%')] = word[k];
        return Fail(ctx.c_str());
      }
    }
    return true;
  }

  bool ParseNumber() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return Fail("");
      if (!IsDigit(s_[i_])) return Fail("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return Fail("");
      if (!IsDigit(s_[i_])) return Fail("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd()) return Fail("");
      if (!IsDigit(s_[i_])) return Fail("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    return true;
  }

  // Reads a string literal at s_[i_] == '"' and unescapes it.
  bool ParseString(std::string& out) {
    ++i_;
    const size_t start = i_;
    bool plain = true;  // no escapes: the bytes may be copied after a check
    while (true) {
      if (AtEnd()) return Fail("");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        plain = false;
        ++i_;
        if (AtEnd()) return Fail("");
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++i_;
            if (AtEnd()) return Fail("");
            if (HexVal(s_[i_]) < 0) return Fail("in \\u hexadecimal character escape");
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                   e != 't') {
          return Fail("in string escape code");
        }
      }
      ++i_;
    }
    Unquote(s_.substr(start, i_ - start), plain, out);
    ++i_;  // closing quote
    return true;
  }

  static int GetU4(std::string_view s, size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int r = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int h = HexVal(s[k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  // Unescapes the validated body of a string literal.
  static void Unquote(std::string_view s, bool plain, std::string& out) {
    out.clear();
    out.reserve(s.size());
    size_t r = 0;
    while (r < s.size()) {
      const char c = s[r];
      if (c == '\\' && !plain) {
        const char e = s[r + 1];
        switch (e) {
          case 'b': out.push_back('\b'); r += 2; continue;
          case 'f': out.push_back('\f'); r += 2; continue;
          case 'n': out.push_back('\n'); r += 2; continue;
          case 'r': out.push_back('\r'); r += 2; continue;
          case 't': out.push_back('\t'); r += 2; continue;
          case 'u': {
            char32_t rr = static_cast<char32_t>(GetU4(s, r));
            r += 6;
            if (rr >= 0xD800 && rr <= 0xDFFF) {
              const int lo = GetU4(s, r);
              if (rr < 0xDC00 && lo >= 0xDC00 && lo <= 0xDFFF) {
                rr = 0x10000 + ((rr - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                r += 6;
              } else {
                rr = kReplacementRune;
              }
            }
            AppendRune(out, rr);
            continue;
          }
          default: out.push_back(e); r += 2; continue;  // " \ /
        }
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
        ++r;
        continue;
      }
      const DecodedRune d = DecodeRune(s.substr(r));
      if (d.rune == kReplacementRune && d.size == 1) {
        AppendRune(out, kReplacementRune);
      } else {
        out.append(s.substr(r, d.size));
      }
      r += d.size;
    }
  }

  bool Nest(int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    return true;
  }

  bool ParseArray(Node& n, int depth) {
    n.kind = Node::kArray;
    if (!Nest(depth)) return false;
    ++i_;
    SkipWS();
    if (!AtEnd() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      SkipWS();
      n.items.emplace_back();
      if (!ParseValue(n.items.back(), depth)) return false;
      SkipWS();
      if (AtEnd()) return Fail("");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return Fail("after array element");
    }
  }

  bool ParseObject(Node& n, int depth) {
    n.kind = Node::kObject;
    if (!Nest(depth)) return false;
    ++i_;
    SkipWS();
    if (!AtEnd() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      SkipWS();
      if (AtEnd()) return Fail("");
      if (s_[i_] != '"') return Fail("looking for beginning of object key string");
      std::string key;
      if (!ParseString(key)) return false;
      SkipWS();
      if (AtEnd()) return Fail("");
      if (s_[i_] != ':') return Fail("after object key");
      ++i_;
      SkipWS();
      n.items.emplace_back();
      Node& m = n.items.back();
      m.key = std::move(key);
      if (!ParseValue(m, depth)) return false;
      SkipWS();
      if (AtEnd()) return Fail("");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return Fail("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// A number literal as a double; a literal beyond the double range fails.
Result<double> NumberValue(const std::string& lit) {
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    d = std::strtod(lit.c_str(), nullptr);  // underflow reads as zero
    if (std::isinf(d)) return Error("json: cannot unmarshal number " + lit + " into value of type float64");
  }
  return d;
}

Result<Value> ToValue(const Node& n) {
  switch (n.kind) {
    case Node::kNull: return Value();
    case Node::kTrue: return Value(true);
    case Node::kFalse: return Value(false);
    case Node::kString: return Value(n.text);
    case Node::kNumber: {
      Result<double> d = NumberValue(n.text);
      if (!d.ok()) return d.error();
      return Value(*d);
    }
    case Node::kArray: {
      Array a;
      a.reserve(n.items.size());
      for (const Node& item : n.items) {
        Result<Value> v = ToValue(item);
        if (!v.ok()) return v.error();
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case Node::kObject: {
      ObjectPtr o = NewObject();
      for (const Node& m : n.items) {
        Result<Value> v = ToValue(m);
        if (!v.ok()) return v.error();
        (*o)[m.key] = std::move(*v);
      }
      return Value(std::move(o));
    }
  }
  return Value();
}

Error TypeError(const Node& n, std::string_view record, std::string_view field, const char* type,
                bool with_literal = false) {
  std::string what = KindWord(n);
  if (with_literal) what += " " + n.text;
  return Error("json: cannot unmarshal " + what + " into field " + std::string(record) + "." +
               std::string(field) + " of type " + type);
}

struct FieldDecoder {
  const Node& n;
  std::string_view text;
  std::string_view record;
  std::string_view field;

  Status operator()(std::string* t) const {
    if (n.kind == Node::kNull) return Status::Ok();
    if (n.kind != Node::kString) return TypeError(n, record, field, "string");
    *t = n.text;
    return Status::Ok();
  }
  Status operator()(int64_t* t) const {
    if (n.kind == Node::kNull) return Status::Ok();
    if (n.kind != Node::kNumber) return TypeError(n, record, field, "int64");
    std::optional<int64_t> v = ParseInt(n.text);
    if (!v) return TypeError(n, record, field, "int64", true);
    *t = *v;
    return Status::Ok();
  }
  Status operator()(ObjectPtr* t) const {
    if (n.kind == Node::kNull) {
      t->reset();
      return Status::Ok();
    }
    if (n.kind != Node::kObject) return TypeError(n, record, field, "object");
    if (!*t) *t = NewObject();
    for (const Node& m : n.items) {
      Result<Value> v = ToValue(m);
      if (!v.ok()) return v.error();
      (**t)[m.key] = std::move(*v);
    }
    return Status::Ok();
  }
  Status operator()(std::optional<TextMap>* t) const {
    if (n.kind == Node::kNull) {
      t->reset();
      return Status::Ok();
    }
    if (n.kind != Node::kObject) return TypeError(n, record, field, "object of strings");
    if (!*t) t->emplace();
    for (const Node& m : n.items) {
      if (m.kind == Node::kNull) {
        (**t)[m.key] = "";
      } else if (m.kind == Node::kString) {
        (**t)[m.key] = m.text;
      } else {
        return TypeError(m, record, std::string(field) + "." + m.key, "string");
      }
    }
    return Status::Ok();
  }
  Status operator()(std::optional<Array>* t) const {
    if (n.kind == Node::kNull) {
      t->reset();
      return Status::Ok();
    }
    if (n.kind != Node::kArray) return TypeError(n, record, field, "array");
    Result<Value> v = ToValue(n);
    if (!v.ok()) return v.error();
    *t = v->as_array();
    return Status::Ok();
  }
  Status operator()(RawJSON* t) const {
    t->text.assign(text.substr(n.begin, n.end - n.begin));
    return Status::Ok();
  }
};

}  // namespace

Result<Value> ParseJSON(std::string_view text) {
  Result<Node> root = Parser(text).Document();
  if (!root.ok()) return root.error();
  return ToValue(*root);
}

Result<ObjectPtr> ParseJSONObject(std::string_view text) {
  Result<Node> root = Parser(text).Document();
  if (!root.ok()) return root.error();
  if (root->kind == Node::kNull) return NewObject();
  if (root->kind != Node::kObject) {
    return Error(std::string("json: cannot unmarshal ") + KindWord(*root) + " into value of type object");
  }
  Result<Value> v = ToValue(*root);
  if (!v.ok()) return v.error();
  return v->as_object();
}

namespace json_internal {

Status DecodeFields(std::string_view text, std::string_view record, const std::vector<Field>& fields) {
  Result<Node> root = Parser(text).Document();
  if (!root.ok()) return root.error();
  if (root->kind == Node::kNull) return Status::Ok();
  if (root->kind != Node::kObject) {
    return Error(std::string("json: cannot unmarshal ") + KindWord(*root) + " into value of type " +
                 std::string(record));
  }
  std::vector<std::string> folded;
  folded.reserve(fields.size());
  for (const Field& f : fields) folded.push_back(FoldName(f.name));
  for (const Node& m : root->items) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == m.key) match = &f;
    }
    if (!match) {
      const std::string key = FoldName(m.key);
      for (size_t k = 0; k < fields.size() && !match; ++k) {
        if (folded[k] == key) match = &fields[k];
      }
    }
    if (!match) continue;
    Status s = std::visit(FieldDecoder{m, text, record, match->name}, match->target);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace json_internal

// --- Writer --------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kReplacementRune && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

namespace {

Status AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return Status::Ok();
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return Status::Ok();
    case Value::Kind::kInt: out += std::to_string(v.as_int()); return Status::Ok();
    case Value::Kind::kFloat: {
      const double d = v.as_float();
      if (!std::isfinite(d)) return Error("json: unsupported value: " + FormatFloatText(d));
      out += FormatFloatJSON(d);
      return Status::Ok();
    }
    case Value::Kind::kString: AppendJSONString(out, v.as_string()); return Status::Ok();
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        Status s = AppendValue(out, item);
        if (!s.ok()) return s;
      }
      out.push_back(']');
      return Status::Ok();
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, key);
        out.push_back(':');
        Status s = AppendValue(out, item);
        if (!s.ok()) return s;
      }
      out.push_back('}');
      return Status::Ok();
    }
    case Value::Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.as_record()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, key);
        out.push_back(':');
        Status s = AppendValue(out, item);
        if (!s.ok()) return s;
      }
      out.push_back('}');
      return Status::Ok();
    }
  }
  return Status::Ok();
}

}  // namespace

Result<std::string> WriteJSON(const Value& v) {
  std::string out;
  Status s = AppendValue(out, v);
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace shared
