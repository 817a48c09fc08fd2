#pragma once

// Usage analytics: `track_event` turns a TelemetryEvent into a request to
// "/api/analytics/posthog-event" and sends it in the background. Nothing is
// reported back and nothing waits: delivery problems are logged at DEBUG.
// Also the facts every event carries about the installation: its identity
// ("install_id" in the settings store), the installer kind and the OS
// version.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "platform/framework/app.hpp"
#include "service/telemetry_event.hpp"

namespace zolmi::service {

inline constexpr std::string_view kTelemetryLogTarget = "zolmi_desktop_lib::telemetry";
inline constexpr std::string_view kSettingsStoreName = "settings.json";

// One event ready to send; owns copies of everything.
struct AnalyticsRequest {
    std::string url;
    std::optional<std::string> bearer_token;
    nlohmann::json body;  // keys sorted
};

// The fixed keys ("source", "client_version", "os", "os_version",
// "installer", then the event's fields), then the free properties that do
// not collide with them.
nlohmann::json telemetry_properties(const TelemetryEvent& event);

// None when no Config is registered. Without a fresh session, or with the
// development token, no bearer token is sent.
std::optional<AnalyticsRequest> build_analytics_request(const platform::framework::AppHandle& app,
                                                        TelemetryEvent event);

// Posts the request and waits for the answer or the failure (8 s at most).
void send_telemetry_event(const AnalyticsRequest& request);
void send_funnel_event(const AnalyticsRequest& request);

// Builds the request in the caller and sends it on the telemetry workers (a
// few threads; events queue behind them). Returns at once.
void track_event(const platform::framework::AppHandle& app, TelemetryEvent event);
// The same as a value for code that holds no application handle.
TrackEvent event_tracker(const platform::framework::AppHandle& app);

// The installation identity from the settings store, created (a new UUID,
// saved) when absent or not a UUID; none when the store cannot be opened or
// the new identity cannot be saved.
std::optional<std::string> ensure_install_id(const platform::framework::AppHandle& app);

// The OS version, probed once per process ("cmd /C ver", 5 s at most).
std::optional<std::string> cached_os_version();
std::optional<std::string> probe_os_version(const core::ProcessCommand& command,
                                            std::chrono::milliseconds time_limit);
// The last run of ASCII letters, digits, "+", "-", "." and "_" that starts
// with a digit and is 1 to 32 bytes long.
std::optional<std::string> last_version_token(std::string_view text);

}  // namespace zolmi::service
