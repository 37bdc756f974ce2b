// Masking arbitrary texts with arbitrary secrets: nothing may crash, the
// masked line stays valid JSON, and no long secret is left as it stands.
// Input: up to three secrets, one a line, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  shared::ForgetSecrets();
  std::vector<std::string> secrets;
  for (int i = 0; i < 3; ++i) {
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    secrets.emplace_back(in.substr(0, nl));
    shared::AddSecret(secrets.back());
    in.remove_prefix(nl + 1);
  }
  const std::string masked = shared::MaskSecretsIn(in);
  shared::ObjectPtr o = shared::NewObject();
  (*o)[std::string(in)] = std::string(in);
  shared::Result<std::string> line = shared::WriteJSON(shared::Value(o), shared::MaskSecretsIn);
  if (!line.ok() || !shared::ParseJSON(*line).ok()) std::abort();
  for (const std::string& s : secrets) {
    if (s.size() >= 6 && s.find('*') == std::string::npos && masked.find(s) != std::string::npos) std::abort();
  }
  return 0;
}
