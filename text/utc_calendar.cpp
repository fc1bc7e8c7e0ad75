// The civil calendar in plain arithmetic: days since 1970-01-01 to year, month and day and back
// (Howard Hinnant's days_from_civil and civil_from_days), so that no platform's timegm or
// gmtime_r is needed and every platform counts the same way.
#include <cstdint>

#include "text/text.h"

namespace text {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDaysPer400Years = 146097;
// Days from 0000-03-01, where the count of an era starts, to 1970-01-01.
constexpr std::int64_t kDaysTo1970 = 719468;

// Eras of 400 years start on 1 March, so that the leap day ends its year.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPer400Years + static_cast<std::int64_t>(day_of_era) - kDaysTo1970;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

CivilDate CivilFromDays(std::int64_t days) noexcept {
  days += kDaysTo1970;
  const std::int64_t era = (days >= 0 ? days : days - (kDaysPer400Years - 1)) / kDaysPer400Years;
  const auto day_of_era = static_cast<unsigned>(days - era * kDaysPer400Years);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned DaysInMonth(std::int64_t year, unsigned month) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::tm> UtcCalendar(std::int64_t unix_seconds) noexcept {
  // Division rounding down, also before 1970.
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t second_of_day = unix_seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    --days;
    second_of_day += kSecondsPerDay;
  }
  const CivilDate date = CivilFromDays(days);
  const std::int64_t tm_year = date.year - 1900;
  if (tm_year != static_cast<int>(tm_year)) return std::nullopt;
  std::tm utc{};
  utc.tm_year = static_cast<int>(tm_year);
  utc.tm_mon = static_cast<int>(date.month) - 1;
  utc.tm_mday = static_cast<int>(date.day);
  utc.tm_hour = static_cast<int>(second_of_day / 3600);
  utc.tm_min = static_cast<int>(second_of_day / 60 % 60);
  utc.tm_sec = static_cast<int>(second_of_day % 60);
  // 1970-01-01 was a Thursday.
  utc.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  utc.tm_yday = static_cast<int>(days - DaysFromCivil(date.year, 1, 1));
  utc.tm_isdst = 0;
  return utc;
}

std::optional<std::int64_t> UnixSecondsOfUtc(const std::tm& utc) noexcept {
  const std::int64_t year = std::int64_t{utc.tm_year} + 1900;
  if (utc.tm_mon < 0 || utc.tm_mon > 11) return std::nullopt;
  const auto month = static_cast<unsigned>(utc.tm_mon) + 1;
  if (utc.tm_mday < 1 || static_cast<unsigned>(utc.tm_mday) > DaysInMonth(year, month) ||
      utc.tm_hour < 0 || utc.tm_hour > 23 || utc.tm_min < 0 || utc.tm_min > 59 || utc.tm_sec < 0 ||
      utc.tm_sec > 59)
    return std::nullopt;
  return DaysFromCivil(year, month, static_cast<unsigned>(utc.tm_mday)) * kSecondsPerDay +
         utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
}

}  // namespace text
