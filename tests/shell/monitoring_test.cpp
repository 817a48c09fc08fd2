/*
 * Checks what crash reports and forwarded logs may contain before they are sent. The first tests
 * take the parts one by one: redaction of text, scrubbing of nested values, the limit on repeated
 * reports and the rules for user ids. Then come the event and log filters that combine them, and
 * last the whole path from a log call to a receiver on loopback. The user id, the filter's repeat
 * limit, the log hook and the log level are shared by the process, so tests reset what they set or
 * use texts that do not repeat.
 */
#include "shell/monitoring.hpp"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/crash_envelope.hpp"
#include "support/fake_service.hpp"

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
    // Case does not matter, and words such as token, cookie and secret count inside a longer key.
    for (const char* key : {"refresh_token", "Set-Cookie", "auth", "AUTH", "x-Authorization", "client_secret",
                            "Password"}) {
        EXPECT_TRUE(is_secret_report_key(key)) << key;
    }
    // The short word auth counts only as the whole key; otherwise author and oauth would lose
    // their values as well.
    for (const char* key : {"oauth", "author", "authx", "path"}) EXPECT_FALSE(is_secret_report_key(key)) << key;
}

TEST(Scrub, StopsAtDepthFiveAndFiltersSecretMembers) {
    nlohmann::json value = {{"b", {{"c", {{"d", {{"e", {{"f", "deep"}}}}}}}}}};
    nlohmann::json scrubbed = scrub_report_value(value, 0);
    // a(depth 0) -> b(1) -> c(2) -> d(3) -> e(4) -> f(5)
    EXPECT_EQ(scrubbed["b"]["c"]["d"]["e"]["f"], "[MaxDepth]");
    // The member e sits at depth 4 and keeps its structure; only what lies below it, at depth 5,
    // is replaced.
    EXPECT_TRUE(scrubbed["b"]["c"]["d"]["e"].is_object());

    // A secret key hides its value whatever the text is, while strings elsewhere, including those
    // in arrays, go through text redaction. Numbers and null keep their type.
    nlohmann::json mixed = {{"token", "abc"}, {"list", {"Bearer xyz", 3, nullptr}}, {"n", 1.5}};
    nlohmann::json out = scrub_report_value(mixed, 0);
    EXPECT_EQ(out["token"], "[Filtered]");
    EXPECT_EQ(out["list"], nlohmann::json({"Bearer [Filtered]", 3, nullptr}));
    EXPECT_EQ(out["n"], 1.5);
}

TEST(Throttle, KeyFoldsDigitRunsAndStopsAt160Characters) {
    // Each run of digits becomes one #, so 3 and 17 give the same key although their lengths
    // differ. Without this, every part number would get an allowance of its own.
    EXPECT_EQ(report_throttle_key("upload part 3 failed"), report_throttle_key("upload part 17 failed"));
    EXPECT_EQ(report_throttle_key("retry 2 of 5"), "retry # of #");
    EXPECT_EQ(report_throttle_key("v1.2.30"), "v#.#.#");
    std::string long_text(200, 'x');
    EXPECT_EQ(report_throttle_key(long_text).size(), 160u);
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "é";
    // The limit counts characters, not bytes: é takes two bytes in UTF-8, so 160 of them make 320
    // bytes and no character is cut in half.
    EXPECT_EQ(report_throttle_key(wide), wide.substr(0, 320));
}

TEST(Throttle, FivePassesPerWindowThenTheRepeatCount) {
    ReportRateLimiter limiter;
    // Times are handed in rather than read from a clock, so ten minutes can pass without waiting.
    const auto start = ReportRateLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.decide("k", start + std::chrono::seconds(i)).pass);
    EXPECT_FALSE(limiter.decide("k", start + 10s).pass);
    EXPECT_FALSE(limiter.decide("k", start + 599s).pass);
    // The window runs from the first report, not the last: 599 s is still inside and 600 s opens a
    // new one. Counted from the fifth report at 4 s, this call would still be held back.
    auto after = limiter.decide("k", start + 600s);
    EXPECT_TRUE(after.pass);
    // The two are the reports held back at 10 s and 599 s. The count is handed over once, with the
    // first report of the new window, and is zero again on the next.
    EXPECT_EQ(after.suppressed, 2u);
    EXPECT_EQ(limiter.decide("k", start + 601s).suppressed, 0u);
}

TEST(Throttle, NewKeysBeyond512ShareTheOverflowKey) {
    ReportRateLimiter limiter;
    const auto start = ReportRateLimiter::Clock::time_point{} + 1000s;
    // Fills the table to its limit with windows that are all still open, so none can be dropped to
    // make room.
    for (int i = 0; i < 512; ++i) limiter.decide("key " + std::to_string(i), start);
    int passed = 0;
    for (int i = 0; i < 10; ++i) passed += limiter.decide("new " + std::to_string(i), start + 1s).pass ? 1 : 0;
    // Ten different texts share one allowance of five, so a flood of unique messages is limited
    // too. The table grows by the shared key alone, to 512 + 1.
    EXPECT_EQ(passed, 5);
    EXPECT_EQ(limiter.key_count(), 513u);
    // Once the old windows have run out they are purged to make room.
    EXPECT_TRUE(limiter.decide("fresh", start + 700s).pass);
    // At 700 s every earlier window is older than 600 s. The bound leaves room for a few entries
    // besides the fresh one.
    EXPECT_LE(limiter.key_count(), 3u);
}

TEST(CrashUser, AcceptsOnlyShortPlainIds) {
    set_crash_report_user("  abc_123  ");
    EXPECT_EQ(crash_report_user_id(), "abc_123");
    for (const std::string& bad : std::vector<std::string>{"ab c", "a.b", std::string(101, 'a'), "   "}) {
        // A valid id is set first, so that an empty result shows the bad id cleared it instead of
        // merely being ignored.
        set_crash_report_user("ok");
        set_crash_report_user(bad);
        EXPECT_EQ(crash_report_user_id(), std::nullopt) << bad;
    }
    // 100 characters is the longest id accepted; the list above has 101 as the shortest one
    // refused for its length.
    set_crash_report_user(std::string(100, 'a'));
    EXPECT_TRUE(crash_report_user_id().has_value());
    set_crash_report_user(std::nullopt);
    EXPECT_EQ(crash_report_user_id(), std::nullopt);
}

TEST(EventFilter, DropsUpdaterNoiseAndScrubsTheRest) {
    crash::Event noise;
    noise.message = "failed to check for updates: timed out";
    // This message is recognised by its text and the event is dropped whole, before any redaction
    // matters.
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
    // The id already on the event must give way to the one set through set_crash_report_user, as
    // the last check shows.
    event.user = crash::User{"filled-by-client"};
    auto kept = filter_report_event(event);
    // Cleared before the first fatal assertion, so that a failure there cannot leave user_1 set
    // for later tests.
    set_crash_report_user(std::nullopt);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept->message, "scrub test mail [email]");
    // The type holds no redactable text and comes through unchanged; the exception's value is
    // redacted.
    EXPECT_EQ(kept->exceptions[0].type, "IoError");
    EXPECT_EQ(kept->exceptions[0].value, "owner [email]");
    EXPECT_EQ(kept->extra["refresh_token"], "[Filtered]");
    // The key oauth is not a secret one, so its value survives the key check and is caught by the
    // text redaction instead.
    EXPECT_EQ(kept->extra["oauth"], "Bearer [Filtered]");
    ASSERT_TRUE(kept->user.has_value());
    EXPECT_EQ(kept->user->id, "user_1");
}

TEST(EventFilter, SixthIdenticalEventIsDropped) {
    crash::Event event;
    // The filter keeps its count across calls and tests, so this text must not be used by another
    // test, or fewer than five would pass.
    event.message = "identical failure for the throttle test";
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(filter_report_event(event).has_value());
    EXPECT_FALSE(filter_report_event(event).has_value());
}

TEST(CrashReporting, ReleaseAndBlankEndpoint) {
    EXPECT_EQ(crash_report_release(), "zolmi-desktop@1.1.82");
    // An endpoint of nothing but whitespace means reporting is switched off: that is a success
    // with an inactive guard, and no client is installed.
    auto guard = init_crash_reporting("  \t ");
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(guard->active());
    EXPECT_EQ(crash::current(), nullptr);
}

TEST(CrashReporting, EnvironmentUnsetEmptyOrSet) {
    const char* saved = std::getenv("ZOLMI_DESKTOP_SENTRY_ENVIRONMENT");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv and unsetenv calls below.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> value;  // none: unset
        std::string environment;
    };
    // Only an unset variable falls back to production; an empty one stays empty. The bytes FF FE
    // are not valid UTF-8 and are treated like an unset variable.
    const Case cases[] = {
        {std::nullopt, "production"}, {"", ""}, {"staging", "staging"}, {"\xFF\xFE", "production"}};
    for (const Case& c : cases) {
        if (c.value) {
            ::setenv("ZOLMI_DESKTOP_SENTRY_ENVIRONMENT", c.value->c_str(), 1);
        } else {
            ::unsetenv("ZOLMI_DESKTOP_SENTRY_ENVIRONMENT");
        }
        EXPECT_EQ(crash_report_environment(), c.environment) << (c.value ? "\"" + *c.value + "\"" : "unset");
    }
    if (previous) {
        ::setenv("ZOLMI_DESKTOP_SENTRY_ENVIRONMENT", previous->c_str(), 1);
    } else {
        ::unsetenv("ZOLMI_DESKTOP_SENTRY_ENVIRONMENT");
    }
}

// Letters that differ on every call: the repeat limit folds digits, so texts
// made unique this way stay under it when a test runs again in one process.
std::string fresh_word() {
    static std::atomic<unsigned> calls{0};
    std::string word;
    // Writes the call number in base 26, lowest digit first: 0 gives a, 25 gives z, 26 gives ab.
    // The test for an empty word makes the loop run once for 0, which would otherwise give no
    // letters.
    for (unsigned n = calls++; word.empty() || n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
    return word;
}

// A running client that posts to a receiver on loopback, with the logging
// layer attached as start-up attaches it.
class ReportsToReceiver : public testing::Test {
protected:
    // The 7 is the project number at the end of the address given to init_crash_reporting; the two
    // must change together or no request is found.
    static constexpr const char* kRoute = "/api/7/envelope/";

    void SetUp() override {
        receiver_.set_default("POST", kRoute, zolmi::test::FakeAnswer::json(200, {{"id", "ok"}}));
        auto guard = init_crash_reporting(
            fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/7", receiver_.port()));
        ASSERT_TRUE(guard) << guard.error().chain();
        // Kept in the fixture, because a guard left as a local would be destroyed at the end of
        // SetUp, before the test body runs.
        guard_ = std::move(*guard);
        // Lets debug records through to the hook, so that their absence from the reports is the
        // work of the forwarding layer and not of the log level.
        core::log::set_level(core::log::Level::debug);
        core::log::set_hook(forward_log_record);
    }
    void TearDown() override {
        // The hook goes first, so that no record is forwarded while the guard is being replaced.
        core::log::set_hook(nullptr);
        core::log::set_level(core::log::Level::info);
        guard_ = crash::Guard();
    }

    // What the receiver got: every event, and every structured log entry.
    std::pair<std::vector<nlohmann::json>, std::vector<nlohmann::json>> received() {
        // Sending happens in the background. Without the flush the receiver's list could be read
        // before the last request has arrived.
        EXPECT_TRUE(crash::flush(std::chrono::seconds(10)));
        std::vector<nlohmann::json> events;
        std::vector<nlohmann::json> logs;
        for (const auto& request : receiver_.requests("POST", kRoute)) {
            auto envelope = zolmi::test::parse_envelope(request.body);
            for (const auto& item : envelope.items) {
                if (item.header["type"] == "event") events.push_back(item.json());
                if (item.header["type"] == "log") {
                    // A named copy keeps the batch alive during the loop over its items; a log
                    // item carries several entries, an event item just one event.
                    const nlohmann::json batch = item.json();
                    for (const auto& entry : batch["items"]) logs.push_back(entry);
                }
            }
        }
        return {events, logs};
    }

    zolmi::test::FakeService receiver_;
    crash::Guard guard_;
};

TEST_F(ReportsToReceiver, LogLevelsBecomeEventsBreadcrumbsAndLogEntries) {
    const std::string_view target = "zolmi_desktop_lib::test";
    // The prefix marks this test's own records, so breadcrumbs or entries from elsewhere can be
    // skipped, and its fresh word keeps the texts clear of the repeat limit.
    const std::string p = "layer check " + fresh_word() + " ";
    core::log::debug(target, p + "debug line");
    core::log::info(target, p + "info line", {{"count", 3}, {"flag", true}, {"ratio", 0.5}});
    core::log::warn(target, p + "warn line", {{"name", "text"}});
    core::log::error(target, p + "error line", {{"smoke_test", true}, {"surface", "desktop-native"}});
    auto [events, logs] = received();

    // Of the four records only the error becomes an event. The lower levels reach the receiver as
    // its breadcrumbs and as log entries.
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event["message"]["formatted"], p + "error line");
    // Field types are kept: a boolean stays a boolean.
    EXPECT_EQ(event["extra"]["smoke_test"], true);
    EXPECT_EQ(event["extra"]["surface"], "desktop-native");
    std::vector<std::string> crumbs;
    for (const auto& crumb : event["breadcrumbs"]["values"]) {
        const std::string message = crumb["message"];
        if (message.starts_with(p)) crumbs.push_back(message);
        if (message == p + "info line") {
            EXPECT_EQ(crumb["level"], "info");
            EXPECT_EQ(crumb["data"]["count"], 3);
            EXPECT_EQ(crumb["data"]["flag"], true);
            EXPECT_EQ(crumb["data"]["ratio"], 0.5);
        }
        if (message == p + "warn line") {
            // The name of this level differs by destination: warning in a breadcrumb, warn in the
            // log entries compared below.
            EXPECT_EQ(crumb["level"], "warning");
        }
    }
    // The debug line is in neither list. The error line is missing here too, because it is the
    // event itself and not a breadcrumb of it.
    EXPECT_EQ(crumbs, (std::vector<std::string>{p + "info line", p + "warn line"}));

    std::vector<std::string> bodies;
    for (const auto& entry : logs) {
        const std::string body = entry["body"];
        if (body.starts_with(p)) bodies.push_back(std::string(entry["level"]) + " " + body.substr(p.size()));
    }
    // Each text is the level, a space and what follows the prefix, hence the doubled words.
    EXPECT_EQ(bodies, (std::vector<std::string>{"info info line", "warn warn line", "error error line"}));
}

TEST_F(ReportsToReceiver, BreadcrumbsAreScrubbedLikeTheEvent) {
    const std::string_view target = "zolmi_desktop_lib::test";
    core::log::warn(target, "part upload failed: PUT https://s3.test/p?uploadToken=s3cr3t-token&part=2",
                    {{"owner", "jane.doe@example.com"}, {"authorization", "Bearer abc.def"},
                     {"detail", "auth bearer QWxhZGRpbjpvcGVu"}});
    core::log::info(target, "signed in as jane.doe@example.com");
    // Warnings and info lines travel as breadcrumbs of the next event, so an error is needed to
    // send them.
    core::log::error(target, "breadcrumb scrub check " + fresh_word());
    auto [events, logs] = received();

    ASSERT_EQ(events.size(), 1u);
    // The search covers the whole breadcrumb JSON as text, so a secret left in any field would be
    // found, not only in those checked below.
    const std::string sent = events[0]["breadcrumbs"].dump();
    for (const char* secret : {"s3cr3t-token", "jane.doe@example.com", "abc.def", "QWxhZGRpbjpvcGVu"}) {
        EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
    }
    bool upload_crumb = false;
    for (const auto& crumb : events[0]["breadcrumbs"]["values"]) {
        // Compares against the redacted text, so the flag set below also proves that the address
        // was redacted as expected; without the flag, a loop with no match would pass.
        if (crumb["message"] != "part upload failed: PUT https://s3.test/p?uploadToken=[Filtered]&part=2") continue;
        upload_crumb = true;
        EXPECT_EQ(crumb["data"]["owner"], "[email]");
        // Hidden because of its key, so the word Bearer is gone as well; the detail field below
        // has an ordinary key and loses only the credential.
        EXPECT_EQ(crumb["data"]["authorization"], "[Filtered]");
        EXPECT_EQ(crumb["data"]["detail"], "auth Bearer [Filtered]");
    }
    EXPECT_TRUE(upload_crumb) << sent;
}

TEST_F(ReportsToReceiver, WebviewErrorsCarryTheirWindowAndSurfaceOnlyForThemselves) {
    const std::string message = "TypeError: " + fresh_word() + " is undefined";
    capture_webview_error(message, "main", std::string("app.js:10"), std::string("at f (app.js:10)"));
    // Logged right after the web-view error to show that the window, surface and stack given there
    // do not stay behind for the next event.
    core::log::error("zolmi_desktop_lib::test", "back-end error after a web-view error " + fresh_word());
    auto [events, logs] = received();

    ASSERT_EQ(events.size(), 2u);
    const auto& webview = events[0];
    EXPECT_EQ(webview["message"]["formatted"], message);
    EXPECT_EQ(webview["tags"]["window"], "main");
    EXPECT_EQ(webview["tags"]["surface"], "desktop-webview");
    EXPECT_EQ(webview["extra"]["source"], "app.js:10");
    EXPECT_EQ(webview["extra"]["stack"], "at f (app.js:10)");
    const auto& native = events[1];
    EXPECT_EQ(native["tags"]["surface"], "desktop-native");
    EXPECT_FALSE(native["tags"].contains("window"));
    // Checks for extra first, since an event may come without one and reading an absent key from a
    // const JSON object is not allowed.
    EXPECT_FALSE(native.contains("extra") && native["extra"].contains("stack"));
}

}  // namespace
}  // namespace zolmi::shell
