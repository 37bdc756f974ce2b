// A minimal program built like the shipped ones, for tests of the test
// support and of the HTTP client as a program sees it. Standard input holds
// "<METHOD> <URL>" or nothing; it prints the status and body (or the
// error), then the shared libraries mapped into the process ("none" for a
// fully static program, which is how the shipped ones are built).
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "mode/shared/platform/http.h"

namespace {

// The shared objects mapped now, by file name, in the order first mapped.
std::string SharedLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::string line, names;
  while (std::getline(maps, line)) {
    size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (name.find(".so") == std::string::npos) continue;
    if ((" " + names + " ").find(" " + name + " ") != std::string::npos) continue;
    names += names.empty() ? name : " " + name;
  }
  return names.empty() ? "none" : names;
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::istringstream in(input);
  platform::HttpRequest req;
  if (in >> req.method >> req.url) {
    req.timeout_ms = 10000;
    auto res = platform::HttpDo(req);
    if (res.ok()) {
      std::cout << "status " << res->status << "\n" << res->body << "\n";
    } else {
      std::cout << "error " << res.error().message() << "\n";
    }
  }
  std::cout << "shared libraries: " << SharedLibraries() << "\n";
  return 0;
}
