#include "mode/shared/secrets.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace shared {
namespace {

// Below this length a secret could be ordinary text (a password "5" in the
// reply code "535"): it is masked only where it stands as a word.
constexpr size_t kShortSecret = 6;
// A base64 run that ends (or starts) with at least this much of a long
// secret is taken for an echo cut short (or split over two lines); a
// shorter piece would turn up by chance in the ids and digests of answers.
constexpr size_t kMinPiece = 4;
// Escapes are undone this many levels deep: a JSON text kept as a string
// inside another one.
constexpr int kUnescapeLevels = 2;

std::vector<std::string>& Registered() {
  static std::vector<std::string> secrets;
  return secrets;
}

// A byte range [begin, end) of the text being masked.
struct Span {
  uint32_t begin;
  uint32_t end;
};

// One reading of the text (as written, with JSON escapes undone, or with
// percent-encoding undone): its bytes, and for each the range of the
// original text it stands for. The text as written has no ranges.
struct View {
  std::string bytes;
  std::vector<Span> from;

  Span Source(size_t b, size_t e) const {
    if (from.empty()) return {static_cast<uint32_t>(b), static_cast<uint32_t>(e)};
    return {from[b].begin, from[e - 1].end};
  }
  void Add(char c, Span source) {
    bytes.push_back(c);
    from.push_back(source);
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at s[at], or -1.
int32_t Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AddUtf8(View& out, uint32_t cp, Span source) {
  if (cp < 0x80) {
    out.Add(static_cast<char>(cp), source);
  } else if (cp < 0x800) {
    out.Add(static_cast<char>(0xC0 | (cp >> 6)), source);
    out.Add(static_cast<char>(0x80 | (cp & 0x3F)), source);
  } else if (cp < 0x10000) {
    out.Add(static_cast<char>(0xE0 | (cp >> 12)), source);
    out.Add(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), source);
    out.Add(static_cast<char>(0x80 | (cp & 0x3F)), source);
  } else {
    out.Add(static_cast<char>(0xF0 | (cp >> 18)), source);
    out.Add(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), source);
    out.Add(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), source);
    out.Add(static_cast<char>(0x80 | (cp & 0x3F)), source);
  }
}

// The escape at s[i] ("\/", "\u00e9", a surrogate pair ...): its code point
// and length, or a length of 0 when s[i] starts none.
struct Escape {
  uint32_t cp = 0;
  size_t size = 0;
};

Escape JSONEscapeAt(std::string_view s, size_t i) {
  if (s[i] != '\\' || i + 1 >= s.size()) return {};
  switch (s[i + 1]) {
    case '"': case '\\': case '/': return {static_cast<unsigned char>(s[i + 1]), 2};
    case 'b': return {'\b', 2};
    case 'f': return {'\f', 2};
    case 'n': return {'\n', 2};
    case 'r': return {'\r', 2};
    case 't': return {'\t', 2};
    case 'u': break;
    default: return {};
  }
  const int32_t hi = Hex4(s, i + 2);
  if (hi < 0) return {};
  if (hi < 0xD800 || hi > 0xDFFF) return {static_cast<uint32_t>(hi), 6};
  if (hi > 0xDBFF || i + 12 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return {};
  const int32_t lo = Hex4(s, i + 8);
  if (lo < 0xDC00 || lo > 0xDFFF) return {};
  return {0x10000 + ((static_cast<uint32_t>(hi) - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00), 12};
}

// in with its JSON escapes undone; none when it has no backslash.
std::optional<View> Unescaped(const View& in) {
  const std::string& s = in.bytes;
  if (s.find('\\') == std::string::npos) return std::nullopt;
  View out;
  out.bytes.reserve(s.size());
  out.from.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Escape e = JSONEscapeAt(s, i);
    if (e.size > 0) {
      AddUtf8(out, e.cp, in.Source(i, i + e.size));
      i += e.size;
    } else {
      out.Add(s[i], in.Source(i, i + 1));
      ++i;
    }
  }
  return out;
}

// in with percent-encoding undone ("+" read as a space); none when it has
// neither "%" nor "+".
std::optional<View> PercentDecoded(const View& in) {
  const std::string& s = in.bytes;
  if (s.find_first_of("%+") == std::string::npos) return std::nullopt;
  View out;
  out.bytes.reserve(s.size());
  out.from.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.Add(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])), in.Source(i, i + 3));
      i += 3;
    } else {
      out.Add(s[i] == '+' ? ' ' : s[i], in.Source(i, i + 1));
      ++i;
    }
  }
  return out;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "." "-" "_" between letters or digits keep a word together: "5.7.8",
// "a-b".
bool Joins(char c) { return c == '.' || c == '-' || c == '_'; }

// Whether s[b, e) stands as a word: no letter or digit, nor a joined one,
// right before or after it.
bool StandsAlone(std::string_view s, size_t b, size_t e) {
  const bool word_before = b > 0 && (IsAlnum(s[b - 1]) || (Joins(s[b - 1]) && b >= 2 && IsAlnum(s[b - 2])));
  const bool word_after =
      e < s.size() && (IsAlnum(s[e]) || (Joins(s[e]) && e + 1 < s.size() && IsAlnum(s[e + 1])));
  return !word_before && !word_after;
}

// Both base64 alphabets at once: "+" or "-" is 62, "/" or "_" is 63.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The bytes that run[j..] stands for, read as one stream of 6-bit digits;
// canonical when the bits left over at the end are zero and no digit is
// left alone.
struct Decoded {
  std::string bytes;
  bool canonical = false;
};

Decoded DecodeFrom(std::string_view run, size_t j) {
  Decoded d;
  d.bytes.reserve((run.size() - j) * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = j; i < run.size(); ++i) {
    acc = ((acc << 6) | static_cast<uint32_t>(Base64Digit(run[i]))) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      d.bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  d.canonical = bits < 6 && (acc & ((1u << bits) - 1)) == 0;
  return d;
}

// The digits of a run read from digit j that carry bits of the decoded
// bytes [a, b).
Span DigitsOf(size_t j, size_t a, size_t b) {
  return {static_cast<uint32_t>(j + 8 * a / 6), static_cast<uint32_t>(j + (8 * b - 1) / 6 + 1)};
}

// Whether every byte reads as text (NUL included, the AUTH PLAIN
// separator), so that a short secret inside is not a chance bit pattern.
bool ReadsAsText(std::string_view bytes, bool high_ok) {
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0 || (c >= 0x20 && c < 0x7F) || (high_ok && c >= 0x80)) continue;
    return false;
  }
  return true;
}

bool HasHighByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

class Masker {
 public:
  explicit Masker(const std::vector<std::string>& secrets) : secrets_(secrets) {}

  void Scan(const View& v) {
    for (const std::string& secret : secrets_) FindLiteral(v, secret);
    const std::string& s = v.bytes;
    for (size_t i = 0; i < s.size();) {
      if (Base64Digit(s[i]) < 0) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < s.size() && Base64Digit(s[end]) >= 0) ++end;
      if (end - i >= 2) ScanRun(v, i, end);
      i = end;
    }
  }

  // The text with every span found shown as "***".
  std::string Apply(std::string_view text) {
    if (spans_.empty()) return std::string(text);
    std::sort(spans_.begin(), spans_.end(), [](Span a, Span b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (size_t k = 0; k < spans_.size();) {
      Span cur = spans_[k++];
      while (k < spans_.size() && spans_[k].begin <= cur.end) cur.end = std::max(cur.end, spans_[k++].end);
      out.append(text.substr(at, cur.begin - at));
      out += "***";
      at = cur.end;
    }
    out.append(text.substr(at));
    return out;
  }

 private:
  void FindLiteral(const View& v, std::string_view secret) {
    const bool short_one = secret.size() < kShortSecret;
    for (size_t at = v.bytes.find(secret); at != std::string::npos; at = v.bytes.find(secret, at + 1)) {
      if (short_one && !StandsAlone(v.bytes, at, at + secret.size())) continue;
      spans_.push_back(v.Source(at, at + secret.size()));
    }
  }

  // Marks digits of the run that starts at v's byte `start`.
  void MarkDigits(const View& v, size_t start, Span digits) {
    spans_.push_back(v.Source(start + digits.begin, start + digits.end));
  }

  // The run v.bytes[start, end) of base64 digits, read from each of the
  // four digit offsets, so that a secret at any byte alignment inside a
  // longer payload ("user:password", "\0user\0password") is found.
  void ScanRun(const View& v, size_t start, size_t end) {
    const std::string_view run = std::string_view(v.bytes).substr(start, end - start);
    for (size_t j = 0; j < 4 && j + 2 <= run.size(); ++j) {
      const Decoded d = DecodeFrom(run, j);
      for (const std::string& secret : secrets_) {
        if (secret.size() < kShortSecret) {
          if (j == 0) ShortInToken(v, start, d, secret);
        } else {
          LongInRun(v, start, run, j, d.bytes, secret);
        }
      }
    }
  }

  // A long secret whole anywhere in the run; or cut short at the run's end
  // (a prefix of it ends the run) or at its start (a suffix of it begins
  // the run): the cut piece and the digits beyond it are masked.
  void LongInRun(const View& v, size_t start, std::string_view run, size_t j, std::string_view d,
                 std::string_view secret) {
    const size_t n = secret.size();
    for (size_t at = d.find(secret); at != std::string::npos; at = d.find(secret, at + 1)) {
      MarkDigits(v, start, DigitsOf(j, at, at + n));
    }
    for (size_t len = std::min(n - 1, d.size()); len >= kMinPiece; --len) {
      if (d.substr(d.size() - len) == secret.substr(0, len)) {
        MarkDigits(v, start, {DigitsOf(j, d.size() - len, d.size()).begin, static_cast<uint32_t>(run.size())});
        break;
      }
    }
    for (size_t len = std::min(n - 1, d.size()); len >= kMinPiece; --len) {
      if (d.substr(0, len) == secret.substr(n - len)) {
        MarkDigits(v, start, {0, DigitsOf(j, 0, len).end});
        break;
      }
    }
  }

  // A short secret only in a whole, canonical token that decodes to text,
  // and there only as a word of its own ("dXNlcjo1" for "user:5").
  void ShortInToken(const View& v, size_t start, const Decoded& d, std::string_view secret) {
    if (!d.canonical || !ReadsAsText(d.bytes, HasHighByte(secret))) return;
    for (size_t at = d.bytes.find(secret); at != std::string::npos; at = d.bytes.find(secret, at + 1)) {
      if (!StandsAlone(d.bytes, at, at + secret.size())) continue;
      MarkDigits(v, start, DigitsOf(0, at, at + secret.size()));
    }
  }

  const std::vector<std::string>& secrets_;
  std::vector<Span> spans_;
};

}  // namespace

void AddSecret(std::string_view secret) {
  if (secret.empty()) return;
  for (const std::string& s : Registered()) {
    if (s == secret) return;
  }
  Registered().emplace_back(secret);
}

bool HasSecrets() { return !Registered().empty(); }

std::string MaskSecretsIn(std::string_view text) {
  const std::vector<std::string>& secrets = Registered();
  if (secrets.empty() || text.empty()) return std::string(text);
  // The readings of the text an echo may take: as written, JSON-escaped
  // (once, or twice for a JSON text kept in a string), and percent-encoded
  // on top of any of these.
  std::vector<View> views;
  views.push_back(View{std::string(text), {}});
  for (int level = 0; level < kUnescapeLevels; ++level) {
    std::optional<View> next = Unescaped(views.back());
    if (!next) break;
    views.push_back(std::move(*next));
  }
  for (size_t i = 0, n = views.size(); i < n; ++i) {
    std::optional<View> decoded = PercentDecoded(views[i]);
    if (decoded) views.push_back(std::move(*decoded));
  }
  Masker masker(secrets);
  for (const View& v : views) masker.Scan(v);
  return masker.Apply(text);
}

void ForgetSecrets() { Registered().clear(); }

}  // namespace shared
