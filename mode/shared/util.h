// Settings lookups and JSON value helpers: the text form in which any value
// prints, the lookups that read one setting through an ordered list of
// accepted keys, the object view Map, MergeMaps, and form values. None of
// them fails: each has a defined answer for every input.
#ifndef MODE_SHARED_UTIL_H_
#define MODE_SHARED_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mode/shared/json.h"

namespace shared {

using Keys = std::initializer_list<std::string_view>;

// How a value prints: "<nil>" for null, true/false, a text unchanged, a
// number in the shortest form with exponent from 1e+06 and below 1e-04,
// [a b] for arrays, map[k:v k:v] (keys in byte order) for objects and
// {v v} (member values in order) for records.
std::string TextForm(const Value& v);
// The object's member, null when the object or the member is absent.
Value Member(const ObjectPtr& obj, std::string_view key);
// TextForm of the object's member (null when the object or member is absent).
std::string MemberText(const ObjectPtr& obj, std::string_view key);

// The first key whose trimmed text form is neither empty nor "<nil>".
std::string String(const ObjectPtr& config, Keys keys);
// The first key whose text reads as an integer (or as a float, truncated).
int64_t Int(const ObjectPtr& config, int64_t fallback, Keys keys);
// The first key whose text reads as a floating-point number.
double Float(const ObjectPtr& config, double fallback, Keys keys);
// A time-out setting in whole seconds as milliseconds for the HTTP client:
// 0 for zero or less (no time-out), and a setting too large to count
// saturates (no practical limit) rather than overflowing.
int64_t TimeoutMillis(int64_t seconds);
// The first key holding a JSON boolean or one of the yes/no words.
bool Bool(const ObjectPtr& config, bool fallback, Keys keys);

// The value as an object: the very object (shared) when it is one, else a
// new empty object.
ObjectPtr Map(const Value& v);
// A new object with the entries of each given object, later ones winning.
ObjectPtr MergeMaps(std::initializer_list<ObjectPtr> objects);

// A form value set: every name with exactly one text.
class FormValues {
 public:
  FormValues() = default;
  explicit FormValues(TextMap fields) : fields_(std::move(fields)) {}
  void Set(std::string name, std::string value) { fields_[std::move(name)] = std::move(value); }
  const TextMap& fields() const { return fields_; }
  // name=value pairs in byte order of the names, joined by "&", escaped.
  std::string Encode() const;

 private:
  TextMap fields_;
};
FormValues Values(const TextMap& fields);

// Escapes a query or form component: letters, digits and -_.~ stay, a space
// becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

}  // namespace shared

#endif  // MODE_SHARED_UTIL_H_
