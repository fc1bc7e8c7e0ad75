// text/text.h: what manifest/ and update/ need of text and time stamps, in plain C++ with no
// toolkit and no system call behind it, so that every platform gets the same answers: UTF-8
// from bytes of any origin, letter case ignored in any script, and the UTC calendar.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The UTF-8 encoding of U+FEFF, which editors put at the start of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `bytes` without one leading byte order mark, when it has one.
std::string_view WithoutByteOrderMark(std::string_view bytes) noexcept;

// `bytes` as well-formed UTF-8: every byte that does not begin a complete well-formed
// sequence (a stray continuation byte, 0xC0, 0xC1 and 0xF5 to 0xFF, an overlong form, a
// surrogate, a code point above U+10FFFF, a sequence cut short) becomes U+FFFD on its own, and
// decoding goes on at the next byte. Everything well-formed, NUL and a byte order mark
// included, is kept as it is.
std::string RepairUtf8(std::string_view bytes);

// The simple case folding of one code point (CaseFolding.txt, statuses C and S): capitals and
// title-case letters of every script become their small letter, everything else stays.
char32_t FoldCase(char32_t code_point) noexcept;

// True when `a` and `b` hold the same code points once each is case-folded; bytes that are
// not well-formed UTF-8 count as U+FFFD, as RepairUtf8 reads them.
bool EqualNoCase(std::string_view a, std::string_view b) noexcept;

// The calendar date and time in UTC (proleptic Gregorian) of `unix_seconds`, as gmtime_r
// gives it: every field of std::tm set, tm_isdst 0. nullopt when the year does not fit
// std::tm's int.
std::optional<std::tm> UtcCalendar(std::int64_t unix_seconds) noexcept;

// Seconds since 1970-01-01T00:00:00Z of the date and time in `utc` (tm_year, tm_mon, tm_mday,
// tm_hour, tm_min, tm_sec; the other fields are ignored). nullopt unless every field lies in
// its range and the day exists in its month: no 31 February, no hour 24, no leap second.
std::optional<std::int64_t> UnixSecondsOfUtc(const std::tm& utc) noexcept;

}  // namespace text
