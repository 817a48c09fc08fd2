#pragma once

// Handlers of the settings pages, the what's-new notice and the setup flow.
// The bodies are the shell's (shell/settings.hpp, shell/whats_new.hpp,
// shell/onboarding.hpp); the handlers read the parameters and answer.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// `app` injected; answers the sanitised RecordingSettingsDto or the store's
// error text.
void handle_get_recording_settings(platform::framework::Invoke& call);
// `app` injected, `settings` RecordingSettingsDto; answers null or the
// store's error text.
void handle_update_recording_settings(platform::framework::Invoke& call);

// `app` injected; AppSettingsDto, never fails.
void handle_get_app_settings(platform::framework::Invoke& call);
// `look` CameraLookDto; null or the store's error text.
void handle_update_camera_look(platform::framework::Invoke& call);
// `enabled` flag each; null or the store's error text.
void handle_update_show_in_dock(platform::framework::Invoke& call);
void handle_update_open_local_arec(platform::framework::Invoke& call);
void handle_update_show_recording_controls(platform::framework::Invoke& call);

// Launch at login is not offered on this platform: the status is always
// "unavailable" and a change always fails.
void handle_get_login_item_status(platform::framework::Invoke& call);
void handle_set_launch_at_login(platform::framework::Invoke& call);

// What's new.
void show_whats_new_window_task(platform::framework::Invoke call);  // `feature` optional text
void handle_get_whats_new_state(platform::framework::Invoke& call);
void handle_acknowledge_whats_new(platform::framework::Invoke& call);
void handle_snooze_whats_new(platform::framework::Invoke& call);
void handle_mark_feature_tried(platform::framework::Invoke& call);  // `feature` text

// Setup flow; all four take no arguments and run as tasks.
void show_onboarding_window_task(platform::framework::Invoke call);
void offer_onboarding_window_task(platform::framework::Invoke call);
void finish_onboarding_task(platform::framework::Invoke call);
void relaunch_into_setup_task(platform::framework::Invoke call);

}  // namespace zolmi::commands
