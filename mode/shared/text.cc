/*
 * Reads and writes UTF-8 one rune at a time, trims Unicode white space, maps case for ASCII
 * comparisons, and parses and prints numbers. DecodeRune underlies TrimSpace and MapForMatch,
 * which LowerForMatch, UpperForMatch and FoldName call with their own special-rune lambdas.
 * ParseFloat tries the infinity and NaN words first, then checks and strips the syntax in
 * CleanFloatSyntax before calling strtod. The two formatters share Shortest's digits-and-point
 * form and choose between Plain and Exponent by range. All functions are free and keep no state.
 */
#include "mode/shared/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "mode/shared/ascii.h"

namespace shared {
namespace {

// Continuation bytes have the bit pattern 10xxxxxx.
bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kReplacementRune, 1};
  // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !IsCont(p[1])) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return bad;
    // E0 needs a second byte of at least A0 to rule out overlong forms, and ED allows at most 9F
    // to rule out the surrogates D800–DFFF.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi) return bad;
    if (n < 3 || !IsCont(p[2])) return bad;
    // For example, E4 B8 AD gives (4<<12)|(0x38<<6)|0x2D = 0x4E2D.
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return bad;
    // F0 needs at least 90 to rule out overlong forms, and F4 allows at most 8F to keep the rune
    // at or below U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi) return bad;
    if (n < 3 || !IsCont(p[2])) return bad;
    if (n < 4 || !IsCont(p[3])) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  // Every failure reports size 1, so callers step over one byte and resynchronise on the next.
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF cannot be encoded, so they come out as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For example, U+00E9 gives 0xC0|3 and 0x80|0x29, the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A bad byte decodes as U+FFFD and stops the trim, so a lone A0 byte is not mistaken for
    // U+00A0.
    if (d.rune == kReplacementRune || !IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Find where the last rune starts; a stray continuation byte stands alone.
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, the most a valid four-byte rune has after
    // its lead byte.
    const size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    // If the rune found does not end exactly at the end of s, the last byte is a stray and counts
    // as bad. For example, a trailing E3 80 80 (U+3000) walks back two bytes to E3, decodes three
    // bytes ending at the end, and is removed.
    if (start + d.size != s.size()) d = {kReplacementRune, 1};
    if (d.rune == kReplacementRune || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

namespace {

// Maps ASCII bytes with ascii(), and the runes for which special() gives an
// ASCII letter to that letter; everything else is copied unchanged.
template <class ASCII, class Special>
std::string MapForMatch(std::string_view s, ASCII ascii, Special special) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Size 1 covers ASCII and every bad byte, so bad bytes also pass through ascii().
    if (d.size == 1) {
      out.push_back(ascii(s[0]));
    } else if (const char c = special(d.rune)) {
      out.push_back(c);
    } else {
      // Multi-byte runes without a special mapping keep their original bytes.
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string LowerForMatch(std::string_view s) {
  // A '\0' from the lambda means the rune has no ASCII mapping, so its bytes are copied unchanged.
  return MapForMatch(s, ascii::Lower, [](char32_t r) { return r == 0x130 ? 'i' : r == 0x212A ? 'k' : '\0'; });
}

std::string UpperForMatch(std::string_view s) {
  return MapForMatch(s, ascii::Upper, [](char32_t r) { return r == 0x131 ? 'I' : r == 0x17F ? 'S' : '\0'; });
}

std::string FoldName(std::string_view s) {
  // U+0131 is not special here, so a dotless i stays as it is.
  return MapForMatch(s, ascii::Upper, [](char32_t r) { return r == 0x17F ? 'S' : r == 0x212A ? 'K' : '\0'; });
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone sign with no digits is refused.
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that the smallest value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!ascii::IsDigit(c)) return std::nullopt;
    const int d = c - '0';
    // Checks that v*10-d stays at or above the minimum before computing it. For
    // "-9223372036854775808", the last step has v = -922337203685477580, (kMin+8)/10 is that same
    // value, and the result is exactly kMin.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // kMin has no positive counterpart, so 9223372036854775808 is refused here.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

namespace {

// Underscores may only stand between digits (a base prefix counts as one).
bool UnderscoresOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' after a digit, '_' after an
  // underscore, '!' after anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = ascii::Lower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // A base prefix counts as a digit, so "0x_1p0" passes.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // In hexadecimal mode 'e' counts as a digit; 'p' and every other character set '!'.
    if (hex ? ascii::HexValue(c) >= 0 : ascii::IsDigit(c)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed by a non-digit, as in "1_.5", fails.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails.
  return saw != '_';
}

bool PrefixFoldEquals(std::string_view s, std::string_view word) {
  // Compares whole texts, not prefixes; only s is lowered, so word must be in lower case.
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (ascii::Lower(s[i]) != word[i]) return false;
  }
  return true;
}

std::optional<double> ParseSpecial(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
    if (PrefixFoldEquals(body, "inf") || PrefixFoldEquals(body, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    // A sign is allowed only before the infinity words, so "+nan" is refused.
    return std::nullopt;
  }
  if (PrefixFoldEquals(body, "inf") || PrefixFoldEquals(body, "infinity")) {
    return std::numeric_limits<double>::infinity();
  }
  if (PrefixFoldEquals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Checks the syntax of a finite number and returns it without underscores,
// ready for strtod; nullopt when the syntax is wrong.
std::optional<std::string> CleanFloatSyntax(std::string_view s) {
  size_t i = 0;
  bool underscores = false;
  std::string out;
  out.reserve(s.size());
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.push_back(s[i++]);
  bool hex = false;
  // The 0x prefix is taken only when something follows it; a bare "0x" reads as a decimal 0
  // followed by x and is refused.
  if (i + 2 < s.size() && s[i] == '0' && ascii::Lower(s[i + 1]) == 'x') {
    hex = true;
    out.append("0x");
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Underscores are dropped from the output and checked later by UnderscoresOK on the original
    // text.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa, and the final length check then refuses "1.2.3".
      if (sawdot) break;
      sawdot = true;
      out.push_back('.');
      continue;
    }
    if (hex ? ascii::HexValue(c) >= 0 : ascii::IsDigit(c)) {
      sawdigits = true;
      out.push_back(c);
      continue;
    }
    break;
  }
  if (!sawdigits) return std::nullopt;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && ascii::Lower(s[i]) == exp_char) {
    out.push_back(exp_char);
    ++i;
    // The exponent needs a digit right after its optional sign, so "1e", "1e+" and "1e_1" are
    // refused.
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '+' || s[i] == '-') out.push_back(s[i++]);
    if (i >= s.size() || !ascii::IsDigit(s[i])) return std::nullopt;
    for (; i < s.size() && (ascii::IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      out.push_back(s[i]);
    }
  } else if (hex) {
    return std::nullopt;  // a hexadecimal number needs its exponent
  }
  // Anything left over, such as a space or a second point, refuses the text.
  if (i != s.size()) return std::nullopt;
  if (underscores && !UnderscoresOK(s)) return std::nullopt;
  return out;
}

// Shortest round-trip digits of a finite, non-zero-or-zero double:
// value = 0.d1d2...dn * 10^dp, with digits without a point.
struct ShortestDigits {
  bool neg;
  std::string digits;
  int dp;
};

ShortestDigits Shortest(double v) {
  char buf[64];
  // to_chars without a precision gives the shortest digits that read back to v, in the form
  // d.ddde±XX.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  ShortestDigits d{false, {}, 0};
  if (!t.empty() && t[0] == '-') {
    d.neg = true;
    t.remove_prefix(1);
  }
  const size_t e = t.find('e');
  // Collects the mantissa digits with the point removed.
  for (char c : t.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int x = 0;
  // from_chars does not accept a leading '+', so it is skipped. For example, "1.5e+06" gives
  // digits "15" and dp 7, meaning 0.15 × 10^7.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), x);
  d.dp = x + 1;
  return d;
}

std::string Plain(const ShortestDigits& d) {
  std::string out = d.neg ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // For example, 0.0001 has digits "1" and dp -3, giving "0.000" followed by "1".
  if (d.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.dp), '0');
    out += d.digits;
  } else if (d.dp >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.dp - n), '0');
  } else {
    // For example, 12.5 has digits "125" and dp 2, giving "12.5".
    out.append(d.digits, 0, static_cast<size_t>(d.dp));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.dp));
  }
  return out;
}

// d1[.d2...dn]e±XX with at least min_exp_digits exponent digits.
std::string Exponent(const ShortestDigits& d, int min_exp_digits) {
  std::string out = d.neg ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  // Zero has digits "0" and dp 1, and its exponent is written as 0.
  int x = d.digits == "0" ? 0 : d.dp - 1;
  out.push_back('e');
  out.push_back(x < 0 ? '-' : '+');
  if (x < 0) x = -x;
  std::string ex = std::to_string(x);
  // For example, digits "15" with dp 7 and a minimum of 2 give "1.5e+06"; with a minimum of 1, the
  // exponent of 1e-7 stays "-7".
  if (static_cast<int>(ex.size()) < min_exp_digits) ex.insert(0, static_cast<size_t>(min_exp_digits) - ex.size(), '0');
  return out + ex;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view s) {
  // Special words are tried first because CleanFloatSyntax would refuse them.
  if (auto special = ParseSpecial(s)) return special;
  std::optional<std::string> clean = CleanFloatSyntax(s);
  if (!clean) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean->c_str(), &end);
  // end must reach the end of the cleaned text, so strtod may not stop early.
  if (end != clean->c_str() + clean->size()) return std::nullopt;
  // A finite value too large comes back from strtod as infinity and is refused; a tiny value such
  // as 1e-400 reads as 0 and is kept.
  if (std::isinf(v)) return std::nullopt;  // too large for a double
  return v;
}

std::string FormatFloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  ShortestDigits d = Shortest(v);
  // x is the power of ten of the first digit: 1000000 gives 6 and exponent form, while 999999
  // gives 5 and plain form.
  const int x = d.digits == "0" ? 0 : d.dp - 1;
  if (x < -4 || x >= 6) return Exponent(d, 2);
  return Plain(d);
}

std::string FormatFloatJSON(double v) {
  ShortestDigits d = Shortest(v);
  const double a = std::fabs(v);
  // Zero is excluded from the range test, so 0 and -0 stay plain.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return Exponent(d, 1);
  return Plain(d);
}

int64_t TruncateToInt64(double v) {
  // 2^63 is exact as a double. The accepted range is [-2^63, 2^63), where the cast is defined and
  // truncates toward zero.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v) || v >= kTwo63 || v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace shared
