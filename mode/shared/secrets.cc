#include "mode/shared/secrets.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/text.h"

namespace shared {
namespace {

using ascii::HexValue;
using ascii::IsAlnum;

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
// original text it stands for; no ranges for the text as written.
struct View {
  std::string_view bytes;
  const std::vector<Span>* from = nullptr;

  Span Source(size_t b, size_t e) const {
    if (!from) return {static_cast<uint32_t>(b), static_cast<uint32_t>(e)};
    return {(*from)[b].begin, (*from)[e - 1].end};
  }
};

// The storage of a reading made from another one.
struct Reading {
  std::string bytes;
  std::vector<Span> from;

  // Empties it for a reading of up to n bytes; the storage stays.
  void Clear(size_t n) {
    bytes.clear();
    from.clear();
    bytes.reserve(n);
    from.reserve(n);
  }
  void Add(char c, Span source) {
    bytes.push_back(c);
    from.push_back(source);
  }
  View view() const { return View{bytes, &from}; }
};

// The value of four hex digits at s[at], or -1.
int32_t Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int d = HexValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The code point's UTF-8 bytes, each standing for the whole escape.
void AddRune(Reading& out, uint32_t cp, Span source) {
  std::string bytes;
  AppendRune(bytes, cp);
  for (char c : bytes) out.Add(c, source);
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

// Fills out with in, its JSON escapes undone; false when it holds none.
bool Unescaped(View in, Reading& out) {
  const std::string_view s = in.bytes;
  size_t i = s.find('\\');
  while (i != std::string_view::npos && JSONEscapeAt(s, i).size == 0) i = s.find('\\', i + 1);
  if (i == std::string_view::npos) return false;
  out.Clear(s.size());
  for (size_t k = 0; k < i; ++k) out.Add(s[k], in.Source(k, k + 1));
  while (i < s.size()) {
    const Escape e = JSONEscapeAt(s, i);
    if (e.size > 0) {
      AddRune(out, e.cp, in.Source(i, i + e.size));
      i += e.size;
    } else {
      out.Add(s[i], in.Source(i, i + 1));
      ++i;
    }
  }
  return true;
}

bool PercentAt(std::string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

// Fills out with in, its percent-encoding undone ("+" read as a space);
// false when it holds neither.
bool PercentDecoded(View in, Reading& out) {
  const std::string_view s = in.bytes;
  size_t i = 0;
  while (i < s.size() && s[i] != '+' && !PercentAt(s, i)) ++i;
  if (i == s.size()) return false;
  out.Clear(s.size());
  for (size_t k = 0; k < i; ++k) out.Add(s[k], in.Source(k, k + 1));
  while (i < s.size()) {
    if (PercentAt(s, i)) {
      out.Add(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])), in.Source(i, i + 3));
      i += 3;
    } else {
      out.Add(s[i] == '+' ? ' ' : s[i], in.Source(i, i + 1));
      ++i;
    }
  }
  return true;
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

// Both base64 alphabets at once: "+" or "-" is 62, "/" or "_" is 63; -1
// for any other byte.
struct Base64Table {
  int8_t digit[256];
  constexpr Base64Table() : digit() {
    for (int c = 0; c < 256; ++c) digit[c] = -1;
    for (int c = 'A'; c <= 'Z'; ++c) digit[c] = static_cast<int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) digit[c] = static_cast<int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) digit[c] = static_cast<int8_t>(c - '0' + 52);
    digit[static_cast<int>('+')] = digit[static_cast<int>('-')] = 62;
    digit[static_cast<int>('/')] = digit[static_cast<int>('_')] = 63;
  }
};
constexpr Base64Table kBase64;

int Base64Digit(char c) { return kBase64.digit[static_cast<unsigned char>(c)]; }

// Reads run[j..] as one stream of 6-bit digits into out; true when the
// reading is canonical: the bits left over at the end are zero and no digit
// is left alone.
bool DecodeFrom(std::string_view run, size_t j, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = j; i < run.size(); ++i) {
    acc = ((acc << 6) | static_cast<uint32_t>(Base64Digit(run[i]))) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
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

// A run shorter than this cannot hold kMinPiece bytes at every alignment;
// it matters for short secrets alone.
constexpr size_t kMinLongRun = 6;
// Long texts are looked at in windows of this size (with an overlap that
// holds any echo whole), so that the readings stay small.
constexpr size_t kWindow = size_t{16} << 10;

class Masker {
 public:
  explicit Masker(const std::vector<std::string>& secrets) : secrets_(secrets) {
    for (const std::string& s : secrets_) (s.size() < kShortSecret ? any_short_ : any_long_) = true;
  }

  // Looks at text[b, e) in each of its readings. An edge of the window
  // that is not an edge of the text is a cut: what touches it is left to
  // the neighbouring window, which holds it whole.
  void ScanWindow(std::string_view text, size_t b, size_t e) {
    offset_ = static_cast<uint32_t>(b);
    cut_left_ = b > 0;
    cut_right_ = e < text.size();
    const View whole{text.substr(b, e - b), nullptr};
    // The readings an echo may take: as written, JSON-escaped (once, or
    // twice for a JSON text kept in a string), and percent-encoded on top
    // of any of these. Each is made only when it differs.
    size_t made = 0;
    while (made < kUnescapeLevels && Unescaped(made == 0 ? whole : readings_[made - 1].view(), readings_[made])) {
      ++made;
    }
    const size_t unescaped = made;
    for (size_t i = 0; i <= unescaped; ++i) {
      if (PercentDecoded(i == 0 ? whole : readings_[i - 1].view(), readings_[made])) ++made;
    }
    Scan(whole);
    for (size_t i = 0; i < made; ++i) Scan(readings_[i].view());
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
  void Scan(View v) {
    for (const std::string& secret : secrets_) FindLiteral(v, secret);
    const std::string_view s = v.bytes;
    for (size_t i = 0; i < s.size();) {
      if (Base64Digit(s[i]) < 0) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < s.size() && Base64Digit(s[end]) >= 0) ++end;
      if (end - i >= (any_short_ ? 2 : kMinLongRun)) ScanRun(v, i, end);
      i = end;
    }
  }

  // Whether [b, e) or the two bytes around it that tell a word reach a cut.
  bool AtCut(View v, size_t b, size_t e) const {
    return (cut_left_ && b < 2) || (cut_right_ && e + 2 > v.bytes.size());
  }

  void Mark(Span source) { spans_.push_back({source.begin + offset_, source.end + offset_}); }

  void FindLiteral(View v, std::string_view secret) {
    const bool short_one = secret.size() < kShortSecret;
    for (size_t at = v.bytes.find(secret); at != std::string_view::npos; at = v.bytes.find(secret, at + 1)) {
      if (short_one && (AtCut(v, at, at + secret.size()) || !StandsAlone(v.bytes, at, at + secret.size()))) continue;
      Mark(v.Source(at, at + secret.size()));
    }
  }

  // Marks digits of the run that starts at v's byte `start`.
  void MarkDigits(View v, size_t start, Span digits) { Mark(v.Source(start + digits.begin, start + digits.end)); }

  // The run v.bytes[start, end) of base64 digits, read from each of the
  // four digit offsets, so that a secret at any byte alignment inside a
  // longer payload ("user:password", "\0user\0password") is found.
  void ScanRun(View v, size_t start, size_t end) {
    const std::string_view run = v.bytes.substr(start, end - start);
    const bool long_run = any_long_ && run.size() >= kMinLongRun;
    const bool whole = !AtCut(v, start, end);
    for (size_t j = 0; j < (long_run ? 4 : 1); ++j) {
      const bool canonical = DecodeFrom(run, j, decoded_);
      for (const std::string& secret : secrets_) {
        if (secret.size() < kShortSecret) {
          if (j == 0 && canonical && whole) ShortInToken(v, start, secret);
        } else if (long_run) {
          LongInRun(v, start, end, j, secret);
        }
      }
    }
  }

  // A long secret whole anywhere in the run; or cut short at the run's end
  // (a prefix of it ends the run) or at its start (a suffix of it begins
  // the run): the cut piece and the digits beyond it are masked.
  void LongInRun(View v, size_t start, size_t end, size_t j, std::string_view secret) {
    const std::string_view d = decoded_;
    const size_t n = secret.size();
    for (size_t at = d.find(secret); at != std::string_view::npos; at = d.find(secret, at + 1)) {
      MarkDigits(v, start, DigitsOf(j, at, at + n));
    }
    if (!(cut_right_ && end == v.bytes.size())) {
      for (size_t len = std::min(n - 1, d.size()); len >= kMinPiece; --len) {
        const size_t at = d.size() - len;
        if (d[at] == secret[0] && d.substr(at) == secret.substr(0, len)) {
          MarkDigits(v, start, {DigitsOf(j, at, d.size()).begin, static_cast<uint32_t>(end - start)});
          break;
        }
      }
    }
    if (!(cut_left_ && start == 0)) {
      for (size_t len = std::min(n - 1, d.size()); len >= kMinPiece; --len) {
        if (d[0] == secret[n - len] && d.substr(0, len) == secret.substr(n - len)) {
          MarkDigits(v, start, {0, DigitsOf(j, 0, len).end});
          break;
        }
      }
    }
  }

  // A short secret only in a whole, canonical token that decodes to text,
  // and there only as a word of its own ("dXNlcjo1" for "user:5").
  void ShortInToken(View v, size_t start, std::string_view secret) {
    const std::string_view d = decoded_;
    if (!ReadsAsText(d, HasHighByte(secret))) return;
    for (size_t at = d.find(secret); at != std::string_view::npos; at = d.find(secret, at + 1)) {
      if (!StandsAlone(d, at, at + secret.size())) continue;
      MarkDigits(v, start, DigitsOf(0, at, at + secret.size()));
    }
  }

  const std::vector<std::string>& secrets_;
  bool any_short_ = false;
  bool any_long_ = false;
  uint32_t offset_ = 0;  // of the window in the text
  bool cut_left_ = false;
  bool cut_right_ = false;
  // Storage kept for the life of the process (one call), reused from
  // window to window and text to text.
  static Reading readings_[2 * (kUnescapeLevels + 1)];
  std::string decoded_;  // the run being looked at, decoded
  std::vector<Span> spans_;
};

Reading Masker::readings_[2 * (kUnescapeLevels + 1)];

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
  size_t longest = 0;
  for (const std::string& s : secrets) longest = std::max(longest, s.size());
  // Room for the longest secret in its widest form (escaped twice, then
  // percent-encoded, or in base64 of such a text).
  const size_t overlap = 32 * longest + 64;
  Masker masker(secrets);
  for (size_t w = 0;; w += kWindow) {
    const size_t b = w > overlap ? w - overlap : 0;
    const size_t e = std::min(text.size(), w + kWindow + overlap);
    masker.ScanWindow(text, b, e);
    if (e == text.size()) break;
  }
  return masker.Apply(text);
}

void ForgetSecrets() { Registered().clear(); }

}  // namespace shared
