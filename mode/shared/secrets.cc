#include "mode/shared/secrets.h"

#include <vector>

namespace shared {
namespace {

std::vector<std::string>& Registered() {
  static std::vector<std::string> secrets;
  return secrets;
}

}  // namespace

void AddSecret(std::string_view secret) {
  if (secret.empty()) return;
  for (const std::string& s : Registered()) {
    if (s == secret) return;
  }
  Registered().emplace_back(secret);
}

std::string MaskSecretsIn(std::string_view text) {
  std::string out(text);
  for (const std::string& secret : Registered()) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

void ForgetSecrets() { Registered().clear(); }

}  // namespace shared
