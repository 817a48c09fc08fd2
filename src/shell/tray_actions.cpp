#include "shell/tray_actions.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "core/timer.hpp"
#include "platform/framework/first_use_state.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "shell/main_panel.hpp"
#include "shell/placement.hpp"
#include "shell/recorder_gates.hpp"
#include "shell/run_events.hpp"
#include "shell/whats_new.hpp"
#include "service/updates.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::RecordingPhase;

namespace {

constexpr std::string_view kTrayActionsLogTarget = "zolmi_desktop_lib::tray";
constexpr std::chrono::milliseconds kSourcePickerRepeat{300};

// The texts of the two stop outcomes that are not faults: nothing was
// recording, or a cancel aborted the upload.
constexpr std::string_view kNoRecordingText = "no recording in progress";
constexpr std::string_view kUploadCancelledText = "upload cancelled";

std::string answer_text(const fw::InvokeResponse& answer) {
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

// The stop, cancel, pause and resume bodies are the front end's own
// commands: the tray runs them through the dispatcher so every road shares
// one implementation, one place in the order of arrival and the control
// lane (the command layer sits above the shell).
void run_recorder_command(const fw::AppHandle& app, std::string command,
                          std::function<void(const fw::InvokeResponse&)> on_answer) {
    fw::InvokeRequest request;
    request.cmd = std::move(command);
    request.body = nlohmann::json::object();
    request.window_label = "main";
    app.invoke(std::move(request), std::move(on_answer));
}

void tray_start_task(const fw::AppHandle& app) {
    if (!tray_signed_in(app)) {
        core::log::warn(kTrayActionsLogTarget, "start_record menu fired while signed out — surfacing main window");
        if (!show_onboarding_if_open(app)) show_main(app);
        return;
    }
    start_recording_from_tray(app);
}

// Both wait for the update lock, perhaps for a whole download: each runs on
// a thread of its own, never on a pool worker, and one of each kind at a
// time: a press while one waits or works has nothing to add and is dropped.
struct TrayUpdateRuns {
    std::atomic<bool> check{false};
    std::atomic<bool> install{false};
};

std::shared_ptr<TrayUpdateRuns> tray_update_runs(const fw::AppHandle& app) { return fw::state_on_first_use<TrayUpdateRuns>(app); }

// The run's flag is reached through the shared runs it belongs to: a quit
// may let the application's states go while the run still waits or works.
void run_update_action(const char* name, std::shared_ptr<TrayUpdateRuns> runs, std::atomic<bool> TrayUpdateRuns::*flag,
                       std::function<void()> action) {
    std::atomic<bool>& running = (*runs).*flag;
    if (running.exchange(true)) {
        core::log::info(kTrayActionsLogTarget, std::string(name) + " is already running");
        return;
    }
    auto started = core::spawn_thread({.name = name}, [runs, flag, action = std::move(action)] {
        struct Done {
            std::atomic<bool>& running;
            ~Done() { running.store(false); }
        } done{(*runs).*flag};
        action();
    });
    if (!started) {
        running.store(false);
        core::log::warn(kTrayActionsLogTarget, std::string("could not start ") + name + ": " + started.error().chain());
    }
}

// The result is dropped: a staged update shows itself through "update-ready".
void tray_update_check_task(const fw::AppHandle& app) { (void)service::check_and_stage_update(app); }

void tray_restart_update_task(const fw::AppHandle& app) {
    if (auto installed = restart_to_apply_update(app); !installed) {
        core::log::warn(kTrayActionsLogTarget, "restart-to-update refused: " + installed.error().chain());
    }
}

}  // namespace

void start_recording_from_tray(const fw::AppHandle& app) {
    show_main(app);
    if (auto sent = app.emit("request-source-picker", nullptr); !sent) {
        core::log::warn(kTrayActionsLogTarget, "failed to emit source-picker request (immediate): " + sent.error().chain());
    }
    // A page that was just shown may not listen yet: ask once more.
    core::sleep_for(kSourcePickerRepeat);
    if (auto sent = app.emit("request-source-picker", nullptr); !sent) {
        core::log::warn(kTrayActionsLogTarget, "failed to emit source-picker request (delayed): " + sent.error().chain());
    }
}

void tray_stop_task(const fw::AppHandle& app) {
    run_recorder_command(app, "stop_recording", [](const fw::InvokeResponse& answer) {
        if (answer.kind != fw::InvokeResponse::Kind::Rejected) return;
        const std::string text = answer_text(answer);
        if (text.find(kNoRecordingText) != std::string::npos || text.find(kUploadCancelledText) != std::string::npos) {
            core::log::info(kTrayActionsLogTarget, "stop recording: " + text);
        } else {
            core::log::error(kTrayActionsLogTarget, "stop recording failed: " + text);
        }
    });
}

namespace {

// Pause and resume report a refusal as the tray always did.
void tray_pause_or_resume(const fw::AppHandle& app, std::string command, std::string failure_text) {
    run_recorder_command(app, std::move(command), [failure_text](const fw::InvokeResponse& answer) {
        if (answer.kind == fw::InvokeResponse::Kind::Rejected) {
            core::log::error(kTrayActionsLogTarget, failure_text + answer_text(answer));
        }
    });
}

}  // namespace

void tray_cancel_task(const fw::AppHandle& app) {
    run_recorder_command(app, "cancel_recording", [](const fw::InvokeResponse& answer) {
        if (answer.kind == fw::InvokeResponse::Kind::Rejected) {
            core::log::error(kTrayActionsLogTarget, "cancel recording failed: " + answer_text(answer));
        }
    });
}

void handle_tray_menu_event(const fw::AppHandle& app, const std::string& id) {
    if (id == "start_record") {
        (void)core::spawn_blocking([app] { tray_start_task(app); });
    } else if (id == "sign_in") {
        if (!show_onboarding_if_open(app)) show_main(app);
    } else if (id == "stop_record") {
        tray_stop_task(app);
    } else if (id == "pause_record") {
        tray_pause_or_resume(app, "pause_recording", "pause recording failed: ");
    } else if (id == "resume_record") {
        tray_pause_or_resume(app, "resume_recording", "resume recording failed: ");
    } else if (id == "cancel_record") {
        tray_cancel_task(app);
    } else if (id == "open_window") {
        show_main(app);
    } else if (id == "whats_new") {
        open_whats_new_from_tray(app);
    } else if (id == "check_updates") {
        run_update_action("zolmi-update-check", tray_update_runs(app), &TrayUpdateRuns::check, [app] { tray_update_check_task(app); });
    } else if (id == "restart_update") {
        run_update_action("zolmi-update-install", tray_update_runs(app), &TrayUpdateRuns::install,
                          [app] { tray_restart_update_task(app); });
    } else if (id == "quit") {
        // Goes through the quit guard like every exit request.
        app.exit(0);
    } else {
        core::log::warn(kTrayActionsLogTarget, "unhandled tray menu id: " + id);
    }
}

void handle_tray_icon_event(const std::shared_ptr<LastTrayState>& last, const fw::AppHandle& app,
                            const fw::TrayIconEvent& event) {
    double scale = 1.0;
    if (auto main = app.get_window("main")) scale = main->scale_factor().value_or(1.0);
    // The framework reports the icon's rectangle in physical pixels.
    store_tray_rect({static_cast<double>(event.rect_position.x), static_cast<double>(event.rect_position.y),
                     static_cast<double>(event.rect_size.width), static_cast<double>(event.rect_size.height)},
                    false, scale);
    if (event.kind != fw::TrayIconEvent::Kind::Click || event.button != fw::MouseButton::Left ||
        event.button_state != fw::MouseButtonState::Up) {
        return;
    }
    std::lock_guard lock(last->mutex);
    switch (last->state.phase) {
        case RecordingPhase::Recording:
        case RecordingPhase::Paused:
            tray_stop_task(app);
            break;
        case RecordingPhase::Countdown:
            break;
        case RecordingPhase::Idle:
        case RecordingPhase::Stopping:
        case RecordingPhase::Uploading:
            toggle_main(app);
            break;
    }
}

}  // namespace zolmi::shell
