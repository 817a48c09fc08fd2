#include "core/time.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/checked.hpp"

namespace zolmi::core {
namespace {

using namespace std::chrono_literals;

SystemTime at_seconds(std::int64_t seconds, std::int64_t nanos = 0) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

TEST(Rfc3339, AcceptsValidDateTimes) {
    struct Case {
        const char* text;
        Timestamp expected;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", {0, 0}},
        {"2025-03-01T09:05:07Z", {1740819907, 0}},
        {"2025-03-01t09:05:07z", {1740819907, 0}},
        {"2025-03-01 09:05:07Z", {1740819907, 0}},
        {"2025-03-01T10:05:07+01:00", {1740819907, 0}},
        {"2025-03-01T04:35:07-04:30", {1740819907, 0}},
        {"2025-03-01T09:05:07-00:00", {1740819907, 0}},
        {"2025-03-01T09:05:07.5Z", {1740819907, 500'000'000}},
        {"2025-03-01T09:05:07.123456789Z", {1740819907, 123'456'789}},
        {"2025-03-01T09:05:07.1234567899Z", {1740819907, 123'456'789}},  // past ns: dropped
        {"2024-02-29T00:00:00Z", {1709164800, 0}},
        {"2000-02-29T23:59:59Z", {951868799, 0}},
        {"1969-12-31T23:59:59.999999999Z", {-1, 999'999'999}},
        {"1970-01-01T00:00:00+23:59", {-86340, 0}},
        {"0000-01-01T00:00:00Z", {-62167219200, 0}},
        {"9999-12-31T23:59:59Z", {253402300799, 0}},
        {"2016-12-31T23:59:60Z", {1483228799, 999'999'999}},  // leap second
    };
    for (const Case& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().to_string();
        EXPECT_EQ(parsed->seconds, c.expected.seconds) << c.text;
        EXPECT_EQ(parsed->nanos, c.expected.nanos) << c.text;
    }
}

TEST(Rfc3339, RejectsEverythingElse) {
    const char* cases[] = {
        "",
        "2030-01-01T00:00:00",         // offset required
        "2030-01-01",                  // date only
        "2030-01-01T00:00Z",           // seconds required
        "2030-1-01T00:00:00Z",
        "30-01-01T00:00:00Z",
        "+2030-01-01T00:00:00Z",
        "2030-01-01X00:00:00Z",
        "2030-01-01T00:00:00.Z",       // fraction needs a digit
        "2030-01-01T00:00:00,5Z",
        "2030-01-01T00:00:00+0100",
        "2030-01-01T00:00:00+01",
        "2030-01-01T00:00:00+24:00",
        "2030-01-01T00:00:00+01:60",
        "2030-01-01T00:00:00 Z",
        "2030-01-01T00:00:00Z ",
        " 2030-01-01T00:00:00Z",
        "2030-01-01T00:00:00ZZ",
        "2030-13-01T00:00:00Z",
        "2030-00-01T00:00:00Z",
        "2030-01-00T00:00:00Z",
        "2030-04-31T00:00:00Z",
        "2023-02-29T00:00:00Z",        // not a leap year
        "1900-02-29T00:00:00Z",
        "2030-01-01T24:00:00Z",
        "2030-01-01T00:60:00Z",
        "2030-01-01T00:00:61Z",
        "Tue, 01 Jan 2030 00:00:00 GMT",
    };
    for (const char* text : cases) {
        auto parsed = parse_rfc3339(text);
        EXPECT_FALSE(parsed.has_value()) << text;
        if (!parsed) {
            EXPECT_TRUE(parsed.error().to_string().starts_with("invalid RFC 3339 date-time: ")) << text;
        }
    }
}

TEST(Rfc3339, ComparesInstantsAtNanosecondPrecision) {
    const Timestamp now = Timestamp::from_system(at_seconds(1'900'000'000, 5));
    const Timestamp same = CHECKED_VALUE(parse_rfc3339(format_rfc3339(now)));
    const Timestamp one_later = CHECKED_VALUE(parse_rfc3339("2030-03-17T17:46:40.000000006Z"));
    EXPECT_EQ(same, now);
    EXPECT_LT(now, one_later);
    EXPECT_FALSE(now < same);  // equal is not earlier: such a session is not fresh
    // The same instant written with different offsets.
    EXPECT_EQ(CHECKED_VALUE(parse_rfc3339("2030-03-17T19:46:40.000000005+02:00")), now);
}

TEST(Rfc3339, Formats) {
    EXPECT_EQ(format_rfc3339({1740819907, 0}), "2025-03-01T09:05:07Z");
    EXPECT_EQ(format_rfc3339({1740819907, 250'000'000}), "2025-03-01T09:05:07.250Z");
    EXPECT_EQ(format_rfc3339({1740819907, 250'100'000}), "2025-03-01T09:05:07.250100Z");
    EXPECT_EQ(format_rfc3339({1740819907, 5}), "2025-03-01T09:05:07.000000005Z");
    EXPECT_EQ(format_rfc3339({-1, 0}), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_utc_seconds(Timestamp::from_system(at_seconds(1740819907, 999'999'999))), "2025-03-01T09:05:07Z");
    EXPECT_EQ(format_utc_seconds({951782400, 0}), "2000-02-29T00:00:00Z");
}

TEST(UnixTime, MillisecondsTruncateAndSaturate) {
    EXPECT_EQ(unix_ms(at_seconds(0)), 0u);
    EXPECT_EQ(unix_ms(at_seconds(1740819907, 999'999'999)), 1740819907999u);
    EXPECT_EQ(unix_ms(at_seconds(0, 999'999)), 0u);
    EXPECT_EQ(unix_ms(at_seconds(-1, 999'999'999)), std::nullopt);  // before the epoch
    EXPECT_EQ(unix_ms(Timestamp{std::numeric_limits<std::int64_t>::max(), 999'999'999}),
              std::numeric_limits<std::uint64_t>::max());
    const auto now = unix_now_ms();
    ASSERT_TRUE(now.has_value());
    EXPECT_GT(*now, 1'700'000'000'000u);
}

TEST(UnixTime, DayNumbersBeginAtMidnightUtc) {
    EXPECT_EQ(unix_day(at_seconds(0)), 0u);
    EXPECT_EQ(unix_day(at_seconds(86'399, 999'999'999)), 0u);
    EXPECT_EQ(unix_day(at_seconds(86'400)), 1u);
    EXPECT_EQ(unix_day(at_seconds(1740819907)), 20148u);  // 2025-03-01
    EXPECT_EQ(unix_day(at_seconds(-1)), 0u);
    EXPECT_EQ(unix_day(at_seconds(-86'401)), 0u);
}

TEST(FileTime, ConvertsToEpochMilliseconds) {
    EXPECT_EQ(filetime_to_epoch_ms(116444736000000000ULL), 0u);
    EXPECT_EQ(filetime_to_epoch_ms(116444736000009999ULL), 0u);
    EXPECT_EQ(filetime_to_epoch_ms(116444736000010000ULL), 1u);
    EXPECT_EQ(filetime_to_epoch_ms(116444735999999999ULL), 0u);
    EXPECT_EQ(filetime_to_epoch_ms(0), 0u);
    EXPECT_EQ(filetime_to_epoch_ms(116444736000000000ULL + 17408199075678901ULL), 1740819907567u);
    EXPECT_EQ(filetime_to_epoch_ms(std::numeric_limits<std::uint64_t>::max()), 1833029933770955u);

    const SystemTime instant = at_seconds(1740819907, 567'890'123);
    EXPECT_EQ(filetime_from_system_time(instant), 116444736000000000ULL + 17408199075678901ULL);
    EXPECT_EQ(filetime_to_epoch_ms(filetime_from_system_time(instant)), unix_ms(instant));
}

}  // namespace
}  // namespace zolmi::core
