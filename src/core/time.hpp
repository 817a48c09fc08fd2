#pragma once

// Wall-clock instants: RFC 3339 texts, Unix milliseconds and days, Windows
// file times.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zolmi::core {

// The system clock (nanosecond ticks on our platforms).
using SystemTime = std::chrono::system_clock::time_point;

// An instant in UTC with nanosecond precision, for any year RFC 3339 can
// write (a nanosecond SystemTime only reaches 1677..2262).
struct Timestamp {
    std::int64_t seconds = 0;   // since 1970-01-01T00:00:00Z, negative before
    std::uint32_t nanos = 0;    // 0..999'999'999 within that second

    static Timestamp from_system(SystemTime time);
    static Timestamp now();

    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The offset is required;
// "T" and "Z" may be lower case and the date and time may be separated by a
// space; any number of fraction digits is read, those past nanoseconds are
// dropped. A leap second (":60") reads as the last nanosecond of that minute.
// Failures are "invalid RFC 3339 date-time: <reason>".
Result<Timestamp> parse_rfc3339(std::string_view text);

// UTC with "Z"; the fraction is left out when zero, else written with 3, 6
// or 9 digits (the fewest that keep it exact): 2025-03-01T09:05:07.250Z.
std::string format_rfc3339(Timestamp time);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, fractions dropped: 2025-03-01T09:05:07Z.
std::string format_utc_seconds(Timestamp time);

// Milliseconds since the Unix epoch: whole seconds x 1000 plus the
// nanoseconds of the second / 1'000'000. None before the epoch; saturates at
// the largest unsigned 64-bit value.
std::optional<std::uint64_t> unix_ms(Timestamp time);
std::optional<std::uint64_t> unix_ms(SystemTime time);
std::optional<std::uint64_t> unix_now_ms();

// Whole days since 1970-01-01 00:00 UTC (rounded down); 0 before the epoch.
std::uint64_t unix_day(SystemTime time);

// Windows file times count 100 ns ticks since 1601-01-01 UTC.
inline constexpr std::uint64_t filetime_unix_epoch = 116'444'736'000'000'000ULL;
// 0 before 1970; sub-millisecond parts are truncated.
std::uint64_t filetime_to_epoch_ms(std::uint64_t filetime);
// The file time of an instant (0 before 1601).
std::uint64_t filetime_from_system_time(SystemTime time);

}  // namespace zolmi::core
