#include "shell/setup.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app_context/config.hpp"
#include "capture/camera_effects.hpp"
#include "capture/window_picker.hpp"
#include "clipboard/clipboard_history.hpp"
#include "clipboard/clipboard_shortcuts.hpp"
#include "clipboard/clipboard_window.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "local/listing.hpp"
#include "platform/framework/plugins/deep_link.hpp"
#include "service/auth_state.hpp"
#include "service/install_ping.hpp"
#include "service/recovery.hpp"
#include "service/sign_in.hpp"
#include "service/updates.hpp"
#include "shell/agent_bridge.hpp"
#include "shell/cursor_trail.hpp"
#include "shell/main_panel.hpp"
#include "shell/monitoring.hpp"
#include "shell/onboarding.hpp"
#include "shell/overlays.hpp"
#include "shell/recorder_actions.hpp"
#include "shell/recorder_gates.hpp"
#include "shell/recording_controls.hpp"
#include "shell/run_events.hpp"
#include "shell/session_host.hpp"
#include "shell/settings.hpp"
#include "shell/shortcut_handler.hpp"
#include "shell/tray.hpp"
#include "shell/webcam_bubble.hpp"
#include "shell/webcam_controls.hpp"
#include "shell/whats_new.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
namespace {

constexpr std::string_view kSetupLogTarget = "zolmi_desktop_lib";

// The person-segmentation model lives in "segmentation" among the resources;
// the web views may load it, but nothing below it.
void allow_segmentation_assets(framework::AppHandle& app) {
    auto resources = app.path().resource_dir();
    if (!resources) {
        core::log::warn(kSetupLogTarget, "camera segmentation assets unavailable: " + resources.error().chain());
        return;
    }
    auto allowed = app.asset_protocol_scope().allow_directory(*resources / "segmentation", false);
    if (!allowed)
        core::log::warn(kSetupLogTarget, "camera segmentation assets unavailable: " + allowed.error().chain());
}

void register_deep_link_scheme(framework::AppHandle& app) {
    auto deep_link = app.try_state<framework::DeepLink>();
    if (!deep_link) {
        core::log::warn(kSetupLogTarget,
                        "deep link registration failed (non-fatal): the deep-link "
                        "plug-in is not loaded");
        return;
    }
    if (auto registered = deep_link->register_scheme("zolmi"); !registered) {
        core::log::warn(kSetupLogTarget, "deep link registration failed (non-fatal): " + registered.error().chain());
    }
}

// The stored session and the pending sign-ins, restored into the registered
// AuthState. Without a data folder both live in memory only.
core::Status restore_session(framework::AppHandle& app) {
    auto data_dir = app.path().app_data_dir();
    std::optional<std::filesystem::path> pending_path;
    std::optional<std::filesystem::path> session_path;
    if (data_dir) {
        pending_path = *data_dir / service::kPendingFileName;
        session_path = *data_dir / service::kSessionFileName;
    }
    app.manage(std::static_pointer_cast<service::SessionHost>(std::make_shared<AppSessionHost>(app.downgrade())));
    auto auth = service::restore_auth_state(app.state<app_context::Config>().origin(), std::move(pending_path),
                                            std::move(session_path), set_crash_report_user);
    if (!auth) return core::fail(std::move(auth.error()));
    app.manage(std::move(*auth));
    return {};
}

// The steps leave a debug line each, so the order they ran in can be read
// from the log.
void setup_step(int number, std::string_view what) {
    core::log::debug(kSetupLogTarget, fmt::format("setup step {}: {}", number, what));
}

// A background loop on a thread of its own, for the life of the process.
void start_loop(const char* name, std::function<void()> loop) {
    auto started = core::spawn_thread({.name = name}, std::move(loop));
    if (!started)
        core::log::warn(kSetupLogTarget, std::string("could not start ") + name + ": " + started.error().chain());
}

// Two recorder actions are served by the overlays: the camera key shows or
// hides the bubble during a recording, the annotation key toggles the pen.
void connect_overlay_actions(framework::AppHandle& app) {
    auto camera =
        set_recorder_action_target(app, "camera",
                                   {[](const framework::AppHandle& handle) -> core::Status {
                                        if (auto toggled = toggle_webcam_bubble_during_recording(handle); !toggled)
                                            return core::fail(std::move(toggled.error()));
                                        return {};
                                    },
                                    {}});
    if (!camera) core::log::warn(kSetupLogTarget, "camera shortcut unavailable: " + camera.error().chain());
    auto annotation = set_recorder_action_target(
        app, "annotation",
        {[](const framework::AppHandle& handle) -> core::Status { return toggle_annotation_mode(handle); }, {}});
    if (!annotation) core::log::warn(kSetupLogTarget, "annotation shortcut unavailable: " + annotation.error().chain());
}

// The clipboard history, and its action "clipboard_history" of the recorder
// shortcuts: the history reaches the shortcut table through the operations
// handed over here, and the table reaches the window through its target.
void setup_clipboard_history(framework::AppHandle& app) {
    clipboard::setup_clipboard_history(app);
    constexpr std::string_view kAction = "clipboard_history";
    auto table = std::make_shared<clipboard::ClipboardShortcuts>();
    table->owns_live_shortcut = [](const framework::AppHandle& a) { return action_owns_live_shortcut(a, kAction); };
    table->has_shortcut = [](const framework::AppHandle& a) { return effective_action_shortcut(a, kAction).has_value(); };
    table->register_shortcut = [](const framework::AppHandle& a) { return register_action_shortcut(a, kAction); };
    table->unregister_shortcut = [](const framework::AppHandle& a) { unregister_action_shortcut(a, kAction); };
    table->lock_writers = [](const framework::AppHandle& a) { return lock_shortcut_writers(a); };
    app.manage(table);
    RecorderActionTarget target;
    target.run = [](const framework::AppHandle& a) {
        clipboard::ShellHooks hooks;
        hooks.exclude_window_from_capture = [a](std::string_view label) { exclude_window_from_capture(a, label); };
        hooks.record_feature_tried = [a](std::string_view feature) { (void)record_feature_tried(a, feature); };
        return clipboard::open_clipboard_history_from_shortcut(a, hooks);
    };
    target.enabled = [](const framework::AppHandle& a) {
        auto history = a.try_state<clipboard::ClipboardHistory>();
        return history && history->enabled.load();
    };
    if (auto set = set_recorder_action_target(app, kAction, std::move(target)); !set) {
        core::log::warn(kSetupLogTarget, "clipboard history shortcut unavailable: " + set.error().to_string());
    }
}

}  // namespace

core::Status setup_app(framework::AppHandle& app) {
    // A session that cannot be restored leaves this run signed out; it never
    // ends start-up.
    if (auto restored = restore_session(app); !restored) {
        core::log::warn(kSetupLogTarget,
                        "could not restore the session, starting signed out: " + restored.error().chain());
    }
    setup_step(3, "sign-in state");
    start_webcam_controls_hover(app);
    setup_step(4, "webcam controls hover");
    local::sweep_local_recordings_at_launch(app);
    setup_step(5, "local recordings sweep");
    service::spawn_launch_recovery_scan(app, recovery_recorder(app));
    setup_step(6, "unfinished recordings scan");
    if (auto loaded = capture::load_camera_effects(capture::camera_effects_host(app)); !loaded) {
        core::log::warn(kSetupLogTarget, "Camera settings unavailable: " + loaded.error().to_string());
    }
    setup_step(7, "camera effects");
    apply_stored_camera_look(app);
    setup_step(8, "camera look");
    allow_segmentation_assets(app);
    setup_step(9, "segmentation assets");
    // The saved share scope reaches the recorder before the first recording.
    if (auto read = load_recording_settings_at_setup(app); !read) {
        core::log::warn(kSetupLogTarget, "could not read the saved share scope: " + read.error().to_string());
    }
    setup_step(10, "share scope");
    start_agent_bridge(app);
    setup_step(11, "agent bridge");
    start_loop("zolmi-auth-exp", [app] { service::watch_session_expiry(app); });
    setup_step(12, "session expiry watch");
    start_loop("zolmi-ping", [app] { service::run_install_ping_loop(app); });
    setup_step(13, "install ping");
    service::report_update_install(app);
    setup_step(14, "update install report");
    // Only a tray or a hint window that cannot be created ends the step.
    if (auto tray = setup_tray(app); !tray) return tray;
    setup_step(15, "tray");
    if (auto hint = init_recording_hint_window(app); !hint) return hint;
    setup_step(16, "recording hint window");
    (void)capture::window_picker_state(app);  // registered with no pick in progress
    setup_step(17, "window picker state");
    load_webcam_window_frames(app);
    setup_step(18, "webcam window frames");
    register_controls_listener(app);
    register_panel_listener(app);
    setup_step(19, "listeners");
    if (auto placed = set_recording_controls_layout(app, std::nullopt, std::nullopt); !placed) {
        core::log::warn(kSetupLogTarget, "recording controls default layout failed: " + placed.error().to_string());
    }
    setup_step(20, "recording controls layout");
    const std::string start_stop_text = register_start_stop_hotkey(app);
    setup_step(21, "start/stop hotkey");
    setup_clipboard_history(app);
    setup_step(22, "clipboard history");
    init_whats_new_at_setup(app);
    setup_step(23, "what's new");
    connect_overlay_actions(app);
    register_recorder_shortcuts(app, start_stop_text);
    setup_step(24, "recorder shortcuts");
    register_deep_link_scheme(app);
    setup_step(25, "deep-link scheme");
    service::forward_deep_links(app);
    setup_step(26, "deep-link listener");
    // Signed in, the panel waits for the tray; a setup flow that is not
    // finished gets its window instead of the panel. The onboarding step runs
    // in every case: it also tidies its flags.
    const bool signed_in = tray_signed_in(app);
    const bool onboarding_started = start_onboarding_at_setup(app);
    if (signed_in || onboarding_started) {
        hide_main(app);
    } else if (!show_onboarding_if_open(app)) {
        show_main(app);
    }
    setup_step(27, "panel or onboarding");
    start_loop("zolmi-updater", [app] { service::run_background_updater(app, [app] { return recorder_idle(app); }); });
    setup_step(28, "background updater");
    start_loop("zolmi-policy", [app, origin = app.state<app_context::Config>().origin()] {
        service::poll_release_policy(app, origin, [app] { return recorder_idle(app); });
    });
    setup_step(29, "release policy");
    (void)core::spawn_blocking([app] { log_notification_permission(app); });
    setup_step(30, "notification permission");
    return {};
}

}  // namespace zolmi::shell
