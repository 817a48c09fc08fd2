/*
 * Turns an event into an HTTP request and posts it from a small pool of background workers.
 * track_event builds the request on the calling thread, so the config, the access token, the
 * settings store and the OS version are read there, and just the finished request crosses to a
 * worker. Callers share two things: the install id, read and created under a mutex, and the OS
 * version, probed once and then kept.
 */
#include "service/telemetry.hpp"

#include <mutex>

#include "app_context/app_context.hpp"
#include "app_context/config.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "platform/framework/plugins/store.hpp"
#include "service/auth_state.hpp"

namespace zolmi::service {
namespace {

namespace fw = platform::framework;

constexpr std::chrono::seconds kOsProbeTimeLimit{5};
constexpr std::size_t kTelemetryWorkers = 4;

// Events wait their turn here, so a burst never makes a burst of threads and
// never holds up the command workers. Never torn down: the process ends
// without waiting for events still queued.
core::Runtime& telemetry_runtime() {
    static auto* runtime = new core::Runtime({.name = "zolmi-telemetry", .workers = kTelemetryWorkers});
    return *runtime;
}

// Plain range tests do not depend on the locale, and a byte of non-ASCII text, negative where char
// is signed, simply falls outside them.
bool version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
}

void post(const AnalyticsRequest& request) {
    const core::http::Client* client = app_context::analytics_http_client();
    if (client == nullptr) return;  // no client in this process: dropped quietly
    auto outgoing = core::http::Request::post(request.url);
    outgoing.json(request.body);
    if (request.bearer_token) outgoing.bearer_auth(*request.bearer_token);
    // This token is never cancelled, so the worker stays here until the client itself answers or
    // gives up.
    auto response = client->send(outgoing, core::CancelToken{});
    if (!response) {
        core::log::debug(kTelemetryLogTarget, "funnel event not delivered: " + response.error().chain());
        return;
    }
    if (!response->is_success()) {
        core::log::debug(kTelemetryLogTarget, "funnel event refused", {{"status", response->status()}});
    }
}

}  // namespace

nlohmann::json telemetry_properties(const TelemetryEvent& event) {
    nlohmann::json out = nlohmann::json::object();
    out["source"] = "windows";
    out["client_version"] = std::string(app_context::kVersion);
    out["os"] = "Windows";
    // The first event of the process pays for the probe here, on the caller's thread; later ones
    // take the kept result. A failed probe just leaves the key out.
    if (auto version = cached_os_version()) out["os_version"] = *version;
    if (const auto& installer = app_context::detect_installer_kind()) out["installer"] = *installer;
    if (event.recording_id) out["recordingId"] = *event.recording_id;
    if (event.stage) out["stage"] = *event.stage;
    if (event.reason_code) out["reason_code"] = *event.reason_code;
    if (event.error_name) out["error_name"] = *event.error_name;
    if (event.elapsed_ms) out["elapsed_ms"] = *event.elapsed_ms;
    if (event.to_version) out["to_version"] = *event.to_version;
    // The fixed keys are written first, so a free property cannot replace them: "source" is
    // dropped every time, while "stage" is dropped when the event has its own stage and kept when
    // it has none.
    for (const auto& [key, value] : event.properties.items()) {
        if (!out.contains(key)) out[key] = value;
    }
    return out;
}

std::optional<AnalyticsRequest> build_analytics_request(const fw::AppHandle& app, TelemetryEvent event) {
    auto config = app.try_state<app_context::Config>();
    if (!config) return std::nullopt;
    AnalyticsRequest request;
    request.url = config->service_url("/api/analytics/posthog-event");
    // A missing AuthState, no current token or the development token all lead to the same result:
    // the event still goes out, without a bearer.
    if (auto auth = app.try_state<AuthState>()) {
        auto token = current_access_token(*auth);
        if (token && !config->is_development_token(*token)) request.bearer_token = std::move(*token);
    }
    nlohmann::json body = nlohmann::json::object();
    // An id set by the caller is kept, as for the install report, which fixed its id earlier.
    // Otherwise each build makes a new one, so building the same event twice gives two ids.
    body["eventId"] = event.event_id ? *event.event_id : core::new_uuid_v4_text();
    body["event"] = event.name;
    body["properties"] = telemetry_properties(event);
    if (event.timestamp) body["timestamp"] = *event.timestamp;
    if (auto install_id = ensure_install_id(app)) body["installId"] = std::move(*install_id);
    request.body = std::move(body);
    return request;
}

void send_telemetry_event(const AnalyticsRequest& request) { post(request); }

void send_funnel_event(const AnalyticsRequest& request) { post(request); }

void track_event(const fw::AppHandle& app, TelemetryEvent event) {
    try {
        // The request owns its data, so the worker needs neither the event nor the application
        // handle.
        auto request = build_analytics_request(app, std::move(event));
        if (!request) return;
        (void)telemetry_runtime().spawn([request = std::move(*request)] { send_funnel_event(request); });
    } catch (const std::exception& e) {
        // Telemetry never fails the action that produced it.
        core::log::debug(kTelemetryLogTarget, std::string("funnel event not built: ") + e.what());
    }
}

TrackEvent event_tracker(const fw::AppHandle& app) {
    // The weak handle lets a tracker outlive the application without keeping it alive; once the
    // upgrade fails, events are dropped.
    return [weak = app.downgrade()](TelemetryEvent event) {
        if (auto app = weak.upgrade()) track_event(*app, std::move(event));
    };
}

std::optional<std::string> ensure_install_id(const fw::AppHandle& app) {
    auto store = fw::open_store(app, kSettingsStoreName);
    if (!store) return std::nullopt;
    static std::mutex identity_mutex;
    // Held over read, create and save: two first events at the same time would otherwise both find
    // no id and create two different ones.
    std::lock_guard lock(identity_mutex);
    if (auto stored = (*store)->get("install_id"); stored && stored->is_string()) {
        auto text = stored->get<std::string>();
        if (core::parse_uuid(text)) return text;
    }
    std::string created = core::new_uuid_v4_text();
    (*store)->set("install_id", created);
    if (!(*store)->save()) return std::nullopt;
    return created;
}

std::optional<std::string> cached_os_version() {
    static core::OnceCell<std::optional<std::string>> cell;
    // The cell holds an optional, so a failed probe is a result too and is not tried again.
    return cell.get_or_init([] {
        core::ProcessCommand command;
        // "ver" is built into the command interpreter and is no program of its own, so it has to
        // run through cmd.
        command.program = "cmd";
        command.args = {"/C", "ver"};
        return probe_os_version(command, std::chrono::duration_cast<std::chrono::milliseconds>(kOsProbeTimeLimit));
    });
}

std::optional<std::string> probe_os_version(const core::ProcessCommand& command, std::chrono::milliseconds time_limit) {
    core::RunOptions options;
    options.timeout = time_limit;
    auto output = core::run_process(command, options);
    if (!output || !output->status.success()) return std::nullopt;
    return last_version_token(core::trim(core::utf8_lossy(output->standard_output)));
}

// Scans once and keeps the latest match. "Microsoft Windows [Version 10.0.19045.1]" splits into
// the runs "Microsoft", "Windows", "Version" and "10.0.19045.1"; the brackets and spaces end a
// run, and just the last one starts with a digit.
std::optional<std::string> last_version_token(std::string_view text) {
    std::optional<std::string> found;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!version_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && version_char(text[i])) ++i;
        std::string_view run = text.substr(start, i - start);
        // The run has at least one character, so front() is valid. A run that fails the test
        // leaves an earlier match in place: "10.0 build" gives "10.0".
        if (run.size() <= 32 && run.front() >= '0' && run.front() <= '9') found = std::string(run);
    }
    return found;
}

}  // namespace zolmi::service
