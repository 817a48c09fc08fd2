#pragma once

// The main panel's, the notes window's and the application's own small
// commands; the bodies are the shell's (shell/main_panel.hpp,
// shell/notes_window.hpp, shell/onboarding.hpp) or given here.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// `height` number; answers the applied height or the error text.
void handle_set_popover_height(platform::framework::Invoke& call);
void toggle_notes_window_task(platform::framework::Invoke call);
// `focus` optional boolean (absent or null: focus).
void show_notes_window_task(platform::framework::Invoke call);
void handle_hide_notes_window(platform::framework::Invoke& call);
void handle_notes_window_visible(platform::framework::Invoke& call);

// Both show the main panel (which stays away during a capture); null.
void handle_show_recorder_from_whats_new(platform::framework::Invoke& call);
void handle_show_screenshot_panel(platform::framework::Invoke& call);
// Restarts the application, refused while a recording runs or an upload is
// finishing; null while the process still runs.
void handle_relaunch_app(platform::framework::Invoke& call);
// Opens the taskbar settings page; null or "open settings failed: {}".
void handle_open_tray_settings(platform::framework::Invoke& call);
// No camera preview address on this platform: always null.
void handle_camera_preview_url(platform::framework::Invoke& call);

}  // namespace zolmi::commands
