#pragma once

// Who is signed in: the one desktop session the program holds, kept across
// restarts in "session.json", with the bookkeeping of browser sign-ins
// ("pending-auth.json"). Every authenticated service request takes its
// bearer token from `current_access_token` when it is sent; a caller whose
// request is answered with HTTP 401 signs the user out through
// `clear_desktop_session` (a refused start or recovery) or
// `clear_session_for_rejected_token` (with the token it sent).
//
// Lock order: the pending file's write lock before the pending lock, and the
// pending lock before the consumed lock when both are held;
// the session lock alone. No lock is held while waiting on the network or
// while an event is emitted.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::service {

inline constexpr std::string_view kAuthLogTarget = "zolmi_desktop_lib::auth";
inline constexpr std::string_view kAuthStateChangedEvent = "auth-state-changed";
inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kPendingFileName = "pending-auth.json";

struct DesktopUser {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;

    friend bool operator==(const DesktopUser&, const DesktopUser&) = default;
};

struct DesktopSession {
    std::string token;       // sent as "Bearer <token>"
    std::string expires_at;  // RFC 3339, kept as received
    DesktopUser user;

    friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};

// What the front end is told ("get_auth_state", "auth-state-changed").
struct AuthStatusDto {
    bool signed_in = false;
    std::optional<DesktopUser> user;

    friend bool operator==(const AuthStatusDto&, const AuthStatusDto&) = default;
};

// JSON forms, keys in declaration order; absent optionals are null.
core::json::OrderedValue to_json(const DesktopUser& user);
core::json::OrderedValue to_json(const DesktopSession& session);
core::json::OrderedValue to_json(const AuthStatusDto& status);

// Reads a session strictly: required keys present, unknown keys ignored,
// nothing but white space after the object. Errors name "struct
// DesktopSession" or "struct DesktopUser".
core::Result<DesktopSession> parse_desktop_session(std::string_view text);
// The compact form kept in "session.json".
std::string serialize_desktop_session(const DesktopSession& session);

// The single registered auth state. Built by `restore_auth_state`, never
// replaced. The members below are the sign-in's bookkeeping; each is touched
// only under its own lock.
class AuthState {
public:
    // Sets the user of crash reports (none removes it).
    using CrashReportUser = std::function<void(std::optional<std::string>)>;

    AuthState(std::string service_origin, std::optional<std::filesystem::path> pending_path,
              std::optional<std::filesystem::path> session_path, core::http::Client client,
              CrashReportUser crash_report_user = {}, const core::Clock& clock = core::Clock::system());

    const std::string& service_origin() const { return service_origin_; }
    const std::optional<std::filesystem::path>& pending_path() const { return pending_path_; }
    const std::optional<std::filesystem::path>& session_path() const { return session_path_; }
    // The client of the code exchange.
    const core::http::Client& http_client() const { return client_; }
    const core::Clock& clock() const { return *clock_; }
    void set_crash_report_user(std::optional<std::string> user_id) const {
        if (crash_report_user_) crash_report_user_(std::move(user_id));
    }

    // state -> code verifier of each sign-in begun and not yet called back.
    std::mutex pending_mutex;
    std::map<std::string, std::string> pending;
    // Held across one write of the pending file (taken before the pending
    // lock), so a copy is never renamed over a newer one; with the copy last
    // written, so a writer that finds it current skips its write.
    std::mutex pending_write_mutex;
    std::optional<std::map<std::string, std::string>> pending_written;
    // state -> monotonic instant it was redeemed (memory only).
    std::mutex consumed_mutex;
    std::map<std::string, core::Instant> consumed;
    // The held session, fresh or not.
    mutable std::mutex session_mutex;
    std::optional<DesktopSession> session;

    // How long the code exchange waits for the service; past it the sign-in
    // fails as a network failure.
    std::chrono::milliseconds exchange_time_limit{std::chrono::seconds(30)};

private:
    std::string service_origin_;
    std::optional<std::filesystem::path> pending_path_;
    std::optional<std::filesystem::path> session_path_;
    core::http::Client client_;
    CrashReportUser crash_report_user_;
    const core::Clock* clock_;
};

// The start-up restore: the stored session when it is valid and fresh (a
// stale one is deleted, a malformed one left in place with a warning), the
// pending sign-ins (silently empty when unreadable), no consumed states.
// Fails only when the HTTP client cannot be built.
core::Result<std::shared_ptr<AuthState>> restore_auth_state(
    std::string service_origin, std::optional<std::filesystem::path> pending_path,
    std::optional<std::filesystem::path> session_path, AuthState::CrashReportUser crash_report_user = {},
    const core::Clock& clock = core::Clock::system());

// Fresh exactly when `now` is strictly before expires_at (an RFC 3339
// date-time with an offset); a value that does not parse is never fresh.
bool session_is_fresh(const DesktopSession& session, core::Timestamp now);
bool session_is_fresh(const DesktopSession& session);

// The token of the held session while it is fresh.
std::optional<std::string> current_access_token(const AuthState& auth);
AuthStatusDto auth_status_snapshot(const AuthState& auth);

// The three sign-outs. Each deletes "session.json" under the session lock (a
// failed delete keeps the session and sends nothing), drops the session,
// removes the crash-report user, logs and emits "auth-state-changed".
// For a request with `token` that was answered with HTTP 401: clears when the
// held session's token is exactly `token`, fresh or not.
core::Result<bool> clear_session_for_rejected_token(AuthState& auth, const platform::framework::AppHandle& app,
                                                    std::string_view token);
// Clears a held session that is no longer fresh.
core::Result<bool> clear_expired_session(AuthState& auth, const platform::framework::AppHandle& app);
// Sign-out: always clears (and tells the front end), also with no session held.
core::Status clear_desktop_session(AuthState& auth, const platform::framework::AppHandle& app);

// Every 15 s (the first check 15 s after the start) clears an expired
// session; runs until `stop` fires. Needs a registered AuthState.
void watch_session_expiry(platform::framework::AppHandle app, const core::CancelToken& stop = {},
                          const core::Clock& clock = core::Clock::system());

// "session.json": none when missing or empty.
core::Result<std::optional<std::string>> read_session_file(const std::filesystem::path& path);
// Written whole through a temporary file, readable by the owner only.
core::Status write_session_file(const std::filesystem::path& path, std::string_view bytes);
// A missing file counts as deleted.
core::Status delete_session_file(const std::filesystem::path& path);
core::Status persist_desktop_session(const std::filesystem::path& path, const DesktopSession& session);
// Writes the pending sign-ins (a copy taken under the pending lock); a
// failure is only logged.
void persist_pending_sign_ins(AuthState& auth);

// "auth-state-changed" with the current snapshot; a failed emit is ignored.
void emit_auth_state_changed(const AuthState& auth, const platform::framework::AppHandle& app);

}  // namespace zolmi::service
