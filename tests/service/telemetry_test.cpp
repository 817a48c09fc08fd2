/*
 * Checks telemetry from the text put into an event to the request the service receives. The
 * builders fill an event, build_analytics_request turns it into an address, a token and a body,
 * and track_event sends that in the background. Tests that track an event therefore wait for the
 * fake service to receive it before reading the requests. The install identity and the held
 * session come from the app, so they are set up before the event is built. Helpers for reducing
 * text to codes and for finding the OS version are tested by themselves.
 */
#include "service/telemetry.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "app_context/config.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "platform/framework/plugins/store.hpp"
#include "service/service_fixture.hpp"
#include "service/telemetry_code.hpp"
#include "support/checked.hpp"

namespace zolmi::service {
namespace {

namespace fw = platform::framework;
using zolmi::test::FakeAnswer;
using zolmi::test::kAnalyticsRoute;

TEST(TelemetryCodeTest, Examples) {
    std::string letters(200, 'x');
    struct Case {
        std::string text;
        std::string code;
    };
    // Characters outside the accepted set each become one underscore, and blank text becomes
    // "unknown". Length is counted in characters, not bytes: 79 letters and a two-byte "é" make
    // 80, so the "é" gives one underscore and "bbb" is cut off.
    for (const Case& c : std::vector<Case>{
             {"Device busy (code 5)", "Device busy _code 5_"},
             {"", "unknown"},
             {"   ", "unknown"},
             {"\xC3\xA9t\xC3\xA8", "_t_"},
             {letters, letters.substr(0, 80)},
             {"()", "__"},
             {std::string(79, 'a') + "\xC3\xA9" + "bbb", std::string(79, 'a') + "_"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(telemetry_code(c.text), c.code);
    }
}

TEST(TelemetryEventTest, BuildersSanitiseOnlyTheirFields) {
    // The reason, version and error name are cleaned, while the recording id, event id and
    // timestamp pass through as given. An absent property leaves no key, and setting "n" twice
    // keeps the later value.
    auto event = TelemetryEvent("desktop_update_failed")
                     .with_reason_code_text("Disk full (28)")
                     .with_to_version("1.2.0 beta/2")
                     .with_sanitised_optional_text(std::optional<std::string>("Io(Error)"))
                     .with_recording_id("Rec (1)")
                     .with_event_id_and_timestamp("id (1)", "2030-01-01T00:00:00Z")
                     .with_text_property("a", std::nullopt)
                     .with_optional_text_property("b", std::optional<std::string_view>("x"))
                     .with_optional_float_property("nan", std::nan(""))
                     .with_optional_float_property("inf", HUGE_VAL)
                     .with_optional_int_property("n", 1u)
                     .with_optional_int_property("n", 2u)
                     .with_optional_bool_property("none", std::nullopt);
    EXPECT_EQ(event.reason_code, "Disk full _28_");
    EXPECT_EQ(event.to_version, "1.2.0 beta_2");
    EXPECT_EQ(event.error_name, "Io_Error_");
    EXPECT_EQ(event.recording_id, "Rec (1)");
    EXPECT_EQ(event.event_id, "id (1)");
    // NaN and infinity have no form in JSON, so they are kept as null and their keys stay visible,
    // unlike "a" and "none", which are missing altogether.
    EXPECT_EQ(event.properties, (nlohmann::json{{"b", "x"}, {"nan", nullptr}, {"inf", nullptr}, {"n", 2}}));
    // Passing no text clears an error name set earlier; it does not leave the old one in place.
    event.with_sanitised_optional_text(std::nullopt);
    EXPECT_EQ(event.error_name, std::nullopt);
}

TEST(OsVersionTest, LastVersionToken) {
    struct Case {
        std::string text;
        std::optional<std::string> token;
    };
    // The last fitting token wins, and the closing bracket is not part of it. Tokens may have up
    // to 32 characters: a run of 32 is taken, while one of 33 is passed over and the search falls
    // back to "10.0". Characters such as '_' and '+' may follow the leading digit.
    for (const Case& c : std::vector<Case>{
             {"Microsoft Windows [Version 10.0.22631.4460]", "10.0.22631.4460"},
             {"no digits here", std::nullopt},
             {"", std::nullopt},
             {"10.0 then " + std::string("1") + std::string(32, '2'), "10.0"},
             {"1 " + std::string(32, '3'), std::string(32, '3')},
             {"v2 build-7 9_x+y", "9_x+y"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(last_version_token(c.text), c.token);
    }
}

// Runs the script through "sh -c", which lets a test choose the output, exit code and running time
// of a probe.
core::ProcessCommand shell_command(std::string script) {
    core::ProcessCommand command;
    command.program = "sh";
    command.args = {"-c", std::move(script)};
    return command;
}

TEST(OsVersionTest, ProbeReadsTheCommandsOutputWithinItsTimeLimit) {
    using std::chrono::milliseconds;
    // The doubled backslashes reach printf as escapes, so the output has the carriage returns and
    // the leading blank line that the probe has to cope with.
    EXPECT_EQ(probe_os_version(shell_command("printf '\\r\\nMicrosoft Windows [Version 10.0.22631.4460]\\r\\n'"),
                               milliseconds(5000)),
              "10.0.22631.4460");
    // A version that was printed is still discarded when the command exits with a failure.
    EXPECT_EQ(probe_os_version(shell_command("echo 10.0.1; exit 3"), milliseconds(5000)), std::nullopt);
    // A program that cannot be started gives no version, just like one that fails.
    EXPECT_EQ(probe_os_version(core::ProcessCommand{"no-such-program-zolmi", {}, {}, {}}, milliseconds(5000)), std::nullopt);
    // A probe that never ends gives no version once its limit has passed.
    EXPECT_EQ(probe_os_version(shell_command("echo 10.0.1; sleep 60"), milliseconds(100)),
              std::nullopt);
}

class TelemetryTest : public test::ServiceFixture {
protected:
    // The index counts from zero, so the wait is for index + 1 requests. If they do not come, the
    // expectation fails and a null value is returned in place of a read past the end.
    nlohmann::json wait_for_event_body(std::size_t index) {
        EXPECT_TRUE(service_.wait_for_requests("POST", kAnalyticsRoute, index + 1));
        auto requests = service_.requests("POST", kAnalyticsRoute);
        return requests.size() > index ? requests[index].json() : nlohmann::json();
    }
    // Takes session_mutex, as the session may be read from another thread. The far expiry date
    // keeps the session fresh for the whole test.
    void hold_session(std::string token) {
        std::lock_guard lock(auth_->session_mutex);
        auth_->session = DesktopSession{std::move(token), "2999-01-01T00:00:00Z", {"u", "e", std::nullopt, std::nullopt}};
    }
};

TEST_F(TelemetryTest, RequestBodyAsTheServiceReceivesIt) {
    auto event = TelemetryEvent("recording_failed")
                     .with_recording_id("rec-1")
                     .with_stage("initiate")
                     .with_reason_code_str("Plan limit (402)")
                     .with_elapsed_ms(1500)
                     .with_event_id_and_timestamp("evt-1", "2030-01-01T00:00:00Z")
                     .with_optional_text_property("source", std::optional<std::string_view>("mac"))
                     .with_optional_text_property("reason_code", std::optional<std::string_view>("x"))
                     .with_optional_float_property("ratio", 1.5)
                     .with_optional_float_property("bad", std::nan(""));
    track_event(app(), event);
    auto body = wait_for_event_body(0);

    // The event tries to set "source" and "reason_code" as free properties, but the values "mac"
    // and "x" lose to the client's own source and to the event's reason field. The reason is
    // cleaned on the way: "Plan limit (402)" becomes "Plan limit _402_".
    nlohmann::json properties = {{"source", "windows"},   {"client_version", "1.1.82"}, {"os", "Windows"},
                                 {"recordingId", "rec-1"}, {"stage", "initiate"},        {"reason_code", "Plan limit _402_"},
                                 {"elapsed_ms", 1500},     {"ratio", 1.5},               {"bad", nullptr}};
    // These two depend on the machine running the test, so they are expected just when the same
    // lookups find a value here.
    if (auto version = cached_os_version()) properties["os_version"] = *version;
    if (const auto& installer = app_context::detect_installer_kind()) properties["installer"] = *installer;
    // Asked for after the event was sent: the body must hold the identity that later calls return
    // too.
    auto install_id = ensure_install_id(app());
    ASSERT_TRUE(install_id);
    EXPECT_EQ(body, (nlohmann::json{{"eventId", "evt-1"},
                                    {"event", "recording_failed"},
                                    {"properties", properties},
                                    {"timestamp", "2030-01-01T00:00:00Z"},
                                    {"installId", *install_id}}));
    auto request = service_.requests("POST", kAnalyticsRoute)[0];
    // Comparing parsed JSON ignores the order of keys, so the order on the wire is checked on the
    // raw text.
    EXPECT_TRUE(request.body.starts_with(R"({"event":"recording_failed","eventId":"evt-1","installId":")"))
        << request.body;
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Zolmi-Desktop/1.1.82 (windows)");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(TelemetryTest, BearerTokenOnlyForARealFreshSession) {
    struct Case {
        std::string name;
        std::optional<std::string> token;  // held session token
        std::optional<std::string> development_token;
        std::optional<std::string> authorization;
    };
    // The token is withheld when it equals the configured development token. A development token
    // that differs from the held one has no effect, as the last case shows.
    for (const Case& c : std::vector<Case>{
             {"signed out", std::nullopt, std::nullopt, std::nullopt},
             {"signed in", "tok", std::nullopt, "Bearer tok"},
             {"development session", "dev-tok", "dev-tok", std::nullopt},
             {"other development token", "tok", "dev-tok", "Bearer tok"},
         }) {
        SCOPED_TRACE(c.name);
        // The slashes added to the origin must not reach the request address checked below.
        start(service_.origin() + "//", std::nullopt, c.development_token);
        if (c.token) hold_session(*c.token);
        auto request = build_analytics_request(app(), TelemetryEvent("e"));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->url, service_.origin() + "/api/analytics/posthog-event");
        // Signed out, both sides are empty and compare equal, which also gives no token. With
        // "tok" held and "dev-tok" configured they differ, and "tok" is expected.
        EXPECT_EQ(request->bearer_token, c.token == c.development_token ? std::nullopt : c.token);
        // Empties the list so that the first request read below belongs to this case.
        service_.clear_requests();
        track_event(app(), TelemetryEvent("e"));
        ASSERT_TRUE(service_.wait_for_requests("POST", kAnalyticsRoute, 1));
        EXPECT_EQ(service_.requests("POST", kAnalyticsRoute)[0].header("Authorization"), c.authorization);
    }
}

TEST_F(TelemetryTest, EveryRequestGetsItsOwnEventIdUnlessGivenOne) {
    auto first = CHECKED_VALUE(build_analytics_request(app(), TelemetryEvent("e")));
    auto second = CHECKED_VALUE(build_analytics_request(app(), TelemetryEvent("e")));
    // Without an id from the caller, each build draws a new UUID, so two events of the same name
    // stay distinct. No timestamp is made up; the field is left out.
    EXPECT_NE(first.body["eventId"], second.body["eventId"]);
    EXPECT_TRUE(core::parse_hyphenated_uuid(first.body["eventId"].get<std::string>()));
    EXPECT_FALSE(first.body.contains("timestamp"));
}

TEST_F(TelemetryTest, NoConfigNoRequest) {
    // This app gets an identifier and nothing more, so a request has no configuration to take its
    // address from.
    fw::Builder builder;
    fw::Context context;
    context.identifier = "com.zolmi.desktopapp";
    auto bare = CHECKED_VALUE(builder.build(std::move(context)));
    EXPECT_FALSE(build_analytics_request(bare.handle(), TelemetryEvent("e")));

    // Tracked without a service to send to, the event goes nowhere: the only
    // request the service sees is the one of the configured app that follows.
    service_.clear_requests();
    track_event(bare.handle(), TelemetryEvent("unsent"));
    track_event(app(), TelemetryEvent("sent"));
    ASSERT_TRUE(service_.wait_for_requests("POST", kAnalyticsRoute, 1));
    // Asked for without a route, so a request to any other address would be counted as well.
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].json()["event"], "sent");
}

TEST_F(TelemetryTest, InstallIdentityKeptWhileItIsAUuid) {
    auto store = CHECKED_VALUE(fw::open_store(app(), "settings.json"));
    struct Case {
        nlohmann::json stored;
        bool kept;
    };
    // Upper case, braces and missing hyphens are all accepted as a UUID. Other text, a number or
    // null is replaced.
    for (const Case& c : std::vector<Case>{
             {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
             {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
             {"67e5504410b1426f9247bb680e5fe0c8", true},
             {"not a uuid", false},
             {42, false},
             {nullptr, false},
         }) {
        SCOPED_TRACE(c.stored.dump());
        store->set("install_id", c.stored);
        auto id = ensure_install_id(app());
        ASSERT_TRUE(id);
        if (c.kept) {
            // The stored spelling is returned unchanged, not rewritten to the hyphenated form, so
            // an existing identity stays the same to the service.
            EXPECT_EQ(*id, c.stored.get<std::string>());
        } else {
            EXPECT_TRUE(core::parse_hyphenated_uuid(*id));
            EXPECT_EQ(store->get("install_id"), nlohmann::json(*id));
            // Read from the file itself, because an identity held just in memory would change at
            // the next start.
            auto saved = CHECKED_VALUE(core::json::parse(CHECKED_VALUE(core::read_file(store->path()))));
            EXPECT_EQ(saved["install_id"], *id);
        }
        // A second call must return the same id; otherwise one install would look like several.
        EXPECT_EQ(ensure_install_id(app()), id);
    }
}

std::size_t thread_count() {
    std::size_t count = 0;
    // Linux lists one entry here for each thread of the process, so the count covers threads from
    // libraries too.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST_F(TelemetryTest, ABurstAgainstASlowServiceNeitherBlocksNorMakesThreads) {
    zolmi::test::FakeService slow;
    // No answer comes during the test, however long a loaded machine takes
    // over the burst: every request sent stays in flight (the stop below ends them).
    slow.set_default("POST", kAnalyticsRoute, FakeAnswer::json(200, nlohmann::json::object()).after(std::chrono::seconds(120)));
    start(slow.origin());
    track_event(app(), TelemetryEvent("warm_up"));  // the pools and once-values exist now
    ASSERT_TRUE(slow.wait_for_requests("POST", kAnalyticsRoute, 1));
    // Taken after the first event has arrived, so that threads started once on first use are not
    // blamed on the burst.
    const std::size_t before = thread_count();

    // A caller that waited for each answer would wait here for good.
    for (int i = 0; i < 1000; ++i) track_event(app(), TelemetryEvent("burst"));

    // The allowance of 8 leaves room for a small pool to grow, while one thread for each of the
    // 1000 events would far exceed it.
    EXPECT_LE(thread_count(), before + 8);
    // Nothing is answered, so requests already sent never make room for others: at most 8 are out,
    // the first event included, and the rest have to wait on the client's side.
    EXPECT_LE(slow.requests("POST", kAnalyticsRoute).size(), 8u);
    slow.stop();  // the queued events then fail fast
}

}  // namespace
}  // namespace zolmi::service
