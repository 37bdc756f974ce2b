// A minimal program built like the shipped ones, for tests of the test
// support and of the HTTP client as a program sees it. Standard input holds
// "<METHOD> <URL>" or nothing; it prints the status and body (or the
// error), then whether libcurl is mapped into the process.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "mode/shared/platform/http.h"

namespace {

bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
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
  std::cout << "libcurl " << (CurlMapped() ? "loaded" : "not loaded") << "\n";
  return 0;
}
