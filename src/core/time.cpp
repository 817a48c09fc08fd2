/*
 * Converts instants between system time, RFC 3339 text, Unix milliseconds and days, and Windows
 * file times. Timestamp is the common form: conversions from SystemTime go through
 * Timestamp::from_system, which rounds seconds down so that nanos is never negative, and later
 * code relies on that. Calendar work rests on a pair of inverse functions, days_from_civil for
 * parsing and civil_from_days for formatting. Instants too early for an unsigned result give 0 or
 * no value instead of wrapping.
 */
#include "core/time.hpp"

#include <limits>

#include <fmt/format.h>

namespace zolmi::core {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;
constexpr std::int64_t nanos_per_second = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end. For 1970-01-01 the year becomes 1969, era 4, year of era 369,
    // day of year 306 and day of era 135'080; 584'388 + 135'080 - 719'468 is 0.
    year -= month <= 2;
    // Division truncates toward zero, so the shift by 399 makes it round down for negative years.
    // January of year 0000 becomes year -1, which must land in era -1 as year 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, with the same March-based years. Day 0 becomes 719'468, era 4,
// day of era 135'080, year of era 369, day of year 306 and mp 10, which is January 1; the final
// step adds the year back to reach 1970.
CivilDate civil_from_days(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
    // The corrections take the leap days out before dividing by 365, so the last day of a leap
    // year does not spill into the next year.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1..12, since it indexes the table; parse_rfc3339 checks the month before it asks
// for the day limit.
unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<unsigned> read_digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Text that is too short reads as nothing, so a successful read also proves the text reaches
    // pos + count. The parser relies on this before it looks at separators.
    if (pos + count > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

std::unexpected<Error> invalid(std::string_view reason) {
    return fail(fmt::format("invalid RFC 3339 date-time: {}", reason));
}

std::string format_date_time(Timestamp time) {
    std::int64_t days = time.seconds / seconds_per_day;
    std::int64_t second_of_day = time.seconds % seconds_per_day;
    // Division truncates toward zero, so instants before 1970 need a borrow. Second -1 gives day 0
    // and second -1, corrected to day -1 and second 86'399: 1969-12-31T23:59:59.
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, second_of_day / 3600,
                       second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace

Timestamp Timestamp::from_system(SystemTime time) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = since_epoch / nanos_per_second;
    std::int64_t nanos = since_epoch % nanos_per_second;
    // One nanosecond before the epoch becomes seconds -1 and nanos 999'999'999, which keeps nanos
    // in range and the member-wise comparison in time order.
    if (nanos < 0) {
        nanos += nanos_per_second;
        --seconds;
    }
    return {seconds, static_cast<std::uint32_t>(nanos)};
}

Timestamp Timestamp::now() { return from_system(std::chrono::system_clock::now()); }

Result<Timestamp> parse_rfc3339(std::string_view text) {
    // full-date
    const auto year = read_digits(text, 0, 4);
    const auto month = read_digits(text, 5, 2);
    const auto day = read_digits(text, 8, 2);
    // The digit tests come first: once the day has been read the text has at least 10 bytes, so
    // indexes 4 and 7 exist.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') return invalid("expected YYYY-MM-DD");
    if (*month < 1 || *month > 12) return invalid("month out of range");
    if (*day < 1 || *day > days_in_month(*year, *month)) return invalid("day out of range");

    if (text.size() <= 10 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
        return invalid("expected 'T' between date and time");
    }

    // partial-time
    const auto hour = read_digits(text, 11, 2);
    const auto minute = read_digits(text, 14, 2);
    const auto second = read_digits(text, 17, 2);
    // The same order protects indexes 13 and 16, as the seconds end at byte 19.
    if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return invalid("expected hh:mm:ss");
    if (*hour > 23 || *minute > 59 || *second > 60) return invalid("time out of range");

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t digits_start = pos;
        // The weight of the first fraction digit in nanoseconds. ".25" adds 2 x 100'000'000 and 5
        // x 10'000'000, giving 250'000'000.
        std::uint32_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
            scale /= 10;  // digits past nanoseconds add 0
            ++pos;
        }
        if (pos == digits_start) return invalid("expected digits after '.'");
    }

    // time-offset
    if (pos >= text.size()) return invalid("missing time offset");
    std::int64_t offset_seconds = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const auto offset_hour = read_digits(text, pos + 1, 2);
        const auto offset_minute = read_digits(text, pos + 4, 2);
        // A successful minute read reaches pos + 6, so the colon's index exists.
        if (!offset_hour || !offset_minute || text[pos + 3] != ':') return invalid("expected offset +hh:mm");
        if (*offset_hour > 23 || *offset_minute > 59) return invalid("offset out of range");
        offset_seconds = static_cast<std::int64_t>(*offset_hour * 3600 + *offset_minute * 60);
        // Has to run before `pos` moves on, while it still points at the sign.
        if (text[pos] == '-') offset_seconds = -offset_seconds;
        pos += 6;
    } else {
        return invalid("missing time offset");
    }
    if (pos != text.size()) return invalid("unexpected text after the time offset");

    unsigned whole_second = *second;
    if (whole_second == 60) {
        // No leap-second table here: keep it inside its own minute.
        whole_second = 59;
        // Replaces any fraction that was given, so 23:59:60.5 reads as 23:59:59.999999999.
        nanos = static_cast<std::uint32_t>(nanos_per_second - 1);
    }
    const std::int64_t local = days_from_civil(*year, *month, *day) * seconds_per_day + *hour * 3600 + *minute * 60 +
                               whole_second;
    // An offset tells how far local time is ahead of UTC, so it is subtracted: 10:00+02:00 is
    // 08:00Z.
    return Timestamp{local - offset_seconds, nanos};
}

std::string format_rfc3339(Timestamp time) {
    std::string out = format_date_time(time);
    if (time.nanos == 0) {
        // whole second
    } else if (time.nanos % 1'000'000 == 0) {
        // The coarsest unit that divides evenly wins, padded with zeros: 250'000'000 gives .250,
        // while 1'500 is not whole microseconds and gives .000001500.
        out += fmt::format(".{:03}", time.nanos / 1'000'000);
    } else if (time.nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", time.nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", time.nanos);
    }
    out += 'Z';
    return out;
}

std::string format_utc_seconds(Timestamp time) { return format_date_time(time) + 'Z'; }

std::optional<std::uint64_t> unix_ms(Timestamp time) {
    // The sign of the seconds is enough, because nanos only ever moves an instant forward from its
    // second.
    if (time.seconds < 0) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const auto seconds = static_cast<std::uint64_t>(time.seconds);
    const std::uint64_t sub_ms = time.nanos / 1'000'000;
    // Tested by division, as the product itself could overflow; equality still fits.
    if (seconds > (max - sub_ms) / 1000) return max;
    return seconds * 1000 + sub_ms;
}

std::optional<std::uint64_t> unix_ms(SystemTime time) { return unix_ms(Timestamp::from_system(time)); }

std::optional<std::uint64_t> unix_now_ms() { return unix_ms(std::chrono::system_clock::now()); }

std::uint64_t unix_day(SystemTime time) {
    const Timestamp instant = Timestamp::from_system(time);
    // Without this the division would round toward zero and the cast would turn a negative day
    // into a huge one.
    if (instant.seconds < 0) return 0;
    return static_cast<std::uint64_t>(instant.seconds / seconds_per_day);
}

std::uint64_t filetime_to_epoch_ms(std::uint64_t filetime) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (filetime < filetime_unix_epoch) return 0;
    // Whole seconds and the rest are scaled apart, which avoids multiplying the full tick count.
    // 10'015'000 ticks give 1000 + 1 = 1001 ms.
    const std::uint64_t ticks = filetime - filetime_unix_epoch;
    // At most (2^64 - 1) / 10'000: always fits.
    return ticks / 10'000'000 * 1000 + ticks % 10'000'000 / 10'000;
}

std::uint64_t filetime_from_system_time(SystemTime time) {
    const Timestamp instant = Timestamp::from_system(time);
    // A nanosecond SystemTime lies within 1677..2262, so neither end overflows.
    const std::int64_t ticks = instant.seconds * 10'000'000 + instant.nanos / 100 +
                               static_cast<std::int64_t>(filetime_unix_epoch);
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

}  // namespace zolmi::core
