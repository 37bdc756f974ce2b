#include "mode/shared/util.h"

#include "mode/shared/text.h"

namespace shared {
namespace {

void AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "<nil>"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::kInt: out += std::to_string(v.as_int()); return;
    case Value::Kind::kFloat: out += FormatFloatText(v.as_float()); return;
    case Value::Kind::kString: out += v.as_string(); return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : *v.as_object()) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        AppendText(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kRecord: {
      // Like a struct: the member values alone, in their order.
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.as_record()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, member.second);
      }
      out.push_back('}');
      return;
    }
  }
}

const Value* Find(const ObjectPtr& obj, std::string_view key) {
  if (!obj) return nullptr;
  auto it = obj->find(std::string(key));
  return it == obj->end() ? nullptr : &it->second;
}

// The trimmed text of one key, or empty for a missing, null or "<nil>" value.
std::string KeyText(const ObjectPtr& config, std::string_view key) {
  const Value* v = Find(config, key);
  if (!v) return "";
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

bool Bool(const ObjectPtr& config, bool fallback, Keys keys) {
  for (std::string_view key : keys) {
    const Value* v = Find(config, key);
    if (!v) continue;
    if (v->is_bool()) return v->as_bool();
    if (!v->is_string()) continue;
    const std::string w = LowerForMatch(TrimSpace(v->as_string()));
    if (w == "1" || w == "true" || w == "yes" || w == "on" || w == "enabled") return true;
    if (w == "0" || w == "false" || w == "no" || w == "off" || w == "disabled") return false;
  }
  return fallback;
}

ObjectPtr Map(const Value& v) {
  if (v.is_object()) return v.as_object();
  return NewObject();
}

ObjectPtr MergeMaps(std::initializer_list<ObjectPtr> objects) {
  ObjectPtr out = NewObject();
  for (const ObjectPtr& o : objects) {
    if (!o) continue;
    for (const auto& [k, v] : *o) (*out)[k] = v;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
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
  for (const auto& [k, v] : fields_) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

FormValues Values(const TextMap& fields) { return FormValues(fields); }

std::string MaskSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace shared
