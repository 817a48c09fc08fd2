/*
 * Tells the service that this installation is in use, driven by an hourly loop or by a forced
 * call. The day of the last accepted ping, kept in the settings store, decides both whether to
 * send and which event to name. It is written only after a success answer, so a ping that was
 * refused or not delivered is tried again on the next round.
 */
#include "service/install_ping.hpp"

#include <cstdint>

#include "app_context/app_context.hpp"
#include "app_context/config.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/timer.hpp"
#include "platform/framework/plugins/store.hpp"
#include "service/auth_state.hpp"
#include "service/telemetry.hpp"

namespace zolmi::service {
namespace {

namespace fw = platform::framework;

constexpr std::chrono::hours kPingPeriod{1};
constexpr std::chrono::seconds kPingTimeLimit{8};

// JSON integers come in signed and unsigned kinds. The unsigned kind is range-checked before the
// cast, because a day above INT64_MAX would otherwise turn negative.
std::optional<std::int64_t> stored_day(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto day = value->get<std::uint64_t>();
        if (day > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(day);
    }
    return value->get<std::int64_t>();
}

}  // namespace

std::uint64_t unix_day(core::SystemTime time) { return core::unix_day(time); }

void send_install_ping(const fw::AppHandle& app, bool forced, const core::Clock& clock) {
    auto store = fw::open_store(app, kSettingsStoreName);
    if (!store) return;
    // Taken once, before the request: a ping sent just before midnight UTC and answered after it
    // stores the old day, so the next round still pings for the new one.
    const std::uint64_t today = unix_day(clock.wall_now());

    // Anything but an integer that fits a signed 64-bit number counts as no
    // ping yet.
    std::string event = "first_launch";
    // A stored day, even a negative or future one, makes the event "daily_active". A forced ping
    // skips only the same-day return, so without a stored day it still says "first_launch".
    if (auto day = stored_day((*store)->get("install_ping_day"))) {
        if (*day >= 0 && static_cast<std::uint64_t>(*day) == today && !forced) return;
        event = "daily_active";
    }

    auto install_id = ensure_install_id(app);
    if (!install_id) return;
    auto config = app.try_state<app_context::Config>();
    if (!config) return;

    std::optional<std::string> token;
    if (auto auth = app.try_state<AuthState>()) {
        token = current_access_token(*auth);
        // A development token is dropped, and the ping goes out without a bearer token.
        if (token && config->is_development_token(*token)) token.reset();
    }

    nlohmann::json body = nlohmann::json::object();
    body["client"] = "windows";
    body["event"] = event;
    body["installId"] = *install_id;
    if (auto version = cached_os_version()) {
        if (auto token_text = last_version_token(*version)) body["osVersion"] = *token_text;
    }
    body["version"] = std::string(app_context::kVersion);

    core::http::ClientOptions options;
    options.user_agent = std::string(core::http::kDefaultUserAgent);
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeLimit);
    auto client = core::http::Client::build(std::move(options));
    if (!client) return;
    auto request = core::http::Request::post(config->service_url("/api/telemetry/install"));
    request.json(body);
    if (token) request.bearer_auth(*token);

    auto response = client->send(request, core::CancelToken{});
    if (!response) {
        core::log::debug(kInstallPingLogTarget, "install ping not delivered: " + response.error().chain());
        return;
    }
    if (!response->is_success()) {
        core::log::debug(kInstallPingLogTarget, "install ping refused", {{"status", response->status()}});
        return;
    }
    (*store)->set("install_ping_day", today);
    (void)(*store)->save();  // a failed save only means another ping later
}

void send_forced_install_ping(const fw::AppHandle& app) { send_install_ping(app, true); }

void run_install_ping_loop(fw::AppHandle app, const core::CancelToken& stop, const core::Clock& clock) {
    while (!stop.is_cancelled()) {
        send_install_ping(app, false, clock);
        // The sleep ends early with false when `stop` fires, which ends the loop without another
        // ping.
        if (!core::sleep_for(kPingPeriod, stop, clock)) return;
    }
}

}  // namespace zolmi::service
