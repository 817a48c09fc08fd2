#include "shell/setup.hpp"

#include <filesystem>
#include <functional>
#include <optional>

#include "app_context/config.hpp"
#include "capture/camera_effects.hpp"
#include "capture/window_picker.hpp"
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
        {[](const framework::AppHandle& handle) -> core::Status {
             if (auto set = set_cursor_trail_enabled(handle, !annotation_mode_active(handle)); !set)
                 return core::fail(std::move(set.error()));
             return {};
         },
         {}});
    if (!annotation) core::log::warn(kSetupLogTarget, "annotation shortcut unavailable: " + annotation.error().chain());
}

}  // namespace

core::Status setup_app(framework::AppHandle& app) {
    // A session that cannot be restored leaves this run signed out; it never
    // ends start-up.
    if (auto restored = restore_session(app); !restored) {
        core::log::warn(kSetupLogTarget,
                        "could not restore the session, starting signed out: " + restored.error().chain());
    }
    if (auto loaded = capture::load_camera_effects(capture::camera_effects_host(app)); !loaded) {
        core::log::warn(kSetupLogTarget, "Camera settings unavailable: " + loaded.error().to_string());
    }
    apply_stored_camera_look(app);
    allow_segmentation_assets(app);
    // The saved share scope reaches the recorder before the first recording.
    if (auto read = load_recording_settings_at_setup(app); !read) {
        core::log::warn(kSetupLogTarget, "could not read the saved share scope: " + read.error().to_string());
    }
    start_agent_bridge(app);
    register_deep_link_scheme(app);
    start_webcam_controls_hover(app);
    service::forward_deep_links(app);
    start_loop("zolmi-auth-exp", [app] { service::watch_session_expiry(app); });
    start_loop("zolmi-ping", [app] { service::run_install_ping_loop(app); });
    local::sweep_local_recordings_at_launch(app);
    service::spawn_launch_recovery_scan(app, recovery_recorder(app));
    service::report_update_install(app);
    // Only a tray that cannot be created ends the step.
    if (auto tray = setup_tray(app); !tray) return tray;
    if (auto hint = init_recording_hint_window(app); !hint) return hint;
    (void)capture::window_picker_state(app);  // registered with no pick in progress
    load_webcam_window_frames(app);
    register_controls_listener(app);
    register_panel_listener(app);
    if (auto placed = set_recording_controls_layout(app, std::nullopt, std::nullopt); !placed) {
        core::log::warn(kSetupLogTarget, "recording controls default layout failed: " + placed.error().to_string());
    }
    connect_overlay_actions(app);
    const std::string start_stop_text = register_start_stop_hotkey(app);
    init_whats_new_at_setup(app);
    register_recorder_shortcuts(app, start_stop_text);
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
    start_loop("zolmi-updater", [app] { service::run_background_updater(app, [app] { return recorder_idle(app); }); });
    start_loop("zolmi-policy", [app, origin = app.state<app_context::Config>().origin()] {
        service::poll_release_policy(app, origin, [app] { return recorder_idle(app); });
    });
    (void)core::spawn_blocking([app] { log_notification_permission(app); });
    return {};
}

}  // namespace zolmi::shell
