// Reading, writing and printing arbitrary JSON: nothing may crash, and
// writing what was read must be stable (write(read(write(v))) == write(v)).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  shared::Result<shared::Value> v = shared::ParseJSON(in);
  if (!v.ok()) return 0;
  (void)shared::TextForm(*v);
  shared::Result<std::string> once = shared::WriteJSON(*v);
  if (!once.ok()) __builtin_trap();  // nothing read can be non-finite
  shared::Result<shared::Value> again = shared::ParseJSON(*once);
  if (!again.ok()) __builtin_trap();
  shared::Result<std::string> twice = shared::WriteJSON(*again);
  if (!twice.ok() || *twice != *once) __builtin_trap();
  return 0;
}
