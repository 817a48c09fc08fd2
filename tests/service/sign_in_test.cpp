/*
 * Drives desktop sign-in from end to end against a fake service. Beginning a sign-in records a
 * state with its verifier and opens a browser page; the fake turns that page into a callback link,
 * and running the link redeems the state for a session. A callback therefore needs an earlier
 * begin, and the pending map, the session, the files on disk, the auth events and the host calls
 * show what each step did. run_deep_link hands its error back to the test, while handle_deep_link
 * turns it into a log line, so the failure tests read the log. Expiry is tested on a clock the
 * tests move by hand.
 */
#include "service/sign_in.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "service/service_fixture.hpp"
#include "recording/wait_until.hpp"
#include "shell/log_capture.hpp"
#include "support/checked.hpp"

namespace zolmi::service {
namespace {

namespace fw = platform::framework;
using core::log::Level;
using zolmi::test::FakeAnswer;

// Keeps the records whose target matches exactly, in the order they were logged. Tests can then
// compare whole lists without being upset by lines other parts log meanwhile.
std::vector<std::pair<Level, std::string>> lines_of(const shell::test::LogCapture& logs, std::string_view target) {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& record : logs.records()) {
        if (record.target == target) out.emplace_back(record.level, record.message);
    }
    return out;
}

core::Url url(std::string_view text) { return CHECKED_VALUE(core::parse_url(text)); }

TEST(PkceTest, ValuesAndTheSignInPage) {
    // Computed apart: base64url(SHA-256(verifier)) without padding.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9bQKZx3Z8ip3qcA1e4dw8DRaY"), "pXImArXSv95VKDv9T1loNHgfTDd-aj33-FsqJOhc9Wo");
    // Unpadded base64 carries 6 bits per character, rounded up: 32 bytes are 256 bits and need 43
    // characters, 16 bytes are 128 bits and need 22.
    for (auto [bytes, length] : {std::pair{32u, 43u}, std::pair{16u, 22u}}) {
        auto token = random_url_token(bytes);
        EXPECT_EQ(token.size(), length);
        // The URL-safe alphabet has '-' and '_' in place of '+' and '/', and no '=' padding, so a
        // token can stand in a query without escaping.
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_NE(random_url_token(16), random_url_token(16));

    // The page replaces the path, query and fragment of the base, so "/app/?x=1#top" leaves no
    // trace. Values are form-encoded: "c+/" becomes "c%2B%2F" and the space in "s t" becomes '+'.
    EXPECT_EQ(CHECKED_VALUE(sign_in_page_url("https://zolmi.test/app/?x=1#top", "c+/", "s t")),
              "https://zolmi.test/desktop-login?code_challenge=c%2B%2F&state=s+t");
    // The port survives, and trailing slashes on the base do not end up doubled before the page's
    // path.
    EXPECT_EQ(CHECKED_VALUE(sign_in_page_url("http://127.0.0.1:4000//", "c", "s")),
              "http://127.0.0.1:4000/desktop-login?code_challenge=c&state=s");
    auto invalid = sign_in_page_url("not a url", "c", "s");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().chain().starts_with("invalid api_base: ")) << invalid.error().chain();
}

TEST(ConsumedStatesTest, RememberedFor600Seconds) {
    core::Instant t0{std::chrono::hours(1)};
    std::map<std::string, core::Instant> consumed;
    remember_consumed_sign_in_state(consumed, "a", t0);
    remember_consumed_sign_in_state(consumed, "b", t0 + std::chrono::seconds(1));
    // Here "a" is 599.999 s old and "b" one second younger, so both stay.
    prune_consumed_sign_in_states(consumed, t0 + std::chrono::milliseconds(599'999));
    EXPECT_EQ(consumed.size(), 2u);
    // The limit itself counts as expired: "a" is exactly 600 s old and goes, "b" is 599 s old and
    // stays.
    prune_consumed_sign_in_states(consumed, t0 + std::chrono::seconds(600));
    EXPECT_EQ(consumed.size(), 1u);
    EXPECT_TRUE(consumed.contains("b"));
    // An instant before the recorded one counts as no age at all.
    prune_consumed_sign_in_states(consumed, t0);
    EXPECT_TRUE(consumed.contains("b"));
    // Recording again refreshes the instant.
    remember_consumed_sign_in_state(consumed, "b", t0 + std::chrono::seconds(500));
    // Counted from the refreshed instant "b" is 500 s old and stays; counted from its first
    // recording it would be 999 s old and would be dropped.
    prune_consumed_sign_in_states(consumed, t0 + std::chrono::seconds(1000));
    EXPECT_TRUE(consumed.contains("b"));
}

class SignInTest : public test::ServiceFixture {
protected:
    // Begins a sign-in and answers the page the browser was sent to: the
    // callback link the service would send back.
    std::string begin_and_get_callback() {
        // The checks here are EXPECT, not ASSERT, because a fatal assertion can only be used in a
        // function returning void.
        EXPECT_TRUE(begin_sign_in(app(), *auth_));
        auto opened = app().state<fw::Shell>().opened();
        EXPECT_FALSE(opened.empty());
        // The newest page is the one just opened, so repeated calls give links for different
        // sign-ins. The empty check keeps back() off an empty list once the expectation above has
        // failed.
        return opened.empty() ? std::string() : fake_auth_.callback_for(opened.back());
    }
};

// A second begin must not replace the first: both states stay pending, each with its own verifier,
// and the file mirrors the map in memory.
TEST_F(SignInTest, BeginKeepsEachPendingSignInAndOpensItsPage) {
    ASSERT_TRUE(begin_sign_in(app(), *auth_));
    ASSERT_TRUE(begin_sign_in(app(), *auth_));
    auto opened = app().state<fw::Shell>().opened();
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(auth_->pending.size(), 2u);
    auto stored = CHECKED_VALUE(core::json::parse(CHECKED_VALUE(core::read_file(dir_ / "pending-auth.json"))));
    EXPECT_EQ(stored, nlohmann::json(auth_->pending));
    for (const auto& page : opened) {
        auto query = core::form_decode_map(*url(page).query);
        ASSERT_EQ(query.size(), 2u);
        // Checked before the lookup below, because indexing the map with an unknown state would
        // insert an empty verifier and hide the real fault.
        ASSERT_TRUE(auth_->pending.contains(query["state"]));
        // The page carries the hash of the verifier, never the verifier itself, which is kept
        // under the state until the exchange needs it.
        EXPECT_EQ(query["code_challenge"], pkce_challenge(auth_->pending[query["state"]]));
        EXPECT_TRUE(page.starts_with(service_.origin() + "/desktop-login?code_challenge="));
    }
}

TEST_F(SignInTest, ConcurrentSignInsAllReachThePendingFile) {
    // Each begin writes the whole pending list: the last rename must carry
    // every sign-in begun before it, whatever order the writers finish in.
    std::vector<std::thread> threads;
    // Workers only count their failures; the total is judged on the main thread after the joins.
    std::atomic<int> failures{0};
    for (int i = 0; i < 200; ++i) {
        threads.emplace_back([&] {
            if (!begin_sign_in(app(), *auth_)) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The joins above make it sound to read the map without a lock. A count of 200 also shows that
    // no two sign-ins drew the same state.
    ASSERT_EQ(auth_->pending.size(), 200u);
    auto stored = CHECKED_VALUE(core::json::parse(CHECKED_VALUE(core::read_file(dir_ / "pending-auth.json"))));
    // If an older snapshot were renamed into place last, the file would lack some of the 200
    // entries and differ from memory.
    EXPECT_EQ(stored, nlohmann::json(auth_->pending));
}

TEST_F(SignInTest, CallbackExchangesOnceAndSignsIn) {
    std::string first = begin_and_get_callback();
    std::string second = begin_and_get_callback();
    auto first_state = core::form_decode_map(*url(first).query)["state"];
    // Copied before the link runs, because redeeming a state removes its entry from the pending
    // map.
    auto verifier = auth_->pending[first_state];
    shell::test::LogCapture logs;

    ASSERT_TRUE(run_deep_link(app(), url(first)));

    auto exchanges = service_.requests("POST", zolmi::test::kExchangeRoute);
    // ASSERT, since the checks below index the first element.
    ASSERT_EQ(exchanges.size(), 1u);
    // The verifier sent is the one stored under this link's state, although a later sign-in was
    // begun in between. Comparing the raw text also fixes the order of the two fields.
    EXPECT_EQ(exchanges[0].body, R"({"code":"code-1","code_verifier":")" + verifier + R"("})");
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/json");
    EXPECT_EQ(exchanges[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(exchanges[0].header("User-Agent"), "Zolmi-Desktop/1.1.82 (windows)");

    auto session = CHECKED_VALUE(fake_auth_.last_session());
    EXPECT_EQ(current_access_token(*auth_), session["token"].get<std::string>());
    // Compared as text, not as parsed JSON, so the field order and the explicit null for a missing
    // avatar are part of the file format this test holds fixed.
    EXPECT_EQ(CHECKED_VALUE(core::read_file(session_path_)),
              R"({"token":")" + session["token"].get<std::string>() +
                  R"(","expires_at":"2999-01-01T00:00:00Z","user":{"id":"user-1","email":"ann@example.com","name":"Ann","avatar_url":null}})");
    struct stat info {};
    ASSERT_EQ(::stat(session_path_.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the token's file may be read
    // and written by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(auth_events(), (std::vector<nlohmann::json>{
                                 {{"signed_in", true},
                                  {"user", {{"id", "user-1"}, {"email", "ann@example.com"}, {"name", "Ann"}, {"avatar_url", nullptr}}}}}));
    // The order matters as well: onboarding is asked for before the main window.
    EXPECT_EQ(host_->calls(), (std::vector<std::string>{"show_onboarding_if_open", "show_main"}));
    EXPECT_EQ(crash_users_, (std::vector<std::optional<std::string>>{"user-1"}));
    // The other sign-in stays pending, in memory and in the file.
    EXPECT_EQ(auth_->pending.size(), 1u);
    EXPECT_EQ(CHECKED_VALUE(core::json::parse(CHECKED_VALUE(core::read_file(dir_ / "pending-auth.json")))),
              nlohmann::json(auth_->pending));

    // The same link again: ignored quietly, no second exchange.
    ASSERT_TRUE(run_deep_link(app(), url(first)));
    // A repeated delivery reports success, so the unchanged count is what proves that no second
    // request was made.
    EXPECT_EQ(service_.requests("POST", zolmi::test::kExchangeRoute).size(), 1u);
    EXPECT_EQ(lines_of(logs, kAuthLogTarget),
              (std::vector<std::pair<Level, std::string>>{
                  {Level::info, "desktop auth exchange completed"},
                  {Level::info, "ignoring repeated delivery of an already-redeemed sign-in callback"}}));

    // A sign-in completed sends a forced install ping with the new token.
    ASSERT_TRUE(service_.wait_for_requests("POST", zolmi::test::kInstallRoute, 1));
    // The ping may arrive after run_deep_link has returned, hence the wait before the request list
    // is indexed.
    auto ping = service_.requests("POST", zolmi::test::kInstallRoute)[0];
    EXPECT_EQ(ping.header("Authorization"), "Bearer " + session["token"].get<std::string>());
    EXPECT_EQ(ping.json()["event"], "first_launch");

    // The second sign-in completes on its own.
    ASSERT_TRUE(run_deep_link(app(), url(second)));
    // Redeeming the first link and then repeating it has not disturbed the second state, which
    // still has its verifier and can be exchanged.
    EXPECT_TRUE(auth_->pending.empty());
    EXPECT_EQ(service_.requests("POST", zolmi::test::kExchangeRoute).size(), 2u);
}

TEST_F(SignInTest, TwoDeliveriesAtOnceMakeOneExchange) {
    std::string link = begin_and_get_callback();
    // The 200 ms delay holds the first exchange open long enough for the other delivery to arrive
    // while it is in flight, so the state has to be claimed before the answer comes, not after.
    service_.enqueue("POST", zolmi::test::kExchangeRoute,
                     FakeAnswer::json(200, {{"token", "t"},
                                            {"expires_at", "2999-01-01T00:00:00Z"},
                                            {"user", {{"id", "u"}, {"email", "e"}}}})
                         .after(std::chrono::milliseconds(200)));
    // Sized up front so that each thread writes its own element and the vector never grows under
    // them.
    std::vector<core::Status> results(2);
    std::thread a([&] { results[0] = run_deep_link(app(), url(link)); });
    std::thread b([&] { results[1] = run_deep_link(app(), url(link)); });
    a.join();
    b.join();
    // Neither caller sees an error: the delivery that loses the race is treated like a repeated
    // one.
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(service_.requests("POST", zolmi::test::kExchangeRoute).size(), 1u);
    EXPECT_EQ(auth_events().size(), 1u);
}

TEST_F(SignInTest, RedeemedStateIsForgottenAfter600Seconds) {
    std::string link = begin_and_get_callback();
    ASSERT_TRUE(run_deep_link(app(), url(link)));
    clock_.advance(std::chrono::seconds(599));
    // This repeat at 599 s is ignored quietly and must not renew the memory of the state. If it
    // did, the state would be one second old at the next delivery and that delivery would succeed
    // too.
    EXPECT_TRUE(run_deep_link(app(), url(link)));
    clock_.advance(std::chrono::seconds(1));
    // At 600 s the state is neither pending nor remembered as consumed, so the same link now
    // counts as unknown.
    auto again = run_deep_link(app(), url(link));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "unknown or already-consumed state");
}

TEST_F(SignInTest, LinkForms) {
    struct Case {
        std::string link;
        std::optional<std::string> error;     // none: handled without error
        std::optional<std::string> warning;   // the auth target's warning
        std::optional<std::string> host_call;
    };
    for (const Case& c : std::vector<Case>{
             {"ZOLMI://auth", "missing code", {}, {}},
             {"zolmi:auth?state=s", "missing code", {}, {}},
             {"zolmi://auth/any/path?code=c", "missing state", {}, {}},
             {"zolmi://other/auth/?code=c&state=s", "unknown or already-consumed state", {}, {}},
             {"zolmi:///auth?state=s&code=", "unknown or already-consumed state", {}, {}},
             {"zolmi://Auth", {}, "ignoring non-auth deep link: zolmi://Auth", {}},
             {"zolmi://open/thing?code=secret&state=s#frag", {}, "ignoring non-auth deep link: zolmi://open/thing", {}},
             {"zolmi://local/abc/", {}, {}, "open_local_viewer_window abc manual"},
             {"zolmi://local", {}, {}, "open_local_viewer_window  manual"},
             {"https://auth/?code=c&state=s", "unexpected scheme: https", {}, {}},
         }) {
        SCOPED_TRACE(c.link);
        // Starting afresh for each case lets the first host call read below belong to this link.
        start(service_.origin());
        shell::test::LogCapture logs;
        auto handled = run_deep_link(app(), url(c.link));
        EXPECT_EQ(handled ? std::nullopt : std::optional<std::string>(handled.error().chain()), c.error);
        auto warnings = lines_of(logs, kAuthLogTarget);
        EXPECT_EQ(warnings.empty() ? std::nullopt : std::optional<std::string>(warnings[0].second), c.warning);
        auto calls = host_->calls();
        EXPECT_EQ(calls.empty() ? std::nullopt : std::optional<std::string>(calls[0]), c.host_call);
    }
    // The fake service is shared by all the cases, so this covers each of them: no link here
    // carried a state that had been begun.
    EXPECT_TRUE(service_.requests("POST", zolmi::test::kExchangeRoute).empty());
}

TEST_F(SignInTest, FailedExchangesAreLoggedAndLeaveTheStateConsumed) {
    // Started just to obtain an origin and then stopped, so that connecting to that address fails.
    zolmi::test::FakeService gone;
    const std::string unreachable = gone.origin();
    gone.stop();
    struct Case {
        std::string name;
        std::optional<FakeAnswer> answer;
        bool unreachable = false;
        bool unwritable_session = false;
        Level level;
        std::string line_start;
    };
    // The level tells the kinds of failure apart: a request that got no answer is a warning marked
    // "(network)", while a refusal, an unusable answer or a failed write is an error.
    for (const Case& c : std::vector<Case>{
             {"refused", FakeAnswer::text(400, "bad code"), false, false, Level::error,
              "deep link handler failed: exchange failed (400 Bad Request): bad code"},
             {"no user", FakeAnswer::json(200, {{"token", "t"}, {"expires_at", "2999-01-01T00:00:00Z"}}), false, false,
              Level::error, "deep link handler failed: exchange response parse failed: missing field `user`"},
             {"unreachable", std::nullopt, true, false, Level::warn,
              "deep link handler failed (network): exchange request failed: "},
             {"session file cannot be written", std::nullopt, false, true, Level::error,
              "deep link handler failed: write session file: "},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::path session_path = session_path_;
        if (c.unwritable_session) {
            // A folder with something in it stands where the session file should go, so the
            // exchange succeeds and the write after it fails.
            session_path = dir_ / "session-folder";
            std::filesystem::create_directories(session_path / "in-the-way");
        }
        start(c.unreachable ? unreachable : service_.origin(), session_path);
        // Cases without an answer of their own use the fake's usual one, or never reach it.
        if (c.answer) service_.enqueue("POST", zolmi::test::kExchangeRoute, *c.answer);
        std::string link = begin_and_get_callback();
        shell::test::LogCapture logs;
        handle_deep_link(app(), url(link));
        auto lines = lines_of(logs, "zolmi_desktop_lib");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, c.level);
        EXPECT_TRUE(lines[0].second.starts_with(c.line_start)) << lines[0].second;
        // This holds for the write failure too: a session that could not be stored does not count
        // as signed in, although the service had granted it.
        EXPECT_FALSE(auth_status_snapshot(*auth_).signed_in);
        EXPECT_TRUE(auth_events().empty());
        EXPECT_TRUE(host_->calls().empty());
        // The state stays consumed: the same link is ignored.
        EXPECT_TRUE(run_deep_link(app(), url(link)));
    }
}

TEST_F(SignInTest, AnExchangeWithoutAnswerEndsAtItsTimeLimit) {
    // Pins the default before the next line shortens it to keep the test quick. The answer is due
    // after 60 s, so the limit of 200 ms is reached first.
    EXPECT_EQ(auth_->exchange_time_limit, std::chrono::seconds(30));
    auth_->exchange_time_limit = std::chrono::milliseconds(200);
    service_.enqueue("POST", zolmi::test::kExchangeRoute,
                     FakeAnswer::json(200, nlohmann::json::object()).after(std::chrono::seconds(60)));
    std::string link = begin_and_get_callback();
    shell::test::LogCapture logs;
    handle_deep_link(app(), url(link));
    auto lines = lines_of(logs, "zolmi_desktop_lib");
    ASSERT_EQ(lines.size(), 1u);
    // Running out of time is classed with the network failures, hence a warning and not an error.
    EXPECT_EQ(lines[0].first, Level::warn);
    EXPECT_TRUE(lines[0].second.starts_with("deep link handler failed (network): exchange request failed: "))
        << lines[0].second;
    EXPECT_FALSE(auth_status_snapshot(*auth_).signed_in);
    service_.stop();  // ends the answer still waiting
}

TEST_F(SignInTest, AnExpiredSessionFromTheServiceReadsAsSignedOut) {
    fake_auth_.set_expires_at("2001-01-01T00:00:00Z");
    ASSERT_TRUE(run_deep_link(app(), url(begin_and_get_callback())));
    // The session is held although the event reports signed out: freshness is judged when the
    // status is read, and dropping the session is a separate step.
    EXPECT_TRUE(auth_->session);
    EXPECT_EQ(auth_events(), (std::vector<nlohmann::json>{{{"signed_in", false}, {"user", nullptr}}}));
    // True means there was an expired session to clear.
    EXPECT_EQ(CHECKED_VALUE(clear_expired_session(*auth_, app())), true);
}

}  // namespace
}  // namespace zolmi::service

namespace zolmi::service {
namespace {

class SessionExpiryTest : public test::ServiceFixture {};

TEST_F(SessionExpiryTest, WatchClearsAnExpiredSessionEvery15Seconds) {
    clock_.set_wall(core::SystemTime{} + std::chrono::seconds(1'893'456'000));  // 2030-01-01T00:00:00Z
    // The session ends 20 s after the wall time set above, which falls between the first check at
    // 15 s and the second at 30 s.
    auth_->session = DesktopSession{"tok", "2030-01-01T00:00:20Z", {"u", "e", std::nullopt, std::nullopt}};
    // Written to disk as well, so that the removal of the file can be observed at the end.
    ASSERT_TRUE(persist_desktop_session(session_path_, *auth_->session));
    core::CancelToken stop;
    std::thread watch([&] { watch_session_expiry(app(), stop, clock_); });

    // Time may move only once the watcher has set its timer; an earlier advance would pass before
    // the wait began, and the check would not come when expected.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(std::chrono::seconds(15));  // first check: still fresh
    // A new timer shows that the first check has finished, so the session can be examined without
    // racing it.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    EXPECT_TRUE(auth_->session);
    clock_.advance(std::chrono::seconds(15));  // second check: expired
    // The check runs on the watcher's thread, so its event is polled for rather than expected at
    // once.
    EXPECT_TRUE(recording::test::eventually([&] { return !auth_events().empty(); }));
    // The watcher has to be cancelled before the join, which would otherwise wait on its loop; the
    // state below is read once the thread is gone.
    stop.cancel();
    watch.join();

    EXPECT_FALSE(auth_->session);
    EXPECT_FALSE(std::filesystem::exists(session_path_));
    EXPECT_EQ(auth_events(), (std::vector<nlohmann::json>{{{"signed_in", false}, {"user", nullptr}}}));
}

}  // namespace
}  // namespace zolmi::service
