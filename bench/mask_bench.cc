// Time and memory of masking a large echo (not a test): a response whose
// "raw" member is a peer's echo of about BYTES bytes, holding four long
// secrets in every form the masking reads, written by the frame's writer
// with the masking on.
//
//   mask_bench SHAPE BYTES
//
// Shapes: "echo" (an answer mixing texts, JSON, form fields and base64
// lines, with the secrets in each of their forms), and inputs that make
// the most readings: "base64" (one long base64 text over lines), "percent"
// (every byte percent-encoded), "escapes" (every byte a \u escape).
// Prints: shape, bytes, seconds, peak RSS, and whether every secret went.
#include <sys/resource.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/secrets.h"
#include "tests/support/base64.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const std::vector<std::string> kSecrets = {"Kx9/f3a+Secret77", "pw/Se+cr=2024&abc", "sk_live_4f9a8b7c6d5e4f3a2b1c",
                                           "9f8e7d6c5b4a39281706f5e4d3c2b1a0"};

using test_support::Base64;

std::string Percent(const std::string& s, bool all) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!all && (std::isalnum(c) || c == '-' || c == '_' || c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Escaped(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// base64 over lines of 76 digits, as mail and PEM write it.
std::string Lines(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\n";
  return out;
}

std::string Generate(const std::string& shape, size_t bytes) {
  std::mt19937 rng(7);
  std::string filler;
  for (int i = 0; i < 600; ++i) filler += static_cast<char>(' ' + rng() % 95);
  std::string out;
  size_t k = 0;
  while (out.size() < bytes) {
    const std::string& secret = kSecrets[k++ % kSecrets.size()];
    if (shape == "echo") {
      out += "{\"msg\":\"bad key " + secret + "\",\"url\":\"https://h.test/r?k=" + Percent(secret, false) +
             "&d=" + Percent("{\"k\":\"" + secret + "\"}", false) + "\",\"auth\":\"" +
             Base64(std::string("\0user\0", 6) + secret) + "\"}\n";
      out += filler + "\n" + Lines(Base64(filler + secret + filler));
    } else if (shape == "base64") {
      out += Lines(Base64(filler + secret + filler));
    } else if (shape == "percent") {
      out += Percent(filler + secret, true);
    } else {
      out += Escaped(filler + secret);
    }
  }
  return out;
}

}  // namespace


int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mask_bench SHAPE BYTES\n");
    return 2;
  }
  const std::string shape = argv[1];
  const std::string text = Generate(shape, std::strtoull(argv[2], nullptr, 10));
  for (const std::string& s : kSecrets) shared::AddSecret(s);
  shared::ObjectPtr result = shared::NewObject();
  (*result)["raw"] = text;
  const double t0 = Now();
  shared::Result<std::string> line = shared::WriteJSON(shared::Value(result), shared::MaskSecretsIn);
  const double t1 = Now();
  bool clean = line.ok();
  for (const std::string& s : kSecrets) clean = clean && line->find(s) == std::string::npos;

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%-8s %10zu bytes  %6.3f s  peak %6.1f MiB  %s\n", shape.c_str(), text.size(), t1 - t0,
              static_cast<double>(ru.ru_maxrss) / 1024.0, clean ? "masked" : "SECRET LEFT");
  return clean ? 0 : 1;
}
