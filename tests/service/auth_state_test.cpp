/*
 * Follows a desktop session from JSON text to a file on disk, into an AuthState at start-up and
 * out again through sign-out, expiry or a rejected token. restore_auth_state loads the session and
 * the pending sign-ins, and reports a restored user to the log and to a callback. A successful
 * clear deletes the file, drops the session in memory, passes the callback an empty user and emits
 * an event. The tests watch these effects through temporary folders, captured logs, the app's
 * emitted events and a clock moved by hand.
 */
#include "service/auth_state.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "shell/log_capture.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::service {
namespace {

namespace fw = platform::framework;
using core::log::Level;

// The far-off expiry keeps this session fresh in tests that pass no clock of their own.
const char* kFreshSession =
    R"({"token":"tok-1","expires_at":"2999-01-01T00:00:00Z","user":{"id":"u1","email":"a@b.c","name":"Ann","avatar_url":null}})";

// The token is "tok" in every session built here; the rejected-token test without a session file
// relies on that.
DesktopSession session_expiring(std::string expires_at) {
    return {"tok", std::move(expires_at), {"u1", "a@b.c", std::nullopt, std::nullopt}};
}

std::string read(const std::filesystem::path& path) { return CHECKED_VALUE(core::read_file(path)); }

// Binary mode writes the bytes unchanged. The stream is a temporary, so the file is flushed and
// closed before the function returns and the next step sees it complete.
void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

fw::App make_app() {
    fw::Builder builder;
    fw::Context context;
    context.identifier = "com.zolmi.desktopapp";
    return CHECKED_VALUE(builder.build(std::move(context)));
}

// Events under other names are skipped, so callers can compare the whole list, in order of
// emission.
std::vector<nlohmann::json> auth_events(const fw::AppHandle& app) {
    std::vector<nlohmann::json> out;
    for (const auto& event : app.emitted_events()) {
        if (event.name == kAuthStateChangedEvent) out.push_back(event.payload);
    }
    return out;
}

// Keeps level and message of the records under the auth target, so lines from elsewhere can't
// upset an exact comparison. Record fields are dropped; a test that needs them reads the records
// directly.
std::vector<std::pair<Level, std::string>> auth_lines(const shell::test::LogCapture& logs) {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& record : logs.records()) {
        if (record.target == kAuthLogTarget) out.emplace_back(record.level, record.message);
    }
    return out;
}

// An expiry equal to now is already stale. Offsets are applied before comparing: 01:00:00+01:00 is
// 00:00:00Z, hence equal and stale, while 23:00:00.5-01:00 on the previous day is 00:00:00.5Z,
// half a second ahead and fresh. An expiry without an offset or that can't be parsed counts as
// stale, even if its date lies in the future.
TEST(SessionFreshnessTest, StrictlyBeforeExpiry) {
    auto now = core::parse_rfc3339("2030-01-01T00:00:00Z").value();
    struct Case {
        std::string expires_at;
        bool fresh;
    };
    for (const Case& c : std::vector<Case>{
             {"2030-01-01T00:00:00Z", false},
             {"2030-01-01T00:00:00.000000001Z", true},
             {"2030-01-01T01:00:00+01:00", false},
             {"2030-01-01T00:59:59.999999999+01:00", false},
             {"2029-12-31T23:00:00.5-01:00", true},
             {"2031-01-01T00:00:00", false},
             {"2031-01-01", false},
             {"tomorrow", false},
             {"", false},
         }) {
        SCOPED_TRACE(c.expires_at);
        EXPECT_EQ(session_is_fresh(session_expiring(c.expires_at), now), c.fresh);
    }
}

TEST(SessionFileTest, CompactFormInKeyOrderAndStrictReading) {
    DesktopSession session{"t", "2030-01-01T00:00:00Z", {"u", "e@x", std::nullopt, "https://a/b.png"}};
    // An absent optional is written as null rather than left out, so `name` keeps its place in the
    // key order.
    EXPECT_EQ(serialize_desktop_session(session),
              R"({"token":"t","expires_at":"2030-01-01T00:00:00Z","user":{"id":"u","email":"e@x","name":null,"avatar_url":"https://a/b.png"}})");
    // Reading accepts any key order, ignores unknown keys at both levels and takes the missing
    // `name` as absent, so the result equals the session above.
    auto reordered = parse_desktop_session(
        R"( {"user":{"email":"e@x","id":"u","extra":1,"avatar_url":"https://a/b.png"},"more":[],"expires_at":"2030-01-01T00:00:00Z","token":"t"} )");
    ASSERT_TRUE(reordered) << reordered.error().chain();
    EXPECT_EQ(*reordered, session);

    EXPECT_EQ(parse_desktop_session("{}").error().chain(), "missing field `token`");
    // A single character after the closing brace is enough to refuse the text.
    EXPECT_FALSE(parse_desktop_session(std::string(kFreshSession) + "x"));
    // Unlike `name` and `avatar_url`, the user's `email` is required.
    EXPECT_FALSE(parse_desktop_session(R"({"token":"t","expires_at":"x","user":{"id":"u"}})"));
    EXPECT_NE(parse_desktop_session(R"({"token":"t","expires_at":"x","user":[]})").error().chain().find("struct DesktopUser"),
              std::string::npos);
    EXPECT_NE(parse_desktop_session("[]").error().chain().find("struct DesktopSession"), std::string::npos);
}

TEST(SessionFileTest, TokensThatCouldSplitAHeaderAreRefused) {
    // The explicit length 3 keeps the NUL inside the string; without it the literal would end
    // after "t". The tab and the empty token are refused with the same message as the line breaks.
    for (std::string token : {std::string("t\r\nX-Injected: 1"), std::string("t\nGET /x"), std::string("t\0u", 3),
                              std::string("t\tx"), std::string("")}) {
        // Building the text with the JSON writer escapes the control characters, so the document
        // itself parses and the refusal comes from the check on the token.
        const std::string text = core::json::to_text(core::json::Value{
            {"token", token}, {"expires_at", "2999-01-01T00:00:00Z"}, {"user", {{"id", "u"}, {"email", "e@x"}}}});
        auto parsed = parse_desktop_session(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().chain(), "session token holds a control character (line break or NUL)");
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends, so
// a plain read would hang the start-up. The linked session is valid in itself and is still
// refused. In each case restoring succeeds and merely leaves the user signed out.
TEST(RestoreAuthStateTest, HostileSessionFilesAreRefusedWithoutWaitingOrFollowing) {
    zolmi::test::TempDir dir;
    auto path = dir / "session.json";
    auto other = dir / "elsewhere.json";
    write(other, kFreshSession);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // In the "huge" row the comma expression first creates the file, because resize_file needs one
    // that exists, and then yields the path to grow to 300 MiB.
    for (const Case& c : std::vector<Case>{
             {"a link to a valid session", [&] { std::filesystem::create_symlink(other, path); }},
             {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
             {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
             {"huge", [&] { std::filesystem::resize_file((write(path, "{"), path), 300 * 1024 * 1024); }},
         }) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's entry, since creating a link or a FIFO fails if the name is
        // taken. Removing a link leaves its target alone; in the first round there is nothing to
        // remove, which is no error.
        std::filesystem::remove(path);
        c.plant();
        auto auth = restore_auth_state("https://zolmi.test", std::nullopt, path);
        ASSERT_TRUE(auth);
        EXPECT_FALSE(auth_status_snapshot(**auth).signed_in);
        // An absent file would be a success holding no session, so a failure here also shows that
        // restoring left the entry in place.
        EXPECT_FALSE(read_session_file(path));
    }
    // The link's target was neither rewritten nor deleted.
    EXPECT_EQ(read(other), kFreshSession);
}

// A zero-byte file is treated like a missing one, without a warning. An expiry that is past or has
// no offset makes the session stale: its file is deleted and only the usual info line appears.
TEST(RestoreAuthStateTest, StartUpCases) {
    const std::string no_session = "no persisted desktop auth session";
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no file
        bool signed_in;
        // Compared with whether the file exists afterwards, so it is also false where none was
        // written.
        bool file_kept;
        std::vector<std::pair<Level, std::string>> lines;
    };
    for (const Case& c : std::vector<Case>{
             {"no file", std::nullopt, false, false, {{Level::info, no_session}}},
             {"zero bytes", "", false, true, {{Level::info, no_session}}},
             {"empty object", "{}", false, true,
              {{Level::warn,
                "failed to load persisted session: stored session was malformed — clearing: missing field `token`"},
               {Level::info, no_session}}},
             {"fresh with extra keys", R"({"x":1,"token":"t","expires_at":"2999-01-01T00:00:00Z","user":{"id":"u1","email":"a@b.c","y":2}})",
              true, true, {{Level::info, "restored desktop auth session"}}},
             {"stale", R"({"token":"t","expires_at":"2001-01-01T00:00:00Z","user":{"id":"u1","email":"a@b.c"}})", false,
              false, {{Level::info, no_session}}},
             {"no offset", R"({"token":"t","expires_at":"2999-01-01T00:00:00","user":{"id":"u1","email":"a@b.c"}})",
              false, false, {{Level::info, no_session}}},
         }) {
        SCOPED_TRACE(c.name);
        zolmi::test::TempDir dir;
        auto path = dir / "session.json";
        if (c.file) write(path, *c.file);
        // The capture has to exist before the restore, whose lines it collects.
        shell::test::LogCapture logs;
        std::vector<std::optional<std::string>> crash_users;
        auto auth = restore_auth_state("https://zolmi.test", dir / "pending-auth.json", path,
                                       [&](std::optional<std::string> id) { crash_users.push_back(id); });
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth_status_snapshot(**auth).signed_in, c.signed_in);
        EXPECT_EQ(std::filesystem::exists(path), c.file_kept);
        EXPECT_EQ(auth_lines(logs), c.lines);
        // The callback runs exactly once with the id of a restored user. It isn't called at all
        // when nobody is restored, not even with an empty id.
        EXPECT_EQ(crash_users, c.signed_in ? std::vector<std::optional<std::string>>{"u1"}
                                           : std::vector<std::optional<std::string>>{});
    }
}

TEST(RestoreAuthStateTest, RestoredUserIsLoggedWithItsFields) {
    zolmi::test::TempDir dir;
    write(dir / "session.json", kFreshSession);
    shell::test::LogCapture logs;
    auto auth = CHECKED_VALUE(restore_auth_state("https://zolmi.test", std::nullopt, dir / "session.json"));
    EXPECT_EQ(current_access_token(*auth), "tok-1");
    EXPECT_EQ(auth_status_snapshot(*auth), (AuthStatusDto{true, DesktopUser{"u1", "a@b.c", "Ann", std::nullopt}}));
    // Taken without filtering by target, so this also proves that nothing else was logged. The two
    // fields are the id and the email; the token isn't among them.
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].name, "user_id");
    EXPECT_EQ(records[0].fields[0].value, "u1");
    EXPECT_EQ(records[0].fields[1].name, "email");
    EXPECT_EQ(records[0].fields[1].value, "a@b.c");
}

// Pending sign-ins are taken all or none: the number under "s2" discards the good "s1" as well. An
// unusable file leaves the map empty and the restore still succeeds.
TEST(RestoreAuthStateTest, PendingSignInsOnlyFromAnObjectOfStrings) {
    struct Case {
        std::optional<std::string> file;
        std::map<std::string, std::string> pending;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, {}},
             {"", {}},
             {"[]", {}},
             {"null", {}},
             {"{broken", {}},
             {R"({"s1":"v1","s2":2})", {}},
             {R"({"s1":"v1","s2":"v2"})", {{"s1", "v1"}, {"s2", "v2"}}},
         }) {
        SCOPED_TRACE(c.file.value_or("(none)"));
        zolmi::test::TempDir dir;
        if (c.file) write(dir / "pending-auth.json", *c.file);
        shell::test::LogCapture logs;
        auto auth = CHECKED_VALUE(restore_auth_state("https://zolmi.test", dir / "pending-auth.json", std::nullopt));
        EXPECT_EQ(auth->pending, c.pending);
        // A bad pending file raises no warning; the lines allowed here are info only.
        for (const auto& line : auth_lines(logs)) EXPECT_EQ(line.first, Level::info) << line.second;
    }
}

TEST(ClearSessionTest, TheThreeClearsAndTheirEvents) {
    zolmi::test::TempDir dir;
    auto path = dir / "session.json";
    // The wall clock starts at 2030-01-01T00:00:00Z: the parsed seconds become a duration, which
    // is added to a default SystemTime.
    zolmi::test::ManualClock clock(core::Instant{}, core::parse_rfc3339("2030-01-01T00:00:00Z").value().seconds *
                                                 std::chrono::seconds(1) + core::SystemTime{});
    auto app = make_app();
    auto handle = app.handle();
    std::vector<std::optional<std::string>> crash_users;
    // The state works from the manual clock, so advancing it later makes the session expire
    // without waiting. No session file exists yet, so the callback isn't called here.
    auto auth = zolmi::test::checked(restore_auth_state("https://zolmi.test", std::nullopt, path,
                                   [&](std::optional<std::string> id) { crash_users.push_back(id); }, clock),
                    "the restored auth state");
    // Fills both memory and disk, so that each clear has both to remove. It sets the session
    // directly and adds no event or log line to the lists compared below. A failed ASSERT leaves
    // only this lambda, not the test.
    auto hold = [&](std::string token, std::string expires_at) {
        auth->session = DesktopSession{token, expires_at, {"u1", "a@b.c", std::nullopt, std::nullopt}};
        ASSERT_TRUE(persist_desktop_session(path, *auth->session));
    };
    const nlohmann::json signed_out = {{"signed_in", false}, {"user", nullptr}};
    // Started after the restore, so its "no persisted" line stays out of the list checked at the
    // end.
    shell::test::LogCapture logs;

    // Rejected token: only the held one, fresh or not.
    hold("tok", "2030-01-01T00:10:00Z");
    // False is a success that means nothing was cleared. The match is exact: "tok " with a
    // trailing space is a different token, and neither call touches the file or emits an event.
    EXPECT_EQ(CHECKED_VALUE(clear_session_for_rejected_token(*auth, handle, "other")), false);
    EXPECT_EQ(CHECKED_VALUE(clear_session_for_rejected_token(*auth, handle, "tok ")), false);
    EXPECT_TRUE(auth_events(handle).empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    // The session has ten minutes left, yet the rejected token ends it at once.
    EXPECT_EQ(CHECKED_VALUE(clear_session_for_rejected_token(*auth, handle, "tok")), true);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(auth_events(handle), std::vector<nlohmann::json>{signed_out});

    // Expiry: nothing while fresh; a held stale session reads as signed out
    // before the clear.
    hold("tok", "2030-01-01T00:10:00Z");
    EXPECT_EQ(CHECKED_VALUE(clear_expired_session(*auth, handle)), false);
    // Brings the clock to 00:10:00, exactly the expiry, which already counts as expired.
    clock.advance(std::chrono::minutes(10));
    // Both queries check freshness themselves, so they report signed out while the stale session
    // is still held. Only the clear that follows drops it and tells the app.
    EXPECT_EQ(current_access_token(*auth), std::nullopt);
    EXPECT_FALSE(auth_status_snapshot(*auth).signed_in);
    EXPECT_EQ(CHECKED_VALUE(clear_expired_session(*auth, handle)), true);
    EXPECT_FALSE(auth->session);
    // The list accumulates over the test: one event from the rejected token, one from the expiry.
    EXPECT_EQ(auth_events(handle).size(), 2u);

    // Sign-out: also with nothing held.
    EXPECT_TRUE(clear_desktop_session(*auth, handle));
    // Sign-out emits its event even with no session held, which makes three.
    EXPECT_EQ(auth_events(handle), std::vector<nlohmann::json>(3, signed_out));

    EXPECT_EQ(auth_lines(logs), (std::vector<std::pair<Level, std::string>>{
                                    {Level::info, "invalid desktop auth session cleared"},
                                    {Level::info, "desktop auth session expired"},
                                    {Level::info, "desktop auth session cleared"},
                                }));
    // One empty user for each of the three successful clears; the calls that returned false add
    // none.
    EXPECT_EQ(crash_users, std::vector<std::optional<std::string>>(3, std::nullopt));
}

TEST(ClearSessionTest, FailedDeleteKeepsTheUserSignedIn) {
    zolmi::test::TempDir dir;
    auto path = dir / "session.json";
    // The session path is itself a folder with something in it, so deleting it as a file fails.
    std::filesystem::create_directories(path / "in-the-way");  // a folder that cannot be removed as a file
    auto app = make_app();
    auto auth = CHECKED_VALUE(restore_auth_state("https://zolmi.test", std::nullopt, std::nullopt));
    // Built directly so that it can hold the blocked path; the restored state only supplies the
    // HTTP client.
    AuthState locked("https://zolmi.test", std::nullopt, path, auth->http_client());
    locked.session = session_expiring("2999-01-01T00:00:00Z");
    auto cleared = clear_desktop_session(locked, app.handle());
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().to_string(), "delete session file");
    // The file has to go before the session in memory. If memory were cleared first, a failed
    // delete would show the user signed out now and signed in again after the next start.
    EXPECT_TRUE(auth_status_snapshot(locked).signed_in);
    EXPECT_TRUE(auth_events(app.handle()).empty());
}

TEST(ClearSessionTest, WithoutASessionFileTheClearsStillWork) {
    auto app = make_app();
    auto auth = CHECKED_VALUE(restore_auth_state("https://zolmi.test", std::nullopt, std::nullopt));
    auth->session = session_expiring("2999-01-01T00:00:00Z");
    // With no session path there is nothing to delete, and the clear still drops the session and
    // returns true.
    EXPECT_EQ(CHECKED_VALUE(clear_session_for_rejected_token(*auth, app.handle(), "tok")), true);
    EXPECT_FALSE(auth->session);
}

TEST(SessionFileTest, WrittenWholeForTheOwnerOnly) {
    zolmi::test::TempDir dir;
    auto path = dir / "nested" / "session.json";
    DesktopSession session{"t", "2030-01-01T00:00:00Z", {"u", "e@x", std::nullopt, std::nullopt}};
    // The missing "nested" folder is created by the call.
    ASSERT_TRUE(persist_desktop_session(path, session));
    EXPECT_EQ(read(path), serialize_desktop_session(session));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask removes the file-type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(dir / "nested" / "session.json.tmp"));
    // A missing file isn't an error: reading gives an empty result, and deleting succeeds.
    EXPECT_EQ(CHECKED_VALUE(read_session_file(dir / "missing.json")), std::nullopt);
    EXPECT_TRUE(delete_session_file(dir / "missing.json"));

    // The pending sign-ins likewise.
    auto auth = CHECKED_VALUE(restore_auth_state("https://zolmi.test", dir / "p" / "pending-auth.json", std::nullopt));
    persist_pending_sign_ins(*auth);
    // An empty map is written as an empty object, not skipped, and its missing folder is created
    // too.
    EXPECT_EQ(read(dir / "p" / "pending-auth.json"), "{}");
    auth->pending = {{"s", "v"}};
    persist_pending_sign_ins(*auth);
    // The second write replaces the first instead of adding to it.
    EXPECT_EQ(read(dir / "p" / "pending-auth.json"), R"({"s":"v"})");
    ASSERT_EQ(::stat((dir / "p" / "pending-auth.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zolmi::service
