/*
 * Turns a browser sign-in into a desktop session in two halves joined by a random state. The first
 * half files a verifier in `auth.pending` under that state and saves it before the browser opens.
 * The second half starts from a deep-link event: a spawned task takes the verifier out, marks the
 * state consumed, posts code and verifier to the service and installs the returned session. Tasks
 * may overlap, so the maps and the session they share in `AuthState` are changed under its
 * mutexes. Errors of a link travel up as results to `handle_deep_link`, which logs them.
 */
#include "service/sign_in.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "service/install_ping.hpp"
#include "service/session_host.hpp"

namespace zolmi::service {
namespace {

namespace fw = platform::framework;
namespace json = core::json;

// Log target for links that failed; the sign-in steps themselves log under `kAuthLogTarget`.
constexpr std::string_view kLibTarget = "zolmi_desktop_lib";
// Bounds what is read of an exchange answer.
constexpr std::size_t kExchangeBodyLimit = 1024 * 1024;

// Returns a view into `text`, which must outlive it: "/abc/" gives "abc", and "//" gives an empty
// view.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// A link without its query and fragment: either may carry a one-time code.
std::string loggable_link(const core::Url& url) {
    core::Url shown = url;
    shown.query.reset();
    shown.fragment.reset();
    return shown.to_string();
}

// Blocks for the whole request, so callers must hold none of the `auth` mutexes. Transport, status
// and parse failures each get their own wording, and the transport error keeps its cause for
// `is_network_error`.
core::Result<DesktopSession> exchange_code(const AuthState& auth, const std::string& code,
                                           const std::string& verifier) {
    json::OrderedValue body = json::OrderedValue::object();
    body["code"] = code;
    body["code_verifier"] = verifier;
    auto request = core::http::Request::post(core::join_origin_path(auth.service_origin(), "/api/auth/desktop-exchange"));
    request.header("Content-Type", "application/json").body(json::to_text(body)).timeout(auth.exchange_time_limit);

    // Nothing else holds this token, so the time limit set on the request is what bounds the wait.
    auto response = auth.http_client().send(request, core::CancelToken{});
    if (!response) return core::fail(std::move(response.error()).context("exchange request failed"));
    if (!response->is_success()) {
        // The body only enriches the error text: if reading it fails, the excerpt is made from an
        // empty string and the status is still reported.
        auto text = response->text_prefix(core::http::kErrorBodyMaxBytes);
        return core::fail(fmt::format("exchange failed ({}): {}", response->status_text(),
                                      core::http::body_excerpt(text ? *text : std::string())));
    }
    auto text = response->text(kExchangeBodyLimit);
    if (!text) return core::fail(std::move(text.error()).context("exchange response parse failed"));
    auto session = parse_desktop_session(*text);
    if (!session) return core::fail(std::move(session.error()).context("exchange response parse failed"));
    return session;
}

// Steps 9 to 14 of a completed exchange.
core::Status complete_sign_in(const fw::AppHandle& app, AuthState& auth, DesktopSession session) {
    core::log::info(kAuthLogTarget, "desktop auth exchange completed",
                    {{"user_id", session.user.id}, {"email", session.user.email}});
    {
        // One lock spans the save and the swap in memory, so no other holder of the mutex sees the
        // file and `auth.session` disagree midway.
        std::lock_guard lock(auth.session_mutex);
        // Without a session path the session is held in memory only.
        if (auth.session_path()) {
            // A session held before stays held when the new one cannot be kept.
            if (auto persisted = persist_desktop_session(*auth.session_path(), session); !persisted) return persisted;
        }
        // Must come before the move below, which empties `session`.
        auth.set_crash_report_user(session.user.id);
        auth.session = std::move(session);
    }
    // Runs after the lock's scope has closed, so code reached from here can take `session_mutex`
    // itself.
    emit_auth_state_changed(auth, app);
    // The host is optional: without one the sign-in still succeeds and no window is raised. The
    // main panel is the fallback when there is no onboarding window.
    if (auto host = app.try_state<SessionHost>()) {
        if (!host->show_onboarding_if_open()) host->show_main();
    }
    (void)core::spawn([app] { send_forced_install_ping(app); });
    return {};
}

// Redeems before it exchanges. If two tasks deliver the same link, the first erases the pending
// entry and gets the verifier, while the second finds the state in `consumed` and ends with
// success. A failed exchange therefore needs a new sign-in, not a second delivery.
core::Status sign_in_callback(const fw::AppHandle& app, AuthState& auth, const core::Url& url) {
    std::map<std::string, std::string> pairs;
    for (auto& [key, value] : url.query_pairs()) pairs[key] = value;  // the last value counts
    auto code = pairs.find("code");
    if (code == pairs.end()) return core::fail("missing code");
    auto state = pairs.find("state");
    if (state == pairs.end()) return core::fail("missing state");

    std::string verifier;
    {
        // Both maps are locked together, so a state moving from one to the other is never seen in
        // neither. Other code that needs both locks must take them in this order.
        std::lock_guard pending_lock(auth.pending_mutex);
        std::lock_guard consumed_lock(auth.consumed_mutex);
        auto now = auth.clock().now();
        auto entry = auth.pending.find(state->second);
        if (entry == auth.pending.end()) {
            // Pruning first makes the lifetime exact: a repeat 599 seconds after redemption is
            // ignored, one at 600 seconds fails as unknown.
            prune_consumed_sign_in_states(auth.consumed, now);
            if (auth.consumed.contains(state->second)) {
                core::log::info(kAuthLogTarget, "ignoring repeated delivery of an already-redeemed sign-in callback");
                return {};
            }
            return core::fail("unknown or already-consumed state");
        }
        // The verifier is moved out first because erasing the entry destroys it.
        verifier = std::move(entry->second);
        auth.pending.erase(entry);
        remember_consumed_sign_in_state(auth.consumed, state->second, now);
    }
    // From here the state can never be redeemed again, whatever the exchange does.
    persist_pending_sign_ins(auth);

    auto session = exchange_code(auth, code->second, verifier);
    if (!session) return core::fail(std::move(session.error()));
    return complete_sign_in(app, auth, std::move(*session));
}

}  // namespace

std::string random_url_token(std::size_t byte_count) { return core::base64url_encode(core::random_bytes(byte_count)); }

// Hashes the verifier's text as sent, not the random bytes it encodes. The 32-byte digest becomes
// 43 characters.
std::string pkce_challenge(std::string_view verifier) {
    auto digest = core::sha256(verifier);
    return core::base64url_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

core::Result<std::string> sign_in_page_url(std::string_view service_origin, std::string_view challenge,
                                           std::string_view state) {
    auto origin = core::parse_url(service_origin);
    if (!origin) return core::fail(std::move(origin.error()).context("invalid api_base"));
    auto page = origin->join_path("/desktop-login");
    if (!page) return core::fail(std::move(page.error()).context("join /desktop-login failed"));
    page->append_query_pairs({{"code_challenge", std::string(challenge)}, {"state", std::string(state)}});
    return page->to_string();
}

core::Status begin_sign_in(const fw::AppHandle& app, AuthState& auth) {
    // 32 bytes encode to 43 characters, the shortest verifier PKCE permits; the 16 bytes of the
    // state give 22.
    std::string verifier = random_url_token(32);
    std::string challenge = pkce_challenge(verifier);
    std::string state = random_url_token(16);
    {
        // The challenge is already computed, so the verifier can be moved into the map here.
        std::lock_guard lock(auth.pending_mutex);
        auth.pending[state] = std::move(verifier);
    }
    // Saved before the browser opens, so a quick callback cannot arrive ahead of its record.
    persist_pending_sign_ins(auth);

    auto url = sign_in_page_url(auth.service_origin(), challenge, state);
    if (!url) return core::fail(std::move(url.error()));
    core::log::info(kAuthLogTarget, "opening sign-in URL in browser");
    auto shell = app.try_state<fw::Shell>();
    if (!shell) return core::fail("the shell plug-in is not loaded");
    return shell->open(*url);
}

void prune_consumed_sign_in_states(std::map<std::string, core::Instant>& consumed, core::Instant now) {
    std::erase_if(consumed, [now](const auto& entry) {
        // An entry stamped later than `now` counts as age zero and is kept, instead of yielding a
        // negative age.
        auto age = now > entry.second ? now - entry.second : core::Instant::duration::zero();
        return age >= kConsumedStateLifetime;
    });
}

void remember_consumed_sign_in_state(std::map<std::string, core::Instant>& consumed, std::string state,
                                     core::Instant now) {
    prune_consumed_sign_in_states(consumed, now);
    // Assigning rather than inserting restarts the lifetime of a state that is already recorded.
    consumed[std::move(state)] = now;
}

// Other kinds, and errors that carry no HTTP kind, give false. `handle_deep_link` uses the answer
// only to choose between a warning and an error.
bool is_network_error(const core::Error& error) {
    auto kind = core::http::http_error_kind(error);
    return kind == core::http::HttpErrorKind::Timeout || kind == core::http::HttpErrorKind::Connect ||
           kind == core::http::HttpErrorKind::Send;
}

core::Status run_deep_link(const fw::AppHandle& app, const core::Url& url) {
    if (url.scheme != "zolmi") return core::fail("unexpected scheme: " + url.scheme);
    if (url.host == "local") {
        auto host = app.try_state<SessionHost>();
        if (!host) return core::fail("the local recording viewer is not available");
        return host->open_local_viewer_window(trim_slashes(url.path), false);
    }
    if (url.host != "auth" && trim_slashes(url.path) != "auth") {
        core::log::warn(kAuthLogTarget, "ignoring non-auth deep link: " + loggable_link(url));
        return {};
    }
    auto auth = app.try_state<AuthState>();
    if (!auth) return core::fail("auth state is not registered");
    return sign_in_callback(app, *auth, url);
}

void handle_deep_link(const fw::AppHandle& app, const core::Url& url) {
    auto handled = run_deep_link(app, url);
    if (handled) return;
    if (is_network_error(handled.error())) {
        core::log::warn(kLibTarget, "deep link handler failed (network): " + handled.error().chain());
    } else {
        core::log::error(kLibTarget, "deep link handler failed: " + handled.error().chain());
    }
}

void forward_deep_links(const fw::AppHandle& app) {
    // The listener holds a weak handle, so its registration does not keep the application alive.
    // After shutdown the upgrade fails and the event is dropped.
    app.listen(std::string(kDeepLinkEvent), [weak = app.downgrade()](const fw::Event& event) {
        auto app = weak.upgrade();
        if (!app) return;
        auto payload = json::parse(event.payload);
        if (!payload || !payload->is_array()) return;
        // Entries are judged one by one: a non-text or unparsable link is skipped without holding
        // up the rest. Each task gets its own strong handle and URL, as both must outlast this
        // callback.
        for (const auto& link : *payload) {
            if (!link.is_string()) continue;
            auto url = core::parse_url(link.get<std::string>());
            if (!url) continue;
            (void)core::spawn([app = *app, url = std::move(*url)] { handle_deep_link(app, url); });
        }
    });
}

}  // namespace zolmi::service
