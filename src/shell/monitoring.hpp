#pragma once

// What the program configures in the crash-reporting client and what it does
// to reports before they leave the machine: release and environment names,
// the "surface" tag, the user id, secret and personal-data scrubbing, and a
// per-text limit on repeats.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/crash/crash_client.hpp"

namespace zolmi::shell {

// The surface tag of the back end's own reports.
inline constexpr std::string_view kNativeSurface = "desktop-native";
inline constexpr std::string_view kWebviewSurface = "desktop-webview";

// "zolmi-desktop@1.1.82"
const std::string& crash_report_release();

// ZOLMI_DESKTOP_SENTRY_ENVIRONMENT when set (unchanged, also when empty),
// else "production".
std::string crash_report_environment();

// Starts the client when `dsn` is not blank: release, environment, both
// filters, structured logs on; then tags the scope. Returns an inactive guard
// for a blank endpoint.
core::Result<platform::crash::Guard> init_crash_reporting(std::string_view dsn);

void tag_native_log_scope();

void set_crash_report_user(std::optional<std::string> id);
std::optional<std::string> crash_report_user_id();

bool is_secret_report_key(std::string_view key);
std::string redact_report_text(std::string_view text);
nlohmann::json scrub_report_value(const nlohmann::json& value, int depth);
std::string report_throttle_key(std::string_view text);

std::optional<platform::crash::Event> filter_report_event(platform::crash::Event event);
std::optional<platform::crash::LogEntry> filter_report_log(platform::crash::LogEntry entry);

// One error event for an error a web view reported.
void capture_webview_error(const std::string& message, const std::string& window_label,
                           const std::optional<std::string>& source, const std::optional<std::string>& stack);

// The logging layer that turns log records into crash-report data:
// error -> event and log entry; warn, info -> breadcrumb and log entry.
void forward_log_record(const core::log::Record& record);

// The repeat limiter: at most `kPassLimit` reports per key per window.
class ReportRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{600};
    static constexpr std::uint32_t kPassLimit = 5;
    static constexpr std::size_t kMaxKeys = 512;
    static const std::string kOverflowKey;

    struct Decision {
        bool pass = false;
        std::uint64_t suppressed = 0;  // reported with a pass, then reset
    };

    Decision decide(const std::string& key, Clock::time_point now);
    std::size_t key_count() const;

private:
    struct Entry {
        Clock::time_point window_start;
        std::uint32_t passes = 0;
        std::uint64_t suppressed = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The limiters used by the two filters (created on first use).
ReportRateLimiter& event_rate_limiter();
ReportRateLimiter& log_rate_limiter();

}  // namespace zolmi::shell
