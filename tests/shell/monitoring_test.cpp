#include "shell/monitoring.hpp"

#include <gtest/gtest.h>

namespace zolmi::shell {
namespace {

namespace crash = platform::crash;
using namespace std::chrono_literals;

TEST(Redaction, ReplacesCredentialsPersonalDataAndIds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"Authorization: Bearer abc.DEF-123", "Authorization: Bearer [Filtered]"},
        {"Authorization: bearer  abc.DEF-123", "Authorization: Bearer [Filtered]"},
        // A standard Base64 credential is removed whole, padding included.
        {"auth bearer QWxh+ZGRp/bjpvcGVu=, next", "auth Bearer [Filtered], next"},
        {"PUT /api/x?uploadToken=s3cr3t&part=2 done", "PUT /api/x?uploadToken=[Filtered]&part=2 done"},
        {"GET /a?x=1&ACCESS_TOKEN=zz", "GET /a?x=1&ACCESS_TOKEN=[Filtered]"},
        {"/cb?auth=abc def", "/cb?auth=[Filtered] def"},
        {"/cb?token=me@example.com", "/cb[email]"},
        {"mail jane.doe+x@example.co.uk now", "mail [email] now"},
        {"see /video/abc12", "see /video/abc12"},
        {"see /video/abc123/edit", "see /video/[publicId]/edit"},
        {"nothing to hide", "nothing to hide"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redact_report_text(input), expected) << input;
}

TEST(Redaction, SecretKeys) {
    for (const char* key : {"refresh_token", "Set-Cookie", "auth", "AUTH", "x-Authorization", "client_secret",
                            "Password"}) {
        EXPECT_TRUE(is_secret_report_key(key)) << key;
    }
    for (const char* key : {"oauth", "author", "authx", "path"}) EXPECT_FALSE(is_secret_report_key(key)) << key;
}

TEST(Scrub, StopsAtDepthFiveAndFiltersSecretMembers) {
    nlohmann::json value = {{"b", {{"c", {{"d", {{"e", {{"f", "deep"}}}}}}}}}};
    nlohmann::json scrubbed = scrub_report_value(value, 0);
    // a(depth 0) -> b(1) -> c(2) -> d(3) -> e(4) -> f(5)
    EXPECT_EQ(scrubbed["b"]["c"]["d"]["e"]["f"], "[MaxDepth]");
    EXPECT_TRUE(scrubbed["b"]["c"]["d"]["e"].is_object());

    nlohmann::json mixed = {{"token", "abc"}, {"list", {"Bearer xyz", 3, nullptr}}, {"n", 1.5}};
    nlohmann::json out = scrub_report_value(mixed, 0);
    EXPECT_EQ(out["token"], "[Filtered]");
    EXPECT_EQ(out["list"], nlohmann::json({"Bearer [Filtered]", 3, nullptr}));
    EXPECT_EQ(out["n"], 1.5);
}

TEST(Throttle, KeyFoldsDigitRunsAndStopsAt160Characters) {
    EXPECT_EQ(report_throttle_key("upload part 3 failed"), report_throttle_key("upload part 17 failed"));
    EXPECT_EQ(report_throttle_key("retry 2 of 5"), "retry # of #");
    EXPECT_EQ(report_throttle_key("v1.2.30"), "v#.#.#");
    std::string long_text(200, 'x');
    EXPECT_EQ(report_throttle_key(long_text).size(), 160u);
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "é";
    EXPECT_EQ(report_throttle_key(wide), wide.substr(0, 320));
}

TEST(Throttle, FivePassesPerWindowThenTheRepeatCount) {
    ReportRateLimiter limiter;
    const auto start = ReportRateLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.decide("k", start + std::chrono::seconds(i)).pass);
    EXPECT_FALSE(limiter.decide("k", start + 10s).pass);
    EXPECT_FALSE(limiter.decide("k", start + 599s).pass);
    auto after = limiter.decide("k", start + 600s);
    EXPECT_TRUE(after.pass);
    EXPECT_EQ(after.suppressed, 2u);
    EXPECT_EQ(limiter.decide("k", start + 601s).suppressed, 0u);
}

TEST(Throttle, NewKeysBeyond512ShareTheOverflowKey) {
    ReportRateLimiter limiter;
    const auto start = ReportRateLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 512; ++i) limiter.decide("key " + std::to_string(i), start);
    int passed = 0;
    for (int i = 0; i < 10; ++i) passed += limiter.decide("new " + std::to_string(i), start + 1s).pass ? 1 : 0;
    EXPECT_EQ(passed, 5);
    EXPECT_EQ(limiter.key_count(), 513u);
    // Once the old windows have run out they are purged to make room.
    EXPECT_TRUE(limiter.decide("fresh", start + 700s).pass);
    EXPECT_LE(limiter.key_count(), 3u);
}

TEST(CrashUser, AcceptsOnlyShortPlainIds) {
    set_crash_report_user("  abc_123  ");
    EXPECT_EQ(crash_report_user_id(), "abc_123");
    for (const std::string& bad : std::vector<std::string>{"ab c", "a.b", std::string(101, 'a'), "   "}) {
        set_crash_report_user("ok");
        set_crash_report_user(bad);
        EXPECT_EQ(crash_report_user_id(), std::nullopt) << bad;
    }
    set_crash_report_user(std::string(100, 'a'));
    EXPECT_TRUE(crash_report_user_id().has_value());
    set_crash_report_user(std::nullopt);
    EXPECT_EQ(crash_report_user_id(), std::nullopt);
}

TEST(EventFilter, DropsUpdaterNoiseAndScrubsTheRest) {
    crash::Event noise;
    noise.message = "failed to check for updates: timed out";
    EXPECT_FALSE(filter_report_event(noise).has_value());
    // The same text as a log entry is kept (redacted and throttled only).
    crash::LogEntry entry;
    entry.body = "failed to check for updates: timed out";
    EXPECT_TRUE(filter_report_log(entry).has_value());

    set_crash_report_user("user_1");
    crash::Event event;
    event.message = "scrub test mail me@example.com";
    event.exceptions.push_back({"IoError", "owner me@example.com", "", nullptr});
    event.extra["refresh_token"] = "abc";
    event.extra["oauth"] = "Bearer abc";
    event.user = crash::User{"filled-by-client"};
    auto kept = filter_report_event(event);
    set_crash_report_user(std::nullopt);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept->message, "scrub test mail [email]");
    EXPECT_EQ(kept->exceptions[0].type, "IoError");
    EXPECT_EQ(kept->exceptions[0].value, "owner [email]");
    EXPECT_EQ(kept->extra["refresh_token"], "[Filtered]");
    EXPECT_EQ(kept->extra["oauth"], "Bearer [Filtered]");
    ASSERT_TRUE(kept->user.has_value());
    EXPECT_EQ(kept->user->id, "user_1");
}

TEST(EventFilter, SixthIdenticalEventIsDropped) {
    crash::Event event;
    event.message = "identical failure for the throttle test";
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(filter_report_event(event).has_value());
    EXPECT_FALSE(filter_report_event(event).has_value());
}

TEST(CrashReporting, ReleaseAndBlankEndpoint) {
    EXPECT_EQ(crash_report_release(), "zolmi-desktop@1.1.82");
    auto guard = init_crash_reporting("  \t ");
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(guard->active());
    EXPECT_EQ(crash::current(), nullptr);
}

}  // namespace
}  // namespace zolmi::shell
