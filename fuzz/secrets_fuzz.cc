// Masking arbitrary texts with arbitrary secrets: nothing may crash, the
// masked line stays valid JSON, and no long secret is left as it stands.
// Input: up to three secrets, one a line, then the text. The text's first
// bytes also choose up to three encodings (JSON escapes, percent-encoding,
// base64, base64 over lines) that are stacked on the first secret and put
// into the middle of the text: that form must not be left either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/secrets.h"
#include "mode/shared/text.h"
#include "tests/support/base64.h"

namespace {

// s as a JSON string's content: quote, backslash, "/" and control bytes
// escaped; with `all`, every code point beyond ASCII as \u escapes too.
std::string JSONEscape(std::string_view s, bool all) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto u = [&](uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      u(c);
    } else if (c >= 0x80 && all) {
      const shared::DecodedRune r = shared::DecodeRune(s.substr(i));
      if (r.rune != shared::kReplacementRune || r.size == 3) {
        if (r.rune >= 0x10000) {
          u(0xD800 + ((r.rune - 0x10000) >> 10));
          u(0xDC00 + ((r.rune - 0x10000) & 0x3FF));
        } else {
          u(r.rune);
        }
        i += r.size;
        continue;
      }
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// Percent-encoding of all but letters, digits and "-._~"; "+" and the
// blank as they are, or as "%2B" and "+", or both as escapes.
std::string Percent(std::string_view s, int plus, bool lower) {
  const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (plus == 0 && c == '+')) {
      out += ch;
    } else if (plus == 1 && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

using test_support::Base64;

// The line breaks an echo of base64 may carry between its lines.
constexpr std::string_view kBreaks[] = {"\n", "\r\n", "\\n", "\\r\\n", "\n5.7.8 "};

// secret under the encodings that recipe names, innermost first.
std::string Encode(std::string secret, uint32_t recipe) {
  const unsigned layers = recipe % 4;
  recipe /= 4;
  for (unsigned i = 0; i < layers; ++i) {
    const unsigned kind = recipe % 4;
    recipe /= 4;
    const unsigned variant = recipe % 8;
    recipe /= 8;
    switch (kind) {
      case 0: secret = JSONEscape(secret, variant & 1); break;
      case 1: secret = Percent(secret, static_cast<int>(variant % 3), variant & 4); break;
      case 2: secret = Base64(secret, variant & 1, variant & 2); break;
      default: {
        const std::string b64 = Base64(secret);
        const size_t width = 4 + variant * 3;
        std::string lines;
        for (size_t at = 0; at < b64.size(); at += width) {
          if (at > 0) lines += kBreaks[variant % std::size(kBreaks)];
          lines += b64.substr(at, width);
        }
        secret = lines;
      }
    }
  }
  return secret;
}

}  // namespace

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
  std::string text(in);
  std::string encoded;
  if (!secrets.empty() && secrets[0].size() >= 6 && secrets[0].find('*') == std::string::npos && in.size() >= 3) {
    const uint32_t recipe = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(in[2])) << 16;
    encoded = Encode(secrets[0], recipe);
    const size_t at = text.size() / 2;
    text = text.substr(0, at) + " " + encoded + " " + text.substr(at);
  }
  const std::string masked = shared::MaskSecretsIn(text);
  shared::ObjectPtr o = shared::NewObject();
  (*o)[text] = text;
  shared::Result<std::string> line = shared::WriteJSON(shared::Value(o), shared::MaskSecretsIn);
  if (!line.ok() || !shared::ParseJSON(*line).ok()) std::abort();
  for (const std::string& s : secrets) {
    if (s.size() >= 6 && s.find('*') == std::string::npos && masked.find(s) != std::string::npos) std::abort();
  }
  if (!encoded.empty() && masked.find(encoded) != std::string::npos) std::abort();
  return 0;
}
