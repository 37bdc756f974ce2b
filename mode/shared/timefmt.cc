/*
 * Converts between Unix seconds, day counts and proleptic Gregorian dates, prints them as date or
 * RFC 3339 UTC text, and reads three fixed text layouts back. The readers share one path: small
 * Take helpers each consume a prefix of a string_view only on success, TakeDate and TakeClock
 * check field ranges, and At turns the date, clock seconds and zone offset into a ParsedTime. The
 * formatters split seconds into days with FloorDiv and then go through CivilFromDays.
 */
#include "mode/shared/timefmt.h"

#include <cstdio>

#include "mode/shared/ascii.h"

namespace shared {
namespace {

// Division that rounds toward negative infinity. C++ truncates toward zero, so one is subtracted
// when there is a remainder and the signs differ: FloorDiv(-1, 86400) is -1 where -1 / 86400 is 0,
// which puts second -1 on the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A fixed-width run of digits at the front of s, consumed on success.
bool TakeDigits(std::string_view& s, size_t width, int& out) {
  // s is left untouched on failure, because remove_prefix runs only after all width characters
  // pass. Widths here are 1, 2 or 4, so v cannot overflow an int.
  if (s.size() < width) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!ascii::IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(width);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

bool TakeDate(std::string_view& s, CivilDate& d) {
  // The year goes through a local int because TakeDigits writes an int while CivilDate::year is
  // int64_t. Month and day are written in place. The day limit uses the parsed year, so day 29 of
  // February passes only in leap years.
  int y = 0;
  if (!TakeDigits(s, 4, y) || !TakeChar(s, '-') || !TakeDigits(s, 2, d.month) || !TakeChar(s, '-') ||
      !TakeDigits(s, 2, d.day)) {
    return false;
  }
  d.year = y;
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= DaysInMonth(d.year, d.month);
}

// hh:mm:ss with one or two hour digits when short_hour, then an optional
// fraction, which is dropped.
bool TakeClock(std::string_view& s, bool short_hour, int64_t& seconds) {
  int h = 0, m = 0, sec = 0;
  // One hour digit is taken only when the next character is not a digit. So "8:30:00" reads hour
  // 8, while "08:..." and "18:..." take two digits.
  if (short_hour && s.size() >= 2 && ascii::IsDigit(s[0]) && !ascii::IsDigit(s[1])) {
    if (!TakeDigits(s, 1, h)) return false;
  } else if (!TakeDigits(s, 2, h)) {
    return false;
  }
  if (!TakeChar(s, ':') || !TakeDigits(s, 2, m) || !TakeChar(s, ':') || !TakeDigits(s, 2, sec)) return false;
  // Hour 24 and second 60 are refused.
  if (h > 23 || m > 59 || sec > 59) return false;
  // A fraction needs at least one digit after the separator. Otherwise nothing is consumed, and
  // for "12.Z" the caller is left with ".Z" and rejects it.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && ascii::IsDigit(s[1])) {
    size_t n = 1;
    while (n < s.size() && ascii::IsDigit(s[n])) ++n;
    s.remove_prefix(n);
  }
  // Example: 10:11:12 gives 36000 + 660 + 12 = 36612.
  seconds = int64_t{h} * 3600 + m * 60 + sec;
  return true;
}

// The offset is subtracted: text written at +08:00 is 28800 seconds ahead of UTC. The date kept is
// the one written, not the UTC date.
ParsedTime At(const CivilDate& d, int64_t clock_seconds, int64_t offset_seconds) {
  return {DaysFromCivil(d.year, d.month, d.day) * kSecondsPerDay + clock_seconds - offset_seconds, d};
}

}  // namespace

// Years are counted from March, so the leap day falls last; January and February belong to the
// previous year. era is a 400-year cycle of 146097 days (400*365 + 97). doy counts from March 1,
// and (153*mp+2)/5 gives the month starts 0, 31, 61, and so on. Traced for 1970-01-01: y=1969, era
// 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 = 719468, which the subtraction turns
// into 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// This is the inverse: z is shifted to the March-based count, and the cycle is found with FloorDiv
// so negative days work. yoe comes from removing the leap days passed so far (the /1460, /36524
// and /146096 terms). mp then maps back to months 1..12, and January or February moves the year up
// by one.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// month must be 1..12. February follows the Gregorian leap rule, so 1900 gives 28 and 2000 gives
// 29.
int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

std::string FormatRFC3339UTC(int64_t t) {
  // FloorDiv keeps secs in 0..86399 for negative t. For t = -1, days is -1 and secs is 86399,
  // which prints as 23:59:59 on the previous day.
  const int64_t days = FloorDiv(t, kSecondsPerDay);
  const int64_t secs = t - days * kSecondsPerDay;
  const CivilDate c = CivilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02dZ", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return FormatDate(c) + buf;
}

std::string FormatDateUTC(int64_t t) { return FormatDate(CivilFromDays(FloorDiv(t, kSecondsPerDay))); }

std::string FormatDate(const CivilDate& c) {
  // Years before 1 keep four digits behind their sign: -0001.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02d", c.year < 0 ? "-" : "",
                static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day);
  return buf;
}

std::optional<ParsedTime> ParseRFC3339(std::string_view s) {
  CivilDate d{};
  int64_t clock = 0;
  // Like the date-and-time layout, the hour may have one digit; offsets of
  // 24 hours or 60 minutes are taken, as some writers produce them.
  if (!TakeDate(s, d) || !TakeChar(s, 'T') || !TakeClock(s, true, clock)) return std::nullopt;
  // Z must be the whole remainder after any fraction, so a lower-case z or trailing text fails.
  if (s == "Z") return At(d, clock, 0);
  // Only the six-character +hh:mm or -hh:mm form is taken.
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int oh = 0, om = 0;
  if (!TakeDigits(s, 2, oh) || !TakeChar(s, ':') || !TakeDigits(s, 2, om) || oh > 24 || om > 60) {
    return std::nullopt;
  }
  // Example: -05:30 gives an offset of -19800, which At subtracts, so the instant lies 5.5 hours
  // later than the written clock.
  return At(d, clock, sign * (int64_t{oh} * 3600 + om * 60));
}

std::optional<ParsedTime> ParseDateTimeUTC(std::string_view s) {
  CivilDate d{};
  int64_t clock = 0;
  // Unlike ParseRFC3339, no zone suffix may follow: s must be empty after the clock.
  if (!TakeDate(s, d) || !TakeChar(s, ' ') || !TakeClock(s, true, clock) || !s.empty()) return std::nullopt;
  return At(d, clock, 0);
}

std::optional<ParsedTime> ParseDateUTC(std::string_view s) {
  CivilDate d{};
  if (!TakeDate(s, d) || !s.empty()) return std::nullopt;
  return At(d, 0, 0);
}

}  // namespace shared
