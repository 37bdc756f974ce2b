// Feeds arbitrary bytes through the whole frame of splaven (read, dispatch,
// write). Every input must get at most one line, and that line must read
// back as one JSON object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/rpc.h"

namespace splaven {
shared::Result<shared::Value> dispatch(const shared::RPCRequest& request);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = shared::Serve(splaven::dispatch, std::string_view(reinterpret_cast<const char*>(data), size));
  if (out.empty()) return 0;
  if (out.back() != '\n' || out.find('\n') != out.size() - 1) __builtin_trap();
  shared::Result<shared::ObjectPtr> back = shared::ParseJSONObject(std::string_view(out).substr(0, out.size() - 1));
  if (!back.ok()) __builtin_trap();
  return 0;
}
