#include "shell/run_events.hpp"

#include <atomic>
#include <chrono>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "platform/framework/plugins/deep_link.hpp"
#include "recording/recording_controller.hpp"
#include "service/telemetry.hpp"
#include "shell/main_panel.hpp"
#include "shell/onboarding.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::RecordingPhase;

namespace {

constexpr std::string_view kRunEventsLogTarget = "zolmi_desktop_lib";
constexpr std::chrono::milliseconds kReportLimit{1200};

std::atomic<bool> abandon_reported{false};

// The stage of an abandoned recording; none: nothing is in progress.
std::optional<std::string> abandon_stage(const recording::RecordingController& controller,
                                         RecordingPhase phase) {
    switch (phase) {
        case RecordingPhase::Idle:
            if (controller.has_active_upload()) return "upload";
            return std::nullopt;
        case RecordingPhase::Countdown:
        case RecordingPhase::Recording:
        case RecordingPhase::Paused: return "recording";
        case RecordingPhase::Stopping: return "stopping";
        case RecordingPhase::Uploading: return "upload";
    }
    return std::nullopt;
}

// A launch argument as the log may show it: a link keeps its scheme and host
// only (a sign-in link carries a one-time code in its query).
std::optional<std::string> loggable_link(const std::string& arg) {
    if (arg.find("://") == std::string::npos) return std::nullopt;
    auto url = core::parse_url(arg);
    if (!url) return std::nullopt;
    return url->scheme + "://" + url->host.value_or("");
}

}  // namespace

void on_run_event(fw::AppHandle& app, fw::RunEvent& event) {
    if (event.kind() != fw::RunEvent::Kind::ExitRequested) return;
    if (hold_quit_during_capture(app, event.code())) event.prevent_exit();
}

bool hold_quit_during_capture(const fw::AppHandle& app, std::optional<int> exit_code) {
    if (exit_code == fw::kRestartExitCode) return false;
    auto controller = app.try_state<recording::RecordingController>();
    if (!controller) return false;
    const auto snapshot = controller->snapshot_recording_state();
    auto stage = abandon_stage(*controller, snapshot.phase);
    if (!stage) return false;
    if (abandon_reported.exchange(true)) return false;
    service::TelemetryEvent report("recording_abandoned");
    report.with_optional_recording_id(snapshot.recording_id).with_stage(*stage).with_reason_code_str("app_quit");
    (void)core::spawn([app, report = std::move(report), exit_code]() mutable {
        flush_abandon_telemetry_and_exit(app, std::move(report), exit_code);
    });
    return true;
}

void flush_abandon_telemetry_and_exit(const fw::AppHandle& app, service::TelemetryEvent report,
                                      std::optional<int> exit_code) {
    if (auto request = service::build_analytics_request(app, std::move(report))) {
        // Delivered, refused, failed or too slow: the exit goes on regardless.
        auto send = core::spawn_blocking([request = std::move(*request)] { service::send_telemetry_event(request); });
        (void)send.join_for(kReportLimit);
    }
    app.exit(exit_code.value_or(0));
}

void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args) {
    if (auto deep_link = app.try_state<fw::DeepLink>()) deep_link->handle_cli_arguments(args);
    // The arguments may carry one-time codes: their count and, for links,
    // scheme and host only.
    std::string links;
    for (const auto& arg : args) {
        auto link = loggable_link(arg);
        if (!link) continue;
        if (!links.empty()) links += ", ";
        links += *link;
    }
    core::log::info(kRunEventsLogTarget, "second instance args", {{"count", args.size()}, {"links", links}});
    if (!show_onboarding_if_open(app)) show_main(app);
}

bool show_onboarding_if_open(const fw::AppHandle& app) {
    auto window = app.get_window(kOnboardingLabel);
    // The launch may be opening it right now: the panel must not come first.
    if (!window) return onboarding_opening(app);
    if (!is_capture_active(app)) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
    }
    return true;
}

}  // namespace zolmi::shell
