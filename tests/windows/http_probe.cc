// A Windows program built like the shipped ones, for the tests of the
// WinHTTP backend under wine (tests/windows_http_e2e_test.cc). Its first
// input line holds "<METHOD> <URL> <TIMEOUT_MS>" (or nothing: no
// exchange), the rest is the request body (sent when not empty). It prints
// the status and body or the error, then whether winhttp.dll is loaded in
// the process.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <sstream>
#include <string>

#include "mode/shared/platform/http.h"
#include "mode/shared/platform/io.h"

namespace {

bool WinHttpLoaded() { return ::GetModuleHandleW(L"winhttp.dll") != nullptr; }

}  // namespace

int main() {
  std::string out;
  const bool loaded_at_start = WinHttpLoaded();
  shared::Result<std::string> input = platform::ReadStdin();
  platform::HttpRequest req;
  const size_t nl = input.ok() ? input->find('\n') : std::string::npos;
  if (input.ok()) {
    std::istringstream line(input->substr(0, nl));
    line >> req.method >> req.url >> req.timeout_ms;
  }
  // A blank first line asks for no exchange.
  if (!req.method.empty()) {
    req.headers = {{"X-Probe", "caf\xc3\xa9"}};
    if (nl != std::string::npos && nl + 1 < input->size()) {
      req.body = input->substr(nl + 1);
      req.headers.emplace_back("Content-Type", "text/plain");
    }
    auto res = platform::HttpDo(req);
    if (res.ok()) {
      out += "status " + std::to_string(res->status) + "\n" + res->body + "\n";
    } else {
      out += "error " + res.error().message() + "\n";
    }
  }
  out += std::string("winhttp ") + (loaded_at_start ? "loaded at start" : WinHttpLoaded() ? "loaded" : "not loaded") +
         "\n";
  platform::WriteStdout(out);
  return 0;
}
