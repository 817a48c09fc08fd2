/*
 * Runs the crash client against a local HTTP service and checks what it posts, what its filters
 * hold back and what happens without a client. init() installs a client that lasts as long as the
 * returned guard, and the capture functions work only while it is there, so a test keeps its guard
 * while it captures. Reports are sent in the background, so tests wait in envelopes() or let the
 * guard flush before they look at requests. The last test expects no client, so no guard may
 * outlive its test.
 */
#include "platform/crash/crash_client.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/crash_envelope.hpp"
#include "support/fake_service.hpp"

namespace zolmi::platform::crash {
namespace {

using namespace std::chrono_literals;
using zolmi::test::FakeAnswer;
using zolmi::test::FakeService;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The 42 is the project number that dsn() puts at the end of its address; the two must agree.
constexpr const char* kRoute = "/api/42/envelope/";

class CrashClientTest : public testing::Test {
protected:
    void SetUp() override { service_.set_default("POST", kRoute, FakeAnswer::json(200, {{"id", "x"}})); }

    std::string dsn() const { return fmt::format("http://{}@127.0.0.1:{}/42", kKey, service_.port()); }

    // Waits for count requests, then parses every one received, so the result can be longer or,
    // after a timeout, shorter. Callers therefore assert its size before they index.
    std::vector<zolmi::test::Envelope> envelopes(std::size_t count) {
        EXPECT_TRUE(service_.wait_for_requests("POST", kRoute, count));
        std::vector<zolmi::test::Envelope> out;
        for (const auto& request : service_.requests("POST", kRoute)) out.push_back(zolmi::test::parse_envelope(request.body));
        return out;
    }

    FakeService service_;
};

TEST(Dsn, ParsesTheServiceEndpoint) {
    auto dsn = Dsn::parse("https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4507");
    ASSERT_TRUE(dsn.has_value()) << dsn.error().chain();
    EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.io/api/4507/envelope/");
    // In order: no scheme, a wrong scheme, no key, no project, a project that is not a number.
    for (const char* bad : {"o1.example.io/1", "ftp://k@h/1", "https://h/1", "https://k@h/", "https://k@h/abc"}) {
        EXPECT_FALSE(Dsn::parse(bad).has_value()) << bad;
    }
}

TEST_F(CrashClientTest, SendsEventsWithScopeReleaseAndBreadcrumbs) {
    Options options;
    options.release = "zolmi-desktop@1.1.82";
    options.environment = "staging";
    auto guard = init(dsn(), options);
    ASSERT_TRUE(guard.has_value());
    set_tag("surface", "desktop-native");
    add_breadcrumb({0, Level::info, "zolmi_desktop_lib", "tray ready", {}});

    Scope scope;
    // Uses the same key as the global tag, so the first event shows which of the two wins.
    scope.tags["surface"] = "desktop-webview";
    scope.extra["source"] = "main.js";
    with_scope(scope, [] { capture_message("from the page"); });
    capture_message("from the back end");

    auto received = envelopes(2);
    ASSERT_EQ(received.size(), 2u);
    const auto request = service_.requests("POST", kRoute)[0];
    EXPECT_NE(request.header("X-Sentry-Auth").value_or("").find(std::string("sentry_key=") + kKey), std::string::npos);

    nlohmann::json first = received[0].find("event")->json();
    EXPECT_EQ(first["message"]["formatted"], "from the page");
    EXPECT_EQ(first["release"], "zolmi-desktop@1.1.82");
    EXPECT_EQ(first["environment"], "staging");
    EXPECT_EQ(first["tags"]["surface"], "desktop-webview");
    EXPECT_EQ(first["extra"]["source"], "main.js");
    EXPECT_EQ(first["breadcrumbs"]["values"][0]["message"], "tray ready");
    EXPECT_EQ(received[0].header["event_id"], first["event_id"]);

    // The temporary scope did not outlive its call.
    nlohmann::json second = received[1].find("event")->json();
    EXPECT_EQ(second["tags"]["surface"], "desktop-native");
    EXPECT_FALSE(second.contains("extra"));
}

TEST_F(CrashClientTest, AStalledServiceDoesNotMakeTheQueueGrowWithoutBound) {
    // The first report hangs until the service stops; the rest wait.
    service_.set_default("POST", kRoute, FakeAnswer::json(200, {{"id", "x"}}).after(std::chrono::hours(1)));
    auto guard = init(dsn(), Options{});
    ASSERT_TRUE(guard.has_value());
    // Has to be more than kMaxQueued, or the lower bound below could not be reached.
    for (int k = 0; k < 500; ++k) capture_message("report " + std::to_string(k));
    auto client = current();
    ASSERT_TRUE(client);
    EXPECT_LE(client->queued(), Client::kMaxQueued);
    // One less is allowed, for the report that may have been taken out of the queue to be sent.
    EXPECT_GE(client->queued(), Client::kMaxQueued - 1);
    // Ends the hanging request before the guard's destructor flushes; its answer is an hour away.
    service_.stop();
}

TEST_F(CrashClientTest, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
    auto guard = init(dsn(), Options{});
    ASSERT_TRUE(guard.has_value());
    // The byte 0xFF cannot occur in UTF-8, and nlohmann::json by default throws on such text when
    // it serializes.
    EXPECT_TRUE(capture_message("bad \xff text"));
    auto received = envelopes(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].find("event")->json()["message"]["formatted"], "bad \uFFFD text");
}

TEST_F(CrashClientTest, FiltersDecideWhatLeaves) {
    Options options;
    options.before_send = [](Event event) -> std::optional<Event> {
        if (event.message == "drop me") return std::nullopt;
        event.extra["seen"] = true;
        return event;
    };
    options.before_send_log = [](LogEntry entry) -> std::optional<LogEntry> {
        entry.body += " (scrubbed)";
        return entry;
    };
    auto guard = init(dsn(), options);
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(capture_message("drop me").has_value());
    // The log goes out in an envelope of its own, ahead of the event captured after it, so it is
    // at index 0 below.
    capture_log({Level::warning, "disk low", {{"free_bytes", 12}}, 0});
    EXPECT_TRUE(capture_message("keep me").has_value());

    auto received = envelopes(2);
    ASSERT_EQ(received.size(), 2u);
    nlohmann::json logs = received[0].find("log")->json();
    EXPECT_EQ(logs["items"][0]["body"], "disk low (scrubbed)");
    EXPECT_EQ(logs["items"][0]["level"], "warn");
    EXPECT_EQ(logs["items"][0]["attributes"]["free_bytes"]["value"], 12);
    nlohmann::json event = received[1].find("event")->json();
    EXPECT_EQ(event["message"]["formatted"], "keep me");
    EXPECT_EQ(event["extra"]["seen"], true);
}

TEST_F(CrashClientTest, DroppingTheGuardFlushesAndStopsCapturing) {
    {
        auto guard = init(dsn(), Options{});
        ASSERT_TRUE(guard.has_value());
        capture_message("last words");
    }
    EXPECT_EQ(current(), nullptr);
    EXPECT_FALSE(capture_message("after the end").has_value());
    // No wait is needed, since the guard has already flushed. The count of one also shows that the
    // late message sent nothing.
    EXPECT_EQ(service_.requests("POST", kRoute).size(), 1u);
}

TEST(CrashClient, WithoutAClientNothingIsCaptured) {
    EXPECT_EQ(current(), nullptr);
    EXPECT_FALSE(capture_message("nobody listens").has_value());
    // With no client there is nothing to send, so this counts as flushed.
    EXPECT_TRUE(flush(10ms));
}

}  // namespace
}  // namespace zolmi::platform::crash
