/*
 * Checks that text::UnixSecondsOfUtc and text::UtcCalendar undo each other in the Gregorian
 * calendar, for seconds before 1970 as well as after. Fields builds the std::tm inputs and
 * SameDateAndTime compares the results. A table of chosen moments comes first, then refused dates,
 * a walk day by day, the ends of what std::tm can hold and, outside Windows, random comparisons
 * with the C library. Both functions return an optional that is empty when the input is refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <random>

#include "text/text.h"

namespace {

// Applies the offsets of std::tm (years from 1900, months from 0) and checks nothing, so month 0
// reaches the function under test as tm_mon -1. tm_wday and tm_yday stay 0 whatever the date, so
// the seconds must follow from the six fields given here.
std::tm Fields(int year, int month, int day, int hour, int minute, int second) {
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return utc;
}

// Leaves out tm_wday, tm_yday and tm_isdst, which Fields does not fill in.
bool SameDateAndTime(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

TEST(UtcCalendar, DatesAndSecondsCorrespondBothWays) {
  struct Case {
    int year, month, day, hour, minute, second;
    std::int64_t unix_seconds;
    int weekday;  // 0 = Sunday
  };
  // 951825600 is 11016 days of 86400 seconds plus 43200, hence noon; 1 January 1970 was a Thursday
  // (4), and (4 + 11016) % 7 = 2 gives the Tuesday. For -1 the division has to round down, to day
  // -1 and second 86399.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 4},
      {1969, 12, 31, 23, 59, 59, -1, 3},
      {2000, 2, 29, 12, 0, 0, 951825600, 2},      // divisible by 400: leap
      {2024, 12, 31, 23, 59, 59, 1735689599, 2},  // leap year: day 366
      {1900, 3, 1, 0, 0, 0, -2203891200, 4},      // 1900 had no 29 February
      {1600, 2, 29, 0, 0, 0, -11670998400, 2},
      {2038, 1, 19, 3, 14, 7, 2147483647, 2},  // the last second of 32-bit time
      {2038, 1, 19, 3, 14, 8, 2147483648, 2},
      {2106, 2, 7, 6, 28, 16, 4294967296, 0},
      {2400, 2, 29, 0, 0, 0, 13574563200, 2},
      {9999, 12, 31, 23, 59, 59, 253402300799, 5},
      {0, 1, 1, 0, 0, 0, -62167219200, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    const std::tm fields = Fields(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(text::UnixSecondsOfUtc(fields), c.unix_seconds);
    const std::optional<std::tm> calendar = text::UtcCalendar(c.unix_seconds);
    ASSERT_TRUE(calendar.has_value());
    EXPECT_TRUE(SameDateAndTime(*calendar, fields));
    EXPECT_EQ(calendar->tm_wday, c.weekday);
    EXPECT_EQ(calendar->tm_isdst, 0);
  }
}

TEST(UtcCalendar, DatesThatDoNotExistAreRefused) {
  // Nothing here may roll over into a valid date, as timegm would turn 31 February 2026 into 3
  // March. 1900 and 2100 divide by 100 but not by 400, so they have no 29 February; second 60 is
  // refused, which leaves no room for leap seconds.
  const std::tm refused[] = {
      Fields(2026, 2, 31, 0, 0, 0), Fields(2026, 2, 29, 0, 0, 0), Fields(1900, 2, 29, 0, 0, 0),
      Fields(2100, 2, 29, 0, 0, 0), Fields(2026, 4, 31, 0, 0, 0), Fields(2026, 0, 1, 0, 0, 0),
      Fields(2026, 13, 1, 0, 0, 0), Fields(2026, 1, 0, 0, 0, 0),  Fields(2026, 1, 32, 0, 0, 0),
      Fields(2026, 1, 1, 24, 0, 0), Fields(2026, 1, 1, 0, 60, 0), Fields(2026, 1, 1, 0, 0, 60),
      Fields(2026, 1, 1, -1, 0, 0), Fields(2026, 1, 1, 0, 0, -1),
  };
  for (const std::tm& fields : refused) {
    SCOPED_TRACE(testing::Message()
                 << fields.tm_year + 1900 << "-" << fields.tm_mon + 1 << "-" << fields.tm_mday
                 << " " << fields.tm_hour << ":" << fields.tm_min << ":" << fields.tm_sec);
    EXPECT_FALSE(text::UnixSecondsOfUtc(fields).has_value());
  }
}

TEST(UtcCalendar, EveryDayOfFourThousandYearsFollowsTheOneBefore) {
  // From 1 March of year -2000 on, day by day: each date read back gives its seconds, the
  // next date is one day later, and the weekday and day of the year move on with it.
  std::int64_t seconds = *text::UnixSecondsOfUtc(Fields(-2000, 3, 1, 0, 0, 0));
  std::tm previous = *text::UtcCalendar(seconds);
  // 4000 Gregorian years are 1460970 days; 4000 * 366 = 1464000 steps go a little past them.
  for (int day = 0; day < 4000 * 366; ++day) {
    seconds += 86400;
    const std::optional<std::tm> next = text::UtcCalendar(seconds);
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(text::UnixSecondsOfUtc(*next), seconds);
    ASSERT_EQ(next->tm_wday, (previous.tm_wday + 1) % 7);
    if (next->tm_year == previous.tm_year)
      ASSERT_EQ(next->tm_yday, previous.tm_yday + 1);
    else
      ASSERT_TRUE(next->tm_yday == 0 && next->tm_mon == 0 && next->tm_mday == 1);
    previous = *next;
  }
}

TEST(UtcCalendar, YearsBeyondStdTmAreRefusedAndTheLastOneFitting) {
  // tm_year is an int counted from 1900, so the outermost years are 2147483647 + 1900 = 2147485547
  // and -2147483648 + 1900 = -2147481748.
  constexpr std::int64_t kLastFitting = 67768036191676799;    // 2147485547-12-31T23:59:59Z
  constexpr std::int64_t kFirstFitting = -67768040609740800;  // -2147481748-01-01T00:00:00Z
  const std::optional<std::tm> last = text::UtcCalendar(kLastFitting);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->tm_year, std::numeric_limits<int>::max());
  EXPECT_EQ(last->tm_yday, 364);
  ASSERT_TRUE(text::UtcCalendar(kFirstFitting).has_value());
  EXPECT_EQ(text::UtcCalendar(kFirstFitting)->tm_year, std::numeric_limits<int>::min());
  EXPECT_FALSE(text::UtcCalendar(kLastFitting + 1).has_value());
  EXPECT_FALSE(text::UtcCalendar(kFirstFitting - 1).has_value());
  EXPECT_FALSE(text::UtcCalendar(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(text::UtcCalendar(std::numeric_limits<std::int64_t>::min()).has_value());
}

#ifndef _WIN32
// Where the C library has them, gmtime_r and timegm are the reference (Windows has neither).
TEST(UtcCalendar, AgreesWithTheCLibrary) {
  std::mt19937_64 random(20261218);
  std::uniform_int_distribution<std::int64_t> near(-400LL * 366 * 86400, 10000LL * 366 * 86400);
  // The same bounds as the first and last fitting second above, so each draw must give a result.
  std::uniform_int_distribution<std::int64_t> far(-67768040609740800, 67768036191676799);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t seconds = i % 4 == 0 ? far(random) : near(random);
    SCOPED_TRACE(seconds);
    const auto time = static_cast<std::time_t>(seconds);
    std::tm expected{};
    ASSERT_NE(gmtime_r(&time, &expected), nullptr);
    const std::optional<std::tm> calendar = text::UtcCalendar(seconds);
    ASSERT_TRUE(calendar.has_value());
    EXPECT_TRUE(SameDateAndTime(*calendar, expected));
    EXPECT_EQ(calendar->tm_wday, expected.tm_wday);
    EXPECT_EQ(calendar->tm_yday, expected.tm_yday);
    // timegm may rewrite the fields it is given, so it gets a copy.
    std::tm asked = expected;
    EXPECT_EQ(text::UnixSecondsOfUtc(expected), static_cast<std::int64_t>(timegm(&asked)));
  }
}
#endif

}  // namespace
