#include "mode/shared/secrets.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/text.h"

namespace shared {
namespace {

using ascii::HexValue;
using ascii::IsAlnum;
using ascii::IsDigit;

// Below this length a secret could be ordinary text (a password "5" in the
// reply code "535"): it is masked only where it stands as a word.
constexpr size_t kShortSecret = 6;
// A base64 run that ends (or starts) with at least this much of a long
// secret is taken for an echo cut short; a shorter piece would turn up by
// chance in the ids and digests of answers.
constexpr size_t kMinPiece = 4;
// Encodings are undone this many layers deep, stacked in any order: a key
// JSON-escaped into a JSON text that then went percent-encoded into a URL is
// two, the same inside base64 three.
constexpr int kLayers = 3;
// A run shorter than this cannot hold kMinPiece bytes at every alignment;
// shorter runs matter for short secrets alone.
constexpr size_t kMinLongRun = 6;
// Long texts are looked at in windows of at least this size, with an
// overlap that holds any echo whole, so that the readings stay small.
constexpr size_t kWindow = size_t{16} << 10;

// A remembered secret, with what the masking asks of it on every text.
struct Secret {
  std::string text;
  bool high;   // has bytes beyond ASCII
  bool blank;  // has a blank, which a "+" may stand for
};

// The call's secrets.
struct Registry {
  std::vector<Secret> secrets;
  std::bitset<256> long_bytes;  // the bytes of the long secrets ("+" for a blank)
  size_t longest = 0;
  bool any_short = false;
  bool any_long = false;
};

Registry& Registered() {
  static Registry registry;
  return registry;
}

// A byte range [begin, end).
struct Span {
  uint32_t begin;
  uint32_t end;
};

// How the bytes of a reading stand for bytes of the reading it was made
// from (its parent).
enum class Map : uint8_t {
  kText,    // the window of the text being masked itself
  kSlice,   // parent bytes [base, base + size), as they stand
  kRanges,  // byte i stands for parent bytes from[i]
  kBase64,  // decoded from the parent's base64 digits, read from digit `base`
};

// One reading of a window of the text: as written, with an encoding undone
// (JSON escapes, percent-encoding, base64), or a run of base64 digits.
struct Reading {
  std::string_view bytes;
  const Reading* parent = nullptr;
  Map map = Map::kText;
  uint32_t base = 0;
  std::vector<Span> from;  // kRanges
  std::string own;         // the bytes, for readings made here
  // An edge that is a window's edge inside the text: what touches it is
  // left to the neighbouring window, which holds it whole.
  bool cut_left = false;
  bool cut_right = false;
  // Whether a short secret (without, with bytes beyond ASCII) may stand
  // here: on the way from the text no base64 step but whole tokens
  // decoded to text, where a word is not a chance bit pattern.
  bool short_ascii = true;
  bool short_high = true;
  bool base64 = false;  // decoded from base64: a cut echo shows at its ends
  // Whether every byte is new here (the text itself, a base64 decoding);
  // else only the bytes in `changed` differ from the parent's, and only
  // what touches them can show a secret the parent did not.
  bool all_new = true;
  std::vector<Span> changed;
  // A run of base64 digits joined across line breaks: where each line but
  // the first starts.
  std::vector<uint32_t> lines;

  size_t size() const { return bytes.size(); }

  // Starts a reading of up to n bytes made from p, with p's edges; the
  // storage stays from use to use.
  void Start(const Reading& p, Map m, size_t n) {
    parent = &p;
    map = m;
    base = 0;
    own.clear();
    from.clear();
    own.reserve(n);
    if (m == Map::kRanges) from.reserve(n);
    cut_left = p.cut_left;
    cut_right = p.cut_right;
    short_ascii = p.short_ascii;
    short_high = p.short_high;
    base64 = false;
    all_new = m != Map::kRanges;
    changed.clear();
  }
  void Add(char c, Span source) {
    own.push_back(c);
    from.push_back(source);
  }
  // A byte that an encoding undone made of source.
  void AddChanged(char c, Span source) {
    const uint32_t at = static_cast<uint32_t>(own.size());
    if (!changed.empty() && changed.back().end == at) {
      changed.back().end = at + 1;
    } else {
      changed.push_back({at, at + 1});
    }
    Add(c, source);
  }
  void Finish() { bytes = own; }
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

// in with its JSON escapes undone, into out; false when it holds none.
bool Unescaped(const Reading& in, Reading& out) {
  const std::string_view s = in.bytes;
  size_t i = s.find('\\');
  while (i != std::string_view::npos && JSONEscapeAt(s, i).size == 0) i = s.find('\\', i + 1);
  if (i == std::string_view::npos) return false;
  out.Start(in, Map::kRanges, s.size());
  for (uint32_t k = 0; k < i; ++k) out.Add(s[k], {k, k + 1});
  std::string rune;
  while (i < s.size()) {
    const Escape e = JSONEscapeAt(s, i);
    if (e.size > 0) {
      // Each byte of the code point stands for the whole escape.
      rune.clear();
      AppendRune(rune, e.cp);
      for (char c : rune) out.AddChanged(c, {static_cast<uint32_t>(i), static_cast<uint32_t>(i + e.size)});
      i += e.size;
    } else {
      out.Add(s[i], {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)});
      ++i;
    }
  }
  out.Finish();
  return true;
}

bool PercentAt(std::string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

// in with its percent-encoding undone, into out ("+" stays: a blank of a
// secret matches it anyway); false when it holds none.
bool PercentDecoded(const Reading& in, Reading& out) {
  const std::string_view s = in.bytes;
  size_t i = s.find('%');
  while (i != std::string_view::npos && !PercentAt(s, i)) i = s.find('%', i + 1);
  if (i == std::string_view::npos) return false;
  out.Start(in, Map::kRanges, s.size());
  for (uint32_t k = 0; k < i; ++k) out.Add(s[k], {k, k + 1});
  while (i < s.size()) {
    const uint32_t at = static_cast<uint32_t>(i);
    if (PercentAt(s, i)) {
      out.AddChanged(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])), {at, at + 3});
      i += 3;
    } else {
      out.Add(s[i], {at, at + 1});
      ++i;
    }
  }
  out.Finish();
  return true;
}

// A blank, or the "+" that a form's encoding writes for one.
bool Blank(char c) { return c == ' ' || c == '+'; }

// The first place in [from, to) where secret starts in s (it may reach
// beyond `to`); a blank of the secret also matches a "+" (a form's
// encoding of it), so that an encoder that leaves a "+" of the secret as
// it is, one that writes its blank as "+", and one that does both are all
// read.
size_t FindSecret(std::string_view s, std::string_view secret, bool has_blank, size_t from, size_t to) {
  const size_t n = secret.size();
  if (!has_blank) {
    if (from >= to || from >= s.size()) return std::string_view::npos;
    const size_t at = s.substr(from, std::min(s.size() - from, to - from + n - 1)).find(secret);
    return at == std::string_view::npos ? at : from + at;
  }
  for (size_t at = from; at < to && at + n <= s.size(); ++at) {
    size_t k = 0;
    while (k < n && (s[at + k] == secret[k] || (secret[k] == ' ' && Blank(s[at + k])))) ++k;
    if (k == n) return at;
  }
  return std::string_view::npos;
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

// Whether s[b, e) is the reply code that opens a line of an SMTP reply
// ("535 5.7.8 ...", "550-..."): that stands whatever a secret is.
bool IsReplyCode(std::string_view s, size_t b, size_t e) {
  if (e - b != 3 || (b > 0 && s[b - 1] != '\n')) return false;
  for (size_t i = b; i < e; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return e == s.size() || s[e] == ' ' || s[e] == '-';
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

// The length of an SMTP enhanced status code and its blank at s[k]
// ("5.7.8 "), or 0.
size_t EnhancedCodeAt(std::string_view s, size_t k) {
  const size_t start = k;
  if (k >= s.size() || !IsDigit(s[k])) return 0;
  ++k;
  for (int part = 0; part < 2; ++part) {
    if (k >= s.size() || s[k] != '.') return 0;
    const size_t digits = ++k;
    while (k < s.size() && k - digits < 3 && IsDigit(s[k])) ++k;
    if (k == digits) return 0;
  }
  return k < s.size() && Blank(s[k]) ? k + 1 - start : 0;
}

// The reply code that opens an SMTP reply line at s[k] ("535" of "535-..."
// or "535 ..."), or nothing.
std::string_view ReplyCodeAt(std::string_view s, size_t k) {
  if (k + 4 > s.size() || !IsDigit(s[k]) || !IsDigit(s[k + 1]) || !IsDigit(s[k + 2])) return {};
  return Blank(s[k + 3]) || s[k + 3] == '-' ? s.substr(k, 3) : std::string_view();
}

// Where the line that holds s[i] starts: after LF, as it stands or
// JSON-escaped.
size_t LineStart(std::string_view s, size_t i) {
  while (i > 0 && s[i - 1] != '\n' && !(i >= 2 && s[i - 2] == '\\' && s[i - 1] == 'n')) --i;
  return i;
}

// The length of a line break at s[i] that a base64 echo continues across:
// LF or CR LF, as they stand or JSON-escaped, with what opens the next
// line of an SMTP reply: the reply code `code` that opened the first line,
// then an enhanced status code. 0 when there is none, or no base64 digit
// follows it.
size_t LineBreakAt(std::string_view s, size_t i, std::string_view code) {
  if (i >= s.size() || (s[i] != '\n' && s[i] != '\r' && s[i] != '\\')) return 0;
  size_t k = i;
  if (s[i] == '\n') {
    k += 1;
  } else if (s.compare(i, 2, "\r\n") == 0 || s.compare(i, 2, "\\n") == 0) {
    k += 2;
  } else if (s.compare(i, 4, "\\r\\n") == 0) {
    k += 4;
  } else {
    return 0;
  }
  if (!code.empty() && ReplyCodeAt(s, k) == code) k += 4;
  k += EnhancedCodeAt(s, k);
  return k < s.size() && Base64Digit(s[k]) >= 0 ? k - i : 0;
}

// Reads digits[j..] as one stream of 6-bit digits into out; true when the
// reading is canonical: the bits left over at the end are zero and no digit
// is left alone.
bool DecodeFrom(std::string_view digits, size_t j, std::string& out) {
  out.resize(j < digits.size() ? (digits.size() - j) * 6 / 8 : 0);
  size_t at = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = j; i < digits.size(); ++i) {
    acc = ((acc << 6) | static_cast<uint32_t>(Base64Digit(digits[i]))) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
}

// The digits, read from digit j, that carry bits of the decoded bytes
// [a, b).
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

// Whether s holds n bytes in a row that text or the secrets are made of
// (printable ASCII, a line break or tab, whole UTF-8 sequences, the bytes
// in `also`): an encoding that holds a long secret is such, and the bytes
// that base64 digits make when read at the wrong offset mostly are not.
bool HasTextStretch(std::string_view s, size_t n, const std::bitset<256>& also) {
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool text = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || also.test(c);
    if (!text && c >= 0xC2 && c <= 0xF4) {
      // A lead byte and its continuation bytes (the finer limits of
      // UTF-8 matter not here).
      len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      text = i + len <= s.size();
      for (size_t k = 1; text && k < len; ++k) text = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (!text) len = 1;
    }
    run = text ? run + len : 0;
    if (run >= n) return true;
    i += len;
  }
  return false;
}

bool HasHighByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

class Masker {
 public:
  // Ready for one text; the storage stays from text to text.
  void Reset(const Registry& registry) {
    secrets_ = &registry.secrets;
    secret_bytes_ = &registry.long_bytes;
    longest_ = registry.longest;
    any_short_ = registry.any_short;
    any_long_ = registry.any_long;
    spans_.clear();
  }

  // Looks at text[b, e) in each of its readings.
  void ScanWindow(std::string_view text, size_t b, size_t e) {
    offset_ = static_cast<uint32_t>(b);
    Reading& top = top_;
    top.bytes = text.substr(b, e - b);
    top.parent = nullptr;
    top.map = Map::kText;
    top.cut_left = b > 0;
    top.cut_right = e < text.size();
    top.short_ascii = top.short_high = true;
    top.base64 = false;
    Explore(top, 0);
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
  // The secrets in r, then in each reading made from it, to kLayers deep.
  void Explore(const Reading& r, int depth) {
    if (!any_long_ && !r.short_ascii && !r.short_high) return;
    FindSecrets(r);
    Deeper(r, depth);
  }

  // The readings made from r.
  void Deeper(const Reading& r, int depth) {
    // A reading made from a shorter one could hold no long secret.
    if (depth == kLayers || r.size() < (any_short_ ? 2 : kMinLongRun)) return;
    Reading& child = child_[depth];
    if (Unescaped(r, child)) Explore(child, depth + 1);
    if (PercentDecoded(r, child)) Explore(child, depth + 1);
    Base64Runs(r, depth);
  }

  // Whether [b, e) or the two bytes around it that tell a word reach a cut.
  static bool AtCut(const Reading& r, size_t b, size_t e) {
    return (r.cut_left && b < 2) || (r.cut_right && e + 2 > r.size());
  }

  // The secrets as they stand in r (the long ones only with `long_ones`).
  void FindSecrets(const Reading& r, bool long_ones = true) {
    const std::string_view s = r.bytes;
    if (r.all_new) {
      const Span whole{0, static_cast<uint32_t>(s.size())};
      FindSecretsIn(r, {&whole, 1}, long_ones);
      return;
    }
    // Where a match can hold a changed byte.
    std::vector<Span>& regions = regions_;
    regions.clear();
    const uint32_t reach = static_cast<uint32_t>(longest_ - 1);
    for (Span c : r.changed) {
      const Span w{c.begin > reach ? c.begin - reach : 0, c.end};
      if (!regions.empty() && w.begin <= regions.back().end) {
        regions.back().end = w.end;
      } else {
        regions.push_back(w);
      }
    }
    FindSecretsIn(r, regions, long_ones);
  }

  // The secrets that start in the regions of r.
  void FindSecretsIn(const Reading& r, std::span<const Span> regions, bool long_ones) {
    const std::string_view s = r.bytes;
    for (const Secret& one : *secrets_) {
      const std::string& secret = one.text;
      const size_t n = secret.size();
      const bool short_one = n < kShortSecret;
      if (short_one ? !(one.high ? r.short_high : r.short_ascii) : !long_ones) continue;
      for (Span w : regions) {
        for (size_t at = FindSecret(s, secret, one.blank, w.begin, w.end); at != std::string_view::npos;
             at = FindSecret(s, secret, one.blank, at + 1, w.end)) {
          if (short_one &&
              (AtCut(r, at, at + n) || !StandsAlone(s, at, at + n) || IsReplyCode(s, at, at + n))) {
            continue;
          }
          Mark(r, at, at + n);
        }
      }
      if (!short_one && r.base64) CutPieces(r, secret);
    }
  }

  // A long secret cut short at a line's end or at the run's end (a prefix
  // of it ends the bytes decoded there) or at a line's or the run's start
  // (a suffix of it begins them): the piece and the digits beyond it to
  // that edge are masked. On an inner line edge of an echo split over
  // lines the pieces are those of the whole secret, masked alike.
  void CutPieces(const Reading& r, std::string_view secret) {
    const std::string_view d = r.bytes;
    const Reading& digits = *r.parent;
    const uint32_t j = r.base;
    const size_t n = secret.size();
    auto edge = [&](uint32_t at_digit) {
      if (at_digit > 0 && !(r.cut_right && at_digit == digits.size())) {
        // The bytes wholly before the edge end with the secret's first
        // len bytes: the longest such piece, found by its first byte.
        const size_t end = std::min(d.size(), at_digit > j ? size_t{6} * (at_digit - j) / 8 : 0);
        if (end >= kMinPiece) {
          const size_t last = end - kMinPiece;
          for (size_t at = d.find(secret[0], end > n - 1 ? end - (n - 1) : 0); at <= last && at != d.npos;
               at = d.find(secret[0], at + 1)) {
            if (d.substr(at, end - at) == secret.substr(0, end - at)) {
              Mark(digits, DigitsOf(j, at, end).begin, at_digit);
              break;
            }
          }
        }
      }
      if (at_digit < digits.size() && !(r.cut_left && at_digit == 0)) {
        // The bytes wholly after it begin with the secret's last len bytes.
        const size_t begin = at_digit > j ? (size_t{6} * (at_digit - j) + 7) / 8 : 0;
        if (begin + kMinPiece > d.size()) return;
        const size_t rest = d.size() - begin;
        // The piece is secret[from, n): from 1 (the longest) to n - kMinPiece.
        for (size_t from = secret.find(d[begin], n - std::min(n - 1, rest));
             from != secret.npos && from <= n - kMinPiece; from = secret.find(d[begin], from + 1)) {
          if (d.substr(begin, n - from) == secret.substr(from)) {
            Mark(digits, at_digit, DigitsOf(j, begin, begin + n - from).end);
            break;
          }
        }
      }
    };
    edge(0);
    for (uint32_t line : digits.lines) edge(line);
    edge(static_cast<uint32_t>(digits.size()));
  }

  // Records r's bytes [b, e) as bytes of the text.
  void Mark(const Reading& r, size_t b, size_t e) {
    if (b >= e) return;
    switch (r.map) {
      case Map::kText:
        spans_.push_back({static_cast<uint32_t>(b + offset_), static_cast<uint32_t>(e + offset_)});
        return;
      case Map::kSlice:
        Mark(*r.parent, r.base + b, r.base + e);
        return;
      case Map::kBase64: {
        const Span digits = DigitsOf(r.base, b, e);
        Mark(*r.parent, digits.begin, digits.end);
        return;
      }
      case Map::kRanges: {
        // Bytes that stand side by side in the parent go up as one range;
        // a line break between the pieces of a joined run stays as it is.
        uint32_t lo = r.from[b].begin;
        uint32_t hi = r.from[b].end;
        for (size_t i = b + 1; i < e; ++i) {
          if (r.from[i].begin > hi) {
            Mark(*r.parent, lo, hi);
            lo = r.from[i].begin;
          }
          hi = std::max(hi, r.from[i].end);
        }
        Mark(*r.parent, lo, hi);
        return;
      }
    }
  }

  // The runs of base64 digits in r, each continued across line breaks.
  void Base64Runs(const Reading& r, int depth) {
    const bool short_here = any_short_ && (r.short_ascii || r.short_high);
    const size_t min_run = short_here ? 2 : kMinLongRun;
    const std::string_view s = r.bytes;
    std::vector<Span>& lines = lines_[depth];
    size_t next_change = 0;  // the first of r.changed not wholly before the run
    for (size_t i = 0; i < s.size();) {
      if (Base64Digit(s[i]) < 0) {
        ++i;
        continue;
      }
      lines.clear();
      size_t total = 0;
      std::string_view code;  // of an SMTP reply, once a line break is met
      for (size_t b = i;;) {
        size_t e = b;
        while (e < s.size() && Base64Digit(s[e]) >= 0) ++e;
        lines.push_back({static_cast<uint32_t>(b), static_cast<uint32_t>(e)});
        total += e - b;
        i = e;
        size_t gap = LineBreakAt(s, e, code);
        if (gap == 0) break;
        if (lines.size() == 1) {
          // The first break ends the first line: a reply code opening it
          // opens the lines after it too.
          code = ReplyCodeAt(s, LineStart(s, b));
          if (!code.empty()) gap = LineBreakAt(s, e, code);
        }
        b = e + gap;
      }
      if (!r.all_new) {
        // A run that neither holds nor touches a changed byte is one of
        // the parent's, looked at there.
        const uint32_t b = lines.front().begin;
        const uint32_t e = lines.back().end;
        while (next_change < r.changed.size() && r.changed[next_change].end < b) ++next_change;
        if (next_change == r.changed.size() || r.changed[next_change].begin > e) continue;
      }
      if (total >= min_run) ScanRun(r, depth, lines, kDeeper);
      if (short_here && lines.size() > 1) {
        // A short secret stands only in a whole token: each line's own.
        for (Span line : lines) {
          if (line.end - line.begin >= 2) ScanRun(r, depth, {&line, 1}, kShortOnly);
        }
      }
    }
  }

  enum Scan { kDeeper, kShortOnly };

  // The run made of r's digit ranges `lines`, decoded from each of the four
  // digit offsets, so that a secret at any byte alignment inside a longer
  // payload ("user:password", "\0user\0password") is found; what it decodes
  // to is looked into further (kDeeper), or only for short secrets.
  void ScanRun(const Reading& r, int depth, std::span<const Span> lines, Scan scan) {
    Reading& digits = digits_[depth];
    const Span first = lines.front();
    const Span last = lines.back();
    digits.lines.clear();
    if (lines.size() == 1) {
      digits.parent = &r;
      digits.map = Map::kSlice;
      digits.base = first.begin;
      digits.bytes = r.bytes.substr(first.begin, first.end - first.begin);
    } else {
      digits.Start(r, Map::kRanges, last.end - first.begin);
      for (Span line : lines) {
        if (!digits.own.empty()) digits.lines.push_back(static_cast<uint32_t>(digits.own.size()));
        for (uint32_t k = line.begin; k < line.end; ++k) digits.Add(r.bytes[k], {k, k + 1});
      }
      digits.Finish();
    }
    digits.cut_left = r.cut_left && first.begin == 0;
    digits.cut_right = r.cut_right && last.end == r.size();
    const bool whole = !AtCut(r, first.begin, last.end);
    const bool long_run = scan == kDeeper && any_long_ && digits.size() >= kMinLongRun;
    Reading& decoded = decoded_[depth];
    for (uint32_t j = 0; j < (long_run ? 4u : 1u); ++j) {
      // Fewer bytes than a cut piece hold no long secret: only a short
      // one, in the whole token.
      if (j > 0 && 6 * (digits.size() - j) / 8 < kMinPiece) break;
      decoded.Start(digits, Map::kBase64, 0);
      decoded.base = j;
      const bool canonical = DecodeFrom(digits.bytes, j, decoded.own);
      decoded.Finish();
      decoded.base64 = true;
      const bool token = any_short_ && j == 0 && canonical && whole;
      decoded.short_ascii = token && r.short_ascii && ReadsAsText(decoded.bytes, false);
      decoded.short_high = token && r.short_high && ReadsAsText(decoded.bytes, true);
      const bool shorts = decoded.short_ascii || decoded.short_high;
      // Bytes that base64 digits make at the wrong offset rarely hold four
      // bytes of the secrets in a row, nor text: those are passed over.
      const bool longs = scan == kDeeper && HoldsSecretBytes(decoded.bytes);
      if (longs || shorts) FindSecrets(decoded, longs);
      if (scan == kDeeper && (shorts || HasTextStretch(decoded.bytes, kMinLongRun, *secret_bytes_))) {
        Deeper(decoded, depth + 1);
      }
    }
  }

  // Whether s has kMinPiece bytes in a row that the long secrets are made of.
  bool HoldsSecretBytes(std::string_view s) const {
    size_t run = 0;
    for (char c : s) {
      run = secret_bytes_->test(static_cast<unsigned char>(c)) ? run + 1 : 0;
      if (run >= kMinPiece) return true;
    }
    return false;
  }

  const std::vector<Secret>* secrets_ = nullptr;
  const std::bitset<256>* secret_bytes_ = nullptr;
  size_t longest_ = 0;
  bool any_short_ = false;
  bool any_long_ = false;
  uint32_t offset_ = 0;  // of the window in the text
  // Readings by depth: one of each kind is alive at a time on the way down.
  Reading top_;
  Reading child_[kLayers];
  Reading digits_[kLayers];
  Reading decoded_[kLayers];
  std::vector<Span> lines_[kLayers];
  std::vector<Span> regions_;  // of the reading being searched
  std::vector<Span> spans_;
};

}  // namespace
void AddSecret(std::string_view secret) {
  if (secret.empty()) return;
  Registry& r = Registered();
  for (const Secret& s : r.secrets) {
    if (s.text == secret) return;
  }
  r.secrets.push_back({std::string(secret), HasHighByte(secret), secret.find(' ') != std::string_view::npos});
  r.longest = std::max(r.longest, secret.size());
  if (secret.size() >= kShortSecret) {
    for (char c : secret) r.long_bytes.set(static_cast<unsigned char>(c));
    if (secret.find(' ') != std::string_view::npos) r.long_bytes.set('+');
  }
  (secret.size() < kShortSecret ? r.any_short : r.any_long) = true;
}

bool HasSecrets() { return !Registered().secrets.empty(); }

std::string MaskSecretsIn(std::string_view text) {
  const Registry& registry = Registered();
  if (registry.secrets.empty() || text.empty()) return std::string(text);
  // Room for the longest secret in its widest form: three layers, such as
  // \u escapes percent-encoded and then put in base64, with line breaks.
  const size_t overlap = 64 * registry.longest + 256;
  const size_t window = std::max(kWindow, 4 * overlap);
  // One call, one thread: the storage serves every text of the call.
  static Masker masker;
  masker.Reset(registry);
  for (size_t w = 0;; w += window) {
    const size_t b = w > overlap ? w - overlap : 0;
    const size_t e = std::min(text.size(), w + window + overlap);
    masker.ScanWindow(text, b, e);
    if (e == text.size()) break;
  }
  return masker.Apply(text);
}

void ForgetSecrets() { Registered() = Registry(); }

}  // namespace shared
