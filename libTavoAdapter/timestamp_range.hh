// The times that the engine's timestamp record can hold, and a checked way to make one.
//
// A timestamp is a broken-down UTC time whose year is an int counted from 1900, so it holds the
// seconds from the first second of the year INT_MIN + 1900 to the last second of the year
// INT_MAX + 1900. Every time in that range becomes a record and, through timegm, the same
// number of seconds again. new_timestamp returns null for a time outside it as it does when
// memory runs out, so the range is checked first to tell the two apart.
//
// Nothing here keeps state; any thread may call it.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

#include "engine_handles.hh"

namespace Tavo {

namespace timestamp_range_detail {

// a / b rounded down, for b > 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

// Leap years from year 1 to `year` (a negative count for years before 1): the difference of two
// counts is the number of leap years between them in the proleptic Gregorian calendar.
constexpr std::int64_t leap_years_to(std::int64_t year)
{
    return floor_div(year, 4) - floor_div(year, 100) + floor_div(year, 400);
}

// Days from 1970-01-01 to the first of January of `year`.
constexpr std::int64_t days_to_year(std::int64_t year)
{
    return 365 * (year - 1970) + leap_years_to(year - 1) - leap_years_to(1969);
}

}  // namespace timestamp_range_detail

constexpr std::int64_t kEarliestTimestamp =
    timestamp_range_detail::days_to_year(std::int64_t{INT_MIN} + 1900) * 86400;
constexpr std::int64_t kLatestTimestamp =
    timestamp_range_detail::days_to_year(std::int64_t{INT_MAX} + 1900 + 1) * 86400 - 1;
static_assert(kEarliestTimestamp == -67768040609740800 && kLatestTimestamp == 67768036191676799);

// A new timestamp (new_timestamp) of `seconds` since 1970-01-01 UTC, owned by the caller. A time
// out of the range throws std::overflow_error
//     Time <shown> is out of range: a timestamp holds the seconds from <earliest> to <latest>
// where <shown> is `shown`, or `seconds` in decimal when `shown` is empty (a caller that read the
// time in another form names it as it was given). No memory: std::bad_alloc.
TimestampPtr make_timestamp(std::int64_t seconds, std::string_view shown = {});

}  // namespace Tavo
