/*
 * Keeps the desktop sign-in: the current session and the pending sign-ins, each in memory and,
 * when a path is given, in a file. At start restore_auth_state reads both files and builds the
 * shared AuthState; later callers ask it for a token or a status, and these are given only while
 * the session is fresh. Every clear goes through one routine that deletes the file, drops the
 * session and releases the lock before the change is announced. Session and pending data have
 * separate mutexes, and a further one orders the writers of the pending file.
 */
#include "service/auth_state.hpp"

#include <algorithm>
#include <system_error>

#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/record_decoder.hpp"
#include "core/timer.hpp"

namespace zolmi::service {
namespace {

namespace json = core::json;
namespace fw = platform::framework;

// An expired session may stay in memory for about this long before the watcher clears it;
// current_access_token checks the expiry itself and stops giving out the token at once.
constexpr auto kExpiryCheckPeriod = std::chrono::seconds(15);
// A session is a token and a user: far below this. The pending sign-ins are a
// few dozen state/verifier pairs at most.
constexpr std::uint64_t kSessionFileMaxBytes = 256 * 1024;
constexpr std::uint64_t kPendingFileMaxBytes = 1024 * 1024;

// The folder of a session or pending file, opened so the file itself is never
// reached through a link and is never a FIFO or a device; and its name.
struct StoreFile {
    core::ConfinedDir dir;
    std::string name;
};

// Only the writers pass `create`, so reading or deleting never makes a folder. A path without a
// parent is taken relative to the current directory. The file itself is not opened here: a missing
// one shows up in the later read or removal.
core::Result<StoreFile> open_store_file(const std::filesystem::path& path, bool create) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    auto dir = create ? core::ConfinedDir::open_or_create(folder) : core::ConfinedDir::open(folder);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return StoreFile{std::move(*dir), path.filename().string()};
}

// A token goes into an Authorization header as it is: anything that could
// end the header line or the request is refused where the token enters.
bool is_sendable_token(std::string_view token) {
    // An empty token is refused too. The cast keeps bytes from 0x80 up from comparing as negative,
    // and so as control characters, where char is signed.
    return !token.empty() && std::none_of(token.begin(), token.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Built once and used for both decoding and writing, so the stored form and the accepted form
// share one list of keys. "name" and "avatar_url" may be absent; a user without "id" or "email"
// fails to decode.
const json::Record<DesktopUser>& desktop_user_record() {
    static const auto record = json::Record<DesktopUser>("DesktopUser")
                                   .field("id", &DesktopUser::id, json::text(), json::required)
                                   .field("email", &DesktopUser::email, json::text(), json::required)
                                   .field("name", &DesktopUser::name, json::text())
                                   .field("avatar_url", &DesktopUser::avatar_url, json::text());
    return record;
}

// Embeds the user record, so a session whose user does not decode is rejected as a whole.
const json::Record<DesktopSession>& desktop_session_record() {
    static const auto record =
        json::Record<DesktopSession>("DesktopSession")
            .field("token", &DesktopSession::token, json::text(), json::required)
            .field("expires_at", &DesktopSession::expires_at, json::text(), json::required)
            .field("user", &DesktopSession::user, desktop_user_record().kind(), json::required);
    return record;
}

core::Timestamp wall_now(const core::Clock& clock) { return core::Timestamp::from_system(clock.wall_now()); }

void log_no_session() { core::log::info(kAuthLogTarget, "no persisted desktop auth session"); }

void warn_load_failed(const core::Error& error) {
    core::log::warn(kAuthLogTarget, "failed to load persisted session: " + error.chain());
}

// Every failure ends in "not signed in" and never stops the start. A missing or empty file is only
// noted, an unreadable or malformed one is also warned about, and an expired one is deleted.
std::optional<DesktopSession> restore_session(const std::optional<std::filesystem::path>& path,
                                              const AuthState::CrashReportUser& crash_report_user,
                                              const core::Clock& clock) {
    if (!path) {
        log_no_session();
        return std::nullopt;
    }
    auto bytes = read_session_file(*path);
    if (!bytes) {
        warn_load_failed(bytes.error());
        log_no_session();
        return std::nullopt;
    }
    if (!*bytes) {
        log_no_session();
        return std::nullopt;
    }
    auto session = parse_desktop_session(**bytes);
    if (!session) {
        // The file stays: the next sign-in overwrites it, a sign-out deletes it.
        warn_load_failed(core::Error(session.error()).context("stored session was malformed — clearing"));
        log_no_session();
        return std::nullopt;
    }
    if (!session_is_fresh(*session, wall_now(clock))) {
        // A failed delete is only warned about: the stale session is dropped either way, and the
        // same expiry check will meet the file at the next start.
        if (auto deleted = delete_session_file(*path); !deleted) warn_load_failed(deleted.error());
        log_no_session();
        return std::nullopt;
    }
    // Called only for a session that passed all checks, so crash reports are never tied to an
    // expired user. The callback may be empty.
    if (crash_report_user) crash_report_user(session->user.id);
    core::log::info(kAuthLogTarget, "restored desktop auth session",
                    {{"user_id", session->user.id}, {"email", session->user.email}});
    return std::move(*session);
}

// Anything but a JSON object of strings reads as no pending sign-ins.
std::map<std::string, std::string> restore_pending(const std::optional<std::filesystem::path>& path) {
    std::map<std::string, std::string> out;
    if (!path) return out;
    auto file = open_store_file(*path, false);
    if (!file) return out;
    auto text = file->dir.read_file(file->name, kPendingFileMaxBytes);
    if (!text || text->empty()) return out;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return out;
    for (const auto& [state, verifier] : value->items()) {
        // Returns a fresh empty map, not `out`, so entries already collected are dropped too:
        // {"a":"x","b":1} restores nothing.
        if (!verifier.is_string()) return {};
        out.emplace(state, verifier.get<std::string>());
    }
    return out;
}

// The steps every clear shares, once its condition held under the lock.
core::Status clear_held_session(AuthState& auth, std::unique_lock<std::mutex>& lock) {
    if (auth.session_path()) {
        // The file goes before the memory copy. If the deletion fails the session stays in both
        // places, so a caller can try again; the other order could leave a file that signs the
        // user back in at the next start.
        if (auto deleted = delete_session_file(*auth.session_path()); !deleted) return deleted;
    }
    auth.session.reset();
    // Released before the callback runs, so it does not run under the mutex, and before the caller
    // emits the change: the emit takes a status snapshot, which locks the same mutex and would
    // otherwise deadlock.
    lock.unlock();
    auth.set_crash_report_user(std::nullopt);
    return {};
}


}  // namespace

json::OrderedValue to_json(const DesktopUser& user) { return desktop_user_record().write(user); }

json::OrderedValue to_json(const DesktopSession& session) { return desktop_session_record().write(session); }

// A signed-out status still carries the "user" key, with null as its value.
json::OrderedValue to_json(const AuthStatusDto& status) {
    json::OrderedValue out = json::OrderedValue::object();
    out["signed_in"] = status.signed_in;
    out["user"] = status.user ? to_json(*status.user) : json::OrderedValue(nullptr);
    return out;
}

// The token check is applied to whatever decodes, so a stored session with a line break in its
// token is rejected here and not when a request is built.
core::Result<DesktopSession> parse_desktop_session(std::string_view text) {
    auto session = desktop_session_record().decode_text(text);
    if (session && !is_sendable_token(session->token)) {
        return core::fail("session token holds a control character (line break or NUL)");
    }
    return session;
}

std::string serialize_desktop_session(const DesktopSession& session) { return json::to_text(to_json(session)); }

// The clock is kept by address, not copied, so it must outlive this object.
AuthState::AuthState(std::string service_origin, std::optional<std::filesystem::path> pending_path,
                     std::optional<std::filesystem::path> session_path, core::http::Client client,
                     CrashReportUser crash_report_user, const core::Clock& clock)
    : service_origin_(std::move(service_origin)),
      pending_path_(std::move(pending_path)),
      session_path_(std::move(session_path)),
      client_(std::move(client)),
      crash_report_user_(std::move(crash_report_user)),
      clock_(&clock) {}

core::Result<std::shared_ptr<AuthState>> restore_auth_state(std::string service_origin,
                                                            std::optional<std::filesystem::path> pending_path,
                                                            std::optional<std::filesystem::path> session_path,
                                                            AuthState::CrashReportUser crash_report_user,
                                                            const core::Clock& clock) {
    // Both restores must come before the moves below, which empty the paths and the callback they
    // use.
    auto session = restore_session(session_path, crash_report_user, clock);
    auto pending = restore_pending(pending_path);
    // The exchange's own time limit is set per request.
    core::http::ClientOptions options;
    options.user_agent = std::string(core::http::kDefaultUserAgent);
    auto client = core::http::Client::build(std::move(options));
    if (!client) return core::fail(std::move(client.error()).context("build auth HTTP client"));
    auto auth = std::make_shared<AuthState>(std::move(service_origin), std::move(pending_path),
                                            std::move(session_path), std::move(*client),
                                            std::move(crash_report_user), clock);
    // Set without taking the mutexes: the object has just been made and no other thread can hold
    // it yet.
    auth->session = std::move(session);
    auth->pending = std::move(pending);
    return auth;
}

// The expiry moment itself no longer counts: with expires_at 12:00:00 a session is fresh at
// 11:59:59 and stale at 12:00:00. A time that does not parse as RFC 3339 makes the session stale.
bool session_is_fresh(const DesktopSession& session, core::Timestamp now) {
    auto expires = core::parse_rfc3339(session.expires_at);
    return expires && now < *expires;
}

bool session_is_fresh(const DesktopSession& session) { return session_is_fresh(session, core::Timestamp::now()); }

// Returns a copy, so the caller holds no lock while it uses the token. An expired session gives
// none but is left in place; clearing it is the watcher's work.
std::optional<std::string> current_access_token(const AuthState& auth) {
    auto now = wall_now(auth.clock());
    std::lock_guard lock(auth.session_mutex);
    if (auth.session && session_is_fresh(*auth.session, now)) return auth.session->token;
    return std::nullopt;
}

// Flag and user are taken under one lock, so signed_in is true exactly when a user is present.
AuthStatusDto auth_status_snapshot(const AuthState& auth) {
    auto now = wall_now(auth.clock());
    std::lock_guard lock(auth.session_mutex);
    if (auth.session && session_is_fresh(*auth.session, now)) return {true, auth.session->user};
    return {false, std::nullopt};
}

// Takes session_mutex through the snapshot, so it must not be called while that mutex is held.
void emit_auth_state_changed(const AuthState& auth, const fw::AppHandle& app) {
    // A failed emit changes nothing for the session.
    (void)app.emit(kAuthStateChangedEvent, to_json(auth_status_snapshot(auth)));
}

core::Result<bool> clear_session_for_rejected_token(AuthState& auth, const fw::AppHandle& app,
                                                    std::string_view token) {
    std::unique_lock lock(auth.session_mutex);
    // Guards against a late rejection: if a request was sent with token A and the user has since
    // signed in with token B, the refusal of A must not end the session of B. The result is then
    // false, and nothing is deleted or announced.
    if (!auth.session || auth.session->token != token) return false;
    if (auto cleared = clear_held_session(auth, lock); !cleared) return core::fail(std::move(cleared.error()));
    core::log::info(kAuthLogTarget, "invalid desktop auth session cleared");
    emit_auth_state_changed(auth, app);
    return true;
}

core::Result<bool> clear_expired_session(AuthState& auth, const fw::AppHandle& app) {
    auto now = wall_now(auth.clock());
    std::unique_lock lock(auth.session_mutex);
    // Checked again under the lock, so a session renewed since the last tick is kept. False means
    // there was nothing to clear.
    if (!auth.session || session_is_fresh(*auth.session, now)) return false;
    if (auto cleared = clear_held_session(auth, lock); !cleared) return core::fail(std::move(cleared.error()));
    core::log::info(kAuthLogTarget, "desktop auth session expired");
    emit_auth_state_changed(auth, app);
    return true;
}

// Has no condition on the session: the file is deleted even when none is held in memory, which
// also removes a malformed file that the start left in place.
core::Status clear_desktop_session(AuthState& auth, const fw::AppHandle& app) {
    std::unique_lock lock(auth.session_mutex);
    if (auto cleared = clear_held_session(auth, lock); !cleared) return cleared;
    core::log::info(kAuthLogTarget, "desktop auth session cleared");
    emit_auth_state_changed(auth, app);
    return {};
}

// Blocks its thread until the tick returns false, so it needs a thread of its own. The first check
// comes one full period after the start.
void watch_session_expiry(fw::AppHandle app, const core::CancelToken& stop, const core::Clock& clock) {
    core::Interval interval(kExpiryCheckPeriod, core::Interval::FirstTick::after_period, clock);
    while (interval.tick(stop)) {
        // Looked up anew at every tick, so the watcher may start before the state is registered;
        // until then a tick does nothing.
        auto auth = app.try_state<AuthState>();
        if (!auth) continue;
        // A failed clear leaves the session held, so the next tick tries again.
        if (auto cleared = clear_expired_session(*auth, app); !cleared) {
            core::log::warn(kAuthLogTarget, "failed to clear expired desktop auth session: " + cleared.error().chain());
        }
    }
}

// Keeps three outcomes apart: the text, nothing stored (a missing folder, a missing file or an
// empty file), and a real read failure, which carries context for the log.
core::Result<std::optional<std::string>> read_session_file(const std::filesystem::path& path) {
    auto file = open_store_file(path, false);
    if (!file) {
        if (core::is_not_found(file.error())) return std::nullopt;
        return core::fail(std::move(file.error()).context("read session file"));
    }
    auto bytes = file->dir.read_file(file->name, kSessionFileMaxBytes);
    if (!bytes) {
        if (core::is_not_found(bytes.error())) return std::nullopt;
        return core::fail(std::move(bytes.error()).context("read session file"));
    }
    if (bytes->empty()) return std::nullopt;
    return std::optional<std::string>(std::move(*bytes));
}

// Creates the folder if needed and replaces the file atomically, so a reader sees either the old
// session or the new one, not a half-written mix.
core::Status write_session_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = open_store_file(path, true);
    if (!file) return core::fail(std::move(file.error()).context("create session dir"));
    if (auto written = file->dir.write_private_file_atomic(file->name, bytes); !written) {
        return core::fail(std::move(written.error()).context("write session file"));
    }
    return {};
}

core::Status delete_session_file(const std::filesystem::path& path) {
    auto file = open_store_file(path, false);
    // Failures from opening the folder and from removing the file meet in one status, so a missing
    // folder counts as already deleted just like a missing file.
    core::Status removed = file ? file->dir.remove_file(file->name) : core::Status(core::fail(std::move(file.error())));
    if (!removed && !core::is_not_found(removed.error())) {
        return core::fail(std::move(removed.error()).context("delete session file"));
    }
    return {};
}

// Touches only the file; the session held in an AuthState has to be set by the caller.
core::Status persist_desktop_session(const std::filesystem::path& path, const DesktopSession& session) {
    return write_session_file(path, serialize_desktop_session(session));
}

void persist_pending_sign_ins(AuthState& auth) {
    if (!auth.pending_path()) return;
    // One writer at a time, each writing the latest copy: an older copy
    // renamed last would drop sign-ins begun meanwhile.
    std::lock_guard write_lock(auth.pending_write_mutex);
    std::map<std::string, std::string> latest;
    {
        // Held only for the copy. The file work below runs without pending_mutex, so a slow disk
        // does not block a new sign-in. The order is write mutex first, then this one; taking them
        // the other way round elsewhere could deadlock.
        std::lock_guard lock(auth.pending_mutex);
        latest = auth.pending;
    }
    if (auth.pending_written == latest) return;  // a writer before this one wrote it
    json::Value copy = json::Value::object();
    for (const auto& [state, verifier] : latest) copy[state] = verifier;
    const auto& path = *auth.pending_path();
    auto file = open_store_file(path, true);
    core::Status status = file ? core::Status{} : core::Status(core::fail(std::move(file.error()).context("create pending dir")));
    if (status) {
        status = file->dir.write_private_file_atomic(file->name, json::to_text(copy));
        if (!status) status.error().context("write pending file");
    }
    if (!status) {
        // Forgets what was last written, so the next call writes again even if the map has not
        // changed. The pending sign-ins stay usable in memory.
        auth.pending_written.reset();
        core::log::warn(kAuthLogTarget, "failed to persist pending PKCE state: " + status.error().chain());
        return;
    }
    auth.pending_written = std::move(latest);
}

}  // namespace zolmi::service
