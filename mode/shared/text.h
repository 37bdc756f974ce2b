// Text rules shared by the codec and the lookups: UTF-8 decoding with the
// replacement rune for bad bytes, white-space trimming by the Unicode space
// class, case mapping for matching, and the number syntaxes and printed
// forms that settings and service answers travel in. Pure functions.
#ifndef MODE_SHARED_TEXT_H_
#define MODE_SHARED_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shared {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes one rune at s[0]. A byte that does not start a valid, shortest
// UTF-8 sequence of a scalar value gives (U+FFFD, 1). s must not be empty.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// True for the characters of Unicode's White_Space class (space, tab, LF,
// VT, FF, CR, U+0085, U+00A0 and the other space separators).
bool IsSpaceRune(char32_t r);
// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// Case mapping for comparing with ASCII words: ASCII letters map as usual,
// and so do the few non-ASCII letters whose mapping is an ASCII letter
// (U+0130 and U+212A lower to "i" and "k"; U+0131 and U+017F upper to "I"
// and "S"). Other characters are kept as they are.
std::string LowerForMatch(std::string_view s);
std::string UpperForMatch(std::string_view s);
// Simple case folding as far as it can make a name equal to an ASCII name:
// ASCII letters in upper case, U+017F as "S" and U+212A as "K".
std::string FoldName(std::string_view s);

// A decimal integer: optional sign and ASCII digits, inside the 64-bit range.
std::optional<int64_t> ParseInt(std::string_view s);

// A floating-point number: decimal with optional sign, fraction and
// exponent; hexadecimal with a p exponent; underscores between digits;
// "Inf"/"Infinity" (optionally signed) and "NaN" in any case. A finite
// value too large for a double does not read; one too small reads as zero.
std::optional<double> ParseFloat(std::string_view s);

// A double as the default printed form writes it: shortest round-trip
// digits, exponent form when the decimal exponent is below -4 or at least
// 6 (1e+06, 1.5e-05), else plain; NaN, +Inf, -Inf.
std::string FormatFloatText(double v);

// A finite double as the JSON writer writes it: shortest round-trip digits,
// plain unless the magnitude is below 1e-6 or at least 1e21 (2.5e-7, 1e+21).
std::string FormatFloatJSON(double v);

// Converts a double to int64 by truncation toward zero; NaN, the
// infinities and anything outside the 64-bit range give the smallest
// 64-bit integer.
int64_t TruncateToInt64(double v);

}  // namespace shared

#endif  // MODE_SHARED_TEXT_H_
