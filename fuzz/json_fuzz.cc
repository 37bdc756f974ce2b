// Reading, writing, printing and decoding arbitrary JSON: nothing may crash,
// writing what was read must be stable (write(read(write(v))) == write(v)),
// objects keep their keys strictly in byte order, a copy is independent of
// its original, and the object and record readers agree with the generic
// one on what is valid.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/util.h"

namespace {

struct Rec {
  static constexpr const char* kName = "Rec";
  std::string name;
  int64_t count = 0;
  shared::ObjectPtr obj;
  std::optional<shared::TextMap> texts;
  std::optional<shared::Array> list;
  shared::RawJSON raw;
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

void CheckSorted(const shared::Value& v) {
  if (v.is_array()) {
    for (const shared::Value& item : v.as_array()) CheckSorted(item);
    return;
  }
  if (!v.is_object()) return;
  const shared::Object& o = *v.as_object();
  const std::string* prev = nullptr;
  for (const auto& [k, item] : o) {
    if (prev && !(*prev < k)) __builtin_trap();
    if (o.find(k) == o.end() || &o.find(k)->second != &item) __builtin_trap();
    prev = &k;
    CheckSorted(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  shared::Result<shared::Value> v = shared::ParseJSON(in);
  shared::Result<shared::ObjectPtr> obj = shared::ParseJSONObject(in);
  shared::Result<Rec> rec = shared::DecodeRecord<Rec>(in);
  if (obj.ok() && !v.ok()) __builtin_trap();
  if (!v.ok()) {
    // A record reads only the members it knows: an out-of-range number in
    // another member does not fail it, but bad syntax anywhere does.
    if (rec.ok() && v.error().message().find("cannot unmarshal") == std::string::npos) __builtin_trap();
    return 0;
  }
  if (obj.ok() && !(v->is_object() || v->is_null())) __builtin_trap();
  if (obj.ok() && v->is_object() && *shared::WriteJSON(shared::Value(*obj)) != *shared::WriteJSON(*v)) {
    __builtin_trap();
  }
  if (size < 4096) CheckSorted(*v);  // recursive check: short inputs only
  (void)shared::TextForm(*v);
  shared::Result<std::string> once = shared::WriteJSON(*v);
  if (!once.ok()) __builtin_trap();  // nothing read can be non-finite
  shared::Result<shared::Value> again = shared::ParseJSON(*once);
  if (!again.ok()) __builtin_trap();
  shared::Result<std::string> twice = shared::WriteJSON(*again);
  if (!twice.ok() || *twice != *once) __builtin_trap();
  if (v->is_array()) {
    // A changed copy leaves the original as it was.
    shared::Array copy = v->as_array();
    copy.push_back(shared::Value("x"));
    if (!copy.empty()) copy[0] = shared::Value(1);
    if (*shared::WriteJSON(*v) != *once) __builtin_trap();
  }
  return 0;
}
