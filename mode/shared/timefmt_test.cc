/*
 * Checks the calendar and text functions against fixed instants and against tables of accepted and
 * refused texts. Every parse table goes through RunCases. For each accepted text it compares the
 * UTC instant printed by FormatRFC3339UTC and the written date printed by FormatDate, so the
 * parsers are checked through the formatters.
 */
#include "mode/shared/timefmt.h"

#include <gtest/gtest.h>

#include <functional>

namespace shared {
namespace {

TEST(Format, KnownInstants) {
  EXPECT_EQ(FormatRFC3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339UTC(1798734600), "2026-12-31T16:30:00Z");
  // -1 checks that floor division moves to the previous day instead of printing a negative clock.
  EXPECT_EQ(FormatRFC3339UTC(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatDateUTC(951782400), "2000-02-29");
  // Small positive years are zero-padded to four digits, and negative years keep four digits
  // behind the sign.
  EXPECT_EQ(FormatDate(CivilDate{27, 6, 3}), "0027-06-03");
  EXPECT_EQ(FormatDate(CivilDate{-1, 12, 31}), "-0001-12-31");
}

TEST(CivilDays, RoundTripAndMonthLengths) {
  // Day counts on both sides of the epoch, far negative and large ones included, must come back
  // unchanged through CivilFromDays and DaysFromCivil.
  for (int64_t days : {int64_t{-800000}, int64_t{-1}, int64_t{0}, int64_t{11016}, int64_t{2932896}}) {
    const CivilDate c = CivilFromDays(days);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
  }
  // The leap rule is covered by a common leap year, a century that is not leap, and a 400-year
  // multiple that is.
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2027, 4), 30);
}

struct ParseCase {
  const char* text;
  bool ok;
  const char* utc;   // FormatRFC3339UTC of the instant
  const char* date;  // the date as written
};

void RunCases(const std::function<std::optional<ParsedTime>(std::string_view)>& parse,
              std::initializer_list<ParseCase> cases) {
  for (const ParseCase& c : cases) {
    const std::optional<ParsedTime> t = parse(c.text);
    // ASSERT returns from RunCases at the first wrong success flag, so the rest of that table is
    // not checked.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(FormatRFC3339UTC(t->unix_seconds), c.utc) << c.text;
    EXPECT_EQ(FormatDate(t->local_date), c.date) << c.text;
  }
}

TEST(ParseRFC3339, Layouts) {
  // Offsets move the instant but never the written date: +24:00 lands on the previous UTC day, and
  // year 0 at +01:00 lands in year -1.
  RunCases(ParseRFC3339, {
      {"2027-01-01T00:30:00+08:00", true, "2026-12-31T16:30:00Z", "2027-01-01"},
      {"2026-07-01T08:00:00+08:00", true, "2026-07-01T00:00:00Z", "2026-07-01"},
      {"2026-12-31T20:00:00-05:30", true, "2027-01-01T01:30:00Z", "2026-12-31"},
      {"2027-06-30T10:11:12Z", true, "2027-06-30T10:11:12Z", "2027-06-30"},
      {"2027-06-30T10:11:12.987654321Z", true, "2027-06-30T10:11:12Z", "2027-06-30"},
      {"2024-02-29T00:00:00Z", true, "2024-02-29T00:00:00Z", "2024-02-29"},
      {"2027-02-30T00:00:00Z", false, "", ""},
      {"2027-13-01T00:00:00Z", false, "", ""},
      {"2027-06-30T24:00:00Z", false, "", ""},
      {"2027-06-30T10:60:00Z", false, "", ""},
      {"2027-06-30T10:11:60Z", false, "", ""},
      {"2027-06-30T10:11:12", false, "", ""},
      {"2027-06-30t10:11:12Z", false, "", ""},
      {"2027-06-30T10:11:12z", false, "", ""},
      {"2027-06-30T10:11:12+0800", false, "", ""},
      {"2027-06-30T10:11:12+24:00", true, "2027-06-29T10:11:12Z", "2027-06-30"},
      {"2027-06-30T10:11:12+24:60", true, "2027-06-29T09:11:12Z", "2027-06-30"},
      {"2027-06-30T10:11:12+25:00", false, "", ""},
      {"2027-06-30T10:11:12+00:61", false, "", ""},
      {"2027-01-01T8:30:00Z", true, "2027-01-01T08:30:00Z", "2027-01-01"},
      {"0000-01-01T00:30:00+01:00", true, "-0001-12-31T23:30:00Z", "0000-01-01"},
      {"2027-06-30T10:11:12.Z", false, "", ""},
      {"2027-06-30T10:11:12Z ", false, "", ""},
      {"2027-06-30 10:11:12Z", false, "", ""},
      {"27-06-30T10:11:12Z", false, "", ""},
      {"", false, "", ""},
  });
}

TEST(ParseDateTimeUTC, Layouts) {
  // Hours may have one digit but minutes may not. Exactly one blank is required, and no zone
  // letter may follow.
  RunCases(ParseDateTimeUTC, {
      {"2027-06-30 10:11:12", true, "2027-06-30T10:11:12Z", "2027-06-30"},
      {"2027-06-30 8:05:09", true, "2027-06-30T08:05:09Z", "2027-06-30"},
      {"2027-06-30 08:05:09.5", true, "2027-06-30T08:05:09Z", "2027-06-30"},
      {"2027-06-30 08:05:09,5", true, "2027-06-30T08:05:09Z", "2027-06-30"},
      {"2027-06-30 8:5:09", false, "", ""},
      {"2027-06-30  08:05:09", false, "", ""},
      {"2027-06-30T08:05:09", false, "", ""},
      {"2027-06-30 08:05", false, "", ""},
      {"2027-02-29 00:00:00", false, "", ""},
      {"2027-06-30 08:05:09Z", false, "", ""},
  });
}

TEST(ParseDateUTC, Layouts) {
  // Month and day need two digits each and dash separators, and nothing may follow the date.
  RunCases(ParseDateUTC, {
      {"2027-06-30", true, "2027-06-30T00:00:00Z", "2027-06-30"},
      {"2028-02-29", true, "2028-02-29T00:00:00Z", "2028-02-29"},
      {"2027-02-29", false, "", ""},
      {"2027-04-31", false, "", ""},
      {"2027-00-10", false, "", ""},
      {"2027-6-30", false, "", ""},
      {"2027/06/30", false, "", ""},
      {"2027-06-30x", false, "", ""},
  });
}

}  // namespace
}  // namespace shared
