// Calendar arithmetic and the time layouts the plug-ins write: RFC 3339 in
// UTC to the second ("2026-01-02T03:04:05Z") and the date alone
// ("2026-01-02"), and readers for the layouts that settings arrive in.
// Pure functions over Unix seconds.
#ifndef MODE_SHARED_TIMEFMT_H_
#define MODE_SHARED_TIMEFMT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shared {

inline constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);
int DaysInMonth(int64_t year, int month);

std::string FormatRFC3339UTC(int64_t unix_seconds);
std::string FormatDateUTC(int64_t unix_seconds);
// "YYYY-MM-DD" of a civil date.
std::string FormatDate(const CivilDate& date);

// A point in time as read from a text: the instant (a fraction of a second
// dropped) and the calendar date as written, in the text's own offset.
struct ParsedTime {
  int64_t unix_seconds;
  CivilDate local_date;
};

// Each reader takes the whole text and refuses anything else, impossible
// dates (2027-02-30) and out-of-range fields included. A fraction of a
// second (. or , and digits) may follow the seconds.
//
// RFC 3339: "2027-01-01T00:30:00+08:00", "2027-01-01T00:30:00.5Z".
std::optional<ParsedTime> ParseRFC3339(std::string_view text);
// Date, one blank, time with one- or two-digit hours, read as UTC:
// "2027-01-01 8:30:00".
std::optional<ParsedTime> ParseDateTimeUTC(std::string_view text);
// The date alone, as midnight UTC: "2027-06-30".
std::optional<ParsedTime> ParseDateUTC(std::string_view text);

}  // namespace shared

#endif  // MODE_SHARED_TIMEFMT_H_
