// Calendar arithmetic and the time layouts the plug-ins write: RFC 3339 in
// UTC to the second ("2026-01-02T03:04:05Z") and the date alone
// ("2026-01-02"). Pure functions over Unix seconds.
#ifndef MODE_SHARED_TIMEFMT_H_
#define MODE_SHARED_TIMEFMT_H_

#include <cstdint>
#include <string>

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

}  // namespace shared

#endif  // MODE_SHARED_TIMEFMT_H_
